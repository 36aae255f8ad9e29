#include "graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hnswlib/hnswlib.h>

#include <cerrno>
#include <string>

#include "tarnwick/core/error.hpp"

namespace tarnwick::stores::hnsw {

static_assert(std::is_same_v<decltype(hnswlib::HierarchicalNSW<float>::level_generator_), std::default_random_engine>);

using kernels::kHeaderFloats;
using kernels::kLanes;
using kernels::Lanes;

class HnswVectorStore::Graph::Space final : public hnswlib::SpaceInterface<float> {
 public:
  explicit Space(std::size_t width) noexcept : width_(width) {}

  std::size_t get_data_size() override { return (width_ + kHeaderFloats) * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return kernels::fastest_point_distance(); }
  void* get_dist_func_param() override { return &width_; }

 private:
  std::size_t width_;
};

namespace {

// Admits the points whose labels the caller's predicate admits.
class LabelFilter final : public hnswlib::BaseFilterFunctor {
 public:
  explicit LabelFilter(const std::function<bool(std::size_t)>& admits) noexcept : admits_(admits) {}
  bool operator()(hnswlib::labeltype label) override { return admits_(static_cast<std::size_t>(label)); }

 private:
  const std::function<bool(std::size_t)>& admits_;
};

// A search's storage, kept for the thread's next search: it allocates
// nothing then.
struct WalkStorage {
  std::vector<float> point;
  std::vector<kernels::WalkHit> nearest;
};

// Behind a call, so that the search looks the thread-local up once.
__attribute__((noinline)) WalkStorage& walk_storage() noexcept {
  thread_local WalkStorage scratch;
  return scratch;
}

__attribute__((noinline)) std::vector<float>& insert_storage() noexcept {
  thread_local std::vector<float> point;
  return point;
}

// hnswlib saves to and loads from a path alone. An anonymous file in memory,
// named through /proc, stands in for a buffer: the saved graph keeps
// hnswlib's own format and never touches a disk.
class MemoryFile {
 public:
  MemoryFile() : descriptor_(memfd_create("tarnwick-hnsw", MFD_CLOEXEC)) {
    if (descriptor_ < 0) failed("memfd_create");
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(descriptor_); }

  std::string path() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

  std::string read_all() const {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) failed("fstat");
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::pread(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) failed("pread");
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }

  void write_all(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::pwrite(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) failed("pwrite");
      done += static_cast<std::size_t>(put);
    }
  }

 private:
  [[noreturn]] static void failed(const char* step) {
    throw core::Error::other(std::string("hnsw graph copy: ") + step + " failed: " + std::strerror(errno));
  }

  int descriptor_;
};

// Reads hnswlib's saved index, which loadIndex trusts, and throws
// InvalidInput "saved graph does not read: {why}" unless it is whole and
// consistent with `fresh` (an index of the same layout): every size and
// count in range, every link and the entry point naming a point of the
// graph, every label one of `labels` slots. A pickle cut short or changed
// is refused here instead of crashing a later walk.
class SavedGraphCheck {
 public:
  SavedGraphCheck(std::string_view saved, const hnswlib::HierarchicalNSW<float>& fresh, std::size_t labels)
      : saved_(saved), fresh_(fresh), labels_(labels) {}

  std::size_t count() {
    const auto offset_level0 = read<std::size_t>();
    read<std::size_t>();  // the capacity: the load gives its own
    const auto count = read<std::size_t>();
    const auto size_per_element = read<std::size_t>();
    const auto label_offset = read<std::size_t>();
    const auto offset_data = read<std::size_t>();
    const auto max_level = read<int>();
    const auto entry_point = read<hnswlib::tableint>();
    const auto max_links = read<std::size_t>();
    const auto max_links0 = read<std::size_t>();
    const auto links = read<std::size_t>();
    read<double>();  // the level multiplier
    read<std::size_t>();  // ef_construction
    require(offset_level0 == fresh_.offsetLevel0_ && size_per_element == fresh_.size_data_per_element_ &&
                label_offset == fresh_.label_offset_ && offset_data == fresh_.offsetData_ &&
                max_links == fresh_.maxM_ && max_links0 == fresh_.maxM0_ && links == fresh_.M_,
            "its layout is not this store's");
    require(count <= labels_ && count <= (saved_.size() - at_) / size_per_element, "more points than it holds");
    require(count == 0 || (max_level >= 0 && entry_point < count), "no entry point");
    const std::string_view points = saved_.substr(at_, count * size_per_element);
    at_ += points.size();
    int entry_level = -1;
    const std::size_t upper_size = fresh_.maxM_ * sizeof(hnswlib::tableint) + sizeof(hnswlib::linklistsizeint);
    for (std::size_t point = 0; point < count; ++point) {
      const std::string_view data = points.substr(point * size_per_element, size_per_element);
      check_links(data.substr(offset_level0), fresh_.maxM0_, count);
      std::size_t label = 0;
      std::memcpy(&label, data.data() + label_offset, sizeof label);
      require(label < labels_, "a label names no document");
      const auto upper_bytes = read<unsigned int>();
      require(upper_bytes % upper_size == 0 && upper_bytes / upper_size <= static_cast<std::size_t>(max_level) &&
                  upper_bytes <= saved_.size() - at_,
              "a point's upper links do not fit");
      for (std::size_t level = 0; level < upper_bytes / upper_size; ++level) {
        check_links(saved_.substr(at_ + level * upper_size, upper_size), fresh_.maxM_, count);
      }
      at_ += upper_bytes;
      if (point == entry_point) entry_level = static_cast<int>(upper_bytes / upper_size);
    }
    require(at_ == saved_.size(), "bytes follow the last point");
    require(count == 0 || entry_level == max_level, "the entry point is not on the top level");
    return count;
  }

