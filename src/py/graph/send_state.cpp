// The dicts that the Sends of one superstep give their nodes, made from
// what they share rather than each converted whole (see send_state.hpp).
#include "send_state.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::py {

namespace {

using graph::Json;

// The dict of the superstep's state merged with an update of given keys,
// made once, and what each copy of it needs made anew: the state's
// containers that the update leaves as they are, and the update's values
// (appended to the state's list where the reducer appends). A copy has every
// key in its place already: no key is inserted.
struct MergedShape {
  std::vector<std::string> update_keys;  // in the update's (ascending) order
  PyRef dict;                            // never handed out
  std::vector<std::pair<PyRef, PyRef>> containers;  // key and form of each such container
  struct UpdateKey {
    PyRef key;
    const Json* state_value;  // the state's value under the key, or null
    PyRef state_form;         // its form, or null
  };
  std::vector<UpdateKey> update;  // in the update's order
  // What a copy holds under each of the dict's keys, in the dict's order:
  // the dict's own value, a container made anew from the state's, or an
  // update value. Empty where no copy is handed out twice: a container
  // holds containers, which the check of a copy does not follow.
  struct Entry {
    enum class Kind : std::uint8_t { kShared, kContainer, kUpdate } kind;
    PyObject* key;    // the dict's, which holds it
    PyObject* value;  // kShared: the dict's value; kContainer: the state's list, which `containers` holds
  };
  std::vector<Entry> entries;
  // The last copy handed out, which the next Send gets again, its update
  // values replaced, when nobody else kept it or its lists and it is as it
  // was made: no node can tell it from a new copy, and it costs neither a
  // copy nor a deallocation. Touched only under the lock, like the shape.
  mutable PyRef spare;
};

// What the Sends of a superstep share (the slot the engine lends them),
// each part made by the first call that needs it, rather than the state
// converted for each: the dict of the superstep's state, which each Send's
// dict copies its values from, and the shape of the last update's keys.
// REQUIRES: the lock, for every use.
struct SharedStateForms {
  PyRef state;  // json_to_py of the superstep's state, or null
  // The shapes made, one per set of update keys met, up to kMostShapes;
  // none is dropped before the superstep ends, so that a Send may read one
  // while another adds one.
  std::vector<std::unique_ptr<const MergedShape>> shapes;
};

// Sends of more sets of update keys than this make their dicts plainly.
constexpr std::size_t kMostShapes = 8;

// The members of a JSON object, walked as the map they are: the library's
// items() makes a proxy with texts of its own for every member.
const Json::object_t& members_of(const Json& object) { return object.get_ref<const Json::object_t&>(); }

// The UTF-8 text of a str key.
std::string_view text_of(PyObject* key) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &length);
  if (text == nullptr) throw PythonErrorSet{};
  return {text, static_cast<std::size_t>(length)};
}

bool has_keys(const Json& object, const std::vector<std::string>& keys) {
  const Json::object_t& members = members_of(object);
  if (members.size() != keys.size()) return false;
  auto key = keys.begin();
  for (const auto& [name, value] : members) {
    if (name != *key++) return false;
  }
  return true;
}

// Whether a Send's form has the shape's update keys: the same cached str
// objects as a rule, else the same texts.
bool has_keys(std::span<const PyRef> keys, const MergedShape& shape) {
  if (keys.size() != shape.update.size()) return false;
  for (std::size_t index = 0; index < keys.size(); ++index) {
    PyObject* key = keys[index].get();
    if (key != shape.update[index].key.get() && text_of(key) != shape.update_keys[index]) return false;
  }
  return true;
}

bool is_container(PyObject* value) { return PyList_CheckExact(value) || PyDict_CheckExact(value); }

// A list none of whose items is a list or a dict.
bool is_flat_list(PyObject* value) {
  if (!PyList_CheckExact(value)) return false;
  for (Py_ssize_t index = 0; index < PyList_Size(value); ++index) {
    if (is_container(PyList_GetItem(value, index))) return false;
  }
  return true;
}

// The entries of `shape`, whose dict and containers are made; empty where
// a container is not a flat list.
std::vector<MergedShape::Entry> entries_of(const MergedShape& shape, const Json& update) {
  using Kind = MergedShape::Entry::Kind;
  std::vector<MergedShape::Entry> entries;
  auto container = shape.containers.begin();
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // The containers come in the dict's order, as the state's keys do.
  while (PyDict_Next(shape.dict.get(), &position, &key, &value)) {
    if (container != shape.containers.end() && container->first.get() == key) {
      if (!is_flat_list(container->second.get())) return {};
      entries.push_back({Kind::kContainer, key, (container++)->second.get()});
      continue;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &length);
    if (text == nullptr) throw PythonErrorSet{};
    const bool is_update = update.contains(std::string_view(text, static_cast<std::size_t>(length)));
    entries.push_back({is_update ? Kind::kUpdate : Kind::kShared, key, value});
  }
  if (container != shape.containers.end()) return {};
  return entries;
}

