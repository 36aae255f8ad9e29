// The rows of the module table as the stub generator reads them: a build-time
// extension, `_tarnwick_stub_rows`, made from the same folders as the module
// and never installed. The public module cannot carry it: every name attached
// to one of its modules is public (it joins that module's __all__), and its
// export table holds PyInit_tarnwick alone.
//
// rows() returns {"doc": the root's stub doc, "modules": [{"name", "doc",
// "entries"}]}, the root first (name ""), then the submodules in their order.
// An entry is a dict with "kind" ("text", "function", "class", "unattached
// class") and what the generator needs of it: names, text signatures,
// docstrings, annotations and stub-only documentation, each as declared.
#include <Python.h>

#include <string>

#include "binding/bind.hpp"
#include "binding/dict.hpp"
#include "binding/errors.hpp"
#include "module.hpp"

namespace tarnwick::py {

namespace {

Object text_or_none(const char* text) {
  return text != nullptr ? checked_object(PyUnicode_FromString(text)) : Object::borrow(Py_None);
}

void append(const Object& list, const Object& item) {
  if (PyList_Append(list.get(), item.get()) != 0) throw PythonErrorSet{};
}

const char* slot_name(int slot) {
  switch (slot) {
    case Py_tp_repr: return "__repr__";
    case Py_mp_length: return "__len__";
    case Py_tp_iter: return "__iter__";
    case Py_tp_iternext: return "__next__";
    case Py_am_aiter: return "__aiter__";
    case Py_am_anext: return "__anext__";
    case Py_nb_add: return "__add__";
    default: return nullptr;
  }
}

Object member_row(const Entry& entry) {
  DictBuilder row;
  switch (entry.kind) {
    case EntryKind::kMethod: row.put("kind", "method").put("name", text_or_none(entry.name)); break;
    case EntryKind::kStaticMethod: row.put("kind", "static method").put("name", text_or_none(entry.name)); break;
    case EntryKind::kGetter: row.put("kind", "getter").put("name", text_or_none(entry.name)); break;
    case EntryKind::kSlot: row.put("kind", "slot").put("name", text_or_none(slot_name(entry.slot))); break;
    case EntryKind::kRole: row.put("kind", "role").put("name", text_or_none(entry.name)); break;
    default: return Object();
  }
  return row.put("doc", text_or_none(entry.kind == EntryKind::kGetter ? nullptr : entry.doc))
      .put("types", text_or_none(entry.types))
      .put("stub_doc", text_or_none(entry.stub_doc))
      .release();
}

Object class_row(const ClassDef& definition, const char* kind) {
  const char* docstring = definition.docstring();
  if (docstring == nullptr) throw PythonErrorSet{};
  DictBuilder row;
  row.put("kind", kind).put("name", definition.name()).put("module", definition.module()).put("doc", docstring);
  Object members = checked_object(PyList_New(0));
  Object constructor = Object::borrow(Py_None);
  Object constructor_types = Object::borrow(Py_None);
  Object stub_doc = Object::borrow(Py_None);
  for (const Entry& entry : definition.entries()) {
    if (entry.kind == EntryKind::kConstructor) {
      constructor = text_or_none(entry.doc);
      constructor_types = text_or_none(entry.types);
    } else if (entry.kind == EntryKind::kStubDoc) {
      stub_doc = text_or_none(entry.stub_doc);
    } else if (Object member = member_row(entry)) {
      append(members, member);
    }
  }
  return row.put("constructor", std::move(constructor))
      .put("constructor_types", std::move(constructor_types))
      .put("stub_doc", std::move(stub_doc))
      .put("members", std::move(members))
      .release();
}

Object entry_row(const ModuleEntry& entry) {
  switch (entry.kind) {
    case ModuleEntry::Kind::kText:
      return dict_of({{"kind", "text"},
                      {"name", entry.name},
                      {"value", entry.text},
                      {"stub_doc", text_or_none(entry.stub_doc)}});
    case ModuleEntry::Kind::kFunction:
      return dict_of({{"kind", "function"},
                      {"name", entry.function->name},
                      {"doc", text_or_none(entry.function->doc)},
                      {"types", text_or_none(entry.function->types)}});
    case ModuleEntry::Kind::kClass:
      return class_row(entry.class_definition(), "class");
    case ModuleEntry::Kind::kUnattachedClass:
      return class_row(entry.class_definition(), "unattached class");
  }
  return Object();
}

Object module_row(const char* name, const char* doc, const std::vector<ModuleEntry>& entries) {
  Object rows = checked_object(PyList_New(0));
  for (const ModuleEntry& entry : entries) append(rows, entry_row(entry));
  return dict_of({{"name", name}, {"doc", text_or_none(doc)}, {"entries", std::move(rows)}});
}

Object rows() {
  const ModuleTable& table = module_table();
  Object modules = checked_object(PyList_New(0));
  append(modules, module_row("", table.stub_doc, table.root));
  for (const SubmoduleTable& submodule : table.submodules) {
    append(modules, module_row(submodule.name, submodule.stub_doc, submodule.entries));
  }
  return dict_of({{"doc", text_or_none(table.stub_doc)}, {"modules", std::move(modules)}});
}

constexpr FunctionEntry kRows = function<&rows>("rows", "rows()\n--\n\nThe module table's rows, for the stubs.");

PyModuleDef rows_definition = {
    PyModuleDef_HEAD_INIT, "_tarnwick_stub_rows", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tarnwick::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tarnwick_stub_rows() {
  return tarnwick::py::call_boundary([]() -> PyObject* {
    const tarnwick::py::Object module =
        tarnwick::py::Object::steal(PyModule_Create2(&tarnwick::py::rows_definition, 3));
    if (!module || !tarnwick::py::add_function(module.get(), tarnwick::py::kRows)) return nullptr;
    return Py_NewRef(module.get());
  });
}
