// The Redis reply reader on arbitrary bytes from a server: no crash, leak or
// hang; a refusal is a ProtocolError; the same bytes read whole and read in
// two pieces give the same replies; nothing taken exceeds the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "redis_reply_reader.hpp"

namespace redis = tarnwick::cache::redis;

namespace {

constexpr redis::ReplyLimits kLimits{4096, 64, 256, 4};

bool same(const redis::Reply& left, const redis::Reply& right) {
  if (left.type != right.type || left.text != right.text || left.integer != right.integer ||
      left.elements.size() != right.elements.size()) {
    return false;
  }
  for (std::size_t index = 0; index < left.elements.size(); ++index) {
    if (!same(left.elements[index], right.elements[index])) return false;
  }
  return true;
}

std::size_t element_count(const redis::Reply& reply) {
  std::size_t count = reply.elements.size();
  for (const redis::Reply& element : reply.elements) count += element_count(element);
  return count;
}

// The replies read from `pieces` fed one after the other, and whether the
// reader refused the bytes.
std::pair<std::vector<redis::Reply>, bool> read_all(const std::vector<std::string_view>& pieces) {
  redis::ReplyReader reader(kLimits);
  std::vector<redis::Reply> replies;
  try {
    for (const std::string_view piece : pieces) {
      reader.feed(piece);
      while (auto reply = reader.next()) {
        if (reply->text.size() > kLimits.max_reply_bytes || element_count(*reply) > kLimits.max_elements) std::abort();
        replies.push_back(std::move(*reply));
      }
    }
  } catch (const redis::ProtocolError&) {
    return {std::move(replies), true};
  }
  return {std::move(replies), false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto [whole, whole_refused] = read_all({bytes});
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const auto [pieces, pieces_refused] = read_all({bytes.substr(0, split), bytes.substr(split)});
  if (whole_refused != pieces_refused || whole.size() != pieces.size()) std::abort();
  for (std::size_t index = 0; index < whole.size(); ++index) {
    if (!same(whole[index], pieces[index])) std::abort();
  }
  return 0;
}
