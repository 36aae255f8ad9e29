#include "binding/pickling.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string_view>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::py {

namespace {

// Deeper containers are kept by reference: nothing a constructor takes nests
// this far, and the copy must not recurse without bound.
constexpr int kCopyDepth = 32;

// A copy of the containers of `value` (exact lists, dicts and tuples), the
// rest shared.
Object copy_containers(PyObject* value, int depth = 0) {
  if (depth >= kCopyDepth) return Object::borrow(value);
  if (PyList_CheckExact(value)) {
    const Py_ssize_t size = PyList_Size(value);
    Object copy = checked_object(PyList_New(0));
    for (Py_ssize_t index = 0; index < size; ++index) {
      Object item = copy_containers(PyList_GetItem(value, index), depth + 1);
      if (PyList_Append(copy.get(), item.get()) != 0) throw PythonErrorSet{};
    }
    return copy;
  }
  if (PyTuple_CheckExact(value)) {
    const Py_ssize_t size = PyTuple_Size(value);
    Object copy = checked_object(PyTuple_New(size));
    for (Py_ssize_t index = 0; index < size; ++index) {
      PyTuple_SetItem(copy.get(), index, copy_containers(PyTuple_GetItem(value, index), depth + 1).release());
    }
    return copy;
  }
  if (PyDict_CheckExact(value)) {
    Object copy = checked_object(PyDict_New());
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
      Object item_copy = copy_containers(item, depth + 1);
      if (PyDict_SetItem(copy.get(), key, item_copy.get()) != 0) throw PythonErrorSet{};
    }
    return copy;
  }
  return Object::borrow(value);
}

// The matched arguments as (args, kwargs): positionally up to the first
// omitted "..." default, by name after it (None when there are none).
std::pair<Object, Object> arguments_of(const CallSignature* signature, PyObject* const* values) {
  const std::size_t count = signature != nullptr && values != nullptr ? signature->names.size() : 0;
  std::size_t positional = 0;
  while (positional < count && values[positional] != nullptr) ++positional;
  Object args = checked_object(PyTuple_New(static_cast<Py_ssize_t>(positional)));
  for (std::size_t index = 0; index < positional; ++index) {
    PyTuple_SetItem(args.get(), static_cast<Py_ssize_t>(index), copy_containers(values[index]).release());
  }
  Object kwargs = Object::borrow(Py_None);
  for (std::size_t index = positional; index < count; ++index) {
    if (values[index] == nullptr) continue;
    if (kwargs.is_none()) kwargs = checked_object(PyDict_New());
    Object value = copy_containers(values[index]);
    if (PyDict_SetItem(kwargs.get(), signature->names[index], value.get()) != 0) throw PythonErrorSet{};
  }
  return {std::move(args), std::move(kwargs)};
}

// An attribute of a standard module, looked up once and kept for the life
// of the process (never released: it may be needed until the interpreter
// ends, and releasing it after would touch a finalised interpreter).
PyObject* standard(const char* module_name, const char* name) {
  Object module = checked_object(PyImport_ImportModule(module_name));
  return checked_object(PyObject_GetAttrString(module.get(), name)).release();
}

PyObject* methodcaller_type() {
  static PyObject* const type = standard("operator", "methodcaller");
  return type;
}

std::string class_name(PyObject* self) {
  const ClassDef* definition = ClassDef::of(Py_TYPE(self));
  return definition != nullptr ? definition->name() : "object";
}

// `callable` with the keyword arguments bound, when there are any.
Object with_keywords(PyObject* callable, PyObject* kwargs) {
  if (kwargs == Py_None || PyDict_Size(kwargs) == 0) return Object::borrow(callable);
  static PyObject* const partial = standard("functools", "partial");
  Object args = checked_object(PyTuple_Pack(1, callable));
  return checked_object(PyObject_Call(partial, args.get(), kwargs));
}

// Repeats one building step (name, args, kwargs) on `self`. Returns false
// with the exception set when it fails.
bool repeat_step(PyObject* self, PyObject* step) {
  PyObject* name = nullptr;
  PyObject* args = nullptr;
  PyObject* kwargs = nullptr;
  if (!PyTuple_Check(step) || !PyArg_ParseTuple(step, "UO!O", &name, &PyTuple_Type, &args, &kwargs)) {
    PyErr_SetString(PyExc_TypeError, "a building step is (name, args, kwargs)");
    return false;
  }
  const Object method = Object::steal(PyObject_GetAttr(self, name));
  return method && Object::steal(PyObject_Call(method.get(), args, kwargs == Py_None ? nullptr : kwargs));
}

void replay_step(PyObject* self, PyObject* step) {
  if (!repeat_step(self, step)) throw PythonErrorSet{};
}

