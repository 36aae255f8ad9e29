#include "tarnwick/retrieval/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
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

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::BreakIterator& breaker = word_breaker();
  breaker.setText(unicode);
  std::vector<std::string> tokens;
  int32_t start = breaker.first();
  for (int32_t end = breaker.next(); end != icu::BreakIterator::DONE; start = end, end = breaker.next()) {
    if (!holds_letter_or_digit(unicode, start, end)) continue;
    icu::UnicodeString segment(unicode, start, end - start);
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
  // The query's terms that the index knows, in query order, repeats kept,
  // each with its idf.
  struct QueryTerm {
    const std::vector<Posting>* postings;
    float idf;
  };
  std::vector<QueryTerm> query_terms;
  std::size_t posting_count = 0;
  for (const std::string& token : tokens) {
    const auto term = terms_.find(token);
    if (term == terms_.end()) continue;
    const auto document_frequency = static_cast<float>(term->second.postings.size());
    const float idf = std::log(((entry_count - document_frequency) + 0.5f) / (document_frequency + 0.5f) + 1.0f);
    query_terms.push_back({&term->second.postings, idf});
    posting_count += term->second.postings.size();
  }
  // Each entry's sum grows in query-token order, repeats included, exactly
  // as a scan that scores every entry token by token would add it up. Large
  // searches sum ranges of entries side by side, each over its share of
  // every posting list, which changes no entry's order of additions.
  std::vector<float> sums(documents_.size(), 0.0f);
  const auto contribution = [&](const Posting& posting, float idf) {
    const float length_norm =
        ((static_cast<float>(lengths_[posting.entry]) * kB) / length_scale + (1.0f - kB)) * kK1;
    const auto term_count = static_cast<float>(posting.term_count);
    return ((term_count * (kK1 + 1.0f)) * idf) / (length_norm + term_count);
  };
  std::vector<Scored> scored;
  if (posting_count < kPostingsWorthSharing) {
    // Every share is above 0, so an entry is met first when its sum is 0.
    std::vector<std::uint32_t> touched;
    for (const QueryTerm& query_term : query_terms) {
      for (const Posting& posting : *query_term.postings) {
        if (sums[posting.entry] == 0.0f) touched.push_back(posting.entry);
        sums[posting.entry] += contribution(posting, query_term.idf);
      }
    }
    scored.reserve(touched.size());
    for (const std::uint32_t entry : touched) {
      if (std::isfinite(sums[entry]) && sums[entry] > 0.0f) scored.push_back({sums[entry], entry});
    }
  } else {
    runtime::parallel_ranges(documents_.size(), kEntriesPerRange, [&](std::size_t begin, std::size_t end) {
      const auto by_entry = [](const Posting& posting, std::size_t entry) { return posting.entry < entry; };
      for (const QueryTerm& query_term : query_terms) {
        const std::vector<Posting>& postings = *query_term.postings;
        auto posting = std::lower_bound(postings.begin(), postings.end(), begin, by_entry);
        for (; posting != postings.end() && posting->entry < end; ++posting) {
          sums[posting->entry] += contribution(*posting, query_term.idf);
        }
      }
    });
    for (std::size_t entry = 0; entry < sums.size(); ++entry) {
      if (std::isfinite(sums[entry]) && sums[entry] > 0.0f) scored.push_back({sums[entry], static_cast<std::uint32_t>(entry)});
    }
  }
  const auto ranks_before = [](const Scored& left, const Scored& right) {
    return left.score != right.score ? left.score > right.score : left.entry < right.entry;
  };
  const std::size_t kept = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), scored.end(), ranks_before);
  std::vector<core::Document> result;
  result.reserve(kept);
  for (std::size_t rank = 0; rank < kept; ++rank) {
    result.push_back(documents_[scored[rank].entry]);
    result.back().score = scored[rank].score;
  }
  return result;
}

std::size_t Bm25Index::len() const {
  std::shared_lock lock(mutex_);
  return is_poisoned_ ? 0 : documents_.size();
}

std::vector<core::Document> Bm25Index::do_retrieve(std::string_view query, std::size_t k) { return search(query, k); }

}  // namespace tarnwick::retrieval
