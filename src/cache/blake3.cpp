// The compression function, the chunk chaining and the binary tree of
// chaining values, as the BLAKE3 paper describes them.
#include "blake3.hpp"

#include <cstring>

namespace tarnwick::cache {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kMessagePermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Domain flags of the compression function.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::uint32_t rotate_right(std::uint32_t word, int bits) noexcept {
  return (word >> bits) | (word << (32 - bits));
}

inline void mix(std::uint32_t state[16], std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                std::uint32_t x, std::uint32_t y) noexcept {
  state[a] = state[a] + state[b] + x;
  state[d] = rotate_right(state[d] ^ state[a], 16);
  state[c] = state[c] + state[d];
  state[b] = rotate_right(state[b] ^ state[c], 12);
  state[a] = state[a] + state[b] + y;
  state[d] = rotate_right(state[d] ^ state[a], 8);
  state[c] = state[c] + state[d];
  state[b] = rotate_right(state[b] ^ state[c], 7);
}

// The message word order of each of the seven rounds: the permutation
// applied round_idx times, unrolled so no round moves the message.
constexpr std::array<std::array<std::uint8_t, 16>, 7> message_schedule() {
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::size_t word_idx = 0; word_idx < 16; ++word_idx) schedule[0][word_idx] = static_cast<std::uint8_t>(word_idx);
  for (std::size_t round_idx = 1; round_idx < 7; ++round_idx) {
    for (std::size_t word_idx = 0; word_idx < 16; ++word_idx) {
      schedule[round_idx][word_idx] = schedule[round_idx - 1][kMessagePermutation[word_idx]];
    }
  }
  return schedule;
}
constexpr auto kSchedule = message_schedule();

inline void round_function(std::uint32_t state[16], const std::uint32_t message[16],
                           const std::array<std::uint8_t, 16>& order) noexcept {
  // Columns, then diagonals.
  mix(state, 0, 4, 8, 12, message[order[0]], message[order[1]]);
  mix(state, 1, 5, 9, 13, message[order[2]], message[order[3]]);
  mix(state, 2, 6, 10, 14, message[order[4]], message[order[5]]);
  mix(state, 3, 7, 11, 15, message[order[6]], message[order[7]]);
  mix(state, 0, 5, 10, 15, message[order[8]], message[order[9]]);
  mix(state, 1, 6, 11, 12, message[order[10]], message[order[11]]);
  mix(state, 2, 7, 8, 13, message[order[12]], message[order[13]]);
  mix(state, 3, 4, 9, 14, message[order[14]], message[order[15]]);
}

using Words = std::array<std::uint32_t, 8>;

// The first eight words of the compression output: a chaining value, or the
// first 32 bytes of a root output.
Words compress(const Words& chaining_value, const std::uint32_t block_words[16], std::uint64_t counter,
               std::uint32_t block_length, std::uint32_t flags) noexcept {
  std::uint32_t state[16] = {
      chaining_value[0], chaining_value[1], chaining_value[2], chaining_value[3],
      chaining_value[4], chaining_value[5], chaining_value[6], chaining_value[7],
      kIv[0],            kIv[1],            kIv[2],            kIv[3],
      static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_length, flags,
  };
  // Unrolled, every message index is a constant and the state stays in registers.
#pragma GCC unroll 7
  for (const std::array<std::uint8_t, 16>& order : kSchedule) round_function(state, block_words, order);
  Words out;
  for (std::size_t word_idx = 0; word_idx < 8; ++word_idx) out[word_idx] = state[word_idx] ^ state[word_idx + 8];
  return out;
}

void load_block_words(const std::uint8_t block[64], std::uint32_t words[16]) noexcept {
  for (std::size_t word_idx = 0; word_idx < 16; ++word_idx) {
    const std::uint8_t* p = block + 4 * word_idx;
    words[word_idx] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
}

Words iv_words() noexcept {
  Words words;
  std::memcpy(words.data(), kIv, sizeof kIv);
  return words;
}

}  // namespace

namespace blake3_internal {

// A compression not yet run: the last one of a chunk or a parent, which is
// either a chaining value or, with the root flag, the digest.
struct Output {
  Words chaining_value;
  std::uint32_t block_words[16];
  std::uint64_t counter;
  std::uint32_t block_length;
  std::uint32_t flags;

