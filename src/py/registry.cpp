// The module table: every public name of `tarnwick`, module by module, in the
// order of each module's __all__. Each submodule's entries below are its only
// list of its names; a new binding adds its entry at its place:
//   ModuleEntry::of_class<OpenAIChat>(),
//   ModuleEntry::of_function(kWithStructuredOutput),
#include <cstdint>
#include <string>

#include "agents/agents.hpp"
#include "agents/concurrent.hpp"
#include "agents/delegating.hpp"
#include "agents/event_streams.hpp"
#include "agents/text_react_agent.hpp"
#include "binding/bind.hpp"
#include "cache/cache.hpp"
#include "embeddings/embeddings.hpp"
#include "evaluators/evaluators.hpp"
#include "evaluators/llm_judge.hpp"
#include "evaluators/run_eval.hpp"
#include "graph/checkpointers.hpp"
#include "graph/graph.hpp"
#include "loaders/hosted_loaders.hpp"
#include "loaders/html_loaders.hpp"
#include "loaders/loaders.hpp"
#include "loaders/service_loaders.hpp"
#include "mcp/mcp.hpp"
#include "memory/chat_histories.hpp"
#include "memory/memory.hpp"
#include "middleware/middleware.hpp"
#include "module.hpp"
#include "observability/observability.hpp"
#include "parsers/parsers.hpp"
#include "prompts/prompts.hpp"
#include "providers/anthropic_chat.hpp"
#include "providers/bedrock_converse.hpp"
#include "providers/chat_stream.hpp"
#include "providers/cost_capped.hpp"
#include "providers/middleware_chat.hpp"
#include "providers/openai_chat.hpp"
#include "providers/openai_responses.hpp"
#include "providers/pii_scrubbing.hpp"
#include "providers/presets.hpp"
#include "providers/prompt_caching.hpp"
#include "providers/provider_chats.hpp"
#include "providers/self_consistency.hpp"
#include "providers/structured.hpp"
#include "providers/token_budget.hpp"
#include "providers/wrappers.hpp"
#include "retrieval/compressors.hpp"
#include "retrieval/evaluation.hpp"
#include "retrieval/model_driven.hpp"
#include "retrieval/parents.hpp"
#include "retrieval/remote_stores.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/vector_databases.hpp"
#include "splitters/splitters.hpp"
#include "splitters/structured.hpp"
#include "store/store.hpp"
#include "tarnwick/core/decimal.hpp"
#include "tarnwick/core/version.hpp"
#include "tokenizers/tokenizers.hpp"
#include "tools/local_tools.hpp"
#include "tools/media_tools.hpp"
#include "tools/search_tools.hpp"
#include "tools/tools.hpp"
#include "tools/web_tools.hpp"
#include "tools/workspace.hpp"
#include "tools/wrapper_tools.hpp"
#include "tracing/tracing.hpp"

