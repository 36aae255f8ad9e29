// The module table's submodules graph, memory, observability, evaluators,
// tracing and store, each one's entries in the order of its __all__ (see
// registry.cpp).
#include "registry_parts.hpp"

#include "evaluators/evaluators.hpp"
#include "evaluators/llm_judge.hpp"
#include "evaluators/run_eval.hpp"
#include "graph/graph.hpp"
#include "memory/chat_histories.hpp"
#include "memory/memory.hpp"
#include "observability/observability.hpp"
#include "store/store.hpp"
#include "tracing/tracing.hpp"

namespace tarnwick::py {

// START and END are text constants, so of_text is given both the name and the value; the class
// entries take no name at this point. Python code that reads START gets "__start__", so a changed
// literal here changes what such code sees. The graph types carry no namespace qualifier, unlike
// most types in these tables, because they are found directly from tarnwick::py.
SubmoduleTable graph_submodule() {
  return {"graph", {
      ModuleEntry::of_text("START", "__start__"),
      ModuleEntry::of_text("END", "__end__"),
      ModuleEntry::of_class<StateGraph>(),
      ModuleEntry::of_class<CompiledGraph>(),
      ModuleEntry::of_class<GraphStream>(),
      ModuleEntry::of_class<Send>(),
  }};
}

// ResumeFuture has a type object but is attached nowhere.
SubmoduleTable observability_submodule() {
  // kDefaultPrices goes in through of_function although its name reads like a value, so it is
  // registered in the same way as the callables of the other tables.
  return {"observability", {
      ModuleEntry::of_class<CostTracker>(),
      ModuleEntry::of_function(kDefaultPrices),
      ModuleEntry::of_class<Progress>(),
      ModuleEntry::of_class<ProgressObserver>(),
      ModuleEntry::of_class<ResumeRegistry>(),
      ModuleEntry::of_class<ShutdownSignal>(),
  }};
}

// Lists the memory classes, then the chat histories, then one function.
SubmoduleTable memory_submodule() {
  return {"memory", {
      ModuleEntry::of_class<memory::BufferMemory>(),
      ModuleEntry::of_class<memory::TokenBufferMemory>(),
      ModuleEntry::of_class<memory::SummaryBufferMemory>(),
      ModuleEntry::of_class<memory::VectorStoreMemory>(),
      ModuleEntry::of_class<memory::SqliteChatHistory>(),
      ModuleEntry::of_class<memory::PostgresChatHistory>(),
      ModuleEntry::of_function(memory::kSummarizeConversation),
  }};
}

// The classes sit between two runs of functions: LlmJudge, PairwiseEvaluator and PiiScrubber
// follow kContainsAny, and kLuhnValid opens the second run. A new function therefore needs its
// place in the order looked up and can't simply be put at the end.
SubmoduleTable evaluators_submodule() {
  return {"evaluators", {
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
      ModuleEntry::of_function(evaluators::kEvaluateTrajectory),
      ModuleEntry::of_function(evaluators::kSynthesizeEvalCases),
  }};
}

// Functions alone: the set-up calls and kShutdown have no class to hold them, so the submodule
// offers no tracer object of its own in this table.
SubmoduleTable tracing_submodule() {
  return {"tracing", {
      ModuleEntry::of_function(tracing::kInitOtlp),
      ModuleEntry::of_function(tracing::kInitStdout),
      ModuleEntry::of_function(tracing::kInitLangsmith),
      ModuleEntry::of_function(tracing::kInitOtlpHttp),
      ModuleEntry::of_function(tracing::kShutdown),
  }};
}

// Both entries are classes from the store namespace.
SubmoduleTable store_submodule() {
  return {"store", {
      ModuleEntry::of_class<store::InMemoryStore>(),
      ModuleEntry::of_class<store::SemanticStore>(),
  }};
}

}  // namespace tarnwick::py
