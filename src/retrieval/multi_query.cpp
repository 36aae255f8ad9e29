/*
 * Widens a search by asking a chat model for other phrasings of the query, running the base
 * retriever on each as a parallel branch and merging the results without duplicates. The reply is
 * parsed into phrasings, which are capped and joined with the original query if that is wanted. A
 * failed model call falls back to the query alone, and failed branches matter only when no branch
 * brought a document. Merged documents stand in the order their branches finished, so their order
 * across branches can differ between runs.
 */
#include "tarnwick/retrieval/multi_query.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "child_failure.hpp"
#include "dedup_key.hpp"
#include "model_step.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/task_set.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::retrieval {
namespace {

constexpr std::string_view kMultiQueryTrace = "tarnwick_retrieval::multi_query";
constexpr std::uint32_t kPhrasingTokens = 512;
constexpr std::string_view kBullet = "\u2022 ";

// The text after one leading list marker, trimmed; the text itself when it
// has none. A marker is only a marker with its space.
std::string_view without_bullet(std::string_view line) {
  for (const std::string_view marker : {std::string_view("- "), std::string_view("* "), kBullet}) {
    if (line.starts_with(marker)) return text::trim(line.substr(marker.size()));
  }
  return line;
}

// The text after a leading run of ASCII digits and ". " or ") ", trimmed;
// the text itself otherwise ("3.fish" and "1.5 litres" keep their digits).
std::string_view without_number(std::string_view line) {
  // The count of leading digits: the whole length when the line is nothing but digits, in which
  // case the marker test below fails and the line is kept.
  const std::size_t digits = static_cast<std::size_t>(
      std::find_if(line.begin(), line.end(), [](char byte) { return byte < '0' || byte > '9'; }) - line.begin());
  if (digits == 0) return line;
  const std::string_view after = line.substr(digits);
  if (after.starts_with(". ") || after.starts_with(") ")) return text::trim(after.substr(2));
  return line;
}

// Stops at the largest size_t instead of wrapping, since a huge variation count could otherwise
// turn into a tiny cap.
std::size_t saturating_product(std::size_t left, std::size_t right) {
  if (left != 0 && right > std::numeric_limits<std::size_t>::max() / left) return std::numeric_limits<std::size_t>::max();
  return left * right;
}

}  // namespace

std::vector<std::string> parse_query_variants(std::string_view reply) {
  std::vector<std::string> phrasings;
  std::unordered_set<std::string_view> taken;
  for (const std::string_view raw_line : text::split_lines(reply)) {
    std::string_view line = text::trim(raw_line);
    if (line.empty()) continue;
    line = without_bullet(line);
    if (line.empty()) continue;
    // The number is stripped after the bullet and each only once: "- 1. red fox" becomes "red
    // fox", but "1. - red fox" keeps its dash.
    line = without_number(line);
    if (line.empty()) continue;
    // Views into `reply`, which outlives the set.
    if (taken.insert(line).second) phrasings.emplace_back(line);
  }
  return phrasings;
}

// A variation count of 0 is raised to 1, so the prompt never asks for zero phrasings.
MultiQueryRetriever::MultiQueryRetriever(std::shared_ptr<Retriever> base, std::shared_ptr<core::ChatModel> llm,
                                         std::size_t num_variations, bool include_original, std::string system_prompt)
    : base_(std::move(base)),
      llm_(std::move(llm)),
      num_variations_(std::max<std::size_t>(num_variations, 1)),
      include_original_(include_original),
      system_prompt_(std::move(system_prompt)) {}

std::vector<std::string> MultiQueryRetriever::generate_queries(std::string_view query) {
  std::string user_text =
      fmt::format("Rewrite the following query into {} alternative phrasings.\n\nQuery: {}", num_variations_, query);
  core::ChatResponse reply;
  try {
    reply = llm_->invoke(model_step_messages(system_prompt_, std::move(user_text)), model_step_options(kPhrasingTokens));
  } catch (const core::Error& error) {
    // The prefix tells a caller of this method which step failed; do_retrieve catches the same
    // error and searches on.
    throw core::Error::other(fmt::format("multi_query llm: {}", error.what()));
  }
  return parse_query_variants(reply.message.text());
}

