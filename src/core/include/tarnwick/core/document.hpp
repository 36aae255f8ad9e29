// Document: the record that retrieval passes around (loaders produce it,
// splitters cut it, stores keep it, retrievers and rerankers return it).
// A plain value: copying copies all four fields and shares nothing.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

struct Document {
  std::string content;
  std::optional<std::string> id;  // an empty id is still an id
  std::map<std::string, BoxedJson> metadata;
  // Set by whatever ranked the document (a search, a fusion, a reranker);
  // what it means is that component's own.
  std::optional<float> score;

  friend bool operator==(const Document& left, const Document& right) = default;
};

}  // namespace tarnwick::core
