#include "parsers/partial_json_objects.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "tarnwick/parsers/partial_json.hpp"

namespace tarnwick::py::parsers {
namespace {

namespace native = tarnwick::parsers;

// Thrown by the sink to leave the one-pass reading for the general path,
// which then meets (and reports) the same condition itself.
struct TakeGeneralPath {};

// The str of each distinct key of one document, made once: documents repeat
// the same few keys in every record. The entries own their str and keep the
// key's bytes, at a fixed address, for ordering members.
class KeyTable {
 public:
  struct Entry {
    std::string bytes;
    PyObject* object;
  };

  static constexpr std::size_t kInternedKeyBytes = 64;

  KeyTable() : slots_(64, 0) {}
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable() {
    for (Entry& entry : entries_) Py_DECREF(entry.object);
  }

  const Entry& get(std::string_view key) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(key) & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
      const Entry& entry = entries_[slots_[slot] - 1];
      if (entry.bytes == key) return entry;
    }
    PyObject* object = checked(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
    // Interned like the keys of every other conversion: Python's own lookups
    // of a key written in code are then a pointer comparison.
    if (key.size() <= kInternedKeyBytes) PyUnicode_InternInPlace(&object);
    try {
      entries_.push_back(Entry{std::string(key), object});
    } catch (...) {
      Py_DECREF(object);
      throw;
    }
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    if (2 * entries_.size() > slots_.size()) grow();
    return entries_.back();
  }

 private:
  void grow() {
    std::vector<std::uint32_t> slots(2 * slots_.size(), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t entry_idx = 0; entry_idx < entries_.size(); ++entry_idx) {
      std::size_t slot = std::hash<std::string_view>{}(entries_[entry_idx].bytes) & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = static_cast<std::uint32_t>(entry_idx + 1);
    }
    slots_ = std::move(slots);
  }

  std::deque<Entry> entries_;       // addresses never change
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is empty
};

// Builds the Python value straight from the reader's calls: the objects the
// general path would make from the JSON tree (dicts with their keys in byte
// order, the last duplicate kept), without the tree.
class PythonValueSink final : public native::JsonValueSink {
 public:
  PythonValueSink() = default;
  PythonValueSink(const PythonValueSink&) = delete;
  PythonValueSink& operator=(const PythonValueSink&) = delete;
  ~PythonValueSink() override {
    for (const Item& item : items_) Py_DECREF(item.value);
    Py_XDECREF(result_);
    for (std::size_t level = 0; level < frames_.size(); ++level) Py_LeaveRecursiveCall();
  }

  Object take() { return Object::steal(std::exchange(result_, nullptr)); }

  void begin_object() override { open(); }
  void begin_array() override { open(); }

  void key(std::string_view key) override {
    const KeyTable::Entry& entry = keys_.get(key);
    Frame& frame = frames_.back();
    if (frame.last_key != nullptr && entry.bytes < *frame.last_key) frame.keys_ascending = false;
    frame.last_key = &entry.bytes;
    pending_key_ = &entry;
  }

  void end_object() override {
    const Frame& frame = frames_.back();
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.first_item);
    if (!frame.keys_ascending) {
      // Stable: of members with one key, the last one read is set last.
      std::stable_sort(first, items_.end(), [](const Item& left, const Item& right) {
        return left.key->bytes < right.key->bytes;
      });
    }
    const Object dict = checked_object(PyDict_New());
    for (auto item = first; item != items_.end(); ++item) {
      if (PyDict_SetItem(dict.get(), item->key->object, item->value) != 0) throw PythonErrorSet{};
    }
    close(dict);
  }

  void end_array() override {
    const std::size_t count = items_.size() - frames_.back().first_item;
    const Object list = checked_object(PyList_New(static_cast<Py_ssize_t>(count)));
    // The list takes over the items' references (None is left in their place).
    for (std::size_t item_idx = 0; item_idx < count; ++item_idx) {
      Item& item = items_[frames_.back().first_item + item_idx];
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(item_idx), std::exchange(item.value, Py_NewRef(Py_None)));
    }
    close(list);
  }

  void null_value() override { add(Py_NewRef(Py_None)); }
  void bool_value(bool value) override { add(Py_NewRef(value ? Py_True : Py_False)); }
  void unsigned_value(std::uint64_t value) override { add(checked(PyLong_FromUnsignedLongLong(value))); }
  void signed_value(std::int64_t value) override { add(checked(PyLong_FromLongLong(value))); }
  void double_value(double value) override { add(checked(PyFloat_FromDouble(value))); }

  void string_value(std::string_view text, bool is_ascii) override {
    const auto length = static_cast<Py_ssize_t>(text.size());
    add(checked(is_ascii ? PyUnicode_DecodeASCII(text.data(), length, nullptr)
                         : PyUnicode_DecodeUTF8(text.data(), length, nullptr)));
  }

 private:
  // A value read, in the container being built: an array element, or an
  // object member with its key.
  struct Item {
    const KeyTable::Entry* key;  // null in arrays
    PyObject* value;             // owned
  };
  struct Frame {
    std::size_t first_item;
    const KeyTable::Entry* key_in_parent;
    const std::string* last_key = nullptr;
    bool keys_ascending = true;
  };

  void open() {
    // The same guard the conversion from a tree takes per level; when it
    // refuses, the general path raises its error.
    if (Py_EnterRecursiveCall(" while converting JSON to a Python object") != 0) {
      PyErr_Clear();
      throw TakeGeneralPath{};
    }
    try {
      frames_.push_back(Frame{items_.size(), pending_key_});
    } catch (...) {
      Py_LeaveRecursiveCall();
      throw;
    }
  }

  // Replaces the innermost container's items with the finished container.
  void close(const Object& container) {
    const Frame frame = frames_.back();
    for (std::size_t item_idx = frame.first_item; item_idx < items_.size(); ++item_idx) Py_DECREF(items_[item_idx].value);
    items_.resize(frame.first_item);
    frames_.pop_back();
    Py_LeaveRecursiveCall();
    pending_key_ = frame.key_in_parent;
    add(Py_NewRef(container.get()));
  }

  // Takes over `value`, a new reference.
  void add(PyObject* value) {
    if (frames_.empty()) {
      result_ = value;
      return;
    }
    try {
      items_.push_back(Item{pending_key_, value});
    } catch (...) {
      Py_DECREF(value);
      throw;
    }
  }

  KeyTable keys_;
  std::vector<Item> items_;
  std::vector<Frame> frames_;
  const KeyTable::Entry* pending_key_ = nullptr;
  PyObject* result_ = nullptr;
};

}  // namespace

Object partial_json_value(std::string_view text) {
  {
    PythonValueSink sink;
    try {
      switch (native::read_partial_json(text, sink)) {
        case native::PartialJsonRead::kValue: return sink.take();
        case native::PartialJsonRead::kNoValue: return Object::borrow(Py_None);
        case native::PartialJsonRead::kUndecided: break;
      }
    } catch (const TakeGeneralPath&) {
    }
  }
  const std::optional<core::Json> value = native::parse_partial_json_text(text);
  if (!value) return Object::borrow(Py_None);
  return Object::steal(json_to_py(*value));
}

}  // namespace tarnwick::py::parsers
