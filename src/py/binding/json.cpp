#include "binding/json.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "binding/convert.hpp"
#include "binding/nesting.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::py {

namespace {

using Json = nlohmann::json;

// The str objects of recently converted texts. States and payloads repeat
// the same few keys, and the same short values (names, roles, flags), on
// every conversion: a hit skips decoding the text and allocating a str.
// Keys are interned, which makes Python's own lookups of the key (a literal
// in a node's code) a pointer comparison. Direct-mapped and bounded, so
// arbitrary texts only ever replace one another.
// REQUIRES: the lock, which orders every use.
class StrCache {
 public:
  constexpr StrCache(std::size_t max_length, bool interns) : max_length_(max_length), interns_(interns) {}

  // A new reference to a str holding `text`.
  PyObject* get(std::string_view text) {
    if (text.size() > max_length_) return make(text);
    Slot& slot = slots_[slot_index(text)];
    if (slot.object != nullptr && slot.text == text) return Py_NewRef(slot.object);
    PyObject* object = make(text);
    if (interns_) PyUnicode_InternInPlace(&object);
    // Kept for the life of the process, like the module's type objects.
    PyObject* replaced = std::exchange(slot.object, Py_NewRef(object));
    slot.text = text;
    Py_XDECREF(replaced);
    return object;
  }

 private:
  static constexpr std::size_t kSlots = 509;

  struct Slot {
    std::string text;
    PyObject* object = nullptr;
  };

  // A cheap spread of a short text over the slots, from its length and up
  // to 24 of its bytes (head, middle, tail): a collision only costs one
  // conversion, so speed matters more here than the hash's quality.
  static std::size_t slot_index(std::string_view text) noexcept {
    const std::size_t size = text.size();
    std::uint64_t head = 0;
    std::uint64_t middle = 0;
    std::uint64_t tail = 0;
    const char* bytes = text.data();
    if (size >= 8) {
      std::memcpy(&head, bytes, 8);
      std::memcpy(&middle, bytes + size / 2 - 4, 8);
      std::memcpy(&tail, bytes + size - 8, 8);
    } else if (size >= 4) {
      // Two loads of fixed width that overlap cover every byte: a copy of
      // a variable length would be a call, on the path of every key.
      std::uint32_t first = 0;
      std::uint32_t last = 0;
      std::memcpy(&first, bytes, 4);
      std::memcpy(&last, bytes + size - 4, 4);
      head = first | (std::uint64_t{last} << 32);
    } else if (size > 0) {
      head = static_cast<unsigned char>(bytes[0]) | (std::uint64_t{static_cast<unsigned char>(bytes[size / 2])} << 8) |
             (std::uint64_t{static_cast<unsigned char>(bytes[size - 1])} << 16);
    }
    std::uint64_t mixed = (head ^ (middle * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ size) *
                          0xFF51AFD7ED558CCDULL;
    mixed ^= mixed >> 29;
    return static_cast<std::size_t>(mixed % kSlots);
  }

  static PyObject* make(std::string_view text) {
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }

  const std::size_t max_length_;
  const bool interns_;
  std::array<Slot, kSlots> slots_;
};

StrCache& key_cache() {
  static StrCache* cache = new StrCache(64, true);  // never destroyed: it outlives the interpreter's last use of it
  return *cache;
}

// Short values only: a long text is seldom repeated, and a miss costs more
// than a plain conversion.
StrCache& value_cache() {
  static StrCache* cache = new StrCache(16, false);  // never destroyed, as key_cache
  return *cache;
}

Json from_int(long long value) {
  if (value >= 0) return Json(static_cast<std::uint64_t>(value));
  return Json(static_cast<std::int64_t>(value));
}

// An int beyond 64 bits, by its exact digits (as Python's json writes it).
Json from_big_int(PyObject* integer) {
  const Object text = checked_object(PyNumber_ToBase(integer, 10));
  Py_ssize_t length = 0;
  const char* digits = PyUnicode_AsUTF8AndSize(text.get(), &length);
  if (digits == nullptr) throw PythonErrorSet{};
  return core::big_integer_json(std::string_view(digits, static_cast<std::size_t>(length)));
}

Json from_double(double value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

// UTF-8 of a str, or nullopt (error discarded) for one with lone surrogates.
std::optional<Json> from_str(PyObject* object) {
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Json(std::string(utf8, static_cast<std::size_t>(length)));
}

Json from_list(PyObject* list) {
  NestingGuard guard(kToJson);
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(PyList_Size(list)));
  // The size is read again on every step: an item's str() may change the list.
  for (Py_ssize_t index = 0; index < PyList_Size(list); ++index) {
    const Object item = Object::borrow(PyList_GetItem(list, index));
    array.push_back(py_to_json(item.get()));
  }
  return array;
}

// Objects that conversions took past the exact built-in types (see
// py_to_json_general_count). Guarded by the interpreter lock, as every
// conversion is.
std::uint64_t general_conversions = 0;

// The tests of py_to_json from the bool test on, for objects that are not
// of an exact built-in type.
Json from_other(PyObject* object) {
  if (PyBool_Check(object)) return Json(object == Py_True);
  ++general_conversions;
  if (convert_internal::is_numpy_bool_type(Py_TYPE(object))) {
    try {
      return Json(FromPython<bool>::convert(object));
    } catch (const PendingError&) {
    } catch (const PythonErrorSet&) {
      PyErr_Clear();
    }
  }
  if (PyLong_Check(object) || PyIndex_Check(object)) {
    const Object index = Object::steal(PyNumber_Index(object));
    if (index) {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return from_int(value);
      if (overflow != 0) return from_big_int(index.get());
    }
    PyErr_Clear();
  }
  PyTypeObject* type = Py_TYPE(object);
  if (PyFloat_Check(object) || PyLong_Check(object) || PyType_GetSlot(type, Py_nb_float) != nullptr ||
      PyType_GetSlot(type, Py_nb_index) != nullptr) {
    const double value = PyFloat_AsDouble(object);
    if (!(value == -1.0 && PyErr_Occurred())) return from_double(value);
    PyErr_Clear();
  }
  if (PyUnicode_Check(object)) {
    if (std::optional<Json> text = from_str(object)) return std::move(*text);
  }
  if (PyList_Check(object)) return from_list(object);
  if (PyDict_Check(object)) return py_dict_to_json_object(object);
  const Object text = checked_object(PyObject_Str(object));
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &length);
  if (utf8 == nullptr) throw PythonErrorSet{};
  return Json(std::string(utf8, static_cast<std::size_t>(length)));
}

}  // namespace

