// SelfQueryRetriever: a chat model splits the question into a search query
// and a metadata filter; the store is searched under the filter.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/bind.hpp"
#include "binding/dict.hpp"
#include "binding/json.hpp"
#include "providers/extract.hpp"
#include "retrieval/extract.hpp"
#include "retrieval/model_driven.hpp"
#include "retrieval/waiting.hpp"
#include "tarnwick/retrieval/self_query.hpp"

namespace tarnwick::py::retrieval {
namespace {

constexpr const char kSelfQueryRetrieveDoc[] = "retrieve($self, query, k=4)\n--\n\n";
constexpr const char kExtractDoc[] =
    "extract_query_and_filter($self, query)\n--\n\n"
    "Run JUST the LLM extraction step \u2014 preview what the retriever would\n"
    "search for. Returns `{\"query\": str, \"filter\": dict}`.";
constexpr std::string_view kSelfQueryDoc =
    "A chat model extracts a metadata filter (and the search query that is left)\n"
    "from the user's natural-language question before the vector search.\n\n"
    "    store = MemoryVectorStore()   # documents carry `language` and `year` metadata\n"
    "    retriever = SelfQueryRetriever(embeddings, store, llm, \"Programming books\", [\n"
    "        {\"name\": \"language\", \"description\": \"Programming language\", \"type\": \"string\"},\n"
    "        {\"name\": \"year\", \"description\": \"Publication year\", \"type\": \"integer\"},\n"
    "    ])\n"
    "    hits = retriever.retrieve(\"rust books from 2021\", k=5)\n"
    "    # the model extracts a query and a filter on language and year; the\n"
    "    # vector search then runs only over the documents matching the filter";

// The str under `key` of an attribute dict: ValueError "attribute missing
// '{key}'" when absent, the frame's conversion error when not a str.
std::string attribute_text(PyObject* attribute, const char* key) {
  // PyDict_GetItemString swallows errors raised during the lookup, so a failing lookup also ends
  // up as the missing-attribute error below. The borrowed value is converted to a std::string at
  // once and not kept.
  PyObject* value = PyDict_GetItemString(attribute, key);  // borrowed; never raises
  if (value == nullptr) throw PendingError(PyExc_ValueError, std::string("attribute missing '") + key + "'");
  return FromPython<std::string>::convert(value);
}

// Items are read while the index is below both the length the loop began
// with and the current one (a dict's lookup may run Python code that
// shortens the list).
std::vector<tarnwick::retrieval::SelfQueryAttribute> attributes_of(const List& attributes) {
  // Example: with three items at the start, if reading the first one shrinks the list to one, the
  // loop ends with one attribute. If the list grows to five instead, only the first three are
  // read, so a list that keeps growing cannot prolong the loop.
  std::vector<tarnwick::retrieval::SelfQueryAttribute> read;
  const Py_ssize_t initial_length = PyList_Size(attributes.get());
  for (Py_ssize_t index = 0; index < initial_length && index < PyList_Size(attributes.get()); ++index) {
    // Takes a reference of its own to the dict. The lookups below may run Python code that removes
    // the item from the list, and a merely borrowed pointer could then dangle between two of them.
    const Object item = Object::borrow(PyList_GetItem(attributes.get(), index));
    if (!PyDict_Check(item.get())) throw PendingError(PyExc_TypeError, "each attribute must be a dict");
    tarnwick::retrieval::SelfQueryAttribute attribute;
    // The three keys are read in a fixed order and the first one missing is the one reported. An
    // empty dict therefore complains about 'name' only. Other keys in the dict are not looked at.
    attribute.name = attribute_text(item.get(), "name");
    attribute.description = attribute_text(item.get(), "description");
    attribute.type = attribute_text(item.get(), "type");
    read.push_back(std::move(attribute));
  }
  return read;
}

// The frame converts `document_contents`, `attributes` (a list) and
// `system_prompt` first; then `embeddings`, `store`, `llm` and the items of
// `attributes`, in that order. Each class list is this constructor's own.
SelfQueryRetriever create_self_query(const Object& embeddings, const Object& store, const Object& llm,
                                     std::string document_contents, const List& attributes,
                                     std::optional<std::string> system_prompt) {
  // embedder_of and vector_store_of report an unsuitable object by returning null, so each result
  // is tested before the next argument is looked at. With several wrong arguments the caller sees
  // the error for the earliest in this order.
  std::shared_ptr<core::Embeddings> embedder = embedder_of(embeddings.get());
  if (embedder == nullptr) throw PendingError(PyExc_TypeError, "embeddings must be a tarnWick Embeddings type");
  std::shared_ptr<tarnwick::retrieval::VectorStore> native_store = vector_store_of(store.get());
  if (native_store == nullptr) throw PendingError(PyExc_TypeError, "store must be a tarnWick VectorStore type");
  providers::ExtractedChatModel model = providers::extract_chat_model_with_source(llm.get());
  // The items are read last, so a malformed attribute is reported only when embeddings, store and
  // model have all been accepted.
  std::vector<tarnwick::retrieval::SelfQueryAttribute> native_attributes = attributes_of(attributes);
  SourceObjects sources;
  // The embeddings object is still held only by the caller's argument, so it is borrowed here,
  // while the model's source object came with the extraction and can be moved. Both native
  // pointers are copied, since the constructor call below consumes the originals.
  sources.add(PyRef::borrow(embeddings.get()), embedder);
  sources.add(std::move(model.source), model.model);
  // The built-in system prompt is used only when system_prompt is None. An empty string counts as
  // given and replaces the built-in one. The default is copied into a new string so that both
  // branches have the same type.
  auto native = std::make_shared<tarnwick::retrieval::SelfQueryRetriever>(
      std::move(embedder), std::move(native_store), std::move(model.model), std::move(document_contents),
      std::move(native_attributes),
      system_prompt ? std::move(*system_prompt) : std::string(tarnwick::retrieval::kSelfQuerySystemPrompt));
  // Has to precede the return, which empties both `native` and `sources`.
  sources.bind(native);
  // The initializer has no inner braces, unlike those of the other retrievers, because the native
  // pointer and the sources are this class's own members and not those of a RetrieverFrame base.
  // That is also why `retrieve` is defined again for this class.
  return SelfQueryRetriever{std::move(native), std::move(sources)};
}

}  // namespace

const ClassDef& SelfQueryRetriever::definition() {
  using Bind = py::Bind<SelfQueryRetriever>;
  // The table has no yields row, so the class is registered here for no retriever role.
  // `aretrieve` is bound through the free template aretrieve_of, to which the frame's own
  // aretrieve also forwards.
  static const ClassDef definition = Bind::class_def(kModule, "SelfQueryRetriever", kSelfQueryDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_self_query>(
          "(embeddings, store, llm, document_contents, attributes, system_prompt=None)",
          "(embeddings: PlainEmbedder | CachedEmbeddings, store: VectorStore, llm: ChatModel, document_contents: "
          "str, attributes: "
          "list[dict[str, Any]], system_prompt: str | None)"),
      Bind::method<&SelfQueryRetriever::retrieve>("retrieve", kSelfQueryRetrieveDoc,
          kRetrieveTypes,
          "Has the chat model split `query` into a search text and a filter on the declared attributes (entries "
          "on others are dropped), embeds the search text (`query` itself when it is blank) and returns the "
          "store's `k` nearest documents under the filter as document dicts, best first. Raises RuntimeError when "
          "the model, the embedder or the store fails."),
      Bind::method<&aretrieve_of<SelfQueryRetriever>>("aretrieve", kAretrieveDoc,
          kAretrieveTypes),
      Bind::method<&SelfQueryRetriever::extract_query_and_filter>("extract_query_and_filter", kExtractDoc,
          "(query: str) -> QueryAndFilter"),
  });
  return definition;
}

