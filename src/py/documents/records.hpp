// Documents and vectors as the JSON records a pickle of an in-process index
// carries: every field kept exactly (metadata of any JSON kind, floats that
// read back to the same bits), which the Python dicts of documents.hpp do
// not promise (their metadata crosses as text).
//
// Needs no interpreter lock: callers build and read records with it released.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::py::documents {

// {"content": ..., "id": ... or null, "metadata": {...}}; a score is not kept.
core::Json document_record(const core::Document& document);
// Throws the JSON reader's error on a record of another shape.
core::Document document_of_record(const core::Json& record);

// Vectors packed one after another as 32-bit floats in the machine's byte
// order (every component kept, NaN and infinities included): append one to
// `packed`; read `width` components from `packed` at `offset`, which moves
// past them. Reading beyond the end throws std::invalid_argument.
void pack_vector(std::string& packed, const core::Embedding& vector);
core::Embedding unpack_vector(std::string_view packed, std::size_t& offset, std::size_t width);
// Throws std::invalid_argument unless the vectors read up to `offset` are
// all of `packed`: bytes left over mean the widths given do not match.
void require_unpacked(std::string_view packed, std::size_t offset);

}  // namespace tarnwick::py::documents