// Whether `copy`, a list made as a copy of the flat list `form`, holds
// `form`'s items still and only its dict holds it.
bool is_untouched_list(PyObject* copy, PyObject* form) {
  const Py_ssize_t size = PyList_Size(form);
  if (!PyList_CheckExact(copy) || Py_REFCNT(copy) != 1 || PyList_Size(copy) != size) return false;
  for (Py_ssize_t index = 0; index < size; ++index) {
    if (PyList_GetItem(copy, index) != PyList_GetItem(form, index)) return false;
  }
  return true;
}

// Whether `copy`, a copy of `shape`'s dict handed out before, is as it was
// made but for its update values, and only the shape holds it and its
// containers: its keys the same objects in the same order, its other
// values the same objects, its lists holding the same items.
bool is_untouched_copy(const MergedShape& shape, PyObject* copy) {
  using Kind = MergedShape::Entry::Kind;
  if (Py_REFCNT(copy) != 1 || PyDict_Size(copy) != static_cast<Py_ssize_t>(shape.entries.size())) return false;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (const MergedShape::Entry& entry : shape.entries) {
    if (!PyDict_Next(copy, &position, &key, &value) || key != entry.key) return false;
    if (entry.kind == Kind::kShared && value != entry.value) return false;
    if (entry.kind == Kind::kContainer && !is_untouched_list(value, entry.value)) return false;
  }
  return true;
}

