// What the cache bindings' `clear` methods share: the store emptied with the
// interpreter lock released, since a SQLite or Redis store waits on I/O.
#pragma once

#include <memory>

#include "bridge.hpp"

namespace tarnwick::py::cache {

template <class Handle>
void clear_blocking(const std::shared_ptr<Handle>& handle) {
  std::shared_ptr<Handle> held = handle;
  block_on([&] { held->clear(); });
}

}  // namespace tarnwick::py::cache
