// The PDF loader's whole path (size check, parse, pages, text) on any bytes,
// given to it as a file in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnwick/loaders/files/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int descriptor = memfd_create("fuzz.pdf", MFD_CLOEXEC);
  if (descriptor < 0) return 0;
  if (write(descriptor, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    for (const bool per_page : {true, false}) {
      try {
        (void)tarnwick::loaders::files::PdfLoader(path, per_page).load();
      } catch (const tarnwick::loaders::LoaderError&) {
      }
    }
  }
  close(descriptor);
  return 0;
}
