#include "tarnwick/retrieval/vector_store.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::retrieval {

bool metadata_value_equal(const core::Json& left, const core::Json& right) {
  // nlohmann compares 2 and 2.0 as equal; a filter must not.
  if (left.is_number() || right.is_number()) {
    return left.is_number() && right.is_number() && left.is_number_float() == right.is_number_float() &&
           left == right;
  }
  if (left.type() != right.type()) return false;
  if (left.is_array()) {
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
      if (!metadata_value_equal(left[index], right[index])) return false;
    }
    return true;
  }
  if (left.is_object()) {
    if (left.size() != right.size()) return false;
    for (auto member = left.begin(); member != left.end(); ++member) {
      const auto other = right.find(member.key());
      if (other == right.end() || !metadata_value_equal(member.value(), *other)) return false;
    }
    return true;
  }
  return left == right;
}

namespace {

// Whether metadata held as text stands for the number or boolean `wanted`:
// metadata given from Python is kept as its text (2019 as "2019", 2019.0 as
// "2019.0", True as "True"), while a filter (one a model wrote for a
// self-query, say) holds typed values. The text is compared with the
// value's canonical texts; the stored value is never changed.
bool text_stands_for(const std::string& held, const core::Json& wanted) {
  if (wanted.is_boolean()) {
    return wanted.get<bool>() ? held == "true" || held == "True" : held == "false" || held == "False";
  }
  if (!wanted.is_number()) return false;
  if (wanted.is_number_unsigned() || wanted.is_number_integer()) {
    const std::string digits = core::to_json_text(wanted);
    return held == digits || held == digits + ".0";
  }
  const double value = wanted.get<double>();
  // Integral doubles within the exact range read as integers: 2019.0 is "2019".
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (std::trunc(value) == value && std::fabs(value) < kExactIntegers) {
    const std::string digits = fmt::format("{}", static_cast<std::int64_t>(value));
    return held == digits || held == digits + ".0";
  }
  return held == core::to_json_text(wanted);
}

}  // namespace

bool filter_admits(const MetadataFilter* filter, const std::map<std::string, core::BoxedJson>& metadata) {
  if (filter == nullptr) return true;
  for (const auto& [key, wanted] : *filter) {
    const auto held = metadata.find(key);
    if (held == metadata.end()) return false;
    if (metadata_value_equal(*held->second, *wanted)) continue;
    if (!held->second->is_string() || !text_stands_for(held->second->get_ref<const std::string&>(), *wanted)) {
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

std::size_t VectorStore::len() noexcept { return do_len(); }

}  // namespace tarnwick::retrieval