Json py_to_json(PyObject* object) {
  // Exact built-in types first: none of them can meet an earlier test of the
  // general order, so the result is the same, only sooner.
  if (object == Py_None) return Json(nullptr);
  if (PyUnicode_CheckExact(object)) {
    if (std::optional<Json> text = from_str(object)) return std::move(*text);
  } else if (PyLong_CheckExact(object)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) return from_int(value);
    return from_big_int(object);
  } else if (PyFloat_CheckExact(object)) {
    return from_double(PyFloat_AsDouble(object));
  } else if (PyDict_CheckExact(object)) {
    return py_dict_to_json_object(object);
  } else if (PyList_CheckExact(object)) {
    return from_list(object);
  }
  return from_other(object);
}

std::uint64_t py_to_json_general_count() noexcept { return general_conversions; }

template <>
Json py_to_json_as<Json>(PyObject* object) {
  return py_to_json(object);
}

Json py_dict_to_json_object(PyObject* dict) {
  NestingGuard guard(kToJson);
  // Made an object outright: the constructor from a list of values walks
  // its (empty) list first to tell an object from an array.
  Json json_object(Json::value_t::object);
  auto& members = json_object.get_ref<Json::object_t&>();
  for_each_item(dict, [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) throw conversion_error(key, kStrName);
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
    if (utf8 == nullptr) throw PythonErrorSet{};
    Json converted = py_to_json(value);
    // A dict's keys are distinct texts, each new to the object; placed
    // straight at the end when they come in ascending order.
    members.emplace_hint(members.end(), std::string(utf8, static_cast<std::size_t>(length)), std::move(converted));
  });
  return json_object;
}

MergedKeys::~MergedKeys() {
  for (std::size_t index = 0; index < count_; ++index) release_reference(entries_[index].key);
}

