// The MessagePack reader of JSON values: msgpack-c's event parser drives a
// visitor that checks each part and hands it to a handler (JsonBuilder makes
// the JSON value; the Python binding makes its objects). The parser keeps
// its own explicit stack (no recursion) and nothing is allocated ahead for a
// container's announced size, so short malicious input cannot claim much
// memory; the visitor enforces the depth limit and refuses what has no JSON
// form, so that every handler meets the same refusals in the same order.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "msgpack_library.hpp"
#include "tarnwick/core/msgpack_form.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::core {
namespace {

[[noreturn]] void fail(std::string message) { throw MsgpackError(std::move(message)); }

// msgpack-c's visitor: a refusal throws, which ends the parse.
class CheckedEvents {
 public:
  explicit CheckedEvents(MsgpackJsonHandler& handler) : handler_(handler) {}

  const std::optional<std::string>& failure() const { return failure_; }

  bool visit_nil() {
    value();
    handler_.null();
    return true;
  }
  bool visit_boolean(bool value) {
    this->value();
    handler_.boolean(value);
    return true;
  }
  bool visit_positive_integer(std::uint64_t value) {
    this->value();
    handler_.unsigned_integer(value);
    return true;
  }
  bool visit_negative_integer(std::int64_t value) {
    this->value();
    // msgpack-c reports a signed form holding 0 or more here too; keep the
    // system's rule: non-negative integers are unsigned.
    if (value >= 0) {
      handler_.unsigned_integer(static_cast<std::uint64_t>(value));
    } else {
      handler_.negative_integer(value);
    }
    return true;
  }
  bool visit_float32(float value) { return visit_float64(static_cast<double>(value)); }
  bool visit_float64(double value) {
    if (!std::isfinite(value)) fail("a float that is not finite has no JSON form");
    this->value();
    handler_.floating(value);
    return true;
  }
  bool visit_str(const char* data, std::uint32_t size) {
    const std::string_view text(data, size);
    if (!text::is_valid_utf8(text)) fail("a string is not valid UTF-8");
    if (!frames_.empty() && frames_.back().expecting_key) {
      frames_.back().expecting_key = false;
      handler_.key(text);
    } else {
      handler_.string(text);
    }
    return true;
  }
  bool visit_bin(const char*, std::uint32_t) { fail("a bin value has no JSON form"); }
  bool visit_ext(const char*, std::uint32_t) { fail("an ext value has no JSON form"); }

  bool start_array(std::uint32_t size) {
    open();
    handler_.begin_array(size);
    return true;
  }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() {
    frames_.pop_back();
    handler_.end_array();
    return true;
  }
  bool start_map(std::uint32_t size) {
    open();
    handler_.begin_map(size);
    return true;
  }
  bool start_map_key() {
    frames_.back().expecting_key = true;
    return true;
  }
  bool end_map_key() { return true; }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() {
    frames_.pop_back();
    handler_.end_map();
    return true;
  }

  void parse_error(std::size_t, std::size_t error_offset) {
    failure_ = fmt::format("malformed data at offset {}", error_offset);
  }
  void insufficient_bytes(std::size_t, std::size_t error_offset) {
    failure_ = fmt::format("unexpected end of data at offset {}", error_offset);
  }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  struct Frame {
    bool expecting_key = false;
  };

  // A value other than a string where a map's key is due.
  void value() const {
    if (!frames_.empty() && frames_.back().expecting_key) fail("a map key is not a string");
  }

  void open() {
    if (frames_.size() >= kMsgpackDepthLimit) fail(fmt::format("nesting deeper than {} levels", kMsgpackDepthLimit));
    value();
    frames_.push_back(Frame{});
  }

  MsgpackJsonHandler& handler_;
  std::vector<Frame> frames_;
  std::optional<std::string> failure_;
};

class JsonBuilder final : public MsgpackJsonHandler {
 public:
  Json take() { return std::move(root_); }

  void null() override { put(Json(nullptr)); }
  void boolean(bool value) override { put(Json(value)); }
  void unsigned_integer(std::uint64_t value) override { put(Json(value)); }
  void negative_integer(std::int64_t value) override { put(Json(value)); }
  void floating(double value) override { put(Json(value)); }
  void string(std::string_view text) override { put(Json(std::string(text))); }
  void key(std::string_view text) override { frames_.back().key.assign(text); }
  // A new array or map: put in place, then filled until its end. Pointers
  // to it stay valid meanwhile, because its parent gets no other element
  // until it is closed.
  void begin_array(std::uint32_t) override { frames_.push_back(Frame{put(Json::array()), {}}); }
  void end_array() override { frames_.pop_back(); }
  void begin_map(std::uint32_t) override { frames_.push_back(Frame{put(Json::object()), {}}); }
  void end_map() override { frames_.pop_back(); }

 private:
  struct Frame {
    Json* container;
    std::string key;
  };

  // Puts a finished value into its place: the root, the array being read,
  // or the map being read under the key just read. Returns where it went.
  Json* put(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.container->is_array()) {
      frame.container->push_back(std::move(value));
      return &frame.container->back();
    }
    auto [member, inserted] = frame.container->get_ref<Json::object_t&>().emplace(frame.key, std::move(value));
    if (!inserted) throw duplicate_key(frame.key);
    return &member->second;
  }

  Json root_;
  std::vector<Frame> frames_;
};

}  // namespace

MsgpackError duplicate_key(std::string_view key) {
  return MsgpackError(fmt::format("a map holds the key \"{}\" twice", key));
}

void read_msgpack_json(std::span<const std::uint8_t> bytes, MsgpackJsonHandler& handler) {
  CheckedEvents events(handler);
  std::size_t offset = 0;
  const bool parsed = msgpack::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset, events);
  if (events.failure()) throw MsgpackError(*events.failure());
  if (!parsed) throw MsgpackError(fmt::format("malformed data at offset {}", offset));
  if (offset != bytes.size()) throw MsgpackError(fmt::format("trailing bytes at offset {}", offset));
}

Json json_from_msgpack(std::span<const std::uint8_t> bytes) {
  JsonBuilder builder;
  read_msgpack_json(bytes, builder);
  return builder.take();
}

}  // namespace tarnwick::core
