// The JSON splitter: cuts one JSON text into chunks that are JSON objects
// themselves, without breaking the structure. A value that fits in
// `max_chunk_size` bytes is one chunk; a larger object is split between its
// members (small ones packed together in key order) and a larger array
// between its items, recursively. Every chunk carries "_path", the place in
// the input tree its content came from ("" for the root, "a.b", "a[3].c").
// Sizes are bytes of the compact form of the core JSON writer (the form the
// chunks are written in), measured without the "_path" member or the
// wrapping key. A text that is not JSON comes back unchanged as the only
// chunk; so does JSON nested more than 127 deep.
//
// Thread safety: immutable after construction; share it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::splitters {

class JsonSplitter {
 public:
  // max_chunk_size is raised to 64 when smaller.
  explicit JsonSplitter(std::uint64_t max_chunk_size = 2000);

  std::size_t max_chunk_size() const noexcept { return max_chunk_size_; }

  std::vector<std::string> split_text(std::string_view text) const;

 private:
  std::size_t max_chunk_size_;
};

}  // namespace tarnwick::splitters
