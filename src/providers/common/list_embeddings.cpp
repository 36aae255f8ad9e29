/*
 * Turns a list-shaped embeddings reply into vectors whose positions can be matched to the texts
 * that were sent. post_embeddings sends the request and hands the parsed reply to
 * read_embedding_rows, which reads each element through read_row and embedding_row and then, if
 * the elements carry indices, reorders the rows with placed_by_index. The number of texts is not
 * known on that path, so comparing it with the number of rows is left to check_row_count and
 * only_row, which the caller runs on the result. No state is kept between calls, and each mismatch
 * found is thrown as a provider error.
 */
#include "tarnwick/providers/common/list_embeddings.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/providers/common/provider_wire.hpp"

namespace tarnwick::providers::common {
namespace {

using core::Json;

core::Embedding read_row(const Json& item, std::string_view service) {
  const auto embedding = item.is_object() ? item.find("embedding") : item.end();
  // The iterator is dereferenced only after the object and end tests, so their order matters.
  if (!item.is_object() || embedding == item.end() || !embedding->is_array()) {
    throw core::Error::provider(fmt::format("{}: missing `embedding`", service));
  }
  return embedding_row(*embedding, service);
}

// The rows put where their indices say. REQUIRES: one index per row.
std::vector<core::Embedding> placed_by_index(std::vector<core::Embedding> rows, const std::vector<const Json*>& indices,
                                             std::string_view service) {
  std::vector<core::Embedding> placed(rows.size());
  std::vector<bool> is_taken(rows.size(), false);
  // With n rows, every index below n and none repeated, each slot is filled exactly once, so no
  // search for gaps is needed afterwards. Indices 2, 0, 1 send the first row to slot 2, the second
  // to 0 and the third to 1.
  for (std::size_t row_idx = 0; row_idx < rows.size(); ++row_idx) {
    const Json& index = *indices[row_idx];
    // The JSON library parses -1 as a signed integer and 1.0 as a float, so both fail the unsigned
    // test. The range is compared in 64 bits, before the value is narrowed to a slot.
    if (!index.is_number_unsigned() || index.get<std::uint64_t>() >= rows.size()) {
      throw core::Error::provider(fmt::format("{}: invalid `index` {}", service, core::to_json_text(index)));
    }
    const auto slot = static_cast<std::size_t>(index.get<std::uint64_t>());
    if (is_taken[slot]) throw core::Error::provider(fmt::format("{}: `index` {} given twice", service, slot));
    is_taken[slot] = true;
    placed[slot] = std::move(rows[row_idx]);
  }
  return placed;
}

}  // namespace

core::Embedding embedding_row(const Json& array, std::string_view service) {
  core::Embedding row;
  // An upper bound: skipped members shorten the row, so [0.25, null, 1] gives two values.
  row.reserve(array.size());
  for (const Json& number : array) {
    if (number.is_number()) row.push_back(core::embedding_value(number.get<double>(), service));
  }
  return row;
}

std::vector<core::Embedding> read_embedding_rows(const Json& reply, std::string_view service) {
  const auto data = reply.is_object() ? reply.find("data") : reply.end();
  if (!reply.is_object() || data == reply.end() || !data->is_array()) {
    throw core::Error::provider(fmt::format("{}: missing `data`", service));
  }
  std::vector<core::Embedding> rows;
  rows.reserve(data->size());
  // Pointers into `reply`, which outlives them; nothing is copied.
  std::vector<const Json*> indices;
  for (const Json& item : *data) {
    rows.push_back(read_row(item, service));
    // read_row has already thrown for an element that is not an object. An "index" of null counts
    // as present here and is rejected later as invalid.
    const auto index = item.find("index");
    if (index != item.end()) indices.push_back(&*index);
  }
  if (indices.empty()) return rows;
  // Equal counts also prove that indices[k] belongs to rows[k], which placed_by_index relies on.
  if (indices.size() != rows.size()) throw core::Error::provider(fmt::format("{}: missing `index`", service));
  return placed_by_index(std::move(rows), indices, service);
}

void check_row_count(std::size_t rows, std::size_t texts, std::string_view service) {
  if (rows != texts) throw core::Error::provider(fmt::format("{}: {} rows for {} texts", service, rows, texts));
}

core::Embedding only_row(std::vector<core::Embedding> rows, std::string_view service) {
  // Tested before the count check, which would otherwise word an empty reply as "0 rows for 1
  // texts".
  if (rows.empty()) throw core::Error::provider("embed_query: empty result");
  check_row_count(rows.size(), 1, service);
  return std::move(rows.front());
}

std::vector<core::Embedding> post_embeddings(const ProviderTransport& transport, std::string_view base_url,
                                             std::string_view api_key, const core::Json& body,
                                             std::string_view service) {
  std::string url = fmt::format("{}/embeddings", without_trailing_slashes(base_url));
  std::vector<http::Header> headers{bearer_authorization(api_key), {"Accept", "application/json", false}};
  // The space separates the service name from the status code that follows it in the error text.
  const http::Reply reply = transport.post_json(std::move(url), std::move(headers), body, fmt::format("{} ", service));
  return read_embedding_rows(ProviderTransport::read_json(reply), service);
}

}  // namespace tarnwick::providers::common
