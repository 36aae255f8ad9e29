// The module table's submodules retrieval, splitters, loaders, prompts and
// parsers, each one's entries in the order of its __all__ (see registry.cpp).
#include "registry_parts.hpp"

#include "loaders/hosted_loaders.hpp"
#include "loaders/html_loaders.hpp"
#include "loaders/loaders.hpp"
#include "loaders/service_loaders.hpp"
#include "parsers/parsers.hpp"
#include "prompts/prompts.hpp"
#include "retrieval/compressors.hpp"
#include "retrieval/evaluation.hpp"
#include "retrieval/model_driven.hpp"
#include "retrieval/parents.hpp"
#include "retrieval/remote_stores.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/vector_databases.hpp"
#include "splitters/splitters.hpp"
#include "splitters/structured.hpp"

namespace tarnwick::py {

// The qualifier retrieval:: is looked up from inside tarnwick::py, so it finds
// tarnwick::py::retrieval, the namespace of the binding classes, before tarnwick::retrieval, which
// holds native classes of the same names. Bm25Index here is thus the wrapper with a definition()
// and not the index it wraps. Moving this function out of tarnwick::py would change which of the
// two a name means.
SubmoduleTable retrieval_submodule() {
  // An entry names a type and nothing more; the Python name, the doc text and the methods of a
  // class such as Bm25Index or PipelineCompressor are set in that class's definition(). A renamed
  // Python class is therefore changed there, while its place in the submodule is changed here. All
  // classes come before the functions, and the compressors stand among the retrievers, just ahead
  // of ContextualCompressionRetriever, which takes one of them.
  return {"retrieval", {
      ModuleEntry::of_class<retrieval::Bm25Index>(),
      ModuleEntry::of_class<retrieval::MemoryVectorStore>(),
      ModuleEntry::of_class<retrieval::HnswVectorStore>(),
      ModuleEntry::of_class<retrieval::QdrantVectorStore>(),
      ModuleEntry::of_class<retrieval::WeaviateVectorStore>(),
      ModuleEntry::of_class<retrieval::PgVectorStore>(),
      ModuleEntry::of_class<retrieval::ChromaVectorStore>(),
      ModuleEntry::of_class<retrieval::VectorRetriever>(),
      ModuleEntry::of_class<retrieval::CohereReranker>(),
      ModuleEntry::of_class<retrieval::VoyageReranker>(),
      ModuleEntry::of_class<retrieval::JinaReranker>(),
      ModuleEntry::of_class<retrieval::EnsembleReranker>(),
      ModuleEntry::of_class<retrieval::RerankingRetriever>(),
      ModuleEntry::of_class<retrieval::HybridRetriever>(),
      ModuleEntry::of_class<retrieval::EnsembleRetriever>(),
      ModuleEntry::of_class<retrieval::RaceRetriever>(),
      ModuleEntry::of_class<retrieval::ParentDocumentRetriever>(),
      ModuleEntry::of_class<retrieval::MultiVectorRetriever>(),
      ModuleEntry::of_class<retrieval::MemoryDocStore>(),
      ModuleEntry::of_class<retrieval::MultiQueryRetriever>(),
      ModuleEntry::of_class<retrieval::HydeRetriever>(),
      ModuleEntry::of_class<retrieval::MaxMarginalRelevanceRetriever>(),
      ModuleEntry::of_class<retrieval::LlmExtractCompressor>(),
      ModuleEntry::of_class<retrieval::EmbeddingsFilterCompressor>(),
      ModuleEntry::of_class<retrieval::PipelineCompressor>(),
      ModuleEntry::of_class<retrieval::ContextualCompressionRetriever>(),
      ModuleEntry::of_class<retrieval::SelfQueryRetriever>(),
      ModuleEntry::of_class<retrieval::TimeWeightedRetriever>(),
      ModuleEntry::of_function(retrieval::kEvaluateRetrieval),
      ModuleEntry::of_function(retrieval::kEvaluateGeneration),
      ModuleEntry::of_function(retrieval::kRetrieveConcurrent),
      ModuleEntry::of_function(retrieval::kRerankConcurrent),
      ModuleEntry::of_function(retrieval::kMmrSelect),
      ModuleEntry::of_function(retrieval::kEmbeddingRedundantFilter),
      ModuleEntry::of_function(retrieval::kLongContextReorder),
  }};
}

// Holds classes alone, drawn from the two splitters headers included above. A splitter that is
// declared in a header but not entered here compiles without complaint, yet is missing from this
// submodule's table, so a new class needs both steps.
SubmoduleTable splitters_submodule() {
  return {"splitters", {
      ModuleEntry::of_class<splitters::RecursiveCharacterSplitter>(),
      ModuleEntry::of_class<splitters::MarkdownHeaderSplitter>(),
      ModuleEntry::of_class<splitters::SemanticChunker>(),
      ModuleEntry::of_class<splitters::JsonSplitter>(),
      ModuleEntry::of_class<splitters::HtmlHeaderSplitter>(),
      ModuleEntry::of_class<splitters::CodeSplitter>(),
      ModuleEntry::of_class<splitters::TokenTextSplitter>(),
  }};
}

// The capitals differ between the Github and the GitLab entries because each has to match its C++
// type exactly. HTML conversion appears twice near the end: HtmlToMarkdownTransformer is a class
// and kHtmlToMarkdown a constant for a function, so the two need different calls. The list is not
// sorted by source or by name; JsonLinesLoader and JsonLoader, for example, stand several entries
// apart, so look through the whole of it before adding a loader.
SubmoduleTable loaders_submodule() {
  return {"loaders", {
      ModuleEntry::of_class<loaders::TextLoader>(),
      ModuleEntry::of_class<loaders::JsonLinesLoader>(),
      ModuleEntry::of_class<loaders::MarkdownLoader>(),
      ModuleEntry::of_class<loaders::DirectoryLoader>(),
      ModuleEntry::of_class<loaders::WebLoader>(),
      ModuleEntry::of_class<loaders::CsvLoader>(),
      ModuleEntry::of_class<loaders::HtmlLoader>(),
      ModuleEntry::of_class<loaders::JsonLoader>(),
      ModuleEntry::of_class<loaders::PdfLoader>(),
      ModuleEntry::of_class<loaders::DocxLoader>(),
      ModuleEntry::of_class<loaders::NotionLoader>(),
      ModuleEntry::of_class<loaders::SlackLoader>(),
      ModuleEntry::of_class<loaders::ConfluenceLoader>(),
      ModuleEntry::of_class<loaders::GithubIssuesLoader>(),
      ModuleEntry::of_class<loaders::GithubFilesLoader>(),
      ModuleEntry::of_class<loaders::GmailLoader>(),
      ModuleEntry::of_class<loaders::GoogleDriveLoader>(),
      ModuleEntry::of_class<loaders::LinearIssuesLoader>(),
      ModuleEntry::of_class<loaders::JiraIssuesLoader>(),
      ModuleEntry::of_class<loaders::S3Loader>(),
      ModuleEntry::of_class<loaders::JupyterNotebookLoader>(),
      ModuleEntry::of_class<loaders::GitLabIssuesLoader>(),
      ModuleEntry::of_class<loaders::GitLabFilesLoader>(),
      ModuleEntry::of_class<loaders::SitemapLoader>(),
      ModuleEntry::of_class<loaders::HtmlToMarkdownTransformer>(),
      ModuleEntry::of_function(loaders::kHtmlToMarkdown),
      ModuleEntry::of_function(loaders::kLoadConcurrent),
  }};
}

// Besides the templates, this table takes in the example selectors and the Skill and
// SystemPromptBuilder classes, all from the prompts namespace. Its two functions, kLoadAgentsMd
// and kLoadSkillsDir, belong here although they are named for loading; loaders_submodule does not
// list them.
SubmoduleTable prompts_submodule() {
  return {"prompts", {
      ModuleEntry::of_class<prompts::ChatPromptTemplate>(),
      ModuleEntry::of_class<prompts::PromptValue>(),
      ModuleEntry::of_class<prompts::FewShotChatPromptTemplate>(),
      ModuleEntry::of_class<prompts::SemanticSimilarityExampleSelector>(),
      ModuleEntry::of_class<prompts::LengthBasedExampleSelector>(),
      ModuleEntry::of_class<prompts::Skill>(),
      ModuleEntry::of_class<prompts::SystemPromptBuilder>(),
      ModuleEntry::of_function(prompts::kLoadAgentsMd),
      ModuleEntry::of_function(prompts::kLoadSkillsDir),
  }};
}

// Functions alone, the format instructions included: those entries also go through of_function, so
// they are not text constants like START and END in the graph table. Parsers and instructions
// don't pair off one to one. The comma, numbered and Markdown lists, the boolean and the React
// step have one of each, the two XML parsers stand against a single kXmlFormatInstructions, and
// kParseMarkdownTables has no counterpart.
SubmoduleTable parsers_submodule() {
  return {"parsers", {
      ModuleEntry::of_function(parsers::kParseXmlTags),
      ModuleEntry::of_function(parsers::kParseNestedXml),
      ModuleEntry::of_function(parsers::kParseCommaList),
      ModuleEntry::of_function(parsers::kParseNumberedList),
      ModuleEntry::of_function(parsers::kParseMarkdownList),
      ModuleEntry::of_function(parsers::kParseBoolean),
      ModuleEntry::of_function(parsers::kParseReactStep),
      ModuleEntry::of_function(parsers::kCommaListFormatInstructions),
      ModuleEntry::of_function(parsers::kNumberedListFormatInstructions),
      ModuleEntry::of_function(parsers::kMarkdownListFormatInstructions),
      ModuleEntry::of_function(parsers::kBooleanFormatInstructions),
      ModuleEntry::of_function(parsers::kXmlFormatInstructions),
      ModuleEntry::of_function(parsers::kReactFormatInstructions),
      ModuleEntry::of_function(parsers::kFixWithLlm),
      ModuleEntry::of_function(parsers::kParseJsonWithRetry),
      ModuleEntry::of_function(parsers::kParsePartialJson),
      ModuleEntry::of_function(parsers::kRepairPartialJson),
      ModuleEntry::of_function(parsers::kParseMarkdownTables),
  }};
}

}  // namespace tarnwick::py
