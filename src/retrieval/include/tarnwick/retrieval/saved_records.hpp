// Documents and vectors as the JSON records a saved in-process index (a
// pickle's content) carries: every field kept exactly (metadata of any JSON
// kind, floats that read back to the same bits), which the Python dicts of
// documents do not promise (their metadata crosses as text). The readers
// take outside input: a pickle may come from anywhere. They fail with the
// JSON reader's errors (core::JsonError, nlohmann's json::exception),
// std::invalid_argument or InvalidInput, never otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::retrieval {

// {"content": ..., "id": ... or null, "metadata": {...}}; a score is not kept.
core::Json document_record(const core::Document& document);
// Throws the JSON reader's error on a record of another shape.
core::Document document_of_record(const core::Json& record);

// A list of documents as the text of an array of records, and back; and a
// list of (key, document) pairs as an array of [key, record] pairs.
std::string documents_text(const std::vector<core::Document>& documents);
std::vector<core::Document> documents_of_text(std::string_view text);
std::string keyed_documents_text(const std::vector<std::pair<std::string, core::Document>>& entries);
std::vector<std::pair<std::string, core::Document>> keyed_documents_of_text(std::string_view text);

// The array at the top of a saved text; InvalidInput "saved records are not
// a list" for anything else.
core::Json records_of_text(std::string_view text);

// Vectors packed one after another as 32-bit floats in the machine's byte
// order (every component kept, NaN and infinities included): append one to
// `packed`; read `width` components from `packed` at `offset`, which moves
// past them. Reading beyond the end throws std::invalid_argument.
void pack_vector(std::string& packed, const core::Embedding& vector);
core::Embedding unpack_vector(std::string_view packed, std::size_t& offset, std::size_t width);
// Throws std::invalid_argument unless the vectors read up to `offset` are
// all of `packed`: bytes left over mean the widths given do not match.
void require_unpacked(std::string_view packed, std::size_t offset);

}  // namespace tarnwick::retrieval
