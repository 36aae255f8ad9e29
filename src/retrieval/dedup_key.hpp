// Keys that tell documents apart when retrievers merge lists. A document
// with an id is known by it; one without by its content (or the content's
// digest). The kind is part of the key, so an id never meets a content or a
// digest: a document whose id happens to equal another's text, or a 64-hex
// id equal to a digest, stays a document of its own.
#pragma once

#include <string>

#include "tarnwick/cache/keys.hpp"
#include "tarnwick/core/document.hpp"

namespace tarnwick::retrieval {

// Its id (an empty id is still one), else its content.
inline std::string id_or_content_key(const core::Document& document) {
  return document.id ? "i" + *document.id : "c" + document.content;
}

// Its id, else the BLAKE3 digest of its content: the key stays small however
// long the content.
inline std::string id_or_digest_key(const core::Document& document) {
  return document.id ? "i" + *document.id : "d" + cache::content_digest(document.content);
}

}  // namespace tarnwick::retrieval
