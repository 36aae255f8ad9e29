// The subscriber of the trace set-up and the global tracer provider its
// spans go to.
#pragma once

#include <memory>

#include "tarnwick/otel/pipeline.hpp"
#include "tarnwick/trace/filter.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::otel {

class BridgeSubscriber final : public trace::Subscriber {
 public:
  explicit BridgeSubscriber(trace::Filter filter);

  trace::Level max_level() const noexcept override;
  bool is_enabled(const trace::Callsite& callsite) const noexcept override;
  void on_event(const trace::Callsite& callsite, trace::Fields fields, trace::SpanRecord* parent) noexcept override;
  std::shared_ptr<trace::SpanRecord> open_span(const trace::Callsite& callsite, trace::Fields fields,
                                               trace::SpanRecord* parent) noexcept override;

 private:
  trace::Filter filter_;
};

// The provider that spans opened from now on belong to (null: none yet).
void set_global_provider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> global_provider();

}  // namespace tarnwick::otel
