#include "tarnwick/retrieval/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/retrieval/poison_on_unwind.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::retrieval {
namespace {

constexpr float kK1 = 1.5f;
constexpr float kB = 0.75f;
// A search shares its scoring among the pool's threads only past this many
// postings: below it the hand-over costs more than the sums.
constexpr std::size_t kPostingsWorthSharing = 1 << 16;
constexpr std::size_t kEntriesPerRange = 1 << 12;

// One word-boundary iterator per thread: building one reads ICU's rules.
icu::BreakIterator& word_breaker() {
  thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || made == nullptr) {
      throw std::runtime_error(std::string("bm25: ICU word breaks unavailable: ") + u_errorName(status));
    }
    return made;
  }();
  return *breaker;
}

bool is_letter_or_digit(UChar32 character) {
  return u_hasBinaryProperty(character, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(character) & U_GC_N_MASK) != 0;
}

bool holds_letter_or_digit(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t index = start; index < end; index = text.moveIndex32(index, 1)) {
    if (is_letter_or_digit(text.char32At(index))) return true;
  }
  return false;
}

// A document's tokens counted: what add keeps of its text.
struct CountedTerms {
  std::unordered_map<std::string, std::uint32_t> counts;
  std::uint32_t length = 0;
};

CountedTerms count_terms(std::string_view text) {
  CountedTerms counted;
  for (std::string& token : bm25_tokenize(text)) {
    ++counted.counts[std::move(token)];
    ++counted.length;
  }
  return counted;
}

struct Scored {
  float score;
  std::uint32_t entry;
};

// Highest score first, equal scores in the order entries were added: a total
// order, so the best of the best of each range are the best of all.
bool ranks_before(const Scored& left, const Scored& right) {
  return left.score != right.score ? left.score > right.score : left.entry < right.entry;
}

// Cuts `scored` to its best min(k, size) in rank order.
void keep_best(std::vector<Scored>& scored, std::size_t k) {
  const std::size_t kept = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), scored.end(), ranks_before);
  scored.resize(kept);
}

// The per-entry sums of one search, all 0 between searches. Kept per thread
// and reused: a fresh array for a large index is an allocation the size of
// the index (mapped and faulted in page by page, which serialises threads
// that search at once) and a pass to zero it, both more than the scoring.
// A search clears the entries it touched; one that ends abnormally leaves
// the buffer to be zeroed whole by the next.
class ScoreScratch {
 public:
  explicit ScoreScratch(std::size_t entry_count) {
    std::vector<float>& buffer = buffer_();
    if (!is_clean_() || buffer.size() < entry_count) buffer.assign(std::max(entry_count, buffer.size()), 0.0f);
    is_clean_() = false;
    sums_ = std::span<float>(buffer.data(), entry_count);
  }
  ScoreScratch(const ScoreScratch&) = delete;
  ScoreScratch& operator=(const ScoreScratch&) = delete;

  std::span<float> sums() const noexcept { return sums_; }
  // REQUIRES: every sum set back to 0.
  void release_clean() noexcept { is_clean_() = true; }

 private:
  static std::vector<float>& buffer_() {
    thread_local std::vector<float> buffer;
    return buffer;
  }
  static bool& is_clean_() {
    thread_local bool is_clean = true;
    return is_clean;
  }

  std::span<float> sums_;
};

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::BreakIterator& breaker = word_breaker();
  breaker.setText(unicode);
  std::vector<std::string> tokens;
  int32_t start = breaker.first();
  for (int32_t end = breaker.next(); end != icu::BreakIterator::DONE; start = end, end = breaker.next()) {
    // A combining mark after a space joins the space's segment (" \u06dc"):
    // the token is the mark alone, as the same mark opening a text gives.
    int32_t first = start;
    int32_t last = end;
    while (first < last && u_isUWhiteSpace(unicode.char32At(first))) first = unicode.moveIndex32(first, 1);
    while (last > first && u_isUWhiteSpace(unicode.char32At(unicode.moveIndex32(last, -1)))) {
      last = unicode.moveIndex32(last, -1);
    }
    if (!holds_letter_or_digit(unicode, first, last)) continue;
    icu::UnicodeString segment(unicode, first, last - first);
    segment.toLower(icu::Locale::getRoot());
    if (segment.isEmpty()) continue;
    std::string token;
    segment.toUTF8String(token);
    tokens.push_back(std::move(token));
  }
  // The iterator must not keep pointing into this call's text.
  breaker.setText(icu::UnicodeString());
  return tokens;
}

Bm25Index::Bm25Index() = default;
Bm25Index::~Bm25Index() = default;

void Bm25Index::require_healthy() const {
  if (is_poisoned_) throw core::Error::other("bm25 rwlock poisoned");
}

void Bm25Index::add(std::vector<core::Document> docs) {
  if (docs.empty()) return;
  // Tokenising is the costly part: it runs outside the lock, side by side.
  std::vector<CountedTerms> counted = runtime::parallel_map(
      std::span<const core::Document>(docs), 1, [](const core::Document& document) { return count_terms(document.content); });
  std::unique_lock lock(mutex_);
  require_healthy();
  PoisonOnUnwind poison(is_poisoned_);
  for (std::size_t doc_idx = 0; doc_idx < docs.size(); ++doc_idx) {
    const auto entry_idx = static_cast<std::uint32_t>(documents_.size());
    for (auto& [term, count] : counted[doc_idx].counts) terms_[term].postings.push_back({entry_idx, count});
    core::Document& document = docs[doc_idx];
    if (!document.id) document.id = "bm25_" + std::to_string(entry_idx);
    documents_.push_back(std::move(document));
    lengths_.push_back(counted[doc_idx].length);
    total_length_ += counted[doc_idx].length;
  }
}