// A new recipe: the call that made an object, no steps yet.
Object recipe_of_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
  Object recipe = checked_object(PyList_New(0));
  for (PyObject* part : {callable, args, kwargs}) {
    if (PyList_Append(recipe.get(), part) != 0) throw PythonErrorSet{};
  }
  return recipe;
}

// Puts the recipe `make` builds into `object`'s cell and returns `object`;
// drops the object when the recipe cannot be made.
template <class Make>
PyObject* keep_recipe(const ClassDef& definition, PyObject* object, Make&& make) {
  try {
    Object recipe = make();
    PyObject*& cell = definition.recipe_of(object);
    PyObject* previous = cell;
    cell = recipe.release();
    Py_XDECREF(previous);
    return object;
  } catch (...) {
    Py_DECREF(object);
    throw;
  }
}

// A new object made as `object` was (its building steps repeated), when
// its class pickles as made; `object` itself otherwise; an empty Object,
// with no exception set, when making it again fails.
Object rebuilt(PyObject* object) {
  const ClassDef* definition = ClassDef::of(Py_TYPE(object));
  if (definition == nullptr || definition->pickling() != Pickling::kAsMade) return Object::borrow(object);
  PyObject* recipe = definition->recipe_of(object);
  if (recipe == nullptr || !PyList_Check(recipe)) return Object::borrow(object);
  Object callable = with_keywords(PyList_GetItem(recipe, 0), PyList_GetItem(recipe, 2));
  Object made = Object::steal(PyObject_CallObject(callable.get(), PyList_GetItem(recipe, 1)));
  const Py_ssize_t size = PyList_Size(recipe);
  for (Py_ssize_t index = 3; made && index < size; ++index) {
    const Object step = Object::borrow(PyList_GetItem(recipe, index));
    if (!repeat_step(made.get(), step.get())) made = Object();
  }
  if (!made) PyErr_Clear();
  return made;
}

[[noreturn]] void refuse(std::string_view why) {
  throw PendingError(PyExc_ValueError, fmt::format("the pickle's content does not read: {}", why));
}

}  // namespace

PyObject* record_making(const ClassDef& definition, PyObject* object, PyObject* callable,
                        const CallSignature& signature, PyObject* const* values) {
  return keep_recipe(definition, object, [&] {
    auto [args, kwargs] = arguments_of(&signature, values);
    return recipe_of_call(callable, args.get(), kwargs.get());
  });
}

PyObject* record_making_by(const ClassDef& definition, PyObject* object, PyObject* owner,
                           const CallSignature& signature, PyObject* const* values) {
  PyObject* callable = owner != nullptr ? PyObject_GetAttrString(owner, signature.function_name) : nullptr;
  if (callable == nullptr) {
    // Made by a call that cannot be found again: the object does not pickle.
    PyErr_Clear();
    return object;
  }
  Object held = Object::steal(callable);
  return record_making(definition, object, held.get(), signature, values);
}

PyObject* record_making_on(const ClassDef& definition, PyObject* object, PyObject* receiver,
                           const CallSignature& signature, PyObject* const* values, bool receiver_changed) {
  Object kept = Object::borrow(receiver);
  if (receiver_changed) {
    kept = rebuilt(receiver);
    // A receiver that cannot be made again leaves the object without a
    // recipe (it does not pickle); the call itself succeeded.
    if (!kept) return object;
  }
  return keep_recipe(definition, object, [&] {
    auto [args, kwargs] = arguments_of(&signature, values);
    Object name = checked_object(PyUnicode_FromString(signature.function_name));
    Object name_tuple = checked_object(PyTuple_Pack(1, name.get()));
    Object caller_args = checked_object(PySequence_Concat(name_tuple.get(), args.get()));
    Object caller = checked_object(
        PyObject_Call(methodcaller_type(), caller_args.get(), kwargs.is_none() ? nullptr : kwargs.get()));
    Object receiver_args = checked_object(PyTuple_Pack(1, kept.get()));
    return recipe_of_call(caller.get(), receiver_args.get(), Py_None);
  });
}

PyObject* record_addition(const ClassDef& definition, PyObject* object, PyObject* left, PyObject* right) {
  return keep_recipe(definition, object, [&] {
    static PyObject* const add = standard("operator", "add");
    Object args = checked_object(PyTuple_Pack(2, left, right));
    return recipe_of_call(add, args.get(), Py_None);
  });
}

void record_step(const ClassDef& definition, PyObject* object, const CallSignature* signature,
                 PyObject* const* values) {
  PyObject*& recipe = definition.recipe_of(object);
  if (recipe == nullptr || !PyList_Check(recipe)) return;
  if (signature == nullptr || signature->function_name == nullptr) {
    PyObject* previous = recipe;
    recipe = Py_NewRef(Py_None);
    Py_DECREF(previous);
    return;
  }
  auto [args, kwargs] = arguments_of(signature, values);
  Object name = checked_object(PyUnicode_FromString(signature->function_name));
  Object step = checked_object(PyTuple_Pack(3, name.get(), args.get(), kwargs.get()));
  if (PyList_Append(recipe, step.get()) != 0) throw PythonErrorSet{};
}

