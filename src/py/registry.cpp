// The module table: every public name of `tarnwick`, module by module, in the
// order of each module's __all__. Above each submodule's entries stands its
// complete list of names in that order; a binding adds its entry at its
// place once the class or function exists:
//   ModuleEntry::of_class<OpenAIChat>(),
//   ModuleEntry::of_function(kWithStructuredOutput),
// Names not built yet are simply absent.
#include <cstdint>
#include <string>

#include "agents/agents.hpp"
#include "agents/concurrent.hpp"
#include "agents/delegating.hpp"
#include "agents/event_streams.hpp"
#include "agents/text_react_agent.hpp"
#include "cache/cache.hpp"
#include "embeddings/embeddings.hpp"
#include "graph/graph.hpp"
#include "loaders/hosted_loaders.hpp"
#include "loaders/html_loaders.hpp"
#include "loaders/loaders.hpp"
#include "loaders/service_loaders.hpp"
#include "middleware/middleware.hpp"
#include "providers/chat_stream.hpp"
#include "providers/cost_capped.hpp"
#include "providers/middleware_chat.hpp"
#include "mcp/mcp.hpp"
#include "module.hpp"
#include "observability/observability.hpp"
#include "parsers/parsers.hpp"
#include "prompts/prompts.hpp"
#include "retrieval/model_driven.hpp"
#include "retrieval/remote_stores.hpp"
#include "retrieval/vector_databases.hpp"
#include "retrieval/compressors.hpp"
#include "retrieval/evaluation.hpp"
#include "retrieval/parents.hpp"
#include "retrieval/retrieval.hpp"
#include "providers/anthropic_chat.hpp"
#include "providers/bedrock_converse.hpp"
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
#include "splitters/splitters.hpp"
#include "splitters/structured.hpp"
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

std::string sum_as_string(std::uint64_t a, std::uint64_t b) { return core::sum_decimal(a, b); }

constexpr FunctionEntry kSumAsString = function<&sum_as_string>(
    "sum_as_string",
    "sum_as_string(a, b)\n--\n\nReturns the sum of two unsigned 64-bit integers as a decimal string.");

