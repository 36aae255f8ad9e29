/*
 * Turns documents into JSON text and back, with or without a key beside each, and packs vectors
 * into raw bytes. Each writer has a reader that expects exactly its layout. Packed bytes hold no
 * widths or count, so the reader must supply each width, pass one running offset through the
 * unpack_vector calls in packing order, and finish with require_unpacked.
 */
#include "tarnwick/retrieval/saved_records.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "tarnwick/core/error.hpp"

namespace tarnwick::retrieval {

core::Json document_record(const core::Document& document) {
  core::Json metadata = core::Json::object();
  for (const auto& [key, value] : document.metadata) metadata[key] = *value;
  // A missing id is written as null, which keeps it distinct from an empty one. The score is not
  // saved.
  return core::Json{{"content", document.content},
                    {"id", document.id ? core::Json(*document.id) : core::Json()},
                    {"metadata", std::move(metadata)}};
}

core::Document document_of_record(const core::Json& record) {
  core::Document document;
  document.content = record.at("content").get<std::string>();
  // Null means no id, but the key itself must be there: at() throws when it is absent.
  if (const core::Json& id = record.at("id"); !id.is_null()) document.id = id.get<std::string>();
  for (const auto& [key, value] : record.at("metadata").items()) document.metadata.emplace(key, value);
  return document;
}

core::Json records_of_text(std::string_view text) {
  core::Json records = core::parse_json(text);
  // Checked because iterating a JSON object would walk its values as if they were records.
  if (!records.is_array()) throw core::Error::invalid_input("saved records are not a list");
  return records;
}

std::string documents_text(const std::vector<core::Document>& documents) {
  core::Json records = core::Json::array();
  for (const core::Document& document : documents) records.push_back(document_record(document));
  return core::to_json_text(records);
}

std::vector<core::Document> documents_of_text(std::string_view text) {
  std::vector<core::Document> documents;
  for (const core::Json& record : records_of_text(text)) documents.push_back(document_of_record(record));
  return documents;
}

std::string keyed_documents_text(const std::vector<std::pair<std::string, core::Document>>& entries) {
  core::Json records = core::Json::array();
  // Each entry is a two-element array of key and record, so order and repeated keys survive, as
  // they would not in a JSON object.
  for (const auto& [key, document] : entries) records.push_back(core::Json::array({key, document_record(document)}));
  return core::to_json_text(records);
}

std::vector<std::pair<std::string, core::Document>> keyed_documents_of_text(std::string_view text) {
  std::vector<std::pair<std::string, core::Document>> entries;
  for (const core::Json& record : records_of_text(text)) {
    entries.emplace_back(record.at(0).get<std::string>(), document_of_record(record.at(1)));
  }
  return entries;
}

void pack_vector(std::string& packed, const core::Embedding& vector) {
  const std::size_t at = packed.size();
  packed.resize(at + vector.size() * sizeof(float));
  // Floats are copied in the machine's own byte order. The empty case is skipped because data()
  // may then be null, which memcpy does not allow even for zero bytes.
  if (!vector.empty()) std::memcpy(packed.data() + at, vector.data(), vector.size() * sizeof(float));
}

core::Embedding unpack_vector(std::string_view packed, std::size_t& offset, std::size_t width) {
  // Testing the offset first keeps the subtraction from wrapping, and dividing avoids an overflow
  // in width * sizeof(float). With 24 bytes packed and offset 12, 12 / 4 leaves room for a width
  // of 3, while 4 throws.
  if (offset > packed.size() || width > (packed.size() - offset) / sizeof(float)) {
    throw std::invalid_argument("the packed vectors end early");
  }
  core::Embedding vector(width);
  if (width != 0) std::memcpy(vector.data(), packed.data() + offset, width * sizeof(float));
  // Moved on only after a successful read, so the next call starts at the next vector.
  offset += width * sizeof(float);
  return vector;
}

// Call after the last unpack_vector: leftover bytes mean the widths or the count did not match
// what was packed.
void require_unpacked(std::string_view packed, std::size_t offset) {
  if (offset != packed.size()) throw std::invalid_argument("packed bytes follow the last vector");
}

}  // namespace tarnwick::retrieval