std::vector<std::string> MultiQueryRetriever::branch_queries(std::string_view query,
                                                             std::vector<std::string> phrasings) const {
  const std::size_t cap = saturating_product(num_variations_, kPhrasingsPerVariation);
  std::vector<std::string> queries;
  if (include_original_) {
    queries.emplace_back(query);
    // Removes phrasings equal to the query byte for byte, so it is not searched twice. This runs
    // before the cap is applied, so such an echo takes no place from a real phrasing.
    std::erase(phrasings, query);
  }
  const std::size_t kept = std::min(phrasings.size(), cap);
  if (kept < phrasings.size()) {
    TARNWICK_WARN(kMultiQueryTrace, "phrasings beyond the cap dropped", {"kept", kept},
                  {"dropped", phrasings.size() - kept});
  }
  // The original query, when included, comes on top of the cap, so up to cap + 1 searches can
  // result.
  queries.insert(queries.end(), std::make_move_iterator(phrasings.begin()),
                 std::make_move_iterator(phrasings.begin() + static_cast<std::ptrdiff_t>(kept)));
  // Reached when the original is left out and no phrasing came back; the caller relies on at least
  // one query to search.
  if (queries.empty()) queries.emplace_back(query);
  return queries;
}

std::vector<core::Document> MultiQueryRetriever::do_retrieve(std::string_view query, std::size_t k) {
  std::vector<std::string> phrasings;
  try {
    phrasings = generate_queries(query);
  } catch (const core::Error& error) {
    // A cancelled call ends here; any other failure leaves the query alone.
    runtime::current_cancel_token().throw_if_cancelled();
    // `phrasings` is still empty here, so branch_queries gives back just the query.
    TARNWICK_WARN(kMultiQueryTrace, "phrasing failed, searching the query alone", {"error", error.what()});
  }
  const std::vector<std::string> queries = branch_queries(query, std::move(phrasings));

  runtime::TaskSet<std::vector<core::Document>> branches;
  std::size_t started = 0;
  const auto start_next = [&] {
    // The task owns its copies of the retriever pointer and the query text and so needs nothing
    // from this frame. The query is picked before `started` moves on, so callers must first check
    // that one is left.
    branches.spawn([base = base_, branch_query = queries[started], k] { return base->retrieve(branch_query, k); });
    ++started;
  };
  while (started < queries.size() && started < kBranchesInFlight) start_next();

  std::unordered_set<std::string> seen;
  std::vector<core::Document> collected;
  std::vector<std::string> failures;
  // Branches are taken as they finish, not in the order they were started.
  while (std::optional<runtime::Completed<std::vector<core::Document>>> finished = branches.join_next()) {
    // Refills the freed slot before the result is handled, keeping the number in flight steady.
    // With 10 queries and a limit of 4, the fifth starts as soon as the first branch ends.
    if (started < queries.size()) start_next();
    if (finished->outcome.has_value()) {
      for (core::Document& document : finished->outcome.value()) {
        // The key is taken before the document is moved from. The first copy to arrive wins and
        // keeps its own score; later ones are dropped.
        if (seen.insert(id_or_digest_key(document)).second) collected.push_back(std::move(document));
      }
      continue;
    }
    // The branches' tokens are children of the caller's: once the caller is
    // cancelled, their failures are its cancellation.
    runtime::current_cancel_token().throw_if_cancelled();
    // A branch that ended abnormally is listed behind "join: ".
    failures.push_back(child_failure_text(finished->outcome.error(), "join: "));
  }
  // One collected document is enough to return normally. When every branch succeeds with an empty
  // list, the result is empty and nothing is thrown.
  if (collected.empty() && !failures.empty()) {
    throw core::Error::other(
        fmt::format("multi_query: all {} branches failed (first: {})", failures.size(), failures.front()));
  }
  // Each branch was asked for k documents, so the merged list can be longer; the cut keeps those
  // that arrived first, without comparing scores.
  if (collected.size() > k) collected.resize(k);
  return collected;
}

}  // namespace tarnwick::retrieval
