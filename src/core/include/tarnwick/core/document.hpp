// Document: the record that retrieval passes around (loaders produce it,
// splitters cut it, stores keep it, retrievers and rerankers return it).
// A plain value: copying copies all four fields and shares nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

struct Document {
  std::string content;
  std::optional<std::string> id;  // an empty id is still an id
  std::map<std::string, BoxedJson> metadata;
  // Set by whatever ranked the document (a search, a fusion, a reranker);
  // what it means is that component's own.
  std::optional<float> score;

  // Stores `value` under `key` (replacing whatever was there) and hands the
  // document on, so that a loader can chain its entries while it builds one.
  Document with_metadata(std::string_view key, BoxedJson value) && {
    metadata.insert_or_assign(std::string(key), std::move(value));
    return std::move(*this);
  }

  friend bool operator==(const Document& left, const Document& right) = default;
};

}  // namespace tarnwick::core
