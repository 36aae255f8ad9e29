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

  std::size_t capacity() const noexcept;

  // Room for more points, made in two steps so that searches go on while the
  // graph is copied: make_room copies it into blocks for `count` points
  // (at least twice the present room, so that a stream of adds copies
  // seldom), take_room puts them in place, and the old blocks go with the
  // Room. Searches may walk the graph during make_room, not during take_room.
  // REQUIRES (make_room): the graph is not written meanwhile (no insert, no
  // delete). REQUIRES (take_room): no search or insert meanwhile; the graph
  // unchanged since make_room gave `room`.
  // Shared, so that a holder needs no complete type to drop it.
  class Room;
  std::shared_ptr<Room> make_room(std::size_t count) const;
  void take_room(Room& room) noexcept;
  // The point's level comes from its label alone (level_of in graph.cpp), so
  // that a copy of the graph inserts a later point as the original does.
  // REQUIRES: room reserved; `vector` no wider than the graph; no other
  // insert meanwhile (it sets hnswlib's level multiplier for its call).
  void insert(std::span<const float> vector, std::size_t label);
  // Makes the graph that of `count` points, each labelled by its position,
  // `vector_of(label)` its vector, built on every data-parallel thread: each
  // point's level the one insert gives its label, and linked as hnswlib
  // links it (kernels::InsertFunction),
  // the highest first; then the graph is loaded into hnswlib's index from
  // its saved form.
  // REQUIRES: an empty graph; no search or insert meanwhile; no vector wider
  // than the graph; count > 0.
  void build(std::size_t count, const std::function<std::span<const float>(std::size_t)>& vector_of);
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
  // Whether `label` names a point of the graph, and whether a delete has
  // marked it. REQUIRES: no insert runs meanwhile.
  enum class Label { kAbsent, kLive, kDeleted };
  Label label_state(std::size_t label) const;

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
  // Writes the graph point of `vector` at `point` (width() + kHeaderFloats floats).
  void point_of(std::span<const float> vector, char* point) const noexcept;
  // Loads the saved graph at `path`, of `count` points, unchecked.
  void load_path(const std::string& path, std::size_t count, std::size_t ef_search);

  std::size_t width_;
  std::size_t ef_construction_;
  // The published entry: the point in the high half, the top level in the
  // low one; kNoEntry before the first publication.
  static constexpr std::uint64_t kNoEntry = ~std::uint64_t{0};
  std::atomic<std::uint64_t> published_entry_{kNoEntry};
  kernels::WalkFunction walk_ = kernels::fastest_walk();
  std::unique_ptr<Space> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;  // after space_: it reads it
};

}  // namespace tarnwick::stores::hnsw
