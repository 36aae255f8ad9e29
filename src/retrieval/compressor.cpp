/*
 * Narrows a list of retrieved documents to what bears on a query, by model extraction, by
 * embedding similarity, or by a chain of such steps. Calls enter through compress, which runs the
 * chosen do_compress inside core::contract_call; the pipeline hands each step's output to the
 * next, and the retriever at the end fetches more than asked, compresses, then cuts to k.
 * Documents are moved from the input list to the output, so a result may be shorter than its input
 * or empty.
 */
#include "tarnwick/retrieval/compressor.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tarnwick/core/contract_call.hpp"
#include "tarnwick/core/embeddings.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/runtime/fan_out.hpp"
#include "tarnwick/runtime/semaphore.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/trace/trace.hpp"
#include "tarnwick/vectors/cosine.hpp"

namespace tarnwick::retrieval {
namespace {

constexpr char kCompressorsTrace[] = "tarnwick_retrieval::compressors";
constexpr std::uint32_t kExtractMaxTokens = 1024;
constexpr std::string_view kNoOutput = "NO_OUTPUT";

// The model's reply to one document, or the core error its call ended with.
using ExtractOutcome = std::variant<std::string, std::exception_ptr>;

// Hands a core error back as a value, so one document's failed call can be weighed beside the
// others' replies. An exception of another type escapes and ends the task without an outcome.
ExtractOutcome llm_extract_one(core::ChatModel& llm, const std::string& prompt, std::string_view query,
                               std::string_view content) {
  std::vector<core::Message> messages;
  messages.push_back(core::Message::from_text(core::Role::kSystem, prompt));
  messages.push_back(
      core::Message::from_text(core::Role::kUser, fmt::format("Query: {}\n\nDocument:\n{}", query, content)));
  core::ChatOptions options;
  options.temperature = 0.0f;
  options.max_tokens = kExtractMaxTokens;
  try {
    return llm.invoke(std::move(messages), options).message.text();
  } catch (const core::Error& error) {
    // Cancellation of the whole call is not one document's failure.
    if (error.kind() == core::ErrorKind::kCancelled) throw;
    // Keeps the original exception object, so do_compress can rethrow it with its type and kind
    // intact.
    return std::current_exception();
  }
}

// Only a reply that is the marker and nothing else counts: "no_output" matches, while "NO_OUTPUT."
// has 10 characters against 9 and is kept as an extract. The size test must come first, since
// std::equal reads as many marker characters as the reply has.
bool is_no_output(std::string_view reply) {
  return reply.size() == kNoOutput.size() &&
         std::equal(reply.begin(), reply.end(), kNoOutput.begin(),
                    [](char left, char right) { return text::fold_ascii(left) == text::fold_ascii(right); });
}

}  // namespace

std::vector<core::Document> Compressor::compress(std::string_view query, std::vector<core::Document> docs) {
  return core::contract_call([&] { return do_compress(query, std::move(docs)); });
}

// A bound of 0 is raised to 1, so that at least one call can run.
LlmExtractCompressor::LlmExtractCompressor(std::shared_ptr<core::ChatModel> llm, std::string prompt,
                                           std::size_t max_concurrency)
    : llm_(std::move(llm)),
      prompt_(std::move(prompt)),
      // Past the semaphore's largest count a bound means "no bound" anyway.
      max_concurrency_(std::clamp<std::size_t>(max_concurrency, 1, runtime::Semaphore::kMaxPermits)) {}

// Queries the model for the documents concurrently, then reads the outcomes in input order, so the
// survivors keep their order whichever call ended first. If three documents get "x", "no_output"
// and a failed call, the result is the first with content "x" and the third unchanged.
std::vector<core::Document> LlmExtractCompressor::do_compress(std::string_view query,
                                                               std::vector<core::Document> docs) {
  // Also keeps the final check from taking 0 failures of 0 documents for a total failure and
  // rethrowing a null pointer.
  if (docs.empty()) return {};
  std::vector<std::size_t> positions(docs.size());
  for (std::size_t position = 0; position < docs.size(); ++position) positions[position] = position;
  // The tasks read docs by reference, so nothing may be moved out of it until every outcome is in.
  auto outcomes = runtime::map_concurrent(positions, max_concurrency_, [&](std::size_t position) {
    return llm_extract_one(*llm_, prompt_, query, docs[position].content);
  });

  std::vector<core::Document> kept;
  std::exception_ptr first_failure;
  std::size_t failure_count = 0;
  for (std::size_t position = 0; position < docs.size(); ++position) {
    if (!outcomes[position].has_value()) {
      // The task ended without an outcome of its own (a foreign exception).
      throw core::Error::other(
          fmt::format("compress join: {}", core::describe_exception(outcomes[position].error())));
    }
    ExtractOutcome& outcome = outcomes[position].value();
    if (std::exception_ptr* failure = std::get_if<std::exception_ptr>(&outcome)) {
      // A failed call keeps its document: an outage must not read as
      // "nothing here is relevant".
      if (!first_failure) first_failure = *failure;
      ++failure_count;
      TARNWICK_WARN(kCompressorsTrace, "extraction call failed; document kept unchanged (non-fatal)",
                    {"position", position}, {"error", core::describe_exception(*failure)});
      kept.push_back(std::move(docs[position]));
      continue;
    }
    // The view points into outcome, hence the copy into content below. Only the content is
    // replaced; the document's other fields stay.
    const std::string_view reply = text::trim(std::get<std::string>(outcome));
    if (reply.empty() || is_no_output(reply)) continue;
    docs[position].content = std::string(reply);
    kept.push_back(std::move(docs[position]));
  }
  // With every call failed, returning the untouched documents would look like a successful
  // compression. One failure of two still returns a list; two of two rethrow the first in input
  // order.
  if (failure_count == docs.size()) std::rethrow_exception(first_failure);
  return kept;
}

EmbeddingsFilterCompressor::EmbeddingsFilterCompressor(std::shared_ptr<core::Embeddings> embeddings,
                                                       float similarity_threshold)
    : embeddings_(std::move(embeddings)), similarity_threshold_(similarity_threshold) {}

// Embeds the query once and the contents in one batch, pairs vectors with documents by position,
// and returns those that reach the threshold, best first.
std::vector<core::Document> EmbeddingsFilterCompressor::do_compress(std::string_view query,
                                                                     std::vector<core::Document> docs) {
  if (docs.empty()) return {};
  const core::Embedding query_vector = embeddings_->embed_query(query);
  std::vector<std::string> contents;
  contents.reserve(docs.size());
  for (const core::Document& document : docs) contents.push_back(document.content);
  const std::vector<core::Embedding> embedded = embeddings_->embed_documents(contents);
  // Fewer vectors would make the loop below read past the end; surplus ones are ignored.
  if (embedded.size() < docs.size()) {
    throw core::Error::other(
        fmt::format("embeddings filter: expected {} vectors, got {}", docs.size(), embedded.size()));
  }
  std::vector<core::Document> kept;
  for (std::size_t position = 0; position < docs.size(); ++position) {
    const float similarity = vectors::cosine_similarity(query_vector, embedded[position]);
    // NaN (in the vectors or the threshold) never passes.
    if (!(similarity >= similarity_threshold_)) continue;
    // Replaces any score the base retriever gave, and the sort below relies on its being set.
    docs[position].score = similarity;
    kept.push_back(std::move(docs[position]));
  }
  // Every kept score is present and not NaN, which the comparison needs for a valid order. Equal
  // scores stay in input order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const core::Document& left, const core::Document& right) { return *left.score > *right.score; });
  return kept;
}

PipelineCompressor::PipelineCompressor(std::vector<std::shared_ptr<Compressor>> steps) : steps_(std::move(steps)) {}

std::vector<core::Document> PipelineCompressor::do_compress(std::string_view query, std::vector<core::Document> docs) {
  // With no steps the documents come back unchanged. An empty list ends the chain early, sparing
  // later steps their calls.
  for (const std::shared_ptr<Compressor>& step : steps_) {
    docs = step->compress(query, std::move(docs));
    if (docs.empty()) break;
  }
  return docs;
}

ContextualCompressionRetriever::ContextualCompressionRetriever(std::shared_ptr<Retriever> base,
                                                               std::shared_ptr<Compressor> compressor,
                                                               std::size_t over_fetch_factor)
    : base_(std::move(base)),
      compressor_(std::move(compressor)),
      over_fetch_factor_(std::max<std::size_t>(over_fetch_factor, 1)) {}

std::vector<core::Document> ContextualCompressionRetriever::do_retrieve(std::string_view query, std::size_t k) {
  // Saturates instead of wrapping: k = 5 with factor 4 fetches 20, and a product too large for
  // size_t becomes SIZE_MAX. The constructor's minimum of 1 keeps the division valid.
  const std::size_t fetch = k > SIZE_MAX / over_fetch_factor_ ? SIZE_MAX : k * over_fetch_factor_;
  std::vector<core::Document> compressed = compressor_->compress(query, base_->retrieve(query, fetch));
  // Fewer than k survivors are returned as they are, with no second fetch.
  if (compressed.size() > k) compressed.resize(k);
  return compressed;
}

}  // namespace tarnwick::retrieval
