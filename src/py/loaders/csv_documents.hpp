// The documents of a delimited file as Python dicts, built straight from its
// rows: the same dicts, keys and order as converting CsvLoader::load's
// documents (csv_rows.hpp holds the one rule), without the native documents
// in between, whose maps and JSON values cost more than the dicts.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "tarnwick/loaders/files/csv_rows.hpp"

namespace tarnwick::py::loaders {

// The str objects of one column's short values while the column repeats
// them (a category, a status, a flag): a repeated value then costs neither
// decoding nor a new object, and its dicts share one str, as str is
// immutable. A column whose values keep differing (ids, titles) is given up
// once its misses outnumber its hits past a few dozen rows, and from then on
// costs one test per field.
class RepeatedColumnValues {
 public:
  Object str(std::string_view text);

 private:
  static constexpr std::size_t kMaxBytes = 16;
  static constexpr std::size_t kSlots = 64;
  static constexpr std::uint64_t kMissesBeforeJudging = 48;

  static std::size_t slot_index(std::string_view text) noexcept;

  struct Slot {
    std::array<char, kMaxBytes> bytes{};
    std::uint8_t size = 0;
    Object object;
  };

  std::vector<Slot> slots_;  // allocated on the first short value
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  bool is_given_up_ = false;
};

// One list of document dicts, built from a file's rows a run at a time, in
// file order. What every row shares is made once: the metadata keys (each
// hashed once for all rows), the source value and a metadata dict holding
// the keys already, which every row's metadata is copied from.
class CsvDocumentList {
 public:
  CsvDocumentList(const tarnwick::loaders::files::CsvDocumentShape& shape, const std::string& source);
  CsvDocumentList(const CsvDocumentList&) = delete;
  CsvDocumentList& operator=(const CsvDocumentList&) = delete;

  // Appends one new dict per row of `rows`, which must follow the rows
  // appended before.
  void append(const tarnwick::loaders::files::CsvRows& rows);
  // The list.
  Object take() && { return std::move(list_); }

 private:
  const tarnwick::loaders::files::CsvDocumentShape& shape_;
  std::vector<Object> keys_;
  std::vector<RepeatedColumnValues> column_values_;  // one per metadata entry
  Object source_;
  Object metadata_template_;
  Object list_;
};

}  // namespace tarnwick::py::loaders