void merge_py_dict_into_json(PyObject* dict, Json& target, bool (*appends)(const Json&, const Json&),
                             MergedKeys* keys) {
  // What a list converts to, for `appends` to tell its kind by.
  static const Json kListKind = Json::array();
  NestingGuard guard(kToJson);
  auto& members = target.get_ref<Json::object_t&>();
  if (keys != nullptr && keys->members_ != &members) {
    // Another object: what was found of the one before says nothing of it.
    for (std::size_t index = 0; index < keys->count_; ++index) Py_DECREF(keys->entries_[index].key);
    keys->count_ = 0;
    keys->members_ = &members;
  }
  // The member under `key`, as the memo found it before, or null.
  const auto remembered = [&](PyObject* key) -> Json* {
    if (keys == nullptr) return nullptr;
    for (std::size_t index = 0; index < keys->count_; ++index) {
      if (keys->entries_[index].key == key) return keys->entries_[index].member;
    }
    return nullptr;
  };
  for_each_item(dict, [&](PyObject* key, PyObject* value) {
    Json* existing = remembered(key);
    if (existing == nullptr) {
      if (!PyUnicode_Check(key)) throw conversion_error(key, kStrName);
      Py_ssize_t length = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
      if (utf8 == nullptr) throw PythonErrorSet{};
      const std::string_view name(utf8, static_cast<std::size_t>(length));
      const auto found = members.find(name);
      if (found == members.end()) {
        members.emplace(std::string(name), py_to_json(value));
        return;
      }
      existing = &found->second;
      if (keys != nullptr && keys->count_ < MergedKeys::kMostKeys) {
        keys->entries_[keys->count_++] = {Py_NewRef(key), existing};
      }
    }
    if (PyList_CheckExact(value) && appends(*existing, kListKind)) {
      // The list's items go straight to the end of the array, converted
      // at the list's own level of nesting.
      NestingGuard list_guard(kToJson);
      auto& items = existing->get_ref<Json::array_t&>();
      // The size is read again on every step: an item's str() may change the list.
      for (Py_ssize_t index = 0; index < PyList_Size(value); ++index) {
        const Object item = Object::borrow(PyList_GetItem(value, index));
        items.push_back(py_to_json(item.get()));
      }
    } else if (Json converted = py_to_json(value); appends(*existing, converted)) {
      auto& items = existing->get_ref<Json::array_t&>();
      for (Json& item : converted.get_ref<Json::array_t&>()) items.push_back(std::move(item));
    } else {
      *existing = std::move(converted);
    }
  });
}

PyObject* key_text_to_py(std::string_view text) { return key_cache().get(text); }

PyObject* short_text_to_py(std::string_view text) { return value_cache().get(text); }

PyObject* json_to_py(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Py_NewRef(Py_None);
    case Json::value_t::boolean:
      return Py_NewRef(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_unsigned:
      return checked(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Json::value_t::number_integer:
      return checked(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Json::value_t::number_float:
      return checked(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      return value_cache().get(value.get_ref<const std::string&>());
    }
    case Json::value_t::binary: {
      if (const std::string_view digits = core::big_integer_digits(value); !digits.empty()) {
        return checked(PyLong_FromString(std::string(digits).c_str(), nullptr, 10));
      }
      const auto& bytes = value.get_binary();
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<Py_ssize_t>(bytes.size())));
    }
    case Json::value_t::array: {
      NestingGuard guard(kFromJson);
      const Object list = checked_object(PyList_New(static_cast<Py_ssize_t>(value.size())));
      Py_ssize_t index = 0;
      for (const Json& item : value) PyList_SetItem(list.get(), index++, json_to_py(item));
      return Py_NewRef(list.get());
    }
    case Json::value_t::object: {
      NestingGuard guard(kFromJson);
      const Object dict = checked_object(PyDict_New());
      for (auto member = value.begin(); member != value.end(); ++member) {
        const Object key_object = Object::steal(key_cache().get(member.key()));
        const Object item_object = Object::steal(json_to_py(member.value()));
        if (PyDict_SetItem(dict.get(), key_object.get(), item_object.get()) != 0) throw PythonErrorSet{};
      }
      return Py_NewRef(dict.get());
    }
  }
  return Py_NewRef(Py_None);
}

