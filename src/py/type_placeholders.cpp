// The names the type stubs give for annotations only (the dict shapes and the
// role types) exist at run time too, so that `from tarnwick import ChatModel`
// for an annotation runs as it type-checks. Each is made on its first use,
// through the root module's __getattr__: importing the module makes none of
// them, and a program that names none of them pays nothing. A shape is an
// empty TypedDict (calling it makes a plain dict, as the shape's values are;
// an instance check raises TypeError, as it does for any TypedDict). A role
// type is an empty plain class, as the stubs declare it: the classes that
// serve in the role do not derive from it at run time, so no object is an
// instance of it. (A Protocol would need the stubs to declare one, and a
// parameter typed with an empty Protocol would take any object.)
#include <Python.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "binding/class_def.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "module.hpp"

namespace tarnwick::py {
namespace {

constexpr const char* kShapeNames[] = {
#include "stub_shape_names.inc"
};

// The role types of every class of the module table, with their role's words.
struct RoleType {
  std::string_view type_name;
  std::string_view role;
};

const std::vector<RoleType>& role_types() {
  static const std::vector<RoleType> types = [] {
    std::vector<RoleType> found;
    const auto add_class = [&](const ModuleEntry& entry) {
      if (entry.class_definition == nullptr) return;
      for (const Entry& member : entry.class_definition().entries()) {
        if (member.kind != EntryKind::kRole || member.types == nullptr) continue;
        const bool known = std::any_of(found.begin(), found.end(),
                                       [&](const RoleType& type) { return type.type_name == member.types; });
        if (!known) found.push_back({member.types, member.name});
      }
    };
    const ModuleTable& table = module_table();
    std::for_each(table.root.begin(), table.root.end(), add_class);
    for (const SubmoduleTable& submodule : table.submodules) {
      std::for_each(submodule.entries.begin(), submodule.entries.end(), add_class);
    }
    return found;
  }();
  return types;
}

Object shape_placeholder(const Object& name) {
  const Object typing = checked_object(PyImport_ImportModule("typing"));
  const Object typed_dict = checked_object(PyObject_GetAttrString(typing.get(), "TypedDict"));
  const Object fields = checked_object(PyDict_New());
  Object shape = checked_object(PyObject_CallFunctionObjArgs(typed_dict.get(), name.get(), fields.get(), nullptr));
  const Object doc = checked_object(PyUnicode_FromString(
      "A dict shape of the type stubs, for annotations: its keys are declared there."));
  if (PyObject_SetAttrString(shape.get(), "__doc__", doc.get()) != 0) throw PythonErrorSet{};
  return shape;
}

Object role_placeholder(const Object& name, std::string_view role) {
  const std::string doc = fmt::format(
      "Any object that serves as a {}: the type stubs name the classes that do. For annotations: those classes do "
      "not derive from it at run time.",
      role);
  const Object bases = checked_object(PyTuple_New(0));
  const Object doc_text = checked_object(PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size())));
  const Object body = checked_object(Py_BuildValue("{s:s,s:O}", "__module__", "tarnwick", "__doc__", doc_text.get()));
  return checked_object(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name.get(),
                                                     bases.get(), body.get(), nullptr));
}

// The root's __getattr__, called for a name the module does not hold: makes
// the placeholder of a stub's name and keeps it in the module (outside its
// __all__, which lists what the module itself defines).
PyObject* placeholder_of(PyObject* root, PyObject* name) {
  return call_boundary([&]() -> PyObject* {
    Py_ssize_t length = 0;
    const char* const text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
    if (text == nullptr) {
      if (PyErr_Occurred() != nullptr) throw PythonErrorSet{};
      throw PendingError(PyExc_TypeError, "attribute name must be string");
    }
    const std::string_view wanted(text, static_cast<std::size_t>(length));
    const Object held = Object::borrow(name);
    Object placeholder;
    if (std::any_of(std::begin(kShapeNames), std::end(kShapeNames),
                    [&](const char* shape) { return wanted == shape; })) {
      placeholder = shape_placeholder(held);
    } else {
      const std::vector<RoleType>& roles = role_types();
      const auto role = std::find_if(roles.begin(), roles.end(),
                                     [&](const RoleType& type) { return type.type_name == wanted; });
      if (role == roles.end()) {
        throw PendingError(PyExc_AttributeError, fmt::format("module 'tarnwick' has no attribute '{}'", wanted));
      }
      placeholder = role_placeholder(held, role->role);
    }
    const Object module_name = checked_object(PyUnicode_FromString("tarnwick"));
    if (PyObject_SetAttrString(placeholder.get(), "__module__", module_name.get()) != 0 ||
        PyObject_SetAttr(root, name, placeholder.get()) != 0) {
      throw PythonErrorSet{};
    }
    return placeholder.release();
  });
}

PyMethodDef placeholder_definition = {
    "__getattr__", placeholder_of, METH_O,
    "__getattr__($module, name, /)\n--\n\n"
    "The dict shapes and role types of the type stubs, made when first named."};

}  // namespace

bool add_type_placeholders(PyObject* root) {
  const Object function = Object::steal(PyCMethod_New(&placeholder_definition, root, nullptr, nullptr));
  return function && PyObject_SetAttrString(root, "__getattr__", function.get()) == 0;
}

}  // namespace tarnwick::py
