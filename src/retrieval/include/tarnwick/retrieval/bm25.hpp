// The BM25 keyword index: documents ranked against a query by Okapi BM25
// (k1 = 1.5, b = 0.75), no embeddings needed. Documents are only ever added.
// It is also a Retriever: retrieve is its search, on the calling thread.
//
//   auto index = std::make_shared<Bm25Index>();
//   index->add(documents);                       // ids "bm25_{position}" where missing
//   std::vector<core::Document> hits = index->search("cat", 5);
//
// Thread safety: any number of searches run at once under a read lock; add
// tokenises outside the lock and takes the write lock only to append, so a
// search sees all or none of one add's documents. An add that ends abnormally
// under the write lock poisons the index for good: add and search then throw
// Other "bm25 rwlock poisoned" and len reads 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnwick/core/document.hpp"
#include "tarnwick/retrieval/retriever.hpp"

namespace tarnwick::retrieval {

// The tokens of `text` in order, repeats kept: the segments between the
// default word boundaries of Unicode (UAX #29) that hold at least one letter
// or digit, each trimmed of white space (a combining mark after a space
// joins the space's segment) and lower-cased with the full Unicode mapping.
// "The cat's 3.14 e-mail!" gives the, cat's, 3.14, e, mail. Thread-safe.
std::vector<std::string> bm25_tokenize(std::string_view text);

class Bm25Index final : public Retriever {
 public:
  Bm25Index();
  ~Bm25Index() override;

  // Appends the documents in order; one without an id gets "bm25_{}" with its
  // 0-based position in the index. Ids are not compared: a repeated id is a
  // further entry. Throws Other "bm25 rwlock poisoned".
  void add(std::vector<core::Document> docs);
  // Copies of the best documents (at most k), each with its score; only
  // documents that match a query token (score finite and above 0) come back,
  // equal scores in the order they were added. Throws Other "bm25 rwlock
  // poisoned".
  std::vector<core::Document> search(std::string_view query, std::size_t k) const;
  // The number of documents; 0 when poisoned.
  std::size_t len() const;
  // The documents in the order they were added, ids given: adding them to a
  // new index makes one that answers every search as this one does (a
  // pickle's content). Throws Other "bm25 rwlock poisoned".
  std::vector<core::Document> documents() const;

 private:
  struct Posting {
    std::uint32_t entry;  // position in documents_ and lengths_
    std::uint32_t term_count;
  };
  struct Term {
    std::vector<Posting> postings;  // by entry, ascending; its size is the term's document frequency
  };

  std::vector<core::Document> do_retrieve(std::string_view query, std::size_t k) override;
  void require_healthy() const;

  mutable std::shared_mutex mutex_;
  bool is_poisoned_ = false;                      // GUARDED_BY(mutex_)
  // The entries, in the order they were added. Lengths (tokens in the
  // content) are kept apart: scoring reads one per posting, and beside the
  // documents every read would cost a cache line of its own.
  std::vector<core::Document> documents_;         // GUARDED_BY(mutex_)
  std::vector<std::uint32_t> lengths_;            // GUARDED_BY(mutex_)
  std::unordered_map<std::string, Term> terms_;   // GUARDED_BY(mutex_)
  std::uint64_t total_length_ = 0;                // GUARDED_BY(mutex_): the running sum of lengths
};

}  // namespace tarnwick::retrieval
