// The hnswlib index behind HnswVectorStore and the point layout it stores.
// Private to src/stores/hnsw. Its members are defined in graph.cpp, the one
// file that instantiates hnswlib's index.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "tarnwick/stores/hnsw/hnsw_store.hpp"

namespace tarnwick::stores::hnsw {

class HnswVectorStore::Graph final {
 public:
  Graph(std::size_t width, std::size_t capacity, std::size_t ef_construction, std::size_t ef_search);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  std::size_t width() const noexcept { return width_; }

  // REQUIRES: no search or insert runs meanwhile.
  void reserve(std::size_t count);
  // May run beside other inserts. `level`: the point's top level, drawn at
  // random when below 1 (unless levels are given: see GivenLevels).
  // REQUIRES: room reserved; `vector` no wider than the graph.
  void insert(std::span<const float> vector, std::size_t label, int level = 0);
  // The top levels of `count` points, drawn in turn as hnswlib draws each
  // insert's (its generator, its distribution).
  std::vector<int> draw_levels(std::size_t count);
  // While alive, every insert takes the level it is given, 0 included: a
  // build that drew its levels beforehand inserts the highest point alone
  // first, and no insert beside the others then moves the entry point, which
  // hnswlib changes under its global lock while the others read it without.
  // Later inserts draw on from where the levels drawn beforehand left
  // hnswlib's generator, as if each insert had drawn its own.
  // REQUIRES: no insert but those with given levels meanwhile.
  class GivenLevels {
   public:
    explicit GivenLevels(Graph& graph) noexcept;
    ~GivenLevels();
    GivenLevels(const GivenLevels&) = delete;
    GivenLevels& operator=(const GivenLevels&) = delete;

   private:
    Graph& graph_;
    double drawn_multiplier_;
    std::default_random_engine generator_;  // hnswlib's level generator, as the levels left it
  };
  // Makes the graph's entry point and top level the ones searches beside
  // inserts start from: hnswlib changes them under its global lock, which an
  // insert that raises the top level holds throughout, and a search must
  // not wait for it. Until called, such searches find nothing.
  // REQUIRES: no insert runs on another thread.
  void publish_entry() noexcept;
  void mark_deleted(std::size_t label);
  // For tests: hnswlib's global lock and every point's lock, taken.
  std::vector<std::unique_lock<std::mutex>> TEST_lock_everything() const;

  // hnswlib's saved index, and the graph made from one (its points of this
  // graph's width, labelled below `labels`). A saved index that is not whole
  // and consistent throws InvalidInput "saved graph does not read: {why}".
  // REQUIRES: no insert runs meanwhile.
  std::string save() const;
  void load(std::string_view saved, std::size_t labels, std::size_t ef_search);

  // Sets `found` to up to k (distance, label) pairs, nearest first, whose
  // labels `admits` admits (all when null), and `rows` to the graph's copy
  // of each one's components: the walk has just read them, so they are
  // still in cache. Both keep their storage from call to call. With
  // `inserts_may_run`, inserts may go on meanwhile: the walk starts from the
  // entry last published and never waits for a lock of the graph
  // (kernels::WalkFunction).
  void search(std::span<const float> query, std::size_t k, const std::function<bool(std::size_t)>* admits,
              bool inserts_may_run, std::vector<std::pair<float, std::size_t>>& found,
              std::vector<const float*>& rows) const;

 private:
  class Space;  // hnswlib's view of the point layout (graph.cpp)

  // Sets `point` to the graph point of `vector`.
  void point_of(std::span<const float> vector, std::vector<float>& point) const;

  std::size_t width_;
  // The published entry: the point in the high half, the top level in the
  // low one; kNoEntry before the first publication.
  static constexpr std::uint64_t kNoEntry = ~std::uint64_t{0};
  std::atomic<std::uint64_t> published_entry_{kNoEntry};
  kernels::WalkFunction walk_ = kernels::fastest_walk();
  std::unique_ptr<Space> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;  // after space_: it reads it
};

}  // namespace tarnwick::stores::hnsw
