// The documents of a delimited file as Python dicts, built straight from its
// rows: the same dicts, keys and order as converting CsvLoader::load's
// documents (csv_rows.hpp holds the one rule), without the native documents
// in between, whose maps and JSON values cost more than the dicts.
//
// REQUIRES: the interpreter lock.
#pragma once

#include "binding/object.hpp"
#include "tarnwick/loaders/csv_rows.hpp"

namespace tarnwick::py::loaders {

// A new list of new document dicts, one per row, in order.
Object csv_documents_to_py(const tarnwick::loaders::CsvRows& rows, const tarnwick::loaders::CsvDocumentShape& shape);

}  // namespace tarnwick::py::loaders