// The shape of `update`'s keys over `state`, `merged` being a dict that
// json_overlay_to_py made of the two, from the state's form `base_form`.
std::unique_ptr<const MergedShape> shape_of(const Json& state, const Json& update, PyObject* base_form,
                                            PyObject* merged) {
  const auto mismatch = [] { return PendingError(PyExc_RuntimeError, "the state's form does not match the state"); };
  auto shape = std::make_unique<MergedShape>();
  shape->dict = PyRef::steal(checked(PyDict_Copy(merged)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* form = nullptr;
  // The form's items come in the state's order.
  for (const auto& member : state.items()) {
    if (!PyDict_Next(base_form, &position, &key, &form)) throw mismatch();
    if (!update.contains(member.key()) && (PyList_CheckExact(form) || PyDict_CheckExact(form))) {
      shape->containers.emplace_back(PyRef::borrow(key), PyRef::borrow(form));
    }
  }
  for (const auto& member : update.items()) {
    shape->update_keys.push_back(member.key());
    const auto found = state.find(member.key());
    const bool in_state = found != state.end();
    PyRef key_object = PyRef::steal(key_text_to_py(member.key()));
    PyObject* state_form = in_state ? PyDict_GetItemWithError(base_form, key_object.get()) : nullptr;
    if (in_state && state_form == nullptr) {
      if (PyErr_Occurred()) throw PythonErrorSet{};
      throw mismatch();
    }
    shape->update.push_back({std::move(key_object), in_state ? &*found : nullptr, PyRef::borrow(state_form)});
  }
  shape->entries = entries_of(*shape, update);
  return shape;
}

// What dict_of_shape reads of an update's value: the JSON value, or a
// Send's form of it (made by json_to_py once, read by one activation).
// Whether the reducer appends it to the state's value.
bool appends(const Json& state_value, const Json& value) { return graph::json_state_appends(state_value, value); }
bool appends(const Json& state_value, const PyRef& value) {
  return state_value.is_array() && PyList_CheckExact(value.get());
}
// The value's object, as json_to_py makes it: the form's own scalars, new
// containers.
Object made(const Json& value) { return checked_object(json_to_py(value)); }
Object made(const PyRef& value) { return checked_object(copy_json_form(value.get())); }
// Appends the items of an array value to `list`.
void append_items(PyObject* list, const Json& value) {
  for (const Json& item : value) {
    if (PyList_Append(list, checked_object(json_to_py(item)).get()) != 0) throw PythonErrorSet{};
  }
}
void append_items(PyObject* list, const PyRef& value) {
  for (Py_ssize_t index = 0; index < PyList_Size(value.get()); ++index) {
    const Object item = checked_object(copy_json_form(PyList_GetItem(value.get(), index)));
    if (PyList_Append(list, item.get()) != 0) throw PythonErrorSet{};
  }
}

// The dict of `shape`'s state merged with an update whose keys are the
// shape's, given its `values` in the update's order: the shape's spare
// when it is untouched, else a new copy.
template <class Values>
PyObject* dict_of_shape(const MergedShape& shape, const Values& values) {
  // Taken out at once: a conversion may let the lock go to another Send of
  // the shape, which must not get the same dict.
  Object dict = Object::steal(shape.spare.release());
  if (dict && !is_untouched_copy(shape, dict.get())) dict = Object();
  const auto set = [&dict](PyObject* key, Object value) {
    if (PyDict_SetItem(dict.get(), key, value.get()) != 0) throw PythonErrorSet{};
  };
  if (!dict) {
    dict = checked_object(PyDict_Copy(shape.dict.get()));
    for (const auto& [key, form] : shape.containers) set(key.get(), checked_object(copy_json_form(form.get())));
  }
  auto at = shape.update.begin();
  for (const auto& value : values) {
    const MergedShape::UpdateKey& key = *at++;
    if (key.state_value == nullptr || !appends(*key.state_value, value)) {
      set(key.key.get(), made(value));
      continue;
    }
    // The state's items, a new list of its own, then the update's.
    const Object list = checked_object(copy_json_form(key.state_form.get()));
    append_items(list.get(), value);
    set(key.key.get(), list);
  }
  if (!shape.entries.empty()) shape.spare = PyRef::borrow(dict.get());
  return Py_NewRef(dict.get());
}

}  // namespace

PyObject* dict_of_shared_state(const Json& state, const Json& update, std::shared_ptr<void>& kept) {
  // Made before anything converts: a conversion may let the lock go to
  // another Send, which then finds this one in the slot.
  if (!kept) kept = std::make_shared<SharedStateForms>();
  auto& forms = *static_cast<SharedStateForms*>(kept.get());
  for (const auto& shape : forms.shapes) {
    // Left at once: a conversion may let another Send add a shape, which
    // leaves the shapes themselves where they are.
    if (has_keys(update, shape->update_keys)) return dict_of_shape(*shape, std::views::values(members_of(update)));
  }
  if (!forms.state) {
    PyRef dict = PyRef::steal(checked(json_to_py(state)));
    // Another Send may have made one meanwhile: either dict is the state's.
    if (!forms.state) forms.state = std::move(dict);
  }
  const Object base_form = Object::borrow(forms.state.get());
  const Object merged =
      checked_object(json_overlay_to_py(state, update, graph::json_state_appends, base_form.get()));
  if (forms.shapes.size() < kMostShapes) forms.shapes.push_back(shape_of(state, update, base_form.get(), merged.get()));
  return Py_NewRef(merged.get());
}

const SentUpdates::Entry& SentUpdates::add(const Json& update) {
  const std::size_t first = values.size();
  // The Sends of a fan-out mostly have the keys of the one before: its
  // key objects are taken again rather than looked up.
  const Entry* before = entries.empty() ? nullptr : &entries.back();
  std::size_t index = 0;
  for (const auto& [name, value] : members_of(update)) {
    // Made before its key is kept: a failed conversion leaves the keys and
    // the values side by side for the entries after it.
    PyRef made_value = PyRef::steal(checked(json_to_py(value)));
    if (before != nullptr && index < before->count && text_of(keys[before->first + index].get()) == name) {
      keys.push_back(keys[before->first + index].clone());
    } else {
      keys.push_back(PyRef::steal(key_text_to_py(name)));
    }
    values.push_back(std::move(made_value));
    ++index;
  }
  return entries.emplace_back(Entry{this, first, values.size() - first});
}

PyObject* dict_of_shared_state(const Json& state, const SentUpdates::Entry& form, std::shared_ptr<void>& kept) {
  if (!kept) kept = std::make_shared<SharedStateForms>();
  auto& forms = *static_cast<SharedStateForms*>(kept.get());
  const std::span<const PyRef> keys(form.all->keys.data() + form.first, form.count);
  const std::span<const PyRef> values(form.all->values.data() + form.first, form.count);
  for (const auto& shape : forms.shapes) {
    if (has_keys(keys, *shape)) return dict_of_shape(*shape, values);
  }
  // A shape of its own first, made as for the update's JSON value: its
  // values are what json_to_py made, which py_to_json gives back as they were.
  Json update = Json::object();
  for (std::size_t index = 0; index < form.count; ++index) {
    update[std::string(text_of(keys[index].get()))] = py_to_json(values[index].get());
  }
  return dict_of_shared_state(state, update, kept);
}

}  // namespace tarnwick::py