  Words chaining_value_out() const noexcept {
    return compress(chaining_value, block_words, counter, block_length, flags);
  }
  Words root_out() const noexcept { return compress(chaining_value, block_words, 0, block_length, flags | kRoot); }
};

}  // namespace blake3_internal

namespace {

blake3_internal::Output parent_output(const Words& left, const Words& right) noexcept {
  blake3_internal::Output output;
  output.chaining_value = iv_words();
  std::memcpy(output.block_words, left.data(), 32);
  std::memcpy(output.block_words + 8, right.data(), 32);
  output.counter = 0;
  output.block_length = 64;
  output.flags = kParent;
  return output;
}

}  // namespace

std::uint32_t Blake3::ChunkState::start_flag() const noexcept { return blocks_compressed == 0 ? kChunkStart : 0; }

void Blake3::ChunkState::update(const std::uint8_t* data, std::size_t length) noexcept {
  while (length > 0) {
    // A full block is compressed only once more input follows it: the
    // chunk's last block carries the end flag.
    if (block_length == kBlockBytes) {
      std::uint32_t words[16];
      load_block_words(block, words);
      chaining_value = compress(chaining_value, words, chunk_counter, kBlockBytes, start_flag());
      ++blocks_compressed;
      block_length = 0;
      std::memset(block, 0, sizeof block);
    }
    std::size_t take = kBlockBytes - block_length;
    if (take > length) take = length;
    std::memcpy(block + block_length, data, take);
    block_length = static_cast<std::uint8_t>(block_length + take);
    data += take;
    length -= take;
  }
}

blake3_internal::Output Blake3::chunk_output() const noexcept {
  blake3_internal::Output output;
  output.chaining_value = chunk_.chaining_value;
  load_block_words(chunk_.block, output.block_words);
  output.counter = chunk_.chunk_counter;
  output.block_length = chunk_.block_length;
  output.flags = chunk_.start_flag() | kChunkEnd;
  return output;
}

Blake3::Blake3() noexcept { chunk_.chaining_value = iv_words(); }

void Blake3::push_chunk_chaining_value(Words chaining_value, std::uint64_t total_chunks) noexcept {
  // Each trailing zero bit of the chunk count closes one complete subtree:
  // merge it with the left sibling waiting on the stack.
  while ((total_chunks & 1) == 0) {
    chaining_value = parent_output(cv_stack_[--cv_stack_length_], chaining_value).chaining_value_out();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_length_++] = chaining_value;
}

void Blake3::update(const void* data, std::size_t length) noexcept {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    // A full chunk is finished only once more input follows it: the last
    // chunk may be the root.
    if (chunk_.length() == kChunkBytes) {
      const std::uint64_t total_chunks = chunk_.chunk_counter + 1;
      push_chunk_chaining_value(chunk_output().chaining_value_out(), total_chunks);
      chunk_ = ChunkState();
      chunk_.chaining_value = iv_words();
      chunk_.chunk_counter = total_chunks;
    }
    std::size_t take = kChunkBytes - chunk_.length();
    if (take > length) take = length;
    chunk_.update(bytes, take);
    bytes += take;
    length -= take;
  }
}

Blake3Digest Blake3::finalize() const noexcept {
  blake3_internal::Output output = chunk_output();
  for (std::size_t depth = cv_stack_length_; depth > 0; --depth) {
    output = parent_output(cv_stack_[depth - 1], output.chaining_value_out());
  }
  const Words root = output.root_out();
  Blake3Digest digest;
  for (std::size_t word_idx = 0; word_idx < 8; ++word_idx) {
    for (std::size_t byte_idx = 0; byte_idx < 4; ++byte_idx) {
      digest[4 * word_idx + byte_idx] = static_cast<std::uint8_t>(root[word_idx] >> (8 * byte_idx));
    }
  }
  return digest;
}

Blake3Digest blake3(std::string_view bytes) noexcept {
  Blake3 hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string to_hex(const Blake3Digest& digest) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '\0');
  for (std::size_t byte_idx = 0; byte_idx < digest.size(); ++byte_idx) {
    hex[2 * byte_idx] = kHex[digest[byte_idx] >> 4];
    hex[2 * byte_idx + 1] = kHex[digest[byte_idx] & 0xF];
  }
  return hex;
}

}  // namespace tarnwick::cache
