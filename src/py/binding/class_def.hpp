// A ClassDef is the constant definition of one Python class: its module, name,
// prose, instance size, destructor and a table of entries (constructor,
// methods, static methods, getters, slots and roles) that Bind<T> builds. It also
// holds the class's two process-wide cells, the docstring and the type
// object, each filled at most once and never emptied: a type, once created,
// lives until the process ends.
//
// Every type is a heap type from PyType_FromSpec with object as its base and
// Py_TPFLAGS_DEFAULT: no subclassing, no instance dict, no weak references.
// A class whose value holds Python references also gets the collector's
// support (Py_TPFLAGS_HAVE_GC with traverse and clear; see instance.hpp), so
// that reference cycles through it are reclaimed. REQUIRES: the interpreter
// lock for every member function.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"

namespace tarnwick::py {

// The fast-call-with-keywords convention of METH_FASTCALL | METH_KEYWORDS.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

enum class EntryKind { kConstructor, kMethod, kStaticMethod, kGetter, kSlot, kRole, kPickling, kStubDoc };

// How a class's objects pickle (pickling.hpp), chosen by its pickling row.
// kAsMade: the call that made the object, then the building steps taken on
// it since (its exclusive methods that returned nothing else), repeated.
// kWithContent: the call that made it, then its content put back.
// kRefused: a TypeError naming what it holds live.
enum class Pickling { kNone, kAsMade, kWithContent, kRefused };

// Where a class whose pickles carry credentials says so (an as-made row's
// `flags`): the class docstring and __reduce__'s, or __reduce__'s alone for a
// class whose docstring stays as it is.
enum class CredentialNote { kNone, kClassDocAndReduce, kReduceOnly };

// What an object yields in a role (role.hpp), with the native's type erased:
// writes it into `out`, an std::optional of the role's native type.
using RoleYield = void (*)(PyObject* object, void* out);

// One row of a class's table, made at compile time by Bind<T>. Exactly one of
// the function pointers is set, as the kind and slot say.
struct Entry {
  EntryKind kind = EntryKind::kSlot;
  const void* owner = nullptr;  // the Bind<T> that made it, to catch rows put in the wrong table
  const char* name = nullptr;   // method or property name
  const char* doc = nullptr;    // a method's docstring, or a constructor's parameter list "(...)"
  int flags = 0;                // METH_* of methods
  int slot = 0;                 // Py_tp_* of slots and constructors
  FastMethod fast = nullptr;
  PyCFunction plain = nullptr;  // METH_NOARGS methods
  getter get = nullptr;
  newfunc construct = nullptr;
  unaryfunc unary = nullptr;  // __repr__, __iter__, __next__
  lenfunc length = nullptr;
  binaryfunc binary = nullptr;
  const void* role = nullptr;  // the Role of a role row, told apart by its address
  RoleYield yield = nullptr;
  // A pickling row: `slot` holds its Pickling, `name` the word of a refusal
  // (or `unary` gives it, for a refusal whose word depends on the object),
  // `unary` reads the content, `binary` puts it back (returning None),
  // `flags` is its CredentialNote (as an int).
  CallSignature* signature = nullptr;  // the entry point's cell, prepared when the type is created
  // What only the type stubs read (src/py/stubs): the entry's annotation
  // ("(a: int, b: int) -> int", a getter's "str", a stream's item type) and
  // documentation that has no place at run time (a property, a class whose
  // docstring is fixed). A kStubDoc row carries the class's in `stub_doc`.
  const char* types = nullptr;
  const char* stub_doc = nullptr;
};

class ClassDef {
 public:
  // `module` is the dotted module name ("tarnwick.providers"), `name` the
  // class name, `doc` the prose (may be empty). Made by Bind<T>::class_def.
  // Throws Panic when the table is malformed (a programming error).
  // `traverse` and `clear` are null for a class that holds no Python
  // references, and both set for one that does.
  ClassDef(const void* owner, const char* module, const char* name, std::string_view doc, std::size_t basic_size,
           destructor dealloc, traverseproc traverse, inquiry clear, std::span<const Entry> entries,
           std::size_t recipe_offset = 0);
  ClassDef(const ClassDef&) = delete;
  ClassDef& operator=(const ClassDef&) = delete;

