// Building the module tree: the root module `tarnwick` and its twenty
// submodules, each a plain module under its short name ("graph"), attached to
// the root and entered in sys.modules as "tarnwick.graph". Every name attached
// to a module is first appended to the module's __all__, so __all__ lists the
// public names in the order they were attached.
//
// What lives where is one table, module_table() in registry.cpp: the root's
// entries, then per submodule, in their fixed order, its constants, classes
// and functions. A binding adds its class or function there at its place in
// the order once it exists; nothing stands in for a name not built yet.
//
// REQUIRES: the interpreter lock. The bool functions return false with a
// Python exception set on failure; a failure of CPython to create a name or
// text, or to append to __all__, throws Panic (the import then raises the
// panic exception).
#pragma once

#include <Python.h>

#include <vector>

#include "binding/attach.hpp"

namespace tarnwick::py {

class ClassDef;
struct FunctionEntry;

// One name a module exports: a text constant, a bound class or a function;
// or a class the module names only in the type stubs (kUnattachedClass: its
// objects come from other calls, and nothing is attached).
struct ModuleEntry {
  enum class Kind { kText, kClass, kFunction, kUnattachedClass };

  Kind kind = Kind::kText;
  const char* name = nullptr;                             // kText: the attribute name
  const char* text = nullptr;                             // kText: its value, a str
  const ClassDef& (*class_definition)() = nullptr;        // kClass: attached under the class name
  const FunctionEntry* function = nullptr;                // kFunction: attached under the function name
  const char* stub_doc = nullptr;                         // kText: documentation in the type stubs

  // `stub_doc`: the constant's documentation in the type stubs.
  static ModuleEntry of_text(const char* name, const char* text, const char* stub_doc = nullptr) {
    return {Kind::kText, name, text, nullptr, nullptr, stub_doc};
  }
  // T is a bound class (binding/instance.hpp).
  template <class T>
  static ModuleEntry of_class() {
    return {Kind::kClass, nullptr, nullptr, &T::definition, nullptr};
  }
  template <class T>
  static ModuleEntry of_unattached_class() {
    return {Kind::kUnattachedClass, nullptr, nullptr, &T::definition, nullptr};
  }
  // `function` must live as long as the process (a namespace-scope constant).
  static ModuleEntry of_function(const FunctionEntry& function) {
    return {Kind::kFunction, nullptr, nullptr, nullptr, &function};
  }
};

struct SubmoduleTable {
  const char* name;  // the short name: the attribute of the root and the module's __name__
  const char* stub_doc;  // its documentation in the type stubs (it has no docstring)
  std::vector<ModuleEntry> entries;
};

struct ModuleTable {
  const char* stub_doc = nullptr;          // the root's documentation in the type stubs
  std::vector<ModuleEntry> root;           // attached before the submodules
  std::vector<SubmoduleTable> submodules;  // built and attached in this order
};

// The whole public tree, built once (registry.cpp).
const ModuleTable& module_table();

// Adds `submodule` to `parent` under its short name.
bool add_submodule(PyObject* parent, PyObject* submodule);

// Enters `submodule` in sys.modules under "tarnwick." + `short_name`.
bool publish(PyObject* submodule, const char* short_name);

// Attaches one entry of the table to `module`. A function's __module__ is
// `qualified_module` when given, else the module's __name__.
bool add_entry(PyObject* module, const ModuleEntry& entry, const char* qualified_module = nullptr);

// Builds `table`'s submodule, attaches it to `root` and publishes it. A
// failure part-way leaves the submodules published before it in sys.modules.
bool build_submodule(PyObject* root, const SubmoduleTable& table);

// Builds the whole public tree of `table` on a fresh root module; stops at the
// first failure.
bool init_module(PyObject* root, const ModuleTable& table = module_table());

// Gives `root` the names the type stubs declare for annotations only (the
// dict shapes, the role types of module_table()'s classes), each made when
// first named (type_placeholders.cpp); none joins __all__.
bool add_type_placeholders(PyObject* root);

// Names CPython's SQLite binding to the SQLite library chooser, so that the
// module's databases go through the library Python's sqlite3 uses
// (host_sqlite.cpp). Never fails; called while the module is imported.
void name_host_sqlite();

}  // namespace tarnwick::py
