#include "module.hpp"

#include <string>

#include "binding/bind.hpp"
#include "errors.hpp"

namespace tarnwick::py {

namespace {

// A small object CPython could not create (a name, a text) leaves nothing
// sensible to report but the error itself: print it and panic.
PyObject* created(PyObject* object) {
  if (object != nullptr) return object;
  PyErr_PrintEx(0);
  throw Panic("Python API call failed");
}

}  // namespace

bool add(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  if (!PyList_Check(all)) {
    const PendingError error = conversion_error(all, kListName);
    Py_DECREF(all);
    error.raise();
    return false;
  }
  PyObject* name_object = created(PyUnicode_FromString(name));
  const bool appended = PyList_Append(all, name_object) == 0;
  Py_DECREF(name_object);
  Py_DECREF(all);
  if (!appended) {
    PyErr_PrintEx(0);
    throw Panic("could not append __name__ to __all__");
  }
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* definition) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  PyObject* function = PyCMethod_New(definition, module, module_name, nullptr);
  Py_DECREF(module_name);
  if (function == nullptr) return false;
  const bool added = add(module, definition->ml_name, function);
  Py_DECREF(function);
  return added;
}

bool add_submodule(PyObject* parent, PyObject* submodule) {
  const char* short_name = PyModule_GetName(submodule);
  return short_name != nullptr && add(parent, short_name, submodule);
}

bool publish(PyObject* submodule, const char* short_name) {
  PyObject* sys_name = created(PyUnicode_FromString("sys"));
  PyObject* sys = PyImport_Import(sys_name);
  Py_DECREF(sys_name);
  if (sys == nullptr) return false;
  PyObject* modules = PyObject_GetAttrString(sys, "modules");
  Py_DECREF(sys);
  if (modules == nullptr) return false;
  const std::string dotted = std::string("tarnwick.") + short_name;
  const bool published = PyMapping_SetItemString(modules, dotted.c_str(), submodule) == 0;
  Py_DECREF(modules);
  return published;
}

bool add_entry(PyObject* module, const ModuleEntry& entry) {
  switch (entry.kind) {
    case ModuleEntry::Kind::kText: {
      PyObject* text = created(PyUnicode_FromString(entry.text));
      const bool added = add(module, entry.name, text);
      Py_DECREF(text);
      return added;
    }
    case ModuleEntry::Kind::kClass:
      return add_class(module, entry.class_definition());
    case ModuleEntry::Kind::kFunction:
      return add_function(module, *entry.function);
  }
  return false;
}

bool build_submodule(PyObject* root, const SubmoduleTable& table) {
  // Under its short name: no docstring, no import spec.
  const Object submodule = Object::steal(created(PyModule_New(table.name)));
  for (const ModuleEntry& entry : table.entries) {
    if (!add_entry(submodule.get(), entry)) return false;
  }
  return add_submodule(root, submodule.get()) && publish(submodule.get(), table.name);
}

bool init_module(PyObject* root, const ModuleTable& table) {
  for (const ModuleEntry& entry : table.root) {
    if (!add_entry(root, entry)) return false;
  }
  for (const SubmoduleTable& submodule : table.submodules) {
    if (!build_submodule(root, submodule)) return false;
  }
  return true;
}

}  // namespace tarnwick::py
