// Documents on the Python side: a dict with "content", an optional "id" and
// an optional "metadata" dict on the way in; "content", "id", "score" and
// "metadata" (id and score only when set) on the way out. Every binding that
// takes or returns documents converts with these two, with the lock held,
// before it releases the lock for the native work and after it took it back.
//
// Metadata crosses from Python as text: each value is stored as the JSON
// string of its str(), so 3, True and None all come back as "3", "True" and
// "None", and a filter written from the same Python value matches it. Native
// metadata of other kinds (numbers that a loader stores) comes back as its
// compact JSON text.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binding/object.hpp"
#include "tarnwick/core/document.hpp"

namespace tarnwick::py::documents {

// Converts a list (or list subclass) of document dicts, in list order; items
// appended during the walk are not converted, and a list that shrinks ends
// it. Throws, converting nothing, on the first bad item: ValueError "doc must
// be dict", "missing 'content'", "metadata must be dict"; the conversion
// TypeError for a content, id or metadata key that is not a str; whatever
// str() of a metadata value raises; the panic exception when a metadata dict
// changes size under the walk. Never modifies its input. `given_ids`, when
// not null, receives each document's own "id" object (null for a document
// without one), in order: a caller that hands the ids back may return these.
std::vector<core::Document> docs_from_py(const List& list, std::vector<Object>* given_ids = nullptr);

// A new list of new dicts, in order. Takes the documents to move their texts.
Object docs_to_py(std::vector<core::Document> documents);

class RepeatedTexts;

// One list of document dicts built from documents that arrive in parts (the
// files of a directory, one after another), the same list docs_to_py would
// build from all of them at once: the parts share their str objects as one
// call's documents do.
class DocumentList {
 public:
  DocumentList();
  DocumentList(const DocumentList&) = delete;
  DocumentList& operator=(const DocumentList&) = delete;
  ~DocumentList();

  // Appends a new dict per document, in order. The documents stay the
  // caller's, and so does the cost of freeing them: a caller may free them
  // on another thread while this one goes on converting.
  void append(const std::vector<core::Document>& documents);
  // The list.
  Object take() &&;

 private:
  std::unique_ptr<RepeatedTexts> texts_;
  Object list_;
};

// The entries of a metadata dict (or subclass) as documents keep them: str
// keys, each value the JSON string of its str(). Throws as docs_from_py does
// for a metadata dict. REQUIRES: `dict` is a dict.
std::map<std::string, core::BoxedJson> metadata_from_py(PyObject* dict);

// The value of `key` in the dict's own storage (item-access overrides of a
// subclass are not consulted), borrowed; null when absent. REQUIRES: `dict`
// is a dict. The str-object form is for keys kept interned, whose lookup
// then compares pointers.
PyObject* own_item(PyObject* dict, PyObject* key);
PyObject* own_item(PyObject* dict, const char* key);

// One document of each form, for bindings that take or give a single one.
core::Document doc_from_py(PyObject* item);
Object doc_to_py(core::Document document);

// The dict of one document from its parts, the one layout of every document
// dict: "content", "id" and "score" when given (not null), "metadata".
// For bindings that build the parts themselves, straight from native
// values that are not documents.
Object doc_dict(Object content, Object id, Object score, Object metadata);

// Holds the collector off while a conversion builds many objects that form
// no cycle (documents are dicts of str values): passes over them would find
// nothing to collect. It runs again once the scope ends, if it ran before.
class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace tarnwick::py::documents