ModuleTable build_table() {
  using Entry = ModuleEntry;
  return ModuleTable{
      .root = {
          Entry::of_text("__version__", core::kVersion),
          Entry::of_function(kSumAsString),
      },
      .submodules = {
          // OpenAIChat, OpenAIResponses, AnthropicChat, GeminiChat, BedrockChat, BedrockConverseChat, CohereChat,
          // ChatStream, StructuredChatModel, FallbackChat, RaceChat, TimeoutChat, TokenBudgetChat, PiiScrubbingChat,
          // PromptCachingChat, CostCappedChat, SelfConsistencyChat, with_structured_output(), ollama_chat(),
          // groq_chat(), together_chat(), mistral_chat(), deepseek_chat(), xai_chat(), fireworks_chat()
          {"providers", {
              Entry::of_class<providers::OpenAIChat>(),
              Entry::of_class<providers::OpenAIResponses>(),
              Entry::of_class<providers::AnthropicChat>(),
              Entry::of_class<providers::GeminiChat>(),
              Entry::of_class<providers::BedrockChat>(),
              Entry::of_class<providers::BedrockConverseChat>(),
              Entry::of_class<providers::CohereChat>(),
              Entry::of_class<ChatStream>(),
              Entry::of_class<providers::StructuredChatModel>(),
              Entry::of_class<providers::FallbackChat>(),
              Entry::of_class<providers::RaceChat>(),
              Entry::of_class<providers::TimeoutChat>(),
              Entry::of_class<providers::TokenBudgetChat>(),
              Entry::of_class<providers::PiiScrubbingChat>(),
              Entry::of_class<providers::PromptCachingChat>(),
              Entry::of_class<providers::CostCappedChat>(),
              Entry::of_class<providers::SelfConsistencyChat>(),
              Entry::of_function(providers::kWithStructuredOutput),
              Entry::of_function(providers::kOllamaChat),
              Entry::of_function(providers::kGroqChat),
              Entry::of_function(providers::kTogetherChat),
              Entry::of_function(providers::kMistralChat),
              Entry::of_function(providers::kDeepseekChat),
              Entry::of_function(providers::kXaiChat),
              Entry::of_function(providers::kFireworksChat),
          }},
          // Bm25Index, MemoryVectorStore, HnswVectorStore, QdrantVectorStore, WeaviateVectorStore, PgVectorStore,
          // ChromaVectorStore, VectorRetriever, CohereReranker, VoyageReranker, JinaReranker, EnsembleReranker,
          // RerankingRetriever, HybridRetriever, EnsembleRetriever, RaceRetriever, ParentDocumentRetriever,
          // MultiVectorRetriever, MemoryDocStore, MultiQueryRetriever, HydeRetriever, MaxMarginalRelevanceRetriever,
          // LlmExtractCompressor, EmbeddingsFilterCompressor, PipelineCompressor, ContextualCompressionRetriever,
          // SelfQueryRetriever, TimeWeightedRetriever, evaluate_retrieval(), evaluate_generation(),
          // retrieve_concurrent(), rerank_concurrent(), mmr_select(), embedding_redundant_filter(),
          // long_context_reorder()
          {"retrieval", {
              Entry::of_class<retrieval::Bm25Index>(),
              Entry::of_class<retrieval::MemoryVectorStore>(),
              Entry::of_class<retrieval::HnswVectorStore>(),
              Entry::of_class<retrieval::QdrantVectorStore>(),
              Entry::of_class<retrieval::WeaviateVectorStore>(),
              Entry::of_class<retrieval::PgVectorStore>(),
              Entry::of_class<retrieval::ChromaVectorStore>(),
              Entry::of_class<retrieval::VectorRetriever>(),
              Entry::of_class<retrieval::CohereReranker>(),
              Entry::of_class<retrieval::VoyageReranker>(),
              Entry::of_class<retrieval::JinaReranker>(),
              Entry::of_class<retrieval::EnsembleReranker>(),
              Entry::of_class<retrieval::RerankingRetriever>(),
              Entry::of_class<retrieval::HybridRetriever>(),
              Entry::of_class<retrieval::EnsembleRetriever>(),
              Entry::of_class<retrieval::RaceRetriever>(),
              Entry::of_class<retrieval::ParentDocumentRetriever>(),
              Entry::of_class<retrieval::MultiVectorRetriever>(),
              Entry::of_class<retrieval::MemoryDocStore>(),
              Entry::of_class<retrieval::MultiQueryRetriever>(),
              Entry::of_class<retrieval::HydeRetriever>(),
              Entry::of_class<retrieval::MaxMarginalRelevanceRetriever>(),
              Entry::of_class<retrieval::LlmExtractCompressor>(),
              Entry::of_class<retrieval::EmbeddingsFilterCompressor>(),
              Entry::of_class<retrieval::PipelineCompressor>(),
              Entry::of_class<retrieval::ContextualCompressionRetriever>(),
              Entry::of_class<retrieval::SelfQueryRetriever>(),
              Entry::of_class<retrieval::TimeWeightedRetriever>(),
              Entry::of_function(retrieval::kEvaluateRetrieval),
              Entry::of_function(retrieval::kEvaluateGeneration),
              Entry::of_function(retrieval::kRetrieveConcurrent),
              Entry::of_function(retrieval::kRerankConcurrent),
              Entry::of_function(retrieval::kMmrSelect),
              Entry::of_function(retrieval::kEmbeddingRedundantFilter),
              Entry::of_function(retrieval::kLongContextReorder),
          }},
          // RecursiveCharacterSplitter, MarkdownHeaderSplitter, SemanticChunker, JsonSplitter, HtmlHeaderSplitter,
          // CodeSplitter, TokenTextSplitter
          {"splitters", {
              Entry::of_class<splitters::RecursiveCharacterSplitter>(),
              Entry::of_class<splitters::MarkdownHeaderSplitter>(),
              Entry::of_class<splitters::SemanticChunker>(),
              Entry::of_class<splitters::JsonSplitter>(),
              Entry::of_class<splitters::HtmlHeaderSplitter>(),
              Entry::of_class<splitters::CodeSplitter>(),
              Entry::of_class<splitters::TokenTextSplitter>(),
          }},
          // TextLoader, JsonLinesLoader, MarkdownLoader, DirectoryLoader, WebLoader, CsvLoader, HtmlLoader,
          // JsonLoader, PdfLoader, DocxLoader, NotionLoader, SlackLoader, ConfluenceLoader, GithubIssuesLoader,
          // GithubFilesLoader, GmailLoader, GoogleDriveLoader, LinearIssuesLoader, JiraIssuesLoader, S3Loader,
          // JupyterNotebookLoader, GitLabIssuesLoader, GitLabFilesLoader, SitemapLoader, HtmlToMarkdownTransformer,
          // html_to_markdown(), load_concurrent()
          {"loaders", {
              Entry::of_class<loaders::TextLoader>(),
              Entry::of_class<loaders::JsonLinesLoader>(),
              Entry::of_class<loaders::MarkdownLoader>(),
              Entry::of_class<loaders::DirectoryLoader>(),
              Entry::of_class<loaders::WebLoader>(),
              Entry::of_class<loaders::CsvLoader>(),
              Entry::of_class<loaders::HtmlLoader>(),
              Entry::of_class<loaders::JsonLoader>(),
              Entry::of_class<loaders::PdfLoader>(),
              Entry::of_class<loaders::DocxLoader>(),
              Entry::of_class<loaders::NotionLoader>(),
              Entry::of_class<loaders::SlackLoader>(),
              Entry::of_class<loaders::ConfluenceLoader>(),
              Entry::of_class<loaders::GithubIssuesLoader>(),
              Entry::of_class<loaders::GithubFilesLoader>(),
              Entry::of_class<loaders::GmailLoader>(),
              Entry::of_class<loaders::GoogleDriveLoader>(),
              Entry::of_class<loaders::LinearIssuesLoader>(),
              Entry::of_class<loaders::JiraIssuesLoader>(),
              Entry::of_class<loaders::S3Loader>(),
              Entry::of_class<loaders::JupyterNotebookLoader>(),
              Entry::of_class<loaders::GitLabIssuesLoader>(),
              Entry::of_class<loaders::GitLabFilesLoader>(),
              Entry::of_class<loaders::SitemapLoader>(),
              Entry::of_class<loaders::HtmlToMarkdownTransformer>(),
              Entry::of_function(loaders::kHtmlToMarkdown),
              Entry::of_function(loaders::kLoadConcurrent),
          }},
          // START, END, StateGraph, CompiledGraph, GraphStream, Send
          {"graph", {
              Entry::of_text("START", "__start__"),
              Entry::of_text("END", "__end__"),
              Entry::of_class<StateGraph>(),
              Entry::of_class<CompiledGraph>(),
              Entry::of_class<GraphStream>(),
              Entry::of_class<Send>(),
          }},
          // FunctionTool, BraveSearchTool, TavilySearchTool, TavilyExtractTool, CalculatorTool, HttpRequestTool,
          // ReadFileTool, WriteFileTool, ListDirectoryTool, ShellTool, DuckDuckGoSearchTool, SqliteQueryTool,
          // WhisperTranscribeTool, DalleImageTool, TtsAudioTool, CachedTool, PythonReplTool, WebhookTool,
          // GmailSendTool, WebFetchTool, TimeoutTool, RetryTool, PlanningTool, VirtualFilesystemTool, SubagentTool,
          // tool()
          {"tools", {
              Entry::of_class<tools::FunctionTool>(),
              Entry::of_class<tools::BraveSearchTool>(),
              Entry::of_class<tools::TavilySearchTool>(),
              Entry::of_class<tools::TavilyExtractTool>(),
              Entry::of_class<tools::CalculatorTool>(),
              Entry::of_class<tools::HttpRequestTool>(),
              Entry::of_class<tools::ReadFileTool>(),
              Entry::of_class<tools::WriteFileTool>(),
              Entry::of_class<tools::ListDirectoryTool>(),
              Entry::of_class<tools::ShellTool>(),
              Entry::of_class<tools::DuckDuckGoSearchTool>(),
              Entry::of_class<tools::SqliteQueryTool>(),
              Entry::of_class<tools::WhisperTranscribeTool>(),
              Entry::of_class<tools::DalleImageTool>(),
              Entry::of_class<tools::TtsAudioTool>(),
              Entry::of_class<tools::CachedTool>(),
              Entry::of_class<tools::PythonReplTool>(),
              Entry::of_class<tools::WebhookTool>(),
              Entry::of_class<tools::GmailSendTool>(),
              Entry::of_class<tools::WebFetchTool>(),
              Entry::of_class<tools::TimeoutTool>(),
              Entry::of_class<tools::RetryTool>(),
              Entry::of_class<tools::PlanningTool>(),
              Entry::of_class<tools::VirtualFilesystemTool>(),
              Entry::of_class<agents::SubagentTool>(),
              Entry::of_function(tools::kTool),
          }},
          // ReactAgent, SupervisorAgent, PlanAndExecuteAgent, AgentEventStream, TextReActAgent, TextReactEventStream,
          // batch_chat(), MultiplexStream, multiplex_chat_streams(), tool_dispatch_concurrent(), BroadcastHandle,
          // BroadcastSubscriber, broadcast_chat_stream()
          {"agents", {
              Entry::of_class<agents::ReactAgent>(),
              Entry::of_class<agents::SupervisorAgent>(),
              Entry::of_class<agents::PlanAndExecuteAgent>(),
              Entry::of_class<agents::AgentEventStream>(),
              Entry::of_class<agents::TextReActAgent>(),
              Entry::of_class<agents::TextReactEventStream>(),
              Entry::of_function(agents::kBatchChat),
              Entry::of_class<agents::MultiplexStream>(),
              Entry::of_function(agents::kMultiplexChatStreams),
              Entry::of_function(agents::kToolDispatchConcurrent),
              Entry::of_class<agents::BroadcastHandle>(),
              Entry::of_class<agents::BroadcastSubscriber>(),
              Entry::of_function(agents::kBroadcastChatStream),
          }},
          // FunctionEmbeddings, OpenAIEmbeddings, CohereEmbeddings, VoyageEmbeddings, GeminiEmbeddings,
          // BedrockEmbeddings, JinaEmbeddings, FallbackEmbeddings, RaceEmbeddings, TimeoutEmbeddings,
          // RetryingEmbeddings, RateLimitedEmbeddings, tei_embeddings(), together_embeddings(),
          // embed_documents_concurrent()
          {"embeddings", {
              Entry::of_class<embeddings::FunctionEmbeddings>(),
              Entry::of_class<embeddings::OpenAIEmbeddings>(),
              Entry::of_class<embeddings::CohereEmbeddings>(),
              Entry::of_class<embeddings::VoyageEmbeddings>(),
              Entry::of_class<embeddings::GeminiEmbeddings>(),
              Entry::of_class<embeddings::BedrockEmbeddings>(),
              Entry::of_class<embeddings::JinaEmbeddings>(),
              Entry::of_class<embeddings::FallbackEmbeddings>(),
              Entry::of_class<embeddings::RaceEmbeddings>(),
              Entry::of_class<embeddings::TimeoutEmbeddings>(),
              Entry::of_class<embeddings::RetryingEmbeddings>(),
              Entry::of_class<embeddings::RateLimitedEmbeddings>(),
              Entry::of_function(embeddings::kTeiEmbeddings),
              Entry::of_function(embeddings::kTogetherEmbeddings),
              Entry::of_function(embeddings::kEmbedDocumentsConcurrent),
          }},
          // CostTracker, default_prices(), Progress, ProgressObserver, ResumeRegistry, ShutdownSignal
          // (ResumeFuture has a type object but is attached nowhere)
          {"observability", {
              Entry::of_class<CostTracker>(),
              Entry::of_function(kDefaultPrices),
              Entry::of_class<Progress>(),
              Entry::of_class<ProgressObserver>(),
              Entry::of_class<ResumeRegistry>(),
              Entry::of_class<ShutdownSignal>(),
          }},
          // MemoryCache, SqliteCache, RedisCache, SemanticCache, MemoryEmbeddingCache, SqliteEmbeddingCache,
          // CachedEmbeddings
          {"cache", {
              Entry::of_class<cache::MemoryCache>(),
              Entry::of_class<cache::SqliteCache>(),
              Entry::of_class<cache::RedisCache>(),
              Entry::of_class<cache::SemanticCache>(),
              Entry::of_class<cache::MemoryEmbeddingCache>(),
              Entry::of_class<cache::SqliteEmbeddingCache>(),
              Entry::of_class<cache::CachedEmbeddings>(),
          }},
          // count_tokens(), count_message_tokens(), trim_messages()
          {"tokenizers", {
              Entry::of_function(tokenizers::kCountTokens),
              Entry::of_function(tokenizers::kCountMessageTokens),
              Entry::of_function(tokenizers::kTrimMessages),
          }},
          // BufferMemory, TokenBufferMemory, SummaryBufferMemory, VectorStoreMemory, SqliteChatHistory,
          // PostgresChatHistory, summarize_conversation()
          {"memory", {}},
          // McpClient, McpTool, McpServer
          {"mcp", {
              Entry::of_class<mcp::McpClient>(),
              Entry::of_class<mcp::McpTool>(),
              Entry::of_class<mcp::McpServer>(),
          }},
          // ChatPromptTemplate, PromptValue, FewShotChatPromptTemplate, SemanticSimilarityExampleSelector,
          // LengthBasedExampleSelector, Skill, SystemPromptBuilder, load_agents_md(), load_skills_dir()
          {"prompts", {
              Entry::of_class<prompts::ChatPromptTemplate>(),
              Entry::of_class<prompts::PromptValue>(),
              Entry::of_class<prompts::FewShotChatPromptTemplate>(),
              Entry::of_class<prompts::SemanticSimilarityExampleSelector>(),
              Entry::of_class<prompts::LengthBasedExampleSelector>(),
              Entry::of_class<prompts::Skill>(),
              Entry::of_class<prompts::SystemPromptBuilder>(),
              Entry::of_function(prompts::kLoadAgentsMd),
              Entry::of_function(prompts::kLoadSkillsDir),
          }},
          // parse_xml_tags(), parse_nested_xml(), parse_comma_list(), parse_numbered_list(), parse_markdown_list(),
          // parse_boolean(), parse_react_step(), comma_list_format_instructions(),
          // numbered_list_format_instructions(), markdown_list_format_instructions(),
          // boolean_format_instructions(), xml_format_instructions(), react_format_instructions(), fix_with_llm(),
          // parse_json_with_retry(), parse_partial_json(), repair_partial_json(), parse_markdown_tables()
          {"parsers", {
              Entry::of_function(parsers::kParseXmlTags),
              Entry::of_function(parsers::kParseNestedXml),
              Entry::of_function(parsers::kParseCommaList),
              Entry::of_function(parsers::kParseNumberedList),
              Entry::of_function(parsers::kParseMarkdownList),
              Entry::of_function(parsers::kParseBoolean),
              Entry::of_function(parsers::kParseReactStep),
              Entry::of_function(parsers::kCommaListFormatInstructions),
              Entry::of_function(parsers::kNumberedListFormatInstructions),
              Entry::of_function(parsers::kMarkdownListFormatInstructions),
              Entry::of_function(parsers::kBooleanFormatInstructions),
              Entry::of_function(parsers::kXmlFormatInstructions),
              Entry::of_function(parsers::kReactFormatInstructions),
              Entry::of_function(parsers::kFixWithLlm),
              Entry::of_function(parsers::kParseJsonWithRetry),
              Entry::of_function(parsers::kParsePartialJson),
              Entry::of_function(parsers::kRepairPartialJson),
              Entry::of_function(parsers::kParseMarkdownTables),
          }},
          // exact_match(), exact_match_strict(), levenshtein(), levenshtein_ratio(), jaccard_similarity(),
          // regex_match(), json_validity(), embedding_cosine(), contains_all(), contains_any(), LlmJudge,
          // PairwiseEvaluator, PiiScrubber, luhn_valid(), run_eval(), evaluate_trajectory(), synthesize_eval_cases()
          {"evaluators", {}},
          // init_otlp(), init_stdout(), init_langsmith(), init_otlp_http(), shutdown()
          {"tracing", {
              Entry::of_function(tracing::kInitOtlp),
              Entry::of_function(tracing::kInitStdout),
              Entry::of_function(tracing::kInitLangsmith),
              Entry::of_function(tracing::kInitOtlpHttp),
              Entry::of_function(tracing::kShutdown),
          }},
          // InMemoryStore, SemanticStore
          {"store", {}},
          // MiddlewareChain, MiddlewareChat, LoggingMiddleware, MessageWindowMiddleware, SystemPromptMiddleware
          {"middleware", {
              Entry::of_class<middleware::MiddlewareChain>(),
              Entry::of_class<providers::MiddlewareChat>(),
              Entry::of_class<middleware::LoggingMiddleware>(),
              Entry::of_class<middleware::MessageWindowMiddleware>(),
              Entry::of_class<middleware::SystemPromptMiddleware>(),
          }},
          // create_deep_agent()
          {"deep_agent", {
              Entry::of_function(agents::kCreateDeepAgent),
          }},
      },
  };
}

}  // namespace

const ModuleTable& module_table() {
  static const ModuleTable table = build_table();
  return table;
}

}  // namespace tarnwick::py
