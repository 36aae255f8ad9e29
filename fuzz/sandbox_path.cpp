// Paths a model asks the file tools for, resolved under a sandbox root on
// their text alone. Every input must either be refused with the escape
// error, or give a normalised absolute path under the root (no empty, "."
// or ".." component) that resolves to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/core/error.hpp"
#include "tarnwick/tools/files/file_tools.hpp"

namespace {

bool is_normalised(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

void check(std::string_view root, std::string_view requested) {
  using tarnwick::tools::files::resolve_sandbox_path;
  std::string resolved;
  try {
    resolved = resolve_sandbox_path(root, requested);
  } catch (const tarnwick::core::Error& error) {
    if (std::string_view(error.what()).rfind("other: path escapes sandbox: ", 0) != 0) std::abort();
    return;
  }
  if (!is_normalised(resolved)) std::abort();
  const bool is_under = root == "/" || resolved == root ||
                        (resolved.rfind(root, 0) == 0 && resolved.size() > root.size() && resolved[root.size()] == '/');
  if (!is_under) std::abort();
  if (resolve_sandbox_path(root, resolved.substr(root == "/" ? 0 : root.size())) != resolved) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view requested(reinterpret_cast<const char*>(data), size);
  check("/srv/box", requested);
  check("/", requested);
  return 0;
}
