/*
 * Turns the module table into live Python modules. `init_module` attaches the root's entries and
 * then has `build_submodule` make each submodule, fill it through `add_entry`, attach it to the
 * root and enter it in sys.modules. Every step reports failure as false, which stops the loops and
 * travels up to the importer.
 */
#include "module.hpp"

#include <string>

#include "binding/attach.hpp"
#include "binding/bind.hpp"
#include "binding/errors.hpp"

namespace tarnwick::py {

bool add_submodule(PyObject* parent, PyObject* submodule) {
  // The name belongs to the module object and is not freed here; null means CPython has set an
  // exception.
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
  // The mapping takes its own reference to the submodule, so the caller keeps the one it holds.
  const bool published = PyMapping_SetItemString(modules, dotted.c_str(), submodule) == 0;
  Py_DECREF(modules);
  return published;
}

bool add_entry(PyObject* module, const ModuleEntry& entry, const char* qualified_module) {
  switch (entry.kind) {
    case ModuleEntry::Kind::kText: {
      PyObject* text = created(PyUnicode_FromString(entry.text));
      const bool added = add(module, entry.name, text);
      // `add` keeps a reference of its own, so the one made here is given back whether it
      // succeeded or not.
      Py_DECREF(text);
      return added;
    }
    case ModuleEntry::Kind::kClass:
      return add_class(module, entry.class_definition());
    case ModuleEntry::Kind::kFunction:
      return add_function(module, *entry.function, qualified_module);
    case ModuleEntry::Kind::kUnattachedClass:
      // Counts as success, so the loop over the table goes on.
      return true;
  }
  return false;
}

bool build_submodule(PyObject* root, const SubmoduleTable& table) {
  // Under its short name: no docstring, no import spec.
  const Object submodule = Object::steal(created(PyModule_New(table.name)));
  // Its functions name the module they are imported from, as its classes
  // do: "tarnwick.parsers", not the short "parsers", so that pickle, inspect
  // and documentation tools find them.
  const std::string dotted = std::string("tarnwick.") + table.name;
  for (const ModuleEntry& entry : table.entries) {
    if (!add_entry(submodule.get(), entry, dotted.c_str())) return false;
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
