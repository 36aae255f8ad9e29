/*
 * Parses a reranking reply in a single forward pass and maps its hits back onto the documents that
 * were sent. `read_rerank_hits` walks the outer object and calls `read_hit` for each element of
 * the hit list, checking form but not whether an index fits the request. `ranked_documents` does
 * that check, since it has the documents, and moves the named ones out in hit order.
 */
#include "tarnwick/rerankers/rerank_reply.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json_reader.hpp"

namespace tarnwick::rerankers {
namespace {

RerankHit read_hit(core::JsonReader& reader) {
  // Empty until the key is seen, which is how both a repeated and a missing member are noticed,
  // even when the value is 0.
  std::optional<std::uint64_t> index;
  std::optional<double> score;
  reader.begin_object("struct RerankHit");
  while (const std::optional<std::string_view> key = reader.next_key()) {
    if (*key == "index") {
      if (index) reader.fail_in_object(core::duplicate_field("index"));
      index = reader.read_unsigned("u64", std::numeric_limits<std::uint64_t>::max());
    } else if (*key == "relevance_score") {
      if (score) reader.fail_in_object(core::duplicate_field("relevance_score"));
      score = reader.read_double();
      // Narrowing a double beyond the float range has no defined result.
      if (!(std::fabs(*score) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        reader.fail(core::invalid_value(core::describe_double(*score), "a 32-bit float"));
      }
    } else {
      // The value has to be consumed even though it is not wanted, before the next key can be
      // read.
      reader.check_value();
    }
  }
  if (!index) reader.fail_in_object(core::missing_field("index"));
  if (!score) reader.fail_in_object(core::missing_field("relevance_score"));
  reader.end_object();
  return RerankHit{static_cast<std::size_t>(*index), static_cast<float>(*score)};
}

}  // namespace

std::vector<RerankHit> read_rerank_hits(std::string_view body, std::string_view hits_key) {
  core::JsonReader reader(body);
  std::optional<std::vector<RerankHit>> hits;
  reader.begin_object("struct RerankResponse");
  while (const std::optional<std::string_view> key = reader.next_key()) {
    // What is not read is still checked, so that a reply is refused
    // exactly when the full JSON reader would refuse its text.
    if (*key != hits_key) {
      reader.check_value();
      continue;
    }
    if (hits) reader.fail_in_object(core::duplicate_field(hits_key));
    // Set before the elements are read, so an empty array counts as present and gives no hits
    // rather than a missing field.
    hits.emplace();
    reader.begin_array();
    while (reader.next_element()) hits->push_back(read_hit(reader));
    reader.end_array();
  }
  if (!hits) reader.fail_in_object(core::missing_field(hits_key));
  reader.end_object();
  reader.finish();
  return std::move(*hits);
}

std::vector<core::Document> ranked_documents(std::vector<core::Document> docs, std::span<const RerankHit> hits,
                                             std::string_view service) {
  std::vector<core::Document> ranked;
  ranked.reserve(hits.size());
  std::vector<bool> is_named(docs.size(), false);
  for (const RerankHit& hit : hits) {
    // Must come before the lookup in `is_named`, whose operator[] does not check bounds.
    if (hit.index >= docs.size()) {
      throw core::Error::other(
          fmt::format("{} decode: result index {} out of range for {} documents", service, hit.index, docs.size()));
    }
    // The first hit has moved the document out, so a second one would return an emptied document.
    if (is_named[hit.index]) {
      throw core::Error::other(fmt::format("{} decode: result index {} given twice", service, hit.index));
    }
    is_named[hit.index] = true;
    // With three documents and hits 2 and 0, the result is the third and then the first; the
    // second, which no hit names, is dropped.
    ranked.push_back(std::move(docs[hit.index]));
    ranked.back().score = hit.relevance_score;
  }
  return ranked;
}

}  // namespace tarnwick::rerankers
