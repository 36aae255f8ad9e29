#include "loaders/csv_documents.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/errors.hpp"
#include "documents/documents.hpp"

namespace tarnwick::py::loaders {

namespace {

using tarnwick::loaders::CsvMetadataEntry;

Object str_of(std::string_view text) {
  Object object = Object::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!object) throw PythonErrorSet{};
  return object;
}

}  // namespace

Object csv_documents_to_py(const tarnwick::loaders::CsvRows& rows, const tarnwick::loaders::CsvDocumentShape& shape) {
  const documents::CollectorPause pause;
  // What every row shares is made once: the metadata keys (each hashed once
  // for all rows) and the source value.
  std::vector<Object> keys;
  keys.reserve(shape.metadata().size());
  for (const CsvMetadataEntry& entry : shape.metadata()) keys.push_back(str_of(entry.key));
  const Object source = str_of(rows.source());
  const Object metadata_template = Object::steal(PyDict_New());
  if (!metadata_template) throw PythonErrorSet{};
  for (const Object& key : keys) {
    if (PyDict_SetItem(metadata_template.get(), key.get(), Py_None) != 0) throw PythonErrorSet{};
  }
  const std::optional<std::size_t> content_column = shape.sole_content_column();

  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) throw PythonErrorSet{};
  std::string id_text = rows.source() + '#';
  const std::size_t id_prefix = id_text.size();
  std::string content_text;
  char digits[24];
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // The row number as documents give it: its JSON text.
    const std::string_view row_text(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits,
                                                                                   std::uint64_t{row}).ptr - digits));
    Object content;
    if (content_column) {
      content = str_of(rows.field(row, *content_column));
    } else {
      content_text.clear();
      shape.append_content(rows, row, content_text);
      content = str_of(content_text);
    }
    id_text.resize(id_prefix);
    id_text.append(row_text);
    // A copy of a dict that holds every key already takes the key table
    // whole; setting the values then only replaces them.
    Object metadata = Object::steal(PyDict_Copy(metadata_template.get()));
    if (!metadata) throw PythonErrorSet{};
    for (std::size_t entry_idx = 0; entry_idx < keys.size(); ++entry_idx) {
      const CsvMetadataEntry& entry = shape.metadata()[entry_idx];
      Object value;
      switch (entry.kind) {
        case CsvMetadataEntry::Kind::kColumn:
          value = str_of(rows.field(row, entry.column));
          break;
        case CsvMetadataEntry::Kind::kSource:
          value = Object::borrow(source.get());
          break;
        case CsvMetadataEntry::Kind::kRow:
          value = str_of(row_text);
          break;
      }
      if (PyDict_SetItem(metadata.get(), keys[entry_idx].get(), value.get()) != 0) throw PythonErrorSet{};
    }
    Object dict = documents::doc_dict(std::move(content), str_of(id_text), Object(), std::move(metadata));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(row), dict.release());  // steals
  }
  return list;
}

}  // namespace tarnwick::py::loaders
