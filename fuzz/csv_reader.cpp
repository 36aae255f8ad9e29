// The delimited-text reader: records, quotes and field counts of any bytes,
// with the delimiter taken from the first byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "csv_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0]);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  tarnwick::loaders::files::CsvReader reader(
      [&input](char* buffer, std::size_t capacity) {
        // Small pieces, so that records cross the buffer's edges.
        const std::size_t count = std::min({capacity, input.size(), std::size_t{7}});
        std::memcpy(buffer, input.data(), count);
        input.remove_prefix(count);
        return count;
      },
      delimiter);
  tarnwick::loaders::files::CsvRecord record;
  try {
    while (reader.read(record)) {
      for (std::size_t index = 0; index < record.size(); ++index) (void)record.field(index);
    }
  } catch (const tarnwick::loaders::files::CsvError&) {
  }
  return 0;
}
