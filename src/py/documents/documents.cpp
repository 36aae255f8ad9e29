#include "documents/documents.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <string>
#include <utility>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/json.hpp"
#include "binding/lock.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::py::documents {

PyObject* own_item(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

PyObject* own_item(PyObject* dict, const char* key) {
  const Object name = Object::steal(PyUnicode_FromString(key));
  if (!name) throw PythonErrorSet{};
  return own_item(dict, name.get());
}

namespace {

std::string str_text(PyObject* value) {
  const Object text = Object::steal(PyObject_Str(value));
  if (!text) throw PythonErrorSet{};
  return from_python<std::string>(text.get());
}

void read_metadata(PyObject* metadata, core::Document& document) {
  if (!PyDict_Check(metadata)) throw PendingError(PyExc_ValueError, "metadata must be dict");
  document.metadata = metadata_from_py(metadata);
}

}  // namespace

// The str objects of one list's conversion. A list of documents repeats its
// dict keys, metadata keys and short values on every document, and a loader
// gives every document of a file the same long `source` (and a file of
// records often the same long value of some other key): the str objects are
// shared instead of decoded and allocated for each (str is immutable, so
// sharing shows nowhere but in `is`).
class RepeatedTexts {
 public:
  Object key(const std::string& text) { return Object::steal(key_text_to_py(text)); }

  // The str of the value of metadata key `key`.
  Object value(const std::string& key, const std::string& text) {
    if (text.size() <= kShortValue) {
      Object object = Object::steal(short_text_to_py(text));
      if (!object) throw PythonErrorSet{};
      return object;
    }
    // The last long value of each key, so that long values of different
    // keys (`source` beside a description) do not push each other out.
    LongValue& last = long_values_[std::hash<std::string>{}(key) % kLongValueSlots];
    if (last.object && text == last.text) return last.object;
    Object object = Object::steal(to_python(text));
    if (!object) throw PythonErrorSet{};
    last.text = text;
    last.object = object;
    return object;
  }

 private:
  // Beyond the value cache's reach: only the last long value of a key is kept.
  static constexpr std::size_t kShortValue = 16;
  static constexpr std::size_t kLongValueSlots = 8;

  struct LongValue {
    std::string text;
    Object object;
  };

  std::array<LongValue, kLongValueSlots> long_values_;
};

namespace {

Object metadata_value(const std::string& key, const core::BoxedJson& value, RepeatedTexts& texts) {
  if (value->is_string()) return texts.value(key, value->get_ref<const std::string&>());
  return Object::steal(to_python(core::to_json_text(*value)));
}

// The keys of a document dict, made once (their hashes are kept with them).
// REQUIRES: the lock.
struct DocKeys {
  PyObject* content;
  PyObject* id;
  PyObject* score;
  PyObject* metadata;
};

const DocKeys& doc_keys() {
  // Kept for the life of the process, like the module's type objects.
  static const DocKeys keys{interned_str("content"), interned_str("id"), interned_str("score"),
                            interned_str("metadata")};
  return keys;
}

void set_item(PyObject* dict, PyObject* key, const Object& value) {
  if (!value || PyDict_SetItem(dict, key, value.get()) != 0) throw PythonErrorSet{};
}

// An empty document dict of one layout: its keys in order, each value None.
// Copying one takes its key table whole, which costs less than inserting
// the keys one by one into a new dict; setting the values then only
// replaces them. REQUIRES: the lock.
PyObject* doc_layout(bool has_id, bool has_score) {
  // One per layout, made on first use and kept for the life of the process.
  static PyObject* layouts[4] = {};
  PyObject*& layout = layouts[(has_id ? 1 : 0) + (has_score ? 2 : 0)];
  if (layout != nullptr) return layout;
  const DocKeys& keys = doc_keys();
  Object dict = Object::steal(PyDict_New());
  if (!dict) throw PythonErrorSet{};
  const Object none = Object::borrow(Py_None);
  set_item(dict.get(), keys.content, none);
  if (has_id) set_item(dict.get(), keys.id, none);
  if (has_score) set_item(dict.get(), keys.score, none);
  set_item(dict.get(), keys.metadata, none);
  layout = dict.release();
  return layout;
}

}  // namespace

std::map<std::string, core::BoxedJson> metadata_from_py(PyObject* dict) {
  std::map<std::string, core::BoxedJson> metadata;
  try {
    for_each_item(dict, [&](PyObject* key, PyObject* value) {
      std::string name = from_python<std::string>(key);
      metadata.insert_or_assign(std::move(name), core::Json(str_text(value)));
    });
  } catch (const PendingError& error) {
    // The walk's own failure: a dict changed by a value's str() is a
    // misuse we do not recover from, as the other document bindings agree.
    if (error.exception_class() == PyExc_RuntimeError) throw Panic(error.what());
    throw;
  }
  return metadata;
}

namespace {

core::Document doc_from_py(PyObject* item, std::vector<Object>* given_ids) {
  if (!PyDict_Check(item)) throw PendingError(PyExc_ValueError, "doc must be dict");
  // The interned keys: their hashes are kept, and a dict written with
  // literal keys holds the same objects, so a lookup compares pointers.
  const DocKeys& keys = doc_keys();
  PyObject* content = own_item(item, keys.content);
  if (content == nullptr) throw PendingError(PyExc_ValueError, "missing 'content'");
  core::Document document;
  document.content = from_python<std::string>(content);
  PyObject* const id = own_item(item, keys.id);
  if (id != nullptr) document.id = from_python<std::string>(id);
  if (given_ids != nullptr) given_ids->push_back(id != nullptr ? Object::borrow(id) : Object());
  // A dict holding no other keys has no metadata: a batch of plain documents
  // skips the third lookup.
  if (PyDict_Size(item) == 1 + (id != nullptr)) return document;
  if (PyObject* metadata = own_item(item, keys.metadata)) read_metadata(metadata, document);
  return document;
}

}  // namespace

core::Document doc_from_py(PyObject* item) { return doc_from_py(item, nullptr); }

std::vector<core::Document> docs_from_py(const List& list, std::vector<Object>* given_ids) {
  const Py_ssize_t initial = PyList_Size(list.get());
  if (initial < 0) throw PythonErrorSet{};
  std::vector<core::Document> documents;
  documents.reserve(static_cast<std::size_t>(initial));
  if (given_ids != nullptr) given_ids->reserve(given_ids->size() + static_cast<std::size_t>(initial));
  // A batch of ten thousand takes milliseconds: other threads get their
  // turns meanwhile (the size is read again after each).
  LockTurns turns;
  for (Py_ssize_t item_idx = 0; item_idx < initial && item_idx < PyList_Size(list.get()); ++item_idx) {
    if (item_idx > 0) turns.between_items();
    // Held: a metadata value's str() may drop the item from the list.
    const Object item = Object::borrow(PyList_GetItem(list.get(), item_idx));
    if (!item) throw PythonErrorSet{};
    documents.push_back(doc_from_py(item.get(), given_ids));
  }
  return documents;
}

Object doc_dict(Object content, Object id, Object score, Object metadata) {
  const DocKeys& keys = doc_keys();
  Object dict = Object::steal(PyDict_Copy(doc_layout(static_cast<bool>(id), static_cast<bool>(score))));
  if (!dict) throw PythonErrorSet{};
  set_item(dict.get(), keys.content, content);
  if (id) set_item(dict.get(), keys.id, id);
  if (score) set_item(dict.get(), keys.score, score);
  set_item(dict.get(), keys.metadata, metadata);
  return dict;
}

namespace {

// A document as a dict, its texts shared through `texts`.
Object doc_to_py_sharing(const core::Document& document, RepeatedTexts& texts) {
  Object content = Object::steal(to_python(document.content));
  if (!content) throw PythonErrorSet{};
  Object id;
  if (document.id && !(id = Object::steal(to_python(*document.id)))) throw PythonErrorSet{};
  Object score;
  if (document.score && !(score = Object::steal(PyFloat_FromDouble(double{*document.score})))) {
    throw PythonErrorSet{};
  }
  Object metadata = Object::steal(PyDict_New());
  if (!metadata) throw PythonErrorSet{};
  for (const auto& [key, value] : document.metadata) {
    const Object name = texts.key(key);  // keys may hold NUL: not through a C string
    const Object text = metadata_value(key, value, texts);
    if (!name || !text || PyDict_SetItem(metadata.get(), name.get(), text.get()) != 0) throw PythonErrorSet{};
  }
  return doc_dict(std::move(content), std::move(id), std::move(score), std::move(metadata));
}

}  // namespace

Object doc_to_py(core::Document document) {
  RepeatedTexts texts;
  return doc_to_py_sharing(document, texts);
}

DocumentList::DocumentList() : texts_(std::make_unique<RepeatedTexts>()), list_(Object::steal(PyList_New(0))) {
  if (!list_) throw PythonErrorSet{};
}

DocumentList::~DocumentList() = default;

void DocumentList::append(const std::vector<core::Document>& documents) {
  const CollectorPause pause;
  for (const core::Document& document : documents) {
    const Object dict = doc_to_py_sharing(document, *texts_);
    if (PyList_Append(list_.get(), dict.get()) != 0) throw PythonErrorSet{};
  }
}

Object DocumentList::take() && { return std::move(list_); }

Object docs_to_py(std::vector<core::Document> documents) {
  const CollectorPause pause;
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(documents.size())));
  if (!list) throw PythonErrorSet{};
  RepeatedTexts texts;
  for (std::size_t doc_idx = 0; doc_idx < documents.size(); ++doc_idx) {
    Object dict = doc_to_py_sharing(documents[doc_idx], texts);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(doc_idx), dict.release());  // steals
  }
  return list;
}

}  // namespace tarnwick::py::documents
