/*
 * Asks a chat model to split a user's question into a semantic search text and a metadata filter,
 * then searches a vector store with both. One attribute list drives three steps: it describes the
 * fields in the prompt, shapes the JSON schema the model is given, and decides which filter
 * entries of the answer are kept. Unusable parts of the answer are dropped rather than raised as
 * errors, so an answer with nothing usable in it ends as a plain unfiltered search for the
 * question itself.
 */
#include "tarnwick/retrieval/self_query.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model_step.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/structured.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::retrieval {
namespace {

constexpr std::string_view kSelfQueryTrace = "tarnwick_retrieval::self_query";
constexpr std::uint32_t kExtractionTokens = 512;

// The match is exact, case included: an entry "Year" does not count as the declared "year".
bool is_declared(std::string_view name, std::span<const SelfQueryAttribute> attributes) {
  return std::any_of(attributes.begin(), attributes.end(),
                     [&](const SelfQueryAttribute& attribute) { return attribute.name == name; });
}

}  // namespace

// Query and filter are read independently: a missing or non-string query leaves the default text
// and the filter is still read, and a bad filter does not discard the query.
SelfQueryExtraction read_self_query_answer(const core::Json& answer, std::span<const SelfQueryAttribute> attributes) {
  SelfQueryExtraction extraction;
  if (!answer.is_object()) return extraction;
  if (const auto query = answer.find("query"); query != answer.end() && query->is_string()) {
    extraction.query = query->get<std::string>();
  }
  const auto filter = answer.find("filter");
  if (filter == answer.end() || !filter->is_object()) return extraction;
  for (const auto& [key, value] : filter->items()) {
    // A null entry is no condition at all. If it were kept, filter_admits would demand metadata
    // that itself holds null.
    if (value.is_null()) continue;
    if (!is_declared(key, attributes)) {
      TARNWICK_WARN(kSelfQueryTrace, "filter entry dropped: not a declared attribute", {"key", key});
      continue;
    }
    // Arrays and nested objects are refused; the attribute's declared type plays no part in this
    // check.
    if (!value.is_string() && !value.is_number() && !value.is_boolean()) {
      TARNWICK_WARN(kSelfQueryTrace, "filter entry dropped: not a string, number or boolean", {"key", key});
      continue;
    }
    extraction.filter.emplace(key, value);
  }
  return extraction;
}

SelfQueryRetriever::SelfQueryRetriever(std::shared_ptr<core::Embeddings> embeddings, std::shared_ptr<VectorStore> store,
                                       std::shared_ptr<core::ChatModel> llm, std::string document_contents,
                                       std::vector<SelfQueryAttribute> attributes, std::string system_prompt)
    : embeddings_(std::move(embeddings)),
      store_(std::move(store)),
      llm_(std::move(llm)),
      document_contents_(std::move(document_contents)),
      attributes_(std::move(attributes)),
      system_prompt_(std::move(system_prompt)) {}

core::Json SelfQueryRetriever::extraction_schema() const {
  // Made an object explicitly because a default Json is null, and a retriever with no attributes
  // still needs an empty "properties" object in its schema.
  core::Json attribute_properties = core::Json::object();
  for (const SelfQueryAttribute& attribute : attributes_) {
    attribute_properties[attribute.name] = {{"type", attribute.type}, {"description", attribute.description}};
  }
  // Both keys are required, so a question without attributes is answered with an empty filter
  // object and a pure lookup with an empty query, not with a missing key.
  return {
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description",
           "The semantic search query with all attribute references stripped out. If the user's question is purely "
           "an attribute lookup, this can be empty."}}},
        {"filter",
         {{"type", "object"},
          {"description",
           "Attribute filters extracted from the user's question. Empty object if no attributes referenced."},
          {"properties", std::move(attribute_properties)},
          {"additionalProperties", false}}}}},
      {"required", core::Json::array({"query", "filter"})},
      {"additionalProperties", false},
  };
}

std::string SelfQueryRetriever::extraction_prompt(std::string_view question) const {
  std::string prompt = fmt::format("Document contents: {}\n\nAttributes:\n", document_contents_);
  for (const SelfQueryAttribute& attribute : attributes_) {
    // An attribute named year of type integer described as "Release year" gives "  - year
    // (integer): Release year".
    prompt += fmt::format("  - {} ({}): {}\n", attribute.name, attribute.type, attribute.description);
  }
  prompt += fmt::format("\nUser question: {}", question);
  return prompt;
}

SelfQueryExtraction SelfQueryRetriever::extract_query_and_filter(std::string_view question) {
  core::StructuredChatModel structured(std::string(kSelfQuerySchemaName), extraction_schema(), llm_, true);
  const core::Json answer = structured.invoke_structured(
      model_step_messages(system_prompt_, extraction_prompt(question)), model_step_options(kExtractionTokens));
  return read_self_query_answer(answer, attributes_);
}

std::vector<core::Document> SelfQueryRetriever::retrieve(std::string_view question, std::size_t k) {
  const SelfQueryExtraction extraction = extract_query_and_filter(question);
  // A blank query falls back to the whole question, so there is always the user's own wording to
  // embed: "films from 1994" may come back as an empty query plus year = 1994. The view points
  // into `extraction` or the caller's question, so both must outlive the embedding call.
  const std::string_view search_text = text::trim(extraction.query).empty() ? question : extraction.query;
  const core::Embedding vector = embeddings_->embed_query(search_text);
  // An empty filter is passed as null, giving the store a single form of "no filter".
  return store_->similarity_search(vector, k, extraction.filter.empty() ? nullptr : &extraction.filter);
}

}  // namespace tarnwick::retrieval
