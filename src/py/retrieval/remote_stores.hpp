// The store classes over database servers: ChromaVectorStore (HTTP) and
// PgVectorStore (Postgres). They follow the store conventions (StoreFrame)
// without `len`.
//
// REQUIRES: the interpreter lock, as for every bound class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "retrieval/retrieval.hpp"

namespace tarnwick::py::retrieval {

struct ChromaVectorStore : StoreFrame {
  static const ClassDef& definition();
  // ValueError "timeout_s must be at least 1": the HTTP client reads 0 as
  // no bound at all.
  static ChromaVectorStore create(std::string url, std::string collection, std::string tenant, std::string database,
                                  std::uint64_t timeout_s);
};

struct PgVectorStore : StoreFrame {
  static const ClassDef& definition();
  static PgVectorStore connect(std::string dsn, std::string table, std::uint64_t dim,
                               std::optional<std::uint64_t> max_connections);
};

}  // namespace tarnwick::py::retrieval
