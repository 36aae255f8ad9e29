// Fuzzes the MessagePack reader's parts as a handler that builds values of
// its own receives them (read_msgpack_json), with the key order the Python
// binding's builder keeps (core::AscendingKeys): a map's keys put at the end
// while they ascend, looked up for a second one otherwise, the map sorted at
// its end. Its value
// and its refusal must be json_from_msgpack's, word for word; no crash,
// hang or leak, and the parts come balanced.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/msgpack_form.hpp"

namespace {

using tarnwick::core::Json;
using Ordered = nlohmann::ordered_json;

class OrderedBuilder final : public tarnwick::core::MsgpackJsonHandler {
 public:
  Ordered take() {
    if (!frames_.empty()) std::abort();  // every container ended
    return std::move(root_);
  }

  void null() override { put(Ordered(nullptr)); }
  void boolean(bool value) override { put(Ordered(value)); }
  void unsigned_integer(std::uint64_t value) override { put(Ordered(value)); }
  void negative_integer(std::int64_t value) override {
    if (value >= 0) std::abort();
    put(Ordered(value));
  }
  void floating(double value) override { put(Ordered(value)); }
  void string(std::string_view text) override { put(Ordered(std::string(text))); }
  void key(std::string_view text) override {
    if (frames_.empty() || !frames_.back().value.is_object()) std::abort();
    frames_.back().key = text;
  }
  void begin_array(std::uint32_t) override { open(Ordered::array()); }
  void end_array() override { place(close(false)); }
  void begin_map(std::uint32_t) override { open(Ordered::object()); }
  void end_map() override { place(close(true)); }

 private:
  struct Frame {
    Ordered value;
    std::string_view key;  // a view of the bytes being read
    tarnwick::core::AscendingKeys keys;
  };

  void open(Ordered container) {
    claim_key();
    frames_.push_back(Frame{std::move(container), {}, {}});
  }

  Ordered close(bool is_map) {
    if (frames_.empty() || frames_.back().value.is_object() != is_map) std::abort();
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (!frame.keys.ascending()) {
      std::vector<std::pair<std::string, Ordered>> members;
      for (auto& member : frame.value.items()) members.emplace_back(member.key(), std::move(member.value()));
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      frame.value = Ordered::object();
      for (auto& [key, member] : members) frame.value[key] = std::move(member);
    }
    return std::move(frame.value);
  }

  void claim_key() {
    if (frames_.empty() || !frames_.back().value.is_object()) return;
    Frame& frame = frames_.back();
    if (frame.keys.may_repeat(frame.key) && frame.value.contains(std::string(frame.key))) {
      throw tarnwick::core::duplicate_key(frame.key);
    }
  }

  void put(Ordered value) {
    claim_key();
    place(std::move(value));
  }

  void place(Ordered value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& frame = frames_.back();
    if (frame.value.is_array()) {
      frame.value.push_back(std::move(value));
    } else {
      frame.value[std::string(frame.key)] = std::move(value);
    }
  }

  Ordered root_;
  std::vector<Frame> frames_;
};

// The ordered value as a JSON value, member for member.
Json plain(const Ordered& value) {
  if (value.is_object()) {
    Json object = Json::object();
    std::string previous;
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      // The builder's maps come in ascending key order.
      if (!first && !(previous < key)) std::abort();
      first = false;
      previous = key;
      object[key] = plain(member);
    }
    return object;
  }
  if (value.is_array()) {
    Json array = Json::array();
    for (const Ordered& member : value) array.push_back(plain(member));
    return array;
  }
  if (value.is_number_unsigned()) return Json(value.get<std::uint64_t>());
  if (value.is_number_integer()) return Json(value.get<std::int64_t>());
  if (value.is_number_float()) return Json(value.get<double>());
  if (value.is_string()) return Json(value.get<std::string>());
  if (value.is_boolean()) return Json(value.get<bool>());
  return Json(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  std::optional<Json> expected;
  std::string expected_refusal;
  try {
    expected = tarnwick::core::json_from_msgpack(bytes);
  } catch (const tarnwick::core::MsgpackError& error) {
    expected_refusal = error.what();
  }
  OrderedBuilder builder;
  try {
    tarnwick::core::read_msgpack_json(bytes, builder);
  } catch (const tarnwick::core::MsgpackError& error) {
    if (expected || expected_refusal != error.what()) std::abort();
    return 0;
  }
  if (!expected || plain(builder.take()) != *expected) std::abort();
  return 0;
}
