/*
 * Turns runs of parsed CSV rows into a Python list of document dicts. The constructor makes the
 * keys and a metadata template. append then copies the template for each row and fills in the
 * column and row-number entries, passing column text through that entry's RepeatedColumnValues.
 * One index addresses the shape's metadata, the keys and the value caches alike, so the three must
 * keep the same order and length. A failed Python call leaves as a C++ exception, abandoning the
 * run midway.
 */
#include "loaders/csv_documents.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "documents/documents.hpp"

namespace tarnwick::py::loaders {

namespace {

using tarnwick::loaders::files::CsvMetadataEntry;

Object str_of(std::string_view text) {
  return checked_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace

std::size_t RepeatedColumnValues::slot_index(std::string_view text) noexcept {
  // Every byte of a short text in two loads of fixed width (overlapping
  // when it is shorter than their sum), mixed with its length: a collision
  // costs only a conversion, so speed matters more than quality here.
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  const std::size_t size = text.size();
  // A 10-byte text loads bytes 0 to 7 and 2 to 9, so none is missed up to the 16 bytes that str
  // lets through. Below 8 bytes a fixed load would read past the end, hence the loop: "ab" packs
  // to 0x6162.
  if (size >= 8) {
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + size - 8, 8);
  } else {
    for (std::size_t at = 0; at < size; ++at) head = (head << 8) | static_cast<unsigned char>(text[at]);
  }
  std::uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ size) * 0xFF51AFD7ED558CCDULL;
  // With 64 slots the remainder is just the low six bits, so the high half is folded into them
  // first.
  mixed ^= mixed >> 32;
  return static_cast<std::size_t>(mixed % kSlots);
}

Object RepeatedColumnValues::str(std::string_view text) {
  if (is_given_up_ || text.size() > kMaxBytes) return str_of(text);
  if (slots_.empty()) slots_.resize(kSlots);
  Slot& slot = slots_[slot_index(text)];
  // The object is tested first: an unused slot has size 0 and would otherwise match an empty text
  // and hand out a null object.
  if (slot.object && std::string_view(slot.bytes.data(), slot.size) == text) {
    ++hits_;
    return slot.object;
  }
  Object object = str_of(text);
  // The 49th miss is the first that can give the column up: with 48 hits or fewer it does, with
  // more the column stays until misses overtake hits.
  if (++misses_ > kMissesBeforeJudging && misses_ > hits_) {
    is_given_up_ = true;
    // This destroys the element `slot` refers to, so the branch must return before the store
    // below.
    slots_ = {};
    return object;
  }
  std::copy(text.begin(), text.end(), slot.bytes.begin());
  slot.size = static_cast<std::uint8_t>(text.size());
  slot.object = object;
  return object;
}

// Only a reference to `shape` is kept, so the shape must outlive this list.
CsvDocumentList::CsvDocumentList(const tarnwick::loaders::files::CsvDocumentShape& shape, const std::string& source)
    : shape_(shape), source_(str_of(source)), metadata_template_(checked_object(PyDict_New())),
      list_(checked_object(PyList_New(0))) {
  keys_.reserve(shape.metadata().size());
  column_values_.resize(shape.metadata().size());
  for (const CsvMetadataEntry& entry : shape.metadata()) keys_.push_back(str_of(entry.key));
  // The source is every row's: the template holds it, and each copy has it.
  for (std::size_t entry_idx = 0; entry_idx < keys_.size(); ++entry_idx) {
    const bool is_source = shape.metadata()[entry_idx].kind == CsvMetadataEntry::Kind::kSource;
    PyObject* value = is_source ? source_.get() : Py_None;
    if (PyDict_SetItem(metadata_template_.get(), keys_[entry_idx].get(), value) != 0) throw PythonErrorSet{};
  }
}

void CsvDocumentList::append(const tarnwick::loaders::files::CsvRows& rows) {
  const documents::CollectorPause pause;
  const std::optional<std::size_t> content_column = shape_.sole_content_column();
  std::string id_text = rows.source() + '#';
  const std::size_t id_prefix = id_text.size();
  std::string content_text;
  char digits[24];
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // The row number as documents give it: its JSON text.
    const std::uint64_t row_number = rows.first_row() + row;
    // A 64-bit number has at most 20 decimal digits, so the buffer always suffices. to_chars
    // writes no terminator, hence the length taken from its end pointer.
    const std::string_view row_text(
        digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, row_number).ptr - digits));
    Object content;
    if (content_column) {
      content = str_of(rows.field(row, *content_column));
    } else {
      content_text.clear();
      shape_.append_content(rows, row, content_text);
      content = str_of(content_text);
    }
    // Cuts the previous row's number off: for the source "a.csv" the prefix "a.csv#" is 6 long,
    // and row 12 makes it "a.csv#12".
    id_text.resize(id_prefix);
    id_text.append(row_text);
    // A copy of a dict that holds every key already takes the key table
    // whole; setting the values then only replaces them.
    Object metadata = checked_object(PyDict_Copy(metadata_template_.get()));
    for (std::size_t entry_idx = 0; entry_idx < keys_.size(); ++entry_idx) {
      const CsvMetadataEntry& entry = shape_.metadata()[entry_idx];
      Object value;
      switch (entry.kind) {
        case CsvMetadataEntry::Kind::kColumn:
          value = column_values_[entry_idx].str(rows.field(row, entry.column));
          break;
        case CsvMetadataEntry::Kind::kSource:
          continue;
        case CsvMetadataEntry::Kind::kRow:
          value = str_of(row_text);
          break;
      }
      if (PyDict_SetItem(metadata.get(), keys_[entry_idx].get(), value.get()) != 0) throw PythonErrorSet{};
    }
    const Object dict = documents::doc_dict(std::move(content), str_of(id_text), Object(), std::move(metadata));
    if (PyList_Append(list_.get(), dict.get()) != 0) throw PythonErrorSet{};
  }
}

}  // namespace tarnwick::py::loaders