void content_does_not_read() {
  try {
    throw;
  } catch (const PythonErrorSet&) {
    throw;
  } catch (const PendingError&) {
    throw;
  } catch (const runtime::Cancelled&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const core::Error& error) {
    // The kinds a reader of content throws; the others (the file system,
    // a cancellation, a time limit) are not the content's.
    switch (error.kind()) {
      case core::ErrorKind::kInvalidInput:
      case core::ErrorKind::kParse:
      case core::ErrorKind::kOther:
        refuse(error.text());
      case core::ErrorKind::kSerialization:
        refuse(error.display_text());
      default:
        throw;
    }
  } catch (const nlohmann::json::exception& error) {
    // Its text leads with the library's own code ("[json.exception.type_error.302] ").
    std::string_view why = error.what();
    if (why.starts_with("[json.exception.")) why.remove_prefix(std::min(why.size(), why.find("] ") + 2));
    refuse(why);
  } catch (const std::exception& error) {
    refuse(error.what());
  } catch (...) {
    refuse("it holds something no reader takes");
  }
}

PyObject* reduce_object(PyObject* self, PyObject*) {
  return call_boundary([&]() -> PyObject* {
    const ClassDef* definition = ClassDef::of(Py_TYPE(self));
    if (definition == nullptr) throw PendingError(PyExc_TypeError, "cannot pickle this object");
    if (definition->pickling() == Pickling::kRefused) {
      std::string holds = definition->refusal() != nullptr ? definition->refusal() : "";
      if (definition->content_reader() != nullptr) {
        holds = from_python<std::string>(checked_object(definition->content_reader()(self)).get());
      }
      throw PendingError(PyExc_TypeError,
                         fmt::format("cannot pickle '{}': it holds a live {}; pickle its settings instead",
                                     definition->name(), holds));
    }
    PyObject* recipe = definition->recipe_of(self);
    if (recipe == nullptr || !PyList_Check(recipe)) {
      // Made natively, or changed by a step that cannot be repeated.
      throw PendingError(PyExc_TypeError, fmt::format("cannot pickle '{}' object", class_name(self)));
    }
    const Py_ssize_t size = PyList_Size(recipe);
    Object callable = with_keywords(PyList_GetItem(recipe, 0), PyList_GetItem(recipe, 2));
    // Held: reading the content may release the lock, and a step taken
    // meanwhile changes the recipe.
    const Object args = Object::borrow(PyList_GetItem(recipe, 1));
    Object steps = checked_object(PyList_GetSlice(recipe, 3, size));
    Object content = Object::borrow(Py_None);
    if (definition->pickling() == Pickling::kWithContent) content = checked_object(definition->content_reader()(self));
    if (PyList_Size(steps.get()) == 0 && content.is_none()) return PyTuple_Pack(2, callable.get(), args.get());
    Object step_tuple = checked_object(PyList_AsTuple(steps.get()));
    Object state = checked_object(PyTuple_Pack(2, step_tuple.get(), content.get()));
    return PyTuple_Pack(3, callable.get(), args.get(), state.get());
  });
}

PyObject* set_object_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_boundary([&]() -> PyObject* {
    const ClassDef* definition = ClassDef::of(Py_TYPE(self));
    // Matched as every method's arguments are, so a wrong call reads alike;
    // the one signature of all classes, named after this object's class.
    static CallSignature shared;
    if (!prepare_signature(shared, nullptr, "__setstate__", kSetStateParameters)) throw PythonErrorSet();
    CallSignature signature = shared;
    signature.class_name = definition != nullptr ? definition->name() : "object";
    PyObject* state = nullptr;
    if (!match_arguments(signature, args, nargs, kwnames, &state)) throw PythonErrorSet();
    PyObject* steps = nullptr;
    PyObject* content = nullptr;
    if (definition == nullptr || !PyTuple_Check(state) ||
        !PyArg_ParseTuple(state, "O!O", &PyTuple_Type, &steps, &content)) {
      throw PendingError(PyExc_TypeError, "the state of a pickle is (steps, content)");
    }
    const Py_ssize_t count = PyTuple_Size(steps);
    for (Py_ssize_t index = 0; index < count; ++index) replay_step(self, PyTuple_GetItem(steps, index));
    if (content != Py_None && definition->content_writer() != nullptr) {
      checked_object(definition->content_writer()(self, content));
    }
    return Py_NewRef(Py_None);
  });
}

}  // namespace tarnwick::py
