/*
 * Defines how metadata filters match and gives stores and retrievers their public entry points. A
 * filter entry matches by strict JSON equality or, when the metadata holds text, by the spellings
 * a wanted number or boolean may have there. The public calls that can fail run the
 * implementation's do_ method through core::contract_call. VectorRetriever joins the two sides by
 * embedding a query and searching its store under an optional fixed filter.
 */
#include "tarnwick/retrieval/vector_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/retriever.hpp"

namespace tarnwick::retrieval {

bool metadata_value_equal(const core::Json& left, const core::Json& right) {
  // nlohmann compares 2 and 2.0 as equal; a filter must not.
  if (left.is_number() || right.is_number()) {
    // Integers match integers and floats match floats, so 2 and 2.0 differ, while a signed and an
    // unsigned 2 are still equal.
    return left.is_number() && right.is_number() && left.is_number_float() == right.is_number_float() &&
           left == right;
  }
  // Must follow the number branch: nlohmann gives signed and unsigned integers different types,
  // and this test would tell them apart.
  if (left.type() != right.type()) return false;
  // Containers are walked rather than compared with ==, so the number rule also holds inside them:
  // [2] does not equal [2.0].
  if (left.is_array()) {
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
      if (!metadata_value_equal(left[index], right[index])) return false;
    }
    return true;
  }
  if (left.is_object()) {
    if (left.size() != right.size()) return false;
    // With equal sizes, finding each left key on the right proves that the key sets are the same.
    for (auto member = left.begin(); member != left.end(); ++member) {
      const auto other = right.find(member.key());
      if (other == right.end() || !metadata_value_equal(member.value(), *other)) return false;
    }
    return true;
  }
  return left == right;
}

std::optional<std::int64_t> exact_integer(double value) noexcept {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  // From 2^53 on, a double no longer tells neighbouring integers apart: 2^53 + 1 is stored as
  // 2^53. NaN fails the first test because it equals nothing, and infinity fails the second, so
  // the cast below is always in range.
  if (std::trunc(value) != value || std::fabs(value) >= kExactIntegers) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The texts under which a number or boolean may be stored: 2019 and 2019.0 both give "2019" and
// "2019.0", 2019.5 gives just its JSON text, and true gives "true" and "True". Other kinds give no
// texts and can match by equality alone.
std::vector<std::string> filter_value_texts(const core::Json& wanted) {
  if (wanted.is_boolean()) return wanted.get<bool>() ? std::vector<std::string>{"true", "True"}
                                                      : std::vector<std::string>{"false", "False"};
  if (!wanted.is_number()) return {};
  std::string digits;
  if (wanted.is_number_float()) {
    // 2019.0 is "2019".
    const std::optional<std::int64_t> integer = exact_integer(wanted.get<double>());
    if (!integer) return {core::to_json_text(wanted)};
    digits = fmt::format("{}", *integer);
  } else {
    digits = core::to_json_text(wanted);
  }
  return {digits, digits + ".0"};
}

// Each entry must hold, so a null or empty filter admits everything and a missing key rejects.
bool filter_admits(const MetadataFilter* filter, const std::map<std::string, core::BoxedJson>& metadata) {
  if (filter == nullptr) return true;
  for (const auto& [key, wanted] : *filter) {
    const auto held = metadata.find(key);
    if (held == metadata.end()) return false;
    if (metadata_value_equal(*held->second, *wanted)) continue;
    // The text fallback works one way: stored "2019" satisfies a wanted 2019, but a stored 2019
    // does not satisfy a wanted "2019".
    if (!held->second->is_string()) return false;
    const std::vector<std::string> texts = filter_value_texts(*wanted);
    if (std::find(texts.begin(), texts.end(), held->second->get_ref<const std::string&>()) == texts.end()) {
      return false;
    }
  }
  return true;
}

void require_one_vector_per_document(std::size_t documents, std::size_t vectors) {
  if (documents != vectors) {
    throw core::Error::invalid_input(fmt::format("len mismatch: docs={} embs={}", documents, vectors));
  }
}

std::vector<std::string> VectorStore::add(std::vector<core::Document> docs, std::vector<core::Embedding> embeddings) {
  // The lambda moves its arguments out, so it can do its work only once.
  return core::contract_call([&] { return do_add(std::move(docs), std::move(embeddings)); });
}

std::vector<core::Document> VectorStore::similarity_search(std::span<const float> query, std::size_t k,
                                                           const MetadataFilter* filter) {
  std::vector<core::Document> hits = core::contract_call([&] { return do_similarity_search(query, k, filter); });
  // A remote server may send more hits than asked for (all it holds): every
  // store gives at most k.
  if (hits.size() > k) hits.resize(k);
  return hits;
}

void VectorStore::remove(std::span<const std::string> ids) {
  core::contract_call([&] { do_remove(ids); });
}

// Calls do_len directly; being noexcept, an exception escaping from it would end the program.
std::size_t VectorStore::len() noexcept { return do_len(); }

std::vector<core::Document> Retriever::retrieve(std::string_view query, std::size_t k) {
  return core::contract_call([&] { return do_retrieve(query, k); });
}

VectorRetriever::VectorRetriever(std::shared_ptr<core::Embeddings> embeddings, std::shared_ptr<VectorStore> store,
                                 std::optional<MetadataFilter> filter)
    : embeddings_(std::move(embeddings)), store_(std::move(store)), filter_(std::move(filter)) {}

std::vector<core::Document> VectorRetriever::do_retrieve(std::string_view query, std::size_t k) {
  const core::Embedding vector = embeddings_->embed_query(query);
  // The pointer borrows the member filter, so the store can rely on it only while this retriever
  // lives.
  return store_->similarity_search(vector, k, filter_ ? &*filter_ : nullptr);
}

}  // namespace tarnwick::retrieval