  const char* name() const noexcept { return name_; }
  const char* module() const noexcept { return module_; }
  // The rows as declared, for the stub generator.
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // Type demand, infallible form: the type object, created on first use. When
  // creation fails, prints the error to sys.stderr and throws the Panic
  // "failed to create type object for {name}"; the next demand tries again.
  PyTypeObject* type() const {
    if (type_ != nullptr) [[likely]] return type_;
    return create_or_panic();
  }

  // Type demand, fallible form, for registration: the type object, or nullptr
  // with RuntimeError "An error occurred while initializing class {name}" set,
  // whose __cause__ is the creation error.
  PyTypeObject* type_or_error() const;

  // The docstring, composed once: "Name(signature)\n--\n\nprose" for a class
  // with a constructor, the prose alone otherwise. Returns nullptr with
  // ValueError "class doc cannot contain nul bytes" set when the composed text
  // holds a NUL.
  const char* docstring() const;

  // What this class's objects yield in `role` (the address of a Role), or
  // nullptr when the class plays no part in it.
  RoleYield yield_in(const void* role) const noexcept;

  // How its objects pickle, and for a refusal what they hold live
  // ("connection", "process", "stream").
  Pickling pickling() const noexcept { return pickling_; }
  const char* refusal() const noexcept { return refusal_; }
  bool records_recipes() const noexcept { return pickling_ == Pickling::kAsMade || pickling_ == Pickling::kWithContent; }
  // The recipe cell of one of its objects (instance.hpp).
  PyObject*& recipe_of(PyObject* object) const noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + recipe_offset_);
  }
  unaryfunc content_reader() const noexcept { return read_content_; }
  binaryfunc content_writer() const noexcept { return write_content_; }

  // The definition whose type object is `type`, or nullptr for any type not
  // made from a ClassDef (or not created yet, so no object of it exists).
  static const ClassDef* of(PyTypeObject* type);

 private:
  PyTypeObject* create_or_panic() const;
  // Creates the type, or returns nullptr with the creation error set.
  PyTypeObject* create() const;
  bool prepare_signatures() const;

  const char* module_;
  const char* name_;
  std::string_view doc_;
  std::size_t basic_size_;
  destructor dealloc_;
  traverseproc traverse_;
  inquiry clear_;
  const char* constructor_signature_ = nullptr;  // "(...)" when the class has a constructor
  std::vector<Entry> entries_;
  std::vector<PyType_Slot> own_slots_;
  std::vector<std::pair<const void*, RoleYield>> roles_;
  Pickling pickling_ = Pickling::kNone;
  const char* refusal_ = nullptr;
  bool carries_credentials_ = false;  // the docstring says a pickle carries them
  unaryfunc read_content_ = nullptr;
  binaryfunc write_content_ = nullptr;
  std::size_t recipe_offset_ = 0;
  // Handed to the interpreter, which keeps pointing at them: they live as long
  // as the definition, which lives as long as the process.
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getters_;

  mutable PyTypeObject* type_ = nullptr;
  mutable bool has_docstring_ = false;
  mutable std::string composed_docstring_;
};

// The sentence the docstring of a class whose pickles carry credentials ends with.
inline constexpr std::string_view kCredentialsNote =
    "A pickle of it carries its credentials: they are among the arguments it was made with.";

// Whether a table declares objects that keep the recipe they were made by
// (and so hold Python references the collector must see).
bool records_recipes(std::span<const Entry> entries) noexcept;

// Adds the class's type object to `module` under its name (and to __all__).
// Returns false with RuntimeError "An error occurred while initializing class
// {}" set when the type cannot be created, or with the attaching error.
bool add_class(PyObject* module, const ClassDef& definition);

// Allocates an instance of `type` through its tp_alloc, not yet tracked by
// the collector (emplace_value tracks it once its value exists). Returns
// nullptr with the allocation's error set (SystemError "attempted to fetch
// exception but none was set" when it set none).
PyObject* allocate_instance(PyTypeObject* type);

// Whether instances of `type` are tracked by the collector.
inline bool is_collected(PyTypeObject* type) noexcept { return (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) != 0; }

// Throws the Panic that reports a failed allocation in into_py, describing the
// pending error, which it clears.
[[noreturn]] void panic_allocation_failed();

}  // namespace tarnwick::py
