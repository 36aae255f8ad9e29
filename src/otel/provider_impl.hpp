// What a TracerProvider keeps besides its processor: the sampler and the
// span limits, read from their standard variables when it is made.
#pragma once

#include <cstdint>
#include <limits>

#include "tarnwick/otel/pipeline.hpp"

namespace tarnwick::otel {

struct SpanLimits {
  std::size_t attribute_count = 128;
  std::size_t event_count = 128;
  std::size_t event_attribute_count = 128;
  std::size_t attribute_value_length = std::numeric_limits<std::size_t>::max();

  static SpanLimits from_env();
};

class Sampler {
 public:
  enum class Kind { kAlwaysOn, kAlwaysOff, kRatio };

  // OTEL_TRACES_SAMPLER and OTEL_TRACES_SAMPLER_ARG; unknown names keep the
  // default, parent-based always-on.
  static Sampler from_env();
  // `parent_sampled`: the parent's decision, or nullopt for a root span.
  bool should_sample(const TraceId& trace_id, const bool* parent_sampled) const noexcept;

 private:
  Kind root_ = Kind::kAlwaysOn;
  bool is_parent_based_ = true;
  double ratio_ = 1.0;
};

struct TracerProvider::Impl {
  Sampler sampler = Sampler::from_env();
  SpanLimits limits = SpanLimits::from_env();
};

}  // namespace tarnwick::otel
