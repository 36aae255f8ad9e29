#include "graph.hpp"
#include "memory_file.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <hnswlib/hnswlib.h>

#include "tarnwick/core/error.hpp"

// A graph's saved form: hnswlib's own format, written and read through a
// file in memory, and checked whole before hnswlib, which trusts it, reads it.
namespace tarnwick::stores::hnsw {

using kernels::kHeaderFloats;

namespace {

// Reads hnswlib's saved index, which loadIndex trusts, and throws
// InvalidInput "saved graph does not read: {why}" unless it is whole and
// consistent with `fresh` (an index of the same layout and parameters):
// every size and count in range; the level multiplier and ef_construction
// the store's own (a graph of another M or build is not one it made); every link
// naming a point that reaches the link's level, within the level's count;
// the entry point on the top level; every label one of `labels` slots, each
// at most once; every point no wider than the graph. A pickle cut short or
// changed is refused here instead of crashing a later walk or add.
class SavedGraphCheck {
 public:
  SavedGraphCheck(std::string_view saved, const hnswlib::HierarchicalNSW<float>& fresh, std::size_t labels,
                  std::size_t ef_construction)
      : saved_(saved), fresh_(fresh), labels_(labels), ef_construction_(ef_construction) {}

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
    const auto multiplier = read<double>();
    const auto ef_construction = read<std::size_t>();
    require(offset_level0 == fresh_.offsetLevel0_ && size_per_element == fresh_.size_data_per_element_ &&
                label_offset == fresh_.label_offset_ && offset_data == fresh_.offsetData_ &&
                max_links == fresh_.maxM_ && max_links0 == fresh_.maxM0_ && links == fresh_.M_,
            "its layout is not this store's");
    // Bit for bit: both are 1 / ln(M) of the same M.
    require(std::memcmp(&multiplier, &fresh_.mult_, sizeof multiplier) == 0,
            "its level multiplier is not this store's");
    require(ef_construction == ef_construction_ || ef_construction == fresh_.ef_construction_,
            "its ef_construction is not this store's");
    require(count <= labels_ && count <= (saved_.size() - at_) / size_per_element, "more points than it holds");
    require(count == 0 || (max_level >= 0 && entry_point < count), "no entry point");
    const std::string_view points = saved_.substr(at_, count * size_per_element);
    at_ += points.size();
    // First each point's top level and where its upper lists are, then the
    // links, which may name points further on.
    const std::size_t upper_size = fresh_.maxM_ * sizeof(hnswlib::tableint) + sizeof(hnswlib::linklistsizeint);
    std::vector<int> levels(count);
    std::vector<std::size_t> upper_at(count);
    for (std::size_t point = 0; point < count; ++point) {
      std::size_t label = 0;
      std::memcpy(&label, points.data() + point * size_per_element + label_offset, sizeof label);
      require(label < labels_, "a label names no document");
      // A distance reads as many components as the point's header says.
      std::uint32_t length = 0;
      std::memcpy(&length, points.data() + point * size_per_element + offset_data, sizeof length);
      require(length <= fresh_.data_size_ / sizeof(float) - kHeaderFloats, "a point is wider than the graph");
      const auto upper_bytes = read<unsigned int>();
      require(upper_bytes % upper_size == 0 && upper_bytes / upper_size <= static_cast<std::size_t>(max_level) &&
                  upper_bytes <= saved_.size() - at_,
              "a point's upper links do not fit");
      levels[point] = static_cast<int>(upper_bytes / upper_size);
      upper_at[point] = at_;
      at_ += upper_bytes;
    }
    require(at_ == saved_.size(), "bytes follow the last point");
    require(count == 0 || levels[entry_point] == max_level, "the entry point is not on the top level");
    check_labels(points, count, size_per_element, label_offset);
    for (std::size_t point = 0; point < count; ++point) {
      const std::string_view data = points.substr(point * size_per_element, size_per_element);
      check_links(data.substr(offset_level0), fresh_.maxM0_, levels, 0);
      for (int level = 1; level <= levels[point]; ++level) {
        check_links(saved_.substr(upper_at[point] + static_cast<std::size_t>(level - 1) * upper_size, upper_size),
                    fresh_.maxM_, levels, level);
      }
    }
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

  // hnswlib keeps one point per label: a second would be found by walks
  // after its document was deleted.
  void check_labels(std::string_view points, std::size_t count, std::size_t stride, std::size_t label_offset) const {
    std::vector<bool> seen(labels_);
    for (std::size_t point = 0; point < count; ++point) {
      std::size_t label = 0;
      std::memcpy(&label, points.data() + point * stride + label_offset, sizeof label);
      require(!seen[label], "two points share a label");
      seen[label] = true;
    }
  }

  // A list of `level`: its count (the low 16 bits of its head), then that
  // many points, each of which reaches `level` (a walk reads the target's
  // list of that level).
  static void check_links(std::string_view list, std::size_t most, const std::vector<int>& levels, int level) {
    hnswlib::linklistsizeint head = 0;
    std::memcpy(&head, list.data(), sizeof head);
    const std::size_t size = head & 0xFFFF;
    require(size <= most, "a point has too many links");
    for (std::size_t index = 0; index < size; ++index) {
      hnswlib::tableint target = 0;
      std::memcpy(&target, list.data() + sizeof head + index * sizeof target, sizeof target);
      require(target < levels.size(), "a link names no point");
      require(levels[target] >= level, "a link names a point below the link's level");
    }
  }

  static void require(bool holds, const char* why) {
    if (!holds) throw core::Error::invalid_input(std::string("saved graph does not read: ") + why);
  }

  std::string_view saved_;
  const hnswlib::HierarchicalNSW<float>& fresh_;
  std::size_t labels_;
  std::size_t ef_construction_;
  std::size_t at_ = 0;
};

}  // namespace

std::string HnswVectorStore::Graph::save() const {
  const MemoryFile file;
  index_->saveIndex(file.path());
  return file.read_all();
}

void HnswVectorStore::Graph::load(std::string_view saved, std::size_t labels, std::size_t ef_search) {
  const std::size_t count = SavedGraphCheck(saved, *index_, labels, ef_construction_).count();
  MemoryFile file;
  file.append(saved);
  load_path(file.path(), count, ef_search);
}

}  // namespace tarnwick::stores::hnsw
