// The module's SQLite is the one CPython's sqlite3 module uses (why:
// sqlite/library.hpp). The import system names the file of the _sqlite3
// extension without importing it, at the module's own import: an
// `import sqlite3` after the first database opens then meets the library
// that opening loaded.
#include <Python.h>

#include <cstddef>
#include <string>
#include <utility>

#include "binding/object.hpp"
#include "module.hpp"
#include "tarnwick/sqlite/library.hpp"

namespace tarnwick::py {
namespace {

// The file the import of `_sqlite3` would load, or empty: a Python without
// the extension (or with it built in) leaves the choice to the library.
std::string sqlite_binding_file() {
  const Object machinery = Object::steal(PyImport_ImportModule("importlib.machinery"));
  if (!machinery) return {};
  const Object finder = Object::steal(PyObject_GetAttrString(machinery.get(), "PathFinder"));
  if (!finder) return {};
  const Object spec = Object::steal(PyObject_CallMethod(finder.get(), "find_spec", "s", "_sqlite3"));
  if (!spec || spec.get() == Py_None) return {};
  const Object origin = Object::steal(PyObject_GetAttrString(spec.get(), "origin"));
  if (!origin || !PyUnicode_Check(origin.get())) return {};
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(origin.get(), &length);
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

void name_host_sqlite() {
  std::string file = sqlite_binding_file();
  // Whatever failed, the import goes on: the module keeps its own SQLite.
  PyErr_Clear();
  if (!file.empty()) sqlite::use_host_binding(std::move(file));
}

}  // namespace tarnwick::py
