/*
 * Reads the sampling choice and span limits from environment variables, decides whether a trace is
 * sampled, and ties a provider's lifetime to its processor. Values that are missing or not
 * accepted leave the defaults in place, so setup goes on without an error. The provider's Impl
 * reads both sets once, at construction; later changes to the environment don't reach it.
 */
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "environment.hpp"
#include "provider_impl.hpp"
#include "tarnwick/otel/pipeline.hpp"

namespace tarnwick::otel {

SetupError::SetupError(const std::string& description)
    : core::Error(core::ErrorKind::kSetup, fmt::format("otlp exporter build: {}", description)) {}

SpanLimits SpanLimits::from_env() {
  SpanLimits limits;
  // The specific variable wins, then the general one, then the default. With only
  // OTEL_ATTRIBUTE_COUNT_LIMIT=64, both attribute counts become 64 and event_count stays 128. Zero
  // is taken as a real limit.
  const auto read = [](std::size_t& field, const char* specific, const char* general) {
    if (auto value = env_number(specific)) {
      field = *value;
    } else if (general != nullptr) {
      if (auto fallback = env_number(general)) field = *fallback;
    }
  };
  read(limits.attribute_count, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT");
  read(limits.event_count, "OTEL_SPAN_EVENT_COUNT_LIMIT", nullptr);
  read(limits.event_attribute_count, "OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT");
  read(limits.attribute_value_length, "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT");
  return limits;
}

Sampler Sampler::from_env() {
  Sampler sampler;
  const auto name = env_value("OTEL_TRACES_SAMPLER");
  if (!name) return sampler;
  double ratio = 1.0;
  if (auto argument = env_value("OTEL_TRACES_SAMPLER_ARG")) {
    char* end = nullptr;
    const double parsed = std::strtod(argument->c_str(), &end);
    // Text without a number, a number outside 0 to 1 and NaN all leave the ratio at 1.0.
    if (end != argument->c_str() && parsed >= 0.0 && parsed <= 1.0) ratio = parsed;
  }
  struct Known {
    const char* name;
    Kind root;
    bool is_parent_based;
  };
  static constexpr Known kKnown[] = {
      {"always_on", Kind::kAlwaysOn, false},
      {"always_off", Kind::kAlwaysOff, false},
      {"traceidratio", Kind::kRatio, false},
      {"parentbased_always_on", Kind::kAlwaysOn, true},
      {"parentbased_always_off", Kind::kAlwaysOff, true},
      {"parentbased_traceidratio", Kind::kRatio, true},
  };
  for (const Known& known : kKnown) {
    if (*name == known.name) {
      sampler.root_ = known.root;
      sampler.is_parent_based_ = known.is_parent_based;
      sampler.ratio_ = ratio;
    }
  }
  return sampler;
}

bool Sampler::should_sample(const TraceId& trace_id, const bool* parent_sampled) const noexcept {
  // Following the parent keeps a trace whole; root_ then decides only for spans without a parent.
  if (is_parent_based_ && parent_sampled != nullptr) return *parent_sampled;
  switch (root_) {
    case Kind::kAlwaysOn: return true;
    case Kind::kAlwaysOff: return false;
    case Kind::kRatio: {
      // The trace id's last eight bytes as a number, against the ratio's share of 2^63.
      std::uint64_t low = 0;
      for (std::size_t index = 8; index < 16; ++index) low = (low << 8) | trace_id[index];
      low >>= 1;
      const double bound = ratio_ * 9223372036854775808.0;
      // With ratio 0.25 the bound is 2^61: last eight bytes of 0x20 and then zeros halve to 2^60
      // and are sampled, while 0x40 and then zeros halve to 2^61 and are not.
      return static_cast<double>(low) < bound;
    }
  }
  return true;
}

TracerProvider::TracerProvider(std::unique_ptr<SpanProcessor> processor, std::string service_name)
    : processor_(std::move(processor)), service_name_(std::move(service_name)), impl_(std::make_unique<Impl>()) {}

TracerProvider::~TracerProvider() { shutdown(); }

// Runs again from the destructor after an explicit call, so a processor must accept repeated
// shutdowns. `processor_` must not be null.
void TracerProvider::shutdown() noexcept { processor_->shutdown(); }

}  // namespace tarnwick::otel
