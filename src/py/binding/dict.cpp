#include "binding/dict.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::py {

namespace {

// The str of each key text, found by the text's address. A key names a text
// of static storage (DictKey), so an address never stands for two texts, and
// the table holds at most one entry per such text in the program: it stops
// growing once each has been used. Open addressing with linear probing, at
// most half full. Guarded by the interpreter lock; a child of fork inherits
// it whole (no thread can be changing it while the lock is held to fork).
class KeyTable {
 public:
  PyObject* find(const char* text) {
    for (std::size_t index = slot_of(text);; index = (index + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[index];
      if (slot.text == text) return slot.object;
      if (slot.text == nullptr) return add(text, index);
    }
  }

 private:
  struct Slot {
    const char* text = nullptr;
    PyObject* object = nullptr;  // strong, interned
  };

  std::size_t slot_of(const char* text) const noexcept {
    // Fibonacci hashing of the address: texts lie a few bytes apart.
    const auto address = reinterpret_cast<std::uintptr_t>(text);
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> 32) & (slots_.size() - 1);
  }

  PyObject* add(const char* text, std::size_t index) {
    PyObject* object = interned_str(text);
    if (2 * (used_ + 1) > slots_.size()) {
      grow();
      for (index = slot_of(text); slots_[index].text != nullptr; index = (index + 1) & (slots_.size() - 1)) {
      }
    }
    slots_[index] = {text, object};
    ++used_;
    return object;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.text == nullptr) continue;
      std::size_t index = slot_of(slot.text);
      while (slots_[index].text != nullptr) index = (index + 1) & (slots_.size() - 1);
      slots_[index] = slot;
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(256);
  std::size_t used_ = 0;
};

// Never destroyed, as the strs it holds are never released: dicts made late
// in the interpreter's finalisation still find their keys.
KeyTable& key_table() {
  static KeyTable* table = new KeyTable();
  return *table;
}

}  // namespace

PyObject* DictKey::object() const { return key_table().find(text_); }

void dict_internal::set_object(PyObject* dict, DictKey key, PyObject* value) {
  if (PyDict_SetItem(dict, key.object(), value) != 0) throw PythonErrorSet{};
}

Object dict_of(std::initializer_list<DictItem> items) {
  DictBuilder dict;
  for (const DictItem& item : items) dict_internal::set_object(dict.get(), item.key, item.value.get());
  return dict.release();
}

}  // namespace tarnwick::py
