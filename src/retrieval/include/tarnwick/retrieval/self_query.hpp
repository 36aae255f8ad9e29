// SelfQueryRetriever: questions that carry conditions on metadata ("reviews
// of thrillers from 2019"). A chat model, told what the corpus holds and
// which metadata attributes exist, splits the question under a JSON schema
// into a search query and a metadata filter; the query is embedded and the
// store searched under the filter.
//
// The model's answer is hostile input and the filter reaches the store, so
// only entries that name a declared attribute and hold a scalar (string,
// number, boolean) are kept: a crafted question cannot filter on keys the
// caller never offered (a tenant, an owner) nor pass a store's operators.
// Null entries are dropped silently; every other entry dropped is reported
// as a warning event (target "tarnwick_retrieval::self_query").
//
// Not a Retriever: it is called directly. Thread safety: immutable after
// construction; any number of concurrent calls (the model, the embedder and
// the store must allow them). Their failures pass unchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/retrieval/vector_store.hpp"

namespace tarnwick::core {
class ChatModel;
class Embeddings;
}  // namespace tarnwick::core

namespace tarnwick::retrieval {

// The instruction used when the caller gives none (481 bytes: an em dash
// after "search query").
inline constexpr std::string_view kSelfQuerySystemPrompt =
    "You analyze a user's question against a set of attributes describing a corpus of documents. Output a JSON "
    "object with two keys: `query` (the rewritten search query \u2014 the topic words ONLY, with all attribute "
    "references stripped out) and `filter` (a flat object mapping attribute names to the literal values mentioned "
    "in the question, or an empty object if no attributes are referenced). Use only the attributes listed; do not "
    "invent new ones. Match values to the documented types.";

// The schema name the structured request carries and its errors quote.
inline constexpr std::string_view kSelfQuerySchemaName = "SelfQueryExtraction";

// One metadata attribute a question may refer to. `type` is shown to the
// model and used as the attribute's JSON type in the schema, unchecked.
struct SelfQueryAttribute {
  std::string name;
  std::string description;
  std::string type;
};

// What the model extracted: the query exactly as written (empty when
// missing, not a string or empty) and the filter it may search under.
struct SelfQueryExtraction {
  std::string query;
  MetadataFilter filter;
};

// Reads a model's answer: "query" when it is a non-empty string; the
// members of "filter" (when an object) that name a declared attribute and
// hold a string, number or boolean. Any other shape gives what is usable,
// never an error.
SelfQueryExtraction read_self_query_answer(const core::Json& answer, std::span<const SelfQueryAttribute> attributes);

class SelfQueryRetriever {
 public:
  // `system_prompt` is sent as given, even empty.
  SelfQueryRetriever(std::shared_ptr<core::Embeddings> embeddings, std::shared_ptr<VectorStore> store,
                     std::shared_ptr<core::ChatModel> llm, std::string document_contents,
                     std::vector<SelfQueryAttribute> attributes, std::string system_prompt);
  SelfQueryRetriever(const SelfQueryRetriever&) = delete;
  SelfQueryRetriever& operator=(const SelfQueryRetriever&) = delete;

  // The answer's JSON Schema: "query" a string, "filter" an object with one
  // property per attribute name (a later attribute of the same name wins),
  // both required, no other members.
  core::Json extraction_schema() const;
  // The user message: the corpus description, one line per attribute in
  // list order (repeats included), then the question unchanged.
  std::string extraction_prompt(std::string_view question) const;

  // One structured model call (temperature 0, at most 512 tokens) read by
  // read_self_query_answer. Throws the model's error, or the structured
  // wrapper's for an empty or non-JSON reply, unchanged.
  SelfQueryExtraction extract_query_and_filter(std::string_view question);

  // The extraction; then the store's k nearest documents to the extracted
  // query (the question itself when the query is blank), under the filter
  // when it has an entry. The store's result as it gave it.
  std::vector<core::Document> retrieve(std::string_view question, std::size_t k);

 private:
  const std::shared_ptr<core::Embeddings> embeddings_;
  const std::shared_ptr<VectorStore> store_;
  const std::shared_ptr<core::ChatModel> llm_;
  const std::string document_contents_;
  const std::vector<SelfQueryAttribute> attributes_;
  const std::string system_prompt_;
};

}  // namespace tarnwick::retrieval
