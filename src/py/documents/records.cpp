/*
 * Turns documents into JSON records and back, and lays float vectors end to end in one byte
 * string. No width is stored with the bytes, so a reader must take the vectors in the order they
 * were packed, with the same widths, passing one offset from call to call. Checking that offset
 * against the full size comes last.
 */
#include "documents/records.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace tarnwick::py::documents {

core::Json document_record(const core::Document& document) {
  core::Json metadata = core::Json::object();
  for (const auto& [key, value] : document.metadata) metadata[key] = *value;
  return core::Json{{"content", document.content},
                    {"id", document.id ? core::Json(*document.id) : core::Json()},
                    {"metadata", std::move(metadata)}};
}

core::Document document_of_record(const core::Json& record) {
  core::Document document;
  document.content = record.at("content").get<std::string>();
  // A null id leaves the document without one, while a record that lacks the key makes at() throw.
  if (const core::Json& id = record.at("id"); !id.is_null()) document.id = id.get<std::string>();
  for (const auto& [key, value] : record.at("metadata").items()) document.metadata.emplace(key, value);
  return document;
}

void pack_vector(std::string& packed, const core::Embedding& vector) {
  const std::size_t at = packed.size();
  packed.resize(at + vector.size() * sizeof(float));
  if (!vector.empty()) std::memcpy(packed.data() + at, vector.data(), vector.size() * sizeof(float));
}

core::Embedding unpack_vector(std::string_view packed, std::size_t& offset, std::size_t width) {
  // Dividing the bytes left avoids the overflow that multiplying a huge width could cause, and the
  // first test keeps the subtraction from wrapping. With 10 bytes left, 10 / 4 gives 2, so a width
  // of 3 throws.
  if (offset > packed.size() || width > (packed.size() - offset) / sizeof(float)) {
    throw std::invalid_argument("the packed vectors end early");
  }
  core::Embedding vector(width);
  if (width != 0) std::memcpy(vector.data(), packed.data() + offset, width * sizeof(float));
  offset += width * sizeof(float);
  return vector;
}

void require_unpacked(std::string_view packed, std::size_t offset) {
  if (offset != packed.size()) throw std::invalid_argument("packed bytes follow the last vector");
}

}  // namespace tarnwick::py::documents
