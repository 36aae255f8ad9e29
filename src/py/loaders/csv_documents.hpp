// The documents of a delimited file as Python dicts, built straight from its
// rows: the same dicts, keys and order as converting CsvLoader::load's
// documents (csv_rows.hpp holds the one rule), without the native documents
// in between, whose maps and JSON values cost more than the dicts.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <string>
#include <vector>

#include "binding/object.hpp"
#include "tarnwick/loaders/csv_rows.hpp"

namespace tarnwick::py::loaders {

// One list of document dicts, built from a file's rows a run at a time, in
// file order. What every row shares is made once: the metadata keys (each
// hashed once for all rows), the source value and a metadata dict holding
// the keys already, which every row's metadata is copied from.
class CsvDocumentList {
 public:
  CsvDocumentList(const tarnwick::loaders::CsvDocumentShape& shape, const std::string& source);
  CsvDocumentList(const CsvDocumentList&) = delete;
  CsvDocumentList& operator=(const CsvDocumentList&) = delete;

  // Appends one new dict per row of `rows`, which must follow the rows
  // appended before.
  void append(const tarnwick::loaders::CsvRows& rows);
  // The list.
  Object take() && { return std::move(list_); }

 private:
  const tarnwick::loaders::CsvDocumentShape& shape_;
  std::vector<Object> keys_;
  Object source_;
  Object metadata_template_;
  Object list_;
};

}  // namespace tarnwick::py::loaders
