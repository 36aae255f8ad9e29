// The MessagePack reader of JSON values: msgpack-c's event parser drives a
// visitor that builds the value directly. The parser keeps its own explicit
// stack (no recursion) and nothing is allocated ahead for a container's
// announced size, so short malicious input cannot claim much memory; the
// visitor enforces the depth limit and refuses what has no JSON form.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "msgpack_library.hpp"
#include "tarnwick/core/msgpack_form.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::core {
namespace {

class JsonBuilder {
 public:
  // The failure met, if any; the parser is stopped by returning false.
  const std::optional<std::string>& failure() const { return failure_; }
  Json take() { return std::move(root_); }

  bool visit_nil() { return place(Json(nullptr)); }
  bool visit_boolean(bool value) { return place(Json(value)); }
  bool visit_positive_integer(std::uint64_t value) { return place(Json(value)); }
  bool visit_negative_integer(std::int64_t value) {
    // msgpack-c reports a signed form holding 0 or more here too; keep the
    // system's rule: non-negative integers are unsigned.
    if (value >= 0) return place(Json(static_cast<std::uint64_t>(value)));
    return place(Json(value));
  }
  bool visit_float32(float value) { return visit_float64(static_cast<double>(value)); }
  bool visit_float64(double value) {
    if (!std::isfinite(value)) return fail("a float that is not finite has no JSON form");
    return place(Json(value));
  }
  bool visit_str(const char* data, std::uint32_t size) {
    std::string_view text(data, size);
    if (!text::is_valid_utf8(text)) return fail("a string is not valid UTF-8");
    if (!frames_.empty() && frames_.back().expecting_key) {
      frames_.back().key.assign(text);
      frames_.back().expecting_key = false;
      return true;
    }
    return place(Json(std::string(text)));
  }
  bool visit_bin(const char*, std::uint32_t) { return fail("a bin value has no JSON form"); }
  bool visit_ext(const char*, std::uint32_t) { return fail("an ext value has no JSON form"); }

  bool start_array(std::uint32_t) { return open(Json::array()); }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return close(); }
  bool start_map(std::uint32_t) { return open(Json::object()); }
  bool start_map_key() {
    frames_.back().expecting_key = true;
    return true;
  }
  bool end_map_key() {
    // A key that was no string went to place(), which refused it.
    return true;
  }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() { return close(); }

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
    Json* container;
    bool expecting_key = false;
    std::string key;
  };

  bool fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    return false;
  }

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
    if (frame.expecting_key) {
      fail("a map key is not a string");
      return nullptr;
    }
    auto [member, inserted] = frame.container->get_ref<Json::object_t&>().emplace(frame.key, std::move(value));
    if (!inserted) {
      fail(fmt::format("a map holds the key \"{}\" twice", frame.key));
      return nullptr;
    }
    return &member->second;
  }

  bool place(Json value) { return put(std::move(value)) != nullptr; }

  // A new array or map: put in place, then filled until close(). Pointers to
  // it stay valid meanwhile, because its parent gets no other element until
  // it is closed.
  bool open(Json container) {
    if (frames_.size() >= kMsgpackDepthLimit) {
      return fail(fmt::format("nesting deeper than {} levels", kMsgpackDepthLimit));
    }
    Json* placed = put(std::move(container));
    if (placed == nullptr) return false;
    frames_.push_back(Frame{placed, false, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Frame> frames_;
  std::optional<std::string> failure_;
};

}  // namespace

Json json_from_msgpack(std::span<const std::uint8_t> bytes) {
  JsonBuilder builder;
  std::size_t offset = 0;
  bool parsed = msgpack::parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), offset, builder);
  if (builder.failure()) throw MsgpackError(*builder.failure());
  if (!parsed) throw MsgpackError(fmt::format("malformed data at offset {}", offset));
  if (offset != bytes.size()) throw MsgpackError(fmt::format("trailing bytes at offset {}", offset));
  return builder.take();
}

}  // namespace tarnwick::core
