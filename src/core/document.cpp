/*
 * Sets one metadata entry on an expiring document, replacing any earlier value, and passes the
 * document on.
 */
#include "tarnwick/core/document.hpp"

#include <utility>

namespace tarnwick::core {

Document Document::with_metadata(std::string_view key, BoxedJson value) && {
  metadata.insert_or_assign(std::string(key), std::move(value));
  return std::move(*this);
}

}  // namespace tarnwick::core
