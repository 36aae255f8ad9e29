/*
 * Small independent helpers for values that go out as text: random UUIDs, JSON arrays of floats,
 * checks that vectors are finite, narrowing of doubles, and the shortest decimal form of a float.
 * They share no state; bad input is reported by an exception, or by nullopt in the case of
 * narrowing.
 */
#include "tarnwick/retrieval/remote_wire.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/retrieval/uuid.hpp"

namespace tarnwick::retrieval {

std::string random_uuid_v4() {
  Uuid bytes{};
  // RAND_bytes returns 1 on success only; anything else throws, so the zeroed buffer never goes
  // out as an id.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw core::Error::other("uuid: the random source failed");
  }
  // The low four bits stay random and the high four become 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become binary 10 and the other six stay random: 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

void write_json_vector(std::string& out, std::span<const float> vector) {
  out.push_back('[');
  for (std::size_t index = 0; index < vector.size(); ++index) {
    if (index > 0) out.push_back(',');
    core::write_json_double(out, static_cast<double>(vector[index]));
  }
  out.push_back(']');
}

namespace {

// Every component finite, in one pass without a branch per component: x - x
// is zero for a finite x and NaN otherwise.
bool all_finite(std::span<const float> values) noexcept {
  constexpr std::size_t kQuad = 4;
  typedef float Quad __attribute__((vector_size(kQuad * sizeof(float))));
  Quad differences = {};
  std::size_t component = 0;
  for (; component + kQuad <= values.size(); component += kQuad) {
    Quad part;
    // Copied with memcpy because a span of floats need not have the alignment a Quad requires.
    std::memcpy(&part, values.data() + component, sizeof part);
    differences += part - part;
  }
  float difference = differences[0] + differences[1] + differences[2] + differences[3];
  for (; component < values.size(); ++component) difference += values[component] - values[component];
  // A NaN from any component survives the additions and compares unequal to zero. An empty vector
  // leaves 0 and passes. This needs IEEE arithmetic: under -ffast-math the compiler may fold x - x
  // to zero.
  return difference == 0.0f;
}

}  // namespace

void require_finite_components(std::span<const float> vector, std::string_view what) {
  if (!all_finite(vector)) {
    throw core::Error::invalid_input(fmt::format("{} holds a component that is not finite", what));
  }
}

void require_finite_embedding(std::span<const float> vector, std::string_view prefix, std::size_t index) {
  // Tested here first so that the label is formatted only for a failing vector; the call then
  // tests again and throws.
  if (!all_finite(vector)) require_finite_components(vector, fmt::format("{}embedding {}", prefix, index));
}

std::optional<float> finite_float(double value) noexcept {
  // The range is checked before the cast, since converting a double beyond float's range is
  // undefined behaviour.
  if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::nullopt;
  }
  return static_cast<float>(value);
}

void write_shortest_float(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  // The shortest round-trip digits come in scientific form, "-d.ddde-XX";
  // they are then laid out positionally.
  char scientific[32];
  const auto written = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  const char* cursor = scientific;
  if (*cursor == '-') {
    out.push_back('-');
    ++cursor;
  }
  // Nine digits are enough to round-trip any float, so 16 leaves room.
  char digits[16];
  std::size_t digit_count = 0;
  for (; cursor != written.ptr && *cursor != 'e'; ++cursor) {
    if (*cursor != '.') digits[digit_count++] = *cursor;
  }
  int exponent = 0;
  const char* exponent_text = cursor + 1;
  // from_chars accepts a leading minus but not a plus.
  if (*exponent_text == '+') ++exponent_text;
  std::from_chars(exponent_text, written.ptr, exponent);
  // value = 0.d1d2...dn * 10^point
  const int point = exponent + 1;
  const std::string_view shown(digits, digit_count);
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += shown;
  } else if (static_cast<std::size_t>(point) >= digit_count) {
    out += shown;
    out.append(static_cast<std::size_t>(point) - digit_count, '0');
  } else {
    out += shown.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += shown.substr(static_cast<std::size_t>(point));
  }
}

std::string shortest_float_text(float value) {
  std::string text;
  write_shortest_float(text, value);
  return text;
}

}  // namespace tarnwick::retrieval