std::vector<core::Document> Bm25Index::search(std::string_view query, std::size_t k) const {
  std::shared_lock lock(mutex_);
  require_healthy();
  if (documents_.empty()) return {};
  const std::vector<std::string> tokens = bm25_tokenize(query);
  const auto entry_count = static_cast<float>(documents_.size());
  const float average_length = static_cast<float>(total_length_) / entry_count;
  const float length_scale = std::max(average_length, 1.0f);
  // The query's distinct terms that the index knows, in order of first
  // appearance, each with its idf and how often the query repeats it: a
  // term repeated n times adds n times its share once, so a query of a
  // million copies of one word costs what one copy costs.
  struct QueryTerm {
    const std::vector<Posting>* postings;
    float idf;
    std::uint64_t repeats;
    float weight;  // repeats, as the sums count
  };
  std::vector<QueryTerm> query_terms;
  std::unordered_map<const std::vector<Posting>*, std::size_t> position_of_postings;
  std::size_t posting_count = 0;
  for (const std::string& token : tokens) {
    const auto term = terms_.find(token);
    if (term == terms_.end()) continue;
    const std::vector<Posting>* postings = &term->second.postings;
    const auto [position, is_new] = position_of_postings.try_emplace(postings, query_terms.size());
    if (!is_new) {
      ++query_terms[position->second].repeats;
      continue;
    }
    const auto document_frequency = static_cast<float>(postings->size());
    const float idf = std::log(((entry_count - document_frequency) + 0.5f) / (document_frequency + 0.5f) + 1.0f);
    query_terms.push_back({postings, idf, 1, 1.0f});
    posting_count += postings->size();
  }
  for (QueryTerm& query_term : query_terms) query_term.weight = static_cast<float>(query_term.repeats);
  // Each entry's sum grows in order of the query's distinct terms. Large
  // searches sum ranges of entries side by side, each over its share of
  // every posting list, which changes no entry's order of additions.
  ScoreScratch scratch(documents_.size());
  std::span<float> sums = scratch.sums();
  const auto contribution = [&](const Posting& posting, const QueryTerm& query_term) {
    const float length_norm =
        ((static_cast<float>(lengths_[posting.entry]) * kB) / length_scale + (1.0f - kB)) * kK1;
    const auto term_count = static_cast<float>(posting.term_count);
    return (((term_count * (kK1 + 1.0f)) * query_term.idf) / (length_norm + term_count)) * query_term.weight;
  };
  std::vector<Scored> scored;
  if (posting_count < kPostingsWorthSharing) {
    // Every share is above 0, so an entry is met first when its sum is 0.
    std::vector<std::uint32_t> touched;
    for (const QueryTerm& query_term : query_terms) {
      for (const Posting& posting : *query_term.postings) {
        if (sums[posting.entry] == 0.0f) touched.push_back(posting.entry);
        sums[posting.entry] += contribution(posting, query_term);
      }
    }
    scored.reserve(touched.size());
    for (const std::uint32_t entry : touched) {
      if (std::isfinite(sums[entry]) && sums[entry] > 0.0f) scored.push_back({sums[entry], entry});
      sums[entry] = 0.0f;
    }
  } else {
    // Each range also reads back, clears and pre-selects its own entries, so
    // that no pass over every entry is left to the calling thread.
    // Ranks are a total order: the picks may be gathered in any order.
    std::mutex gathered_mutex;
    runtime::parallel_ranges(documents_.size(), kEntriesPerRange, [&](std::size_t begin, std::size_t end) {
      const auto by_entry = [](const Posting& posting, std::size_t entry) { return posting.entry < entry; };
      for (const QueryTerm& query_term : query_terms) {
        const std::vector<Posting>& postings = *query_term.postings;
        auto posting = std::lower_bound(postings.begin(), postings.end(), begin, by_entry);
        for (; posting != postings.end() && posting->entry < end; ++posting) {
          sums[posting->entry] += contribution(*posting, query_term);
        }
      }
      std::vector<Scored> best;
      for (std::size_t entry = begin; entry < end; ++entry) {
        if (sums[entry] == 0.0f) continue;
        if (std::isfinite(sums[entry]) && sums[entry] > 0.0f) best.push_back({sums[entry], static_cast<std::uint32_t>(entry)});
        sums[entry] = 0.0f;
      }
      keep_best(best, k);
      const std::lock_guard gathered_lock(gathered_mutex);
      scored.insert(scored.end(), best.begin(), best.end());
    });
  }
  scratch.release_clean();
  keep_best(scored, k);
  std::vector<core::Document> result;
  result.reserve(scored.size());
  for (const Scored& hit : scored) {
    result.push_back(documents_[hit.entry]);
    result.back().score = hit.score;
  }
  return result;
}

std::size_t Bm25Index::len() const {
  std::shared_lock lock(mutex_);
  return is_poisoned_ ? 0 : documents_.size();
}

std::vector<core::Document> Bm25Index::documents() const {
  std::shared_lock lock(mutex_);
  require_healthy();
  return documents_;
}

std::vector<core::Document> Bm25Index::do_retrieve(std::string_view query, std::size_t k) { return search(query, k); }

}  // namespace tarnwick::retrieval