 private:
  template <class T>
  T read() {
    require(saved_.size() - at_ >= sizeof(T), "it ends early");
    T value{};
    std::memcpy(&value, saved_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }

  // A list: its count (the low 16 bits of its head), then that many points.
  static void check_links(std::string_view list, std::size_t most, std::size_t count) {
    hnswlib::linklistsizeint head = 0;
    std::memcpy(&head, list.data(), sizeof head);
    const std::size_t size = head & 0xFFFF;
    require(size <= most, "a point has too many links");
    for (std::size_t index = 0; index < size; ++index) {
      hnswlib::tableint target = 0;
      std::memcpy(&target, list.data() + sizeof head + index * sizeof target, sizeof target);
      require(target < count, "a link names no point");
    }
  }

  static void require(bool holds, const char* why) {
    if (!holds) throw core::Error::invalid_input(std::string("saved graph does not read: ") + why);
  }

  std::string_view saved_;
  const hnswlib::HierarchicalNSW<float>& fresh_;
  std::size_t labels_;
  std::size_t at_ = 0;
};

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Asks for 2 MiB pages behind the graph's points (transparent huge pages,
// where the system leaves them to the program): a walk, and every insert's
// search, reads points scattered over the whole block, and with 4 KiB pages
// nearly each one costs a miss of the address cache besides the data's own.
// hnswlib leaves the block untouched until points are written, so the pages
// are made huge as they are first touched. Only a hint: without it the
// graph works the same.
void advise_huge_pages(const hnswlib::HierarchicalNSW<float>& index) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(index.data_level0_memory_);
  const std::uintptr_t end = begin + index.max_elements_ * index.size_data_per_element_;
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = end / kHugePage * kHugePage;
  if (first < last) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

HnswVectorStore::Graph::Graph(std::size_t width, std::size_t capacity, std::size_t ef_construction,
                              std::size_t ef_search)
    : width_(width),
      space_(std::make_unique<Space>(width)),
      index_(std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), std::max<std::size_t>(capacity, 1),
                                                               kernels::kLinksPerNode, ef_construction)) {
  index_->setEf(ef_search);
  advise_huge_pages(*index_);
}

HnswVectorStore::Graph::~Graph() = default;

void HnswVectorStore::Graph::reserve(std::size_t count) {
  if (count <= index_->getMaxElements()) return;
  index_->resizeIndex(std::max(count, 2 * index_->getMaxElements()));
  advise_huge_pages(*index_);
}

void HnswVectorStore::Graph::insert(std::span<const float> vector, std::size_t label, int level) {
  // The thread's own: a build inserts tens of thousands of points per thread.
  std::vector<float>& point = insert_storage();
  point_of(vector, point);
  if (level < 1) {
    index_->addPoint(point.data(), label);
  } else {
    index_->addPoint(point.data(), label, level);
  }
}

std::vector<int> HnswVectorStore::Graph::draw_levels(std::size_t count) {
  std::vector<int> levels(count);
  for (int& level : levels) level = index_->getRandomLevel(index_->mult_);
  return levels;
}

// hnswlib draws every insert's level, then takes the one it is given if
// above 0: with a multiplier of 0 its draws are all 0.
HnswVectorStore::Graph::GivenLevels::GivenLevels(Graph& graph) noexcept
    : graph_(graph),
      drawn_multiplier_(std::exchange(graph.index_->mult_, 0.0)),
      generator_(graph.index_->level_generator_) {}