namespace tarnwick::py {

namespace {

// A plain function for the binding template to point at; the adding is done by
// `core::sum_decimal`. The text result matters at the top of the range: two operands of
// 18446744073709551615 add up to 36893488147419103230, which needs 65 bits and would not fit the
// 64-bit type of the operands.
std::string sum_as_string(std::uint64_t a, std::uint64_t b) { return core::sum_decimal(a, b); }

// The name is written twice, as the entry's name and at the head of the doc. CPython takes a text
// signature from a built-in's doc only if it starts with the function's own name and its closing
// parenthesis is followed by the "--" line and a blank one, so a rename must change both. The last
// string carries the types, which the doc's signature leaves out.
constexpr FunctionEntry kSumAsString = function<&sum_as_string>(
    "sum_as_string",
    "sum_as_string(a, b)\n--\n\nReturns the sum of two unsigned 64-bit integers as a decimal string.",
    "(a: int, b: int) -> str");

// Classes come first, then functions. The service presets at the end, from `kOllamaChat` to
// `kFireworksChat`, are functions and not classes, so Python code cannot use those names in an
// `isinstance` check. `ChatStream` lives in the enclosing namespace, not in `providers`.
// `MiddlewareChat` goes the other way: it belongs to the C++ namespace `providers` but is listed
// by the middleware table.
SubmoduleTable providers_submodule() {
  // The braces fill the table by position: the submodule's name, its doc, then its entries. The
  // other submodule functions have the same shape. The doc lists the decorators by hand, so a new
  // one needs a word there as well as an entry.
  return {"providers",
          "Chat models: the providers' clients (OpenAI, Anthropic, Gemini, Bedrock, Cohere and the "
          "OpenAI-compatible services), the stream of a reply, structured output, and the decorators that wrap "
          "any chat model (fallback, race, timeout, token budget, PII scrubbing, prompt caching, cost cap, "
          "self-consistency).",
          {
      ModuleEntry::of_class<providers::OpenAIChat>(),
      ModuleEntry::of_class<providers::OpenAIResponses>(),
      ModuleEntry::of_class<providers::AnthropicChat>(),
      ModuleEntry::of_class<providers::GeminiChat>(),
      ModuleEntry::of_class<providers::BedrockChat>(),
      ModuleEntry::of_class<providers::BedrockConverseChat>(),
      ModuleEntry::of_class<providers::CohereChat>(),
      ModuleEntry::of_class<ChatStream>(),
      ModuleEntry::of_class<providers::StructuredChatModel>(),
      ModuleEntry::of_class<providers::FallbackChat>(),
      ModuleEntry::of_class<providers::RaceChat>(),
      ModuleEntry::of_class<providers::TimeoutChat>(),
      ModuleEntry::of_class<providers::TokenBudgetChat>(),
      ModuleEntry::of_class<providers::PiiScrubbingChat>(),
      ModuleEntry::of_class<providers::PromptCachingChat>(),
      ModuleEntry::of_class<providers::CostCappedChat>(),
      ModuleEntry::of_class<providers::SelfConsistencyChat>(),
      ModuleEntry::of_function(providers::kWithStructuredOutput),
      ModuleEntry::of_function(providers::kOllamaChat),
      ModuleEntry::of_function(providers::kGroqChat),
      ModuleEntry::of_function(providers::kTogetherChat),
      ModuleEntry::of_function(providers::kMistralChat),
      ModuleEntry::of_function(providers::kDeepseekChat),
      ModuleEntry::of_function(providers::kXaiChat),
      ModuleEntry::of_function(providers::kFireworksChat),
  }};
}

// Holds stores, retrievers, rerankers and compressors in one flat list, followed by the functions.
// The classes are not sorted by kind: `MemoryDocStore`, for one, stands among the retrievers.
// Since the position of an entry is visible to Python through `__all__`, tidying the list into
// groups would change the public order.
SubmoduleTable retrieval_submodule() {
  // The doc names the vector stores one by one, so adding or removing a store entry means editing
  // this sentence too.
  return {"retrieval",
          "Retrieval: vector stores (in memory, HNSW, Qdrant, Weaviate, pgvector, Chroma), BM25, retrievers and "
          "their compositions, rerankers, document compressors, and the evaluation of retrieval and generation.",
          {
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

// Classes only, all from the `splitters` namespace. Splitting that is driven by an embedding model
// and splitting by plain rules stand side by side here, and the caller chooses by picking a class;
// the table itself sets no default splitter.
SubmoduleTable splitters_submodule() {
  return {"splitters",
          "Text splitters: recursive by characters, by Markdown and HTML headers, by tokens, by code structure, "
          "by JSON structure, and by meaning (the semantic chunker).",
          {
      ModuleEntry::of_class<splitters::RecursiveCharacterSplitter>(),
      ModuleEntry::of_class<splitters::MarkdownHeaderSplitter>(),
      ModuleEntry::of_class<splitters::SemanticChunker>(),
      ModuleEntry::of_class<splitters::JsonSplitter>(),
      ModuleEntry::of_class<splitters::HtmlHeaderSplitter>(),
      ModuleEntry::of_class<splitters::CodeSplitter>(),
      ModuleEntry::of_class<splitters::TokenTextSplitter>(),
  }};
}

// The list mixes local, web and hosted sources: `JupyterNotebookLoader` reads local files yet
// stands after `S3Loader`. A new loader is found by its name and not by its position, but its
// position still shows in `__all__`. `HtmlToMarkdownTransformer` closes the classes and has a
// function counterpart, `kHtmlToMarkdown`, right below it.
SubmoduleTable loaders_submodule() {
  // The promise that `load()` returns dicts is made once here for the whole family, so a loader
  // with another result would need this sentence changed.
  return {"loaders",
          "Document loaders: local files (text, JSON, CSV, HTML, PDF, DOCX, notebooks, directories), web pages "
          "and sitemaps, and hosted services; each `load()` returns documents as dicts.",
          {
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

// The only submodule with text entries: START and END are string constants and not classes or
// functions. The classes that follow are named without a namespace qualifier because they live
// directly in `tarnwick::py`. The three checkpointers are listed here beside the graph they serve,
// apart from the SQLite and PostgreSQL chat histories of the memory table.
SubmoduleTable graph_submodule() {
  // The values "__start__" and "__end__" are as public as the names START and END: Python code may
  // write out the string, and graph data that was saved may contain it. Changing a value is
  // therefore a break even if the constant keeps its name.
  return {"graph",
          "State graphs: nodes of Python functions joined by edges, compiled into a runnable graph with "
          "checkpoints, interrupts, streaming and parallel branches (`Send`).",
          {
      ModuleEntry::of_text("START", "__start__",
                           "The graph's entry: an edge from START names the first node to run."),
      ModuleEntry::of_text("END", "__end__",
                           "The graph's exit: an edge to END ends the run after its node."),
      ModuleEntry::of_class<StateGraph>(),
      ModuleEntry::of_class<CompiledGraph>(),
      ModuleEntry::of_class<GraphStream>(),
      ModuleEntry::of_class<Send>(),
      ModuleEntry::of_class<InMemoryCheckpointer>(),
      ModuleEntry::of_class<SqliteCheckpointer>(),
      ModuleEntry::of_class<PostgresCheckpointer>(),
  }};
}

// `SubagentTool` comes from the C++ namespace `agents` but is offered here, because to a Python
// user it is one more tool to give to an agent. The wrappers `CachedTool`, `TimeoutTool` and
// `RetryTool` are spread among the plain tools, and `kTool` is the one function in the list.
// Moving a class to another table changes the module it is imported from.
SubmoduleTable tools_submodule() {
  return {"tools",
          "Tools an agent can call: Python functions, web search and fetching, files in a sandbox, a shell, "
          "SQL, media, workspace tools, and wrappers that cache, retry or time them.",
          {
      ModuleEntry::of_class<tools::FunctionTool>(),
      ModuleEntry::of_class<tools::BraveSearchTool>(),
      ModuleEntry::of_class<tools::TavilySearchTool>(),
      ModuleEntry::of_class<tools::TavilyExtractTool>(),
      ModuleEntry::of_class<tools::CalculatorTool>(),
      ModuleEntry::of_class<tools::HttpRequestTool>(),
      ModuleEntry::of_class<tools::ReadFileTool>(),
      ModuleEntry::of_class<tools::WriteFileTool>(),
      ModuleEntry::of_class<tools::ListDirectoryTool>(),
      ModuleEntry::of_class<tools::ShellTool>(),
      ModuleEntry::of_class<tools::DuckDuckGoSearchTool>(),
      ModuleEntry::of_class<tools::SqliteQueryTool>(),
      ModuleEntry::of_class<tools::WhisperTranscribeTool>(),
      ModuleEntry::of_class<tools::DalleImageTool>(),
      ModuleEntry::of_class<tools::TtsAudioTool>(),
      ModuleEntry::of_class<tools::CachedTool>(),
      ModuleEntry::of_class<tools::PythonReplTool>(),
      ModuleEntry::of_class<tools::WebhookTool>(),
      ModuleEntry::of_class<tools::GmailSendTool>(),
      ModuleEntry::of_class<tools::WebFetchTool>(),
      ModuleEntry::of_class<tools::TimeoutTool>(),
      ModuleEntry::of_class<tools::RetryTool>(),
      ModuleEntry::of_class<tools::PlanningTool>(),
      ModuleEntry::of_class<tools::VirtualFilesystemTool>(),
      ModuleEntry::of_class<agents::SubagentTool>(),
      ModuleEntry::of_function(tools::kTool),
  }};
}

// Functions and classes alternate here, unlike in the providers and retrieval tables:
// `kMultiplexChatStreams` follows `MultiplexStream`, and `kBroadcastChatStream` follows the two
// broadcast classes. `kAbatchChat` and `kAtoolDispatchConcurrent` stand at the end and not beside
// `kBatchChat` and `kToolDispatchConcurrent`. Keep that order when adding an entry, since
// `__all__` follows it.
SubmoduleTable agents_submodule() {
  // Two names that a reader may look for here are elsewhere: `SubagentTool` is in the tools table
  // and `kCreateDeepAgent` in the deep_agent one, although both belong to the C++ namespace
  // `agents`.
  return {"agents",
          "Agents over chat models and tools (ReAct, text ReAct, supervisor, plan-and-execute), their event "
          "streams, and fan-outs over many models: batches, multiplexed and broadcast streams, concurrent tool "
          "calls.",
          {
      ModuleEntry::of_class<agents::ReactAgent>(),
      ModuleEntry::of_class<agents::SupervisorAgent>(),
      ModuleEntry::of_class<agents::PlanAndExecuteAgent>(),
      ModuleEntry::of_class<agents::AgentEventStream>(),
      ModuleEntry::of_class<agents::TextReActAgent>(),
      ModuleEntry::of_class<agents::TextReactEventStream>(),
      ModuleEntry::of_function(agents::kBatchChat),
      ModuleEntry::of_class<agents::MultiplexStream>(),
      ModuleEntry::of_function(agents::kMultiplexChatStreams),
      ModuleEntry::of_function(agents::kToolDispatchConcurrent),
      ModuleEntry::of_class<agents::BroadcastHandle>(),
      ModuleEntry::of_class<agents::BroadcastSubscriber>(),
      ModuleEntry::of_function(agents::kBroadcastChatStream),
      ModuleEntry::of_function(agents::kAbatchChat),
      ModuleEntry::of_function(agents::kAtoolDispatchConcurrent),
  }};
}

// The clients and decorators are classes; `kTeiEmbeddings` and `kTogetherEmbeddings` are
// functions, like the service presets of the providers table. One more wrapper around embedders,
// `CachedEmbeddings`, is listed by the cache table, so the decorators named in the doc are those
// of this submodule and not the full set in the module.
SubmoduleTable embeddings_submodule() {
  return {"embeddings",
          "Embedding models: the providers' clients, a Python function as an embedder, and the decorators that "
          "wrap any embedder (fallback, race, timeout, retry, rate limit).",
          {
      ModuleEntry::of_class<embeddings::FunctionEmbeddings>(),
      ModuleEntry::of_class<embeddings::OpenAIEmbeddings>(),
      ModuleEntry::of_class<embeddings::CohereEmbeddings>(),
      ModuleEntry::of_class<embeddings::VoyageEmbeddings>(),
      ModuleEntry::of_class<embeddings::GeminiEmbeddings>(),
      ModuleEntry::of_class<embeddings::BedrockEmbeddings>(),
      ModuleEntry::of_class<embeddings::JinaEmbeddings>(),
      ModuleEntry::of_class<embeddings::FallbackEmbeddings>(),
      ModuleEntry::of_class<embeddings::RaceEmbeddings>(),
      ModuleEntry::of_class<embeddings::TimeoutEmbeddings>(),
      ModuleEntry::of_class<embeddings::RetryingEmbeddings>(),
      ModuleEntry::of_class<embeddings::RateLimitedEmbeddings>(),
      ModuleEntry::of_function(embeddings::kTeiEmbeddings),
      ModuleEntry::of_function(embeddings::kTogetherEmbeddings),
      ModuleEntry::of_function(embeddings::kEmbedDocumentsConcurrent),
  }};
}

// ResumeFuture has a type object but is attached nowhere: the stubs name it
// where its type says it lives.
SubmoduleTable observability_submodule() {
  // With no attribute made for `ResumeFuture`, importing that name from this submodule fails in
  // Python; a program meets the type only through objects it is given. Turning its entry into
  // `of_class` would make it a public name, and dropping the entry would take it from the stubs.
  return {"observability",
          "Watching work: costs per model, progress reports, paused work resumed by key, and a shutdown signal.",
          {
      ModuleEntry::of_class<CostTracker>(),
      ModuleEntry::of_function(kDefaultPrices),
      ModuleEntry::of_class<Progress>(),
      ModuleEntry::of_class<ProgressObserver>(),
      ModuleEntry::of_class<ResumeRegistry>(),
      ModuleEntry::of_class<ShutdownSignal>(),
      ModuleEntry::of_unattached_class<ResumeFuture>(),
  }};
}

// The first four classes cache chat replies, the last three deal with embeddings. The two kinds
// have separate classes even for the same storage: `MemoryCache` beside `MemoryEmbeddingCache`,
// and `SqliteCache` beside `SqliteEmbeddingCache`. Redis and semantic caching are offered for chat
// replies alone.
SubmoduleTable cache_submodule() {
  return {"cache",
          "Caches of chat replies (memory, SQLite, Redis, semantic) and of embeddings.",
          {
      ModuleEntry::of_class<cache::MemoryCache>(),
      ModuleEntry::of_class<cache::SqliteCache>(),
      ModuleEntry::of_class<cache::RedisCache>(),
      ModuleEntry::of_class<cache::SemanticCache>(),
      ModuleEntry::of_class<cache::MemoryEmbeddingCache>(),
      ModuleEntry::of_class<cache::SqliteEmbeddingCache>(),
      ModuleEntry::of_class<cache::CachedEmbeddings>(),
  }};
}

// Functions only, for callers who count or trim messages themselves. `TokenBudgetChat` in the
// providers table does its counting and trimming inside a model call instead, so neither needs the
// other from Python.
SubmoduleTable tokenizers_submodule() {
  return {"tokenizers",
          "Counting tokens with the models' byte-pair encodings, and trimming conversations to a budget.",
          {
      ModuleEntry::of_function(tokenizers::kCountTokens),
      ModuleEntry::of_function(tokenizers::kCountMessageTokens),
      ModuleEntry::of_function(tokenizers::kTrimMessages),
  }};
}

// Two families share this table: memories and stored chat histories. The doc names the stores
// behind each, so a new backend has to be added to the text too. The one function,
// `kSummarizeConversation`, stands last, after the classes.
SubmoduleTable memory_submodule() {
  return {"memory",
          "Conversation memories (a buffer, a token buffer, a summary buffer, a vector store) and chat "
          "histories kept in SQLite and PostgreSQL.",
          {
      ModuleEntry::of_class<memory::BufferMemory>(),
      ModuleEntry::of_class<memory::TokenBufferMemory>(),
      ModuleEntry::of_class<memory::SummaryBufferMemory>(),
      ModuleEntry::of_class<memory::VectorStoreMemory>(),
      ModuleEntry::of_class<memory::SqliteChatHistory>(),
      ModuleEntry::of_class<memory::PostgresChatHistory>(),
      ModuleEntry::of_function(memory::kSummarizeConversation),
  }};
}

// Both sides of the protocol are here, the client and the server. `McpTool` is listed with them
// and not in the tools table, though the doc describes such tools as usable by agents.
SubmoduleTable mcp_submodule() {
  return {"mcp",
          "The Model Context Protocol: a client of MCP servers (over standard input and output, or HTTP), their "
          "tools as agent tools, and a server of this module's tools.",
          {
      ModuleEntry::of_class<mcp::McpClient>(),
      ModuleEntry::of_class<mcp::McpTool>(),
      ModuleEntry::of_class<mcp::McpServer>(),
  }};
}

// Templates, example selectors, skills and the system-prompt builder are classes; the two loaders
// of agent instructions and skills are functions. `SystemPromptBuilder` is a different thing from
// `SystemPromptMiddleware` of the middleware table, which is applied around a model's calls.
SubmoduleTable prompts_submodule() {
  return {"prompts",
          "Prompt templates (chat templates in a Jinja-like language, few-shot templates), example selectors, "
          "skills and system prompts.",
          {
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

// Functions only. The parsers come first, then the six format-instruction functions, and after
// those `kFixWithLlm`, the JSON functions and the table parser. Not every parser has a partner
// among the instructions: the JSON and Markdown table parsers have no entry of that kind. A new
// parser that brings its own instructions needs two entries.
SubmoduleTable parsers_submodule() {
  return {"parsers",
          "Parsers of model output: lists, booleans, XML tags, JSON (partial and repaired), Markdown tables and "
          "ReAct steps, their format instructions, and a fixer that asks a model to mend its output.",
          {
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

// The metrics come first as functions, then three classes, then the checks and harness functions.
// `PiiScrubber` is the scrubber as an object of its own; the chat decorator `PiiScrubbingChat` is
// listed under providers. `kRunEval` and `kArunEval` are separate entries, so a change to the
// harness's public name touches both.
SubmoduleTable evaluators_submodule() {
  return {"evaluators",
          "Scoring model outputs: string and JSON metrics, embedding similarity, LLM judges, PII scrubbing, "
          "trajectories, and a harness that runs a target over cases.",
          {
      ModuleEntry::of_function(evaluators::kExactMatch),
      ModuleEntry::of_function(evaluators::kExactMatchStrict),
      ModuleEntry::of_function(evaluators::kLevenshtein),
      ModuleEntry::of_function(evaluators::kLevenshteinRatio),
      ModuleEntry::of_function(evaluators::kJaccardSimilarity),
      ModuleEntry::of_function(evaluators::kRegexMatch),
      ModuleEntry::of_function(evaluators::kJsonValidity),
      ModuleEntry::of_function(evaluators::kEmbeddingCosine),
      ModuleEntry::of_function(evaluators::kContainsAll),
      ModuleEntry::of_function(evaluators::kContainsAny),
      ModuleEntry::of_class<evaluators::LlmJudge>(),
      ModuleEntry::of_class<evaluators::PairwiseEvaluator>(),
      ModuleEntry::of_class<evaluators::PiiScrubber>(),
      ModuleEntry::of_function(evaluators::kLuhnValid),
      ModuleEntry::of_function(evaluators::kRunEval),
      ModuleEntry::of_function(evaluators::kArunEval),
      ModuleEntry::of_function(evaluators::kEvaluateTrajectory),
      ModuleEntry::of_function(evaluators::kSynthesizeEvalCases),
  }};
}

// Functions only, one for each kind of exporter and one for the shutdown. The table gives Python
// no tracer class to hold, so starting and ending the export are both done by calling into this
// submodule.
SubmoduleTable tracing_submodule() {
  return {"tracing",
          "Trace export: OpenTelemetry over gRPC or HTTP, standard output, LangSmith; and its shutdown.",
          {
      ModuleEntry::of_function(tracing::kInitOtlp),
      ModuleEntry::of_function(tracing::kInitStdout),
      ModuleEntry::of_function(tracing::kInitLangsmith),
      ModuleEntry::of_function(tracing::kInitOtlpHttp),
      ModuleEntry::of_function(tracing::kShutdown),
  }};
}

// These stores are separate from the similarly named classes elsewhere: `MemoryDocStore` belongs
// to retrieval, and `BufferMemory` and its relatives to memory.
SubmoduleTable store_submodule() {
  return {"store",
          "Namespaced JSON document stores: in memory, and a semantic store that searches its documents by "
          "embedding.",
          {
      ModuleEntry::of_class<store::InMemoryStore>(),
      ModuleEntry::of_class<store::SemanticStore>(),
  }};
}

// `MiddlewareChat` is taken from the C++ namespace `providers`, where the other chat wrappers
// live, but Python finds it here beside the chain and the ready-made hooks. Listing it in the
// providers table instead would break imports from this submodule.
SubmoduleTable middleware_submodule() {
  return {"middleware",
          "Model middleware: hooks around a chat model's calls (logging, a message window, a system prompt), "
          "chained and applied to a model.",
          {
      ModuleEntry::of_class<middleware::MiddlewareChain>(),
      ModuleEntry::of_class<providers::MiddlewareChat>(),
      ModuleEntry::of_class<middleware::LoggingMiddleware>(),
      ModuleEntry::of_class<middleware::MessageWindowMiddleware>(),
      ModuleEntry::of_class<middleware::SystemPromptMiddleware>(),
  }};
}

// A submodule with a single function. The pieces its doc speaks of have public classes of their
// own in the tools table: `PlanningTool`, `VirtualFilesystemTool` and `SubagentTool`.
SubmoduleTable deep_agent_submodule() {
  return {"deep_agent",
          "Deep agents: a ReAct agent with planning, a virtual file system and subagents, made in one call.",
          {
      ModuleEntry::of_function(agents::kCreateDeepAgent),
  }};
}

// Puts the whole table together from the functions above. A submodule function that is not called
// in this list adds nothing to the module, so a new submodule needs both its function and its line
// here. The list's order is separate from that of the entries inside each submodule.
ModuleTable build_table() {
  using Entry = ModuleEntry;
  // The designated initializers must follow the order in which ModuleTable declares its members,
  // or the code does not compile. `stub_doc` names twelve of the twenty submodules and covers the
  // others with "and the rest", so only a change to one of the named twelve has to be repeated in
  // the text. `root` holds the names that sit directly on the top module.
  return ModuleTable{
      .stub_doc =
          "Building applications on large language models, in native code. The work happens in the\n"
          "submodules: `providers` (chat models), `embeddings`, `retrieval`, `splitters`, `loaders`,\n"
          "`graph`, `tools`, `agents`, `memory`, `prompts`, `parsers`, `evaluators`, and the rest.",
      .root = {
          Entry::of_text("__version__", core::kVersion,
                         "The module's version."),
          Entry::of_function(kSumAsString),
      },
      .submodules = {
          providers_submodule(),
          retrieval_submodule(),
          splitters_submodule(),
          loaders_submodule(),
          graph_submodule(),
          tools_submodule(),
          agents_submodule(),
          embeddings_submodule(),
          observability_submodule(),
          cache_submodule(),
          tokenizers_submodule(),
          memory_submodule(),
          mcp_submodule(),
          prompts_submodule(),
          parsers_submodule(),
          evaluators_submodule(),
          tracing_submodule(),
          store_submodule(),
          middleware_submodule(),
          deep_agent_submodule(),
      },
  };
}

}  // namespace

// The one way for other code to reach the table, since everything that builds it is in the unnamed
// namespace. The reference is const and stays valid until the program's static objects are
// destroyed, so callers may keep it without copying the table.
const ModuleTable& module_table() {
  // Built on the first call and not while the library is loading, so it does not depend on when
  // namespace-scope objects of other source files are initialized. C++ runs the initialization
  // once even if several threads arrive together; if it throws, the next call tries again.
  static const ModuleTable table = build_table();
  return table;
}

}  // namespace tarnwick::py
