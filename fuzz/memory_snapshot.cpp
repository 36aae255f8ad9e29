// The memory snapshot reader on arbitrary bytes: no crash, leak or hang; it
// fails only with the core error Other, and a snapshot it accepts writes
// bytes that read back to the same snapshot and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/core/error.hpp"
#include "tarnwick/memory/memory_snapshot.hpp"

using tarnwick::memory::MemorySnapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySnapshot snapshot;
  try {
    snapshot = MemorySnapshot::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tarnwick::core::Error& error) {
    if (error.kind() != tarnwick::core::ErrorKind::kOther) std::abort();
    return 0;
  }
  if (snapshot.version != tarnwick::memory::kSnapshotVersion) std::abort();
  const std::string written = snapshot.to_json();
  const MemorySnapshot again = MemorySnapshot::from_json(written);  // must not throw
  if (again.system != snapshot.system || again.history != snapshot.history) std::abort();
  if (again.to_json() != written) std::abort();
  return 0;
}