HnswVectorStore::Graph::GivenLevels::~GivenLevels() {
  graph_.index_->mult_ = drawn_multiplier_;
  graph_.index_->level_generator_ = generator_;
}

void HnswVectorStore::Graph::publish_entry() noexcept {
  if (index_->cur_element_count == 0) return;
  const auto point = static_cast<std::uint64_t>(index_->enterpoint_node_);
  const auto top_level = static_cast<std::uint32_t>(index_->maxlevel_);
  published_entry_.store(point << 32 | top_level, std::memory_order_release);
}

void HnswVectorStore::Graph::mark_deleted(std::size_t label) { index_->markDelete(label); }

std::vector<std::unique_lock<std::mutex>> HnswVectorStore::Graph::TEST_lock_everything() const {
  std::vector<std::unique_lock<std::mutex>> held;
  held.emplace_back(index_->global);
  for (std::size_t point = 0; point < index_->cur_element_count; ++point) held.emplace_back(index_->link_list_locks_[point]);
  return held;
}

std::string HnswVectorStore::Graph::save() const {
  const MemoryFile file;
  index_->saveIndex(file.path());
  return file.read_all();
}

void HnswVectorStore::Graph::load(std::string_view saved, std::size_t labels, std::size_t ef_search) {
  const std::size_t count = SavedGraphCheck(saved, *index_, labels).count();
  const MemoryFile file;
  file.write_all(saved);
  // Room for the points it holds: the saved capacity is not trusted.
  index_->loadIndex(file.path(), space_.get(), std::max<std::size_t>(count, 1));
  index_->setEf(ef_search);
  publish_entry();
}

void HnswVectorStore::Graph::search(std::span<const float> query, std::size_t k,
                                    const std::function<bool(std::size_t)>* admits, bool inserts_may_run,
                                    std::vector<std::pair<float, std::size_t>>& found,
                                    std::vector<const float*>& rows) const {
  found.clear();
  rows.clear();
  if (index_->cur_element_count == 0) return;
  std::optional<kernels::GraphEntry> beside_inserts;
  if (inserts_may_run) {
    const std::uint64_t entry = published_entry_.load(std::memory_order_acquire);
    if (entry == kNoEntry) return;
    beside_inserts.emplace(static_cast<unsigned>(entry >> 32), static_cast<int>(entry & 0xFFFFFFFFu));
  }
  WalkStorage& scratch = walk_storage();
  point_of(query.first(std::min(query.size(), width_)), scratch.point);
  std::optional<LabelFilter> allowed;
  if (admits != nullptr) allowed.emplace(*admits);
  walk_(*index_, scratch.point.data(), std::max(index_->ef_, k), k, allowed ? &*allowed : nullptr,
        beside_inserts ? &*beside_inserts : nullptr, scratch.nearest);
  found.resize(scratch.nearest.size());
  rows.resize(scratch.nearest.size());
  for (std::size_t rank = 0; rank < scratch.nearest.size(); ++rank) {
    const hnswlib::tableint point = scratch.nearest[rank].point;
    found[rank] = {scratch.nearest[rank].distance, static_cast<std::size_t>(index_->getExternalLabel(point))};
    rows[rank] = reinterpret_cast<const float*>(index_->getDataByInternalId(point)) + kHeaderFloats;
  }
  if (scratch.nearest.capacity() > kernels::kMostKeptHits) scratch.nearest = {};
}

void HnswVectorStore::Graph::point_of(std::span<const float> vector, std::vector<float>& point) const {
  point.assign(width_ + kHeaderFloats, 0.0f);
  const auto length = static_cast<std::uint32_t>(vector.size());
  std::memcpy(point.data(), &length, sizeof length);
  Lanes squares = {};
  std::size_t component = 0;
  for (; component + kLanes <= vector.size(); component += kLanes) {
    Lanes part;
    std::memcpy(&part, vector.data() + component, sizeof part);
    squares += part * part;
  }
  float squared_norm = 0.0f;
  for (std::size_t lane = 0; lane < kLanes; ++lane) squared_norm += squares[lane];
  for (; component < vector.size(); ++component) squared_norm += vector[component] * vector[component];
  // Kept as the norm: the walk then takes no square roots.
  point[1] = std::sqrt(squared_norm);
  std::copy(vector.begin(), vector.end(), point.begin() + kHeaderFloats);
}

}  // namespace tarnwick::stores::hnsw