namespace {

bool is_container(PyObject* value) { return PyList_CheckExact(value) || PyDict_CheckExact(value); }

}  // namespace

PyObject* copy_json_form(PyObject* value) {
  if (PyList_CheckExact(value)) {
    const Py_ssize_t size = PyList_Size(value);
    Py_ssize_t first_container = 0;
    while (first_container < size && !is_container(PyList_GetItem(value, first_container))) ++first_container;
    // A list of plain values is copied whole, in one call; no deeper level
    // is entered.
    if (first_container == size) return checked(PyList_GetSlice(value, 0, size));
    NestingGuard guard(kFromJson);
    const Object list = checked_object(PyList_New(size));
    for (Py_ssize_t index = 0; index < size; ++index) {
      PyList_SetItem(list.get(), index, copy_json_form(PyList_GetItem(value, index)));
    }
    return Py_NewRef(list.get());
  }
  if (PyDict_CheckExact(value)) {
    NestingGuard guard(kFromJson);
    // The copy has the keys and the order already; only the containers
    // among its values are then made anew.
    const Object dict = checked_object(PyDict_Copy(value));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
      if (!is_container(item)) continue;
      const Object copied = Object::steal(copy_json_form(item));
      if (PyDict_SetItem(dict.get(), key, copied.get()) != 0) throw PythonErrorSet{};
    }
    return Py_NewRef(dict.get());
  }
  return Py_NewRef(value);
}

PyObject* json_overlay_to_py(const Json& base, const Json& overlay, bool (*appends)(const Json&, const Json&),
                             PyObject* base_form) {
  NestingGuard guard(kFromJson);
  const Object dict = checked_object(PyDict_New());
  const auto set = [&dict](PyObject* key_object, Object item) {
    if (PyDict_SetItem(dict.get(), key_object, item.get()) != 0) throw PythonErrorSet{};
  };
  const auto& base_members = base.get_ref<const Json::object_t&>();
  const auto& overlay_members = overlay.get_ref<const Json::object_t&>();
  auto base_at = base_members.begin();
  auto overlay_at = overlay_members.begin();
  // The base form's members go in the base's order, one step behind it.
  Py_ssize_t form_position = 0;
  PyObject* form_key = nullptr;
  PyObject* form_value = nullptr;
  const auto next_form = [&] {
    if (base_form != nullptr && !PyDict_Next(base_form, &form_position, &form_key, &form_value)) {
      throw PendingError(PyExc_RuntimeError, "the base form does not match the base");
    }
  };
  // A base value as json_to_py makes it, with its key.
  const auto base_key = [&] {
    return base_form != nullptr ? Object::borrow(form_key) : Object::steal(key_cache().get(base_at->first));
  };
  const auto base_value = [&] {
    return Object::steal(base_form != nullptr ? copy_json_form(form_value) : json_to_py(base_at->second));
  };
  // Both in ascending key order: walked side by side, the dict gets the
  // merged object's order.
  while (base_at != base_members.end() || overlay_at != overlay_members.end()) {
    const int order = base_at == base_members.end()         ? 1
                      : overlay_at == overlay_members.end() ? -1
                                                            : base_at->first.compare(overlay_at->first);
    if (order <= 0) next_form();
    if (order < 0) {
      set(base_key().get(), base_value());
      ++base_at;
      continue;
    }
    const Object key_object = order == 0 ? base_key() : Object::steal(key_cache().get(overlay_at->first));
    if (order > 0 || !appends(base_at->second, overlay_at->second)) {
      set(key_object.get(), Object::steal(json_to_py(overlay_at->second)));
    } else {
      NestingGuard list_guard(kFromJson);
      // The base's items, a new list of its own, then the overlay's.
      const Object list = base_value();
      for (const Json& item : overlay_at->second) {
        const Object item_object = Object::steal(json_to_py(item));
        if (PyList_Append(list.get(), item_object.get()) != 0) throw PythonErrorSet{};
      }
      set(key_object.get(), Object::borrow(list.get()));
    }
    if (order == 0) ++base_at;
    ++overlay_at;
  }
  return Py_NewRef(dict.get());
}

}  // namespace tarnwick::py
