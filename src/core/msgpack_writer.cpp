// The MessagePack writers: values go straight into the caller's growing
// buffer through msgpack-c's packer, which picks the smallest form of every
// header and integer; lengths are checked first, because the packer's length
// arguments are 32-bit and would silently wrap. Doubles are written here.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "msgpack_library.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/msgpack_form.hpp"

namespace tarnwick::core {
namespace {

// The stream msgpack-c's packer writes to. The packer hands over a few
// bytes at a time: each is copied to the end after one room test. The
// buffer is grown ahead, zeroed once in large steps rather than once per
// piece, and cut back to the bytes written when the sink goes (also when a
// writer throws: the buffer then holds whole pieces only).
class ByteSink {
 public:
  explicit ByteSink(std::vector<std::uint8_t>& out) : out_(out), used_(out.size()) {}
  ~ByteSink() { out_.resize(used_); }
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  void write(const char* data, std::size_t size) {
    if (out_.size() - used_ < size) grow(size);
    std::memcpy(out_.data() + used_, data, size);
    used_ += size;
  }

 private:
  void grow(std::size_t size) {
    const std::size_t wanted = std::max(used_ + size, 2 * out_.size());
    out_.resize(std::max(wanted, std::max(out_.capacity(), kFirstRoom)));
  }

  // Room for a small value at once.
  static constexpr std::size_t kFirstRoom = 128;

  std::vector<std::uint8_t>& out_;
  std::size_t used_;  // bytes of out_ written; the rest is room
};

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : sink_(out), packer_(sink_) {}

  void array(std::size_t count) { packer_.pack_array(checked(count, "array", "elements")); }
  void map(std::size_t count) { packer_.pack_map(checked(count, "map", "entries")); }
  void string(std::string_view text) {
    packer_.pack_str(checked(text.size(), "string", "bytes"));
    packer_.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
  }
  void boolean(bool value) { value ? packer_.pack_true() : packer_.pack_false(); }
  // Always float 64: the packer's pack_double would write whole numbers as
  // integers, and a double stays a double here (1.0 is cb 3f f0 00 ...).
  void float64(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    char bytes[9];
    bytes[0] = static_cast<char>(0xcb);
    for (int index = 0; index < 8; ++index) bytes[1 + index] = static_cast<char>(bits >> (56 - 8 * index));
    sink_.write(bytes, sizeof bytes);
  }

  void value(const Json& json) {
    switch (json.type()) {
      case Json::value_t::null:
        packer_.pack_nil();
        break;
      case Json::value_t::boolean:
        boolean(json.get<bool>());
        break;
      case Json::value_t::number_unsigned:
        packer_.pack_uint64(json.get<std::uint64_t>());
        break;
      case Json::value_t::number_integer:
        packer_.pack_int64(json.get<std::int64_t>());
        break;
      case Json::value_t::number_float:
        float64(json.get<double>());
        break;
      case Json::value_t::string:
        string(json.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        array(json.size());
        for (const Json& element : json) value(element);
        break;
      case Json::value_t::object:
        map(json.size());
        for (const auto& [key, member] : json.get_ref<const Json::object_t&>()) {
          string(key);
          value(member);
        }
        break;
      case Json::value_t::binary:
        if (const std::string_view digits = big_integer_digits(json); !digits.empty()) {
          // One above the signed range but within 64 bits (2^63 to 2^64 - 1)
          // keeps MessagePack's unsigned form, and reads back the same.
          std::uint64_t unsigned_value = 0;
          const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), unsigned_value);
          if (error == std::errc() && end == digits.data() + digits.size()) {
            packer_.pack_uint64(unsigned_value);
            break;
          }
          // Beyond 64 bits there is no MessagePack form: the nearest double,
          // as such numbers were held before they kept their digits.
          float64(std::strtod(std::string(digits).c_str(), nullptr));
          break;
        }
        packer_.pack_nil();
        break;
      case Json::value_t::discarded:
        // Never built; written as null like the JSON writer.
        packer_.pack_nil();
        break;
    }
  }

  void image_source(const ImageSource& source) {
    if (const auto* url = std::get_if<ImageSource::Url>(&source.value)) {
      array(2);
      string("url");
      string(url->url);
    } else {
      const auto& inline_image = std::get<ImageSource::Base64>(source.value);
      array(3);
      string("base64");
      string(inline_image.media_type);
      string(inline_image.data);
    }
  }

  void content_part(const ContentPart& part) {
    array(2);
    if (const std::string* text = part.text_if()) {
      string("text");
      string(*text);
    } else {
      string("image");
      image_source(std::get<ContentPart::Image>(part.value).source);
    }
  }

  void tool_call(const ToolCall& call) {
    array(3);
    string(call.id);
    string(call.name);
    value(*call.arguments);
  }

  void message(const Message& message) {
    const bool has_tool_calls = !message.tool_calls.empty();
    array(2 + has_tool_calls + message.tool_call_id.has_value() + message.name.has_value() + message.cache);
    string(role_name(message.role));
    array(message.content.size());
    for (const ContentPart& part : message.content) content_part(part);
    if (has_tool_calls) {
      array(message.tool_calls.size());
      for (const ToolCall& call : message.tool_calls) tool_call(call);
    }
    if (message.tool_call_id) string(*message.tool_call_id);
    if (message.name) string(*message.name);
    if (message.cache) boolean(true);
  }

 private:
  static std::uint32_t checked(std::size_t count, std::string_view kind, std::string_view unit) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      throw MsgpackError(fmt::format("{} of {} {} is longer than MessagePack can hold", kind, count, unit));
    }
    return static_cast<std::uint32_t>(count);
  }

  ByteSink sink_;
  msgpack::packer<ByteSink> packer_;
};

}  // namespace

void write_msgpack(const Json& value, std::vector<std::uint8_t>& out) { Writer(out).value(value); }
void write_msgpack(const ImageSource& source, std::vector<std::uint8_t>& out) { Writer(out).image_source(source); }
void write_msgpack(const ContentPart& part, std::vector<std::uint8_t>& out) { Writer(out).content_part(part); }
void write_msgpack(const ToolCall& call, std::vector<std::uint8_t>& out) { Writer(out).tool_call(call); }
void write_msgpack(const Message& message, std::vector<std::uint8_t>& out) { Writer(out).message(message); }

void write_msgpack_messages(std::span<const Message> messages, std::vector<std::uint8_t>& out) {
  Writer writer(out);
  writer.array(messages.size());
  for (const Message& message : messages) writer.message(message);
}

}  // namespace tarnwick::core
