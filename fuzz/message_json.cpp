// The message reader on arbitrary bytes: no crash, leak or hang, and every
// accepted message writes bytes that read back to an equal message and write
// again to the same bytes; the parsed-value reader agrees on those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "tarnwick/core/message.hpp"

using tarnwick::core::JsonError;
using tarnwick::core::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Message message;
  try {
    message = Message::from_json_bytes(std::span<const std::uint8_t>(data, size));
  } catch (const JsonError&) {
    return 0;
  }
  const std::string written = message.to_json();
  const Message reread = Message::from_json(written);
  if (!(reread == message) || reread.to_json() != written) std::abort();
  if (!(Message::from_value(tarnwick::core::parse_json(written)) == message)) std::abort();
  if (!(Message::from_value(message.to_value()) == message)) std::abort();
  return 0;
}