// The closure holds its own copy of the question and a share of the native retriever, so the model
// call, the embedding and the search depend on no Python memory.
Object SelfQueryRetriever::retrieve(std::string_view query, std::uint64_t k) const {
  return documents_when_done([retriever = native, query = std::string(query), k] {
    return retriever->retrieve(query, static_cast<std::size_t>(k));
  });
}

Object SelfQueryRetriever::extract_query_and_filter(std::string_view query) const {
  // block_on hands back the finished extraction, so the dict below is built on the calling thread
  // after the model has answered. No vector search takes place on this path, which makes it a way
  // to inspect a filter.
  const tarnwick::retrieval::SelfQueryExtraction extraction =
      block_on([retriever = native, query = std::string(query)] { return retriever->extract_query_and_filter(query); });
  // Starts as an explicit object because a default-constructed json value is null. A question
  // without any filter would otherwise come back with None in place of an empty dict.
  nlohmann::json filter = nlohmann::json::object();
  // The filter's values are held through a pointer-like handle, so each one is dereferenced and
  // copied. For a question on rust books from 2021, entries such as language "rust" and year 2021
  // become two members of this object.
  for (const auto& [key, value] : extraction.filter) filter[key] = *value;
  // The result has both keys in any case, so a caller can read `filter` without testing for it.
  return dict_of({{"query", extraction.query}, {"filter", filter}});
}

}  // namespace tarnwick::py::retrieval
