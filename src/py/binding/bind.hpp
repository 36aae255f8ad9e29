// Declaring Python classes and functions. One short entry per constructor,
// method, static method, getter or slot; a template generates the entry point
// from the C++ function, and the docstring's text signature gives the Python
// parameter names and defaults (checked against the C++ function at compile
// time: count, "$self", and whether each default fits its parameter type).
//
//   struct Counter {
//     static const py::ClassDef& definition();
//     static Counter create(std::int64_t start);      // __new__
//     std::int64_t add(std::int64_t a, std::int64_t b) const;  // shared receiver
//     void reset();                                   // needs kExclusive
//     std::int64_t total = 0;
//   };
//   const py::ClassDef& Counter::definition() {
//     using Bind = py::Bind<Counter>;
//     static const py::ClassDef definition = Bind::class_def("tarnwick.example", "Counter", "Counts.", {
//         Bind::constructor<&Counter::create>("(start=0)",
//             "(start: int)"),
//         Bind::method<&Counter::add>("add", "add($self, a, b=1)\n--\n\nAdds two numbers.",
//             "(a: int, b: int) -> int"),
//         Bind::method<&Counter::reset, py::kExclusive>("reset", "reset($self)\n--\n\nStarts again.",
//             "() -> None"),
//         Bind::getter<&Counter::total>("total",
//             "int", "The sum so far."),
//     });
//     return definition;
//   }
//
// The last arguments of an entry are for the type stubs only (src/py/stubs):
// its annotation, the parameter and result types of the Python signature
// ("(a: int, b: int) -> int"; names as in the text signature, which gives the
// defaults; one line per overload), a getter's type, an iterator's item
// type; then documentation that Python does not show (a property's, or a
// method's whose docstring is fixed). Each stays on its own line after the
// docstring, so that prose and types change apart. Bind::stub_doc("...") is
// the stubs' documentation of a class whose docstring is fixed.
//
// Receivers: a shared method must be const (or a function taking const T&);
// an exclusive one (kExclusive) may change the value. Parameters take any
// type with a FromPython conversion, `const U&` or Shared<U> for a bound
// class U, and std::optional<...> for defaults of None or "...". Results
// take any type with a ToPython conversion, void (None), a bound class value
// (a new object) or Self (the receiver itself).
//
// A value that holds Python references (callables, values) defines
// traverse and clear (see HoldsPythonReferences in instance.hpp) and its
// class takes part in cyclic garbage collection.
//
// A class pickles through one row: pickles_as_made() (its state is what it
// was made with), pickles_with_content<Read, Write>() (it also carries
// content, such as an index), or refuses_pickle("connection") (it holds
// something live). Without a row, pickling raises Python's own TypeError.
//
// Policies (kExclusive, kReleaseGil, kReleaseGilOverLongTexts, and the error
// classes kValueErrors, kInvalidInputValueErrors, kPreconditionValueErrors)
// are annotations on an entry; call_policy.hpp says what each does. A body
// throws; the entry's policy says which Python class each failure raises, so
// a body never catches an error only to raise another class.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>  // offsetof
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/blocking.hpp"
#include "binding/call_policy.hpp"
#include "binding/class_def.hpp"
#include "binding/convert.hpp"
#include "binding/entry_points.hpp"
#include "binding/errors.hpp"
#include "binding/instance.hpp"
#include "binding/lock.hpp"
#include "binding/object.hpp"
#include "binding/parameters.hpp"
#include "binding/role.hpp"
#include "binding/text_signature.hpp"

namespace tarnwick::py {

// A module-level function, made by function<F>(...) and attached by add_function.
struct FunctionEntry {
  const char* name = nullptr;
  const char* doc = nullptr;
  FastMethod fast = nullptr;
  PyCFunction plain = nullptr;
  CallSignature* signature = nullptr;
  PyMethodDef* definition = nullptr;  // the process-lifetime method record of the entry point
  const char* types = nullptr;        // for the stubs, as a method's (see Bind above)
};

// Creates the function bound to `module` and adds it under its name; its
// __module__ as add_function of attach.hpp gives it.
bool add_function(PyObject* module, const FunctionEntry& entry, const char* qualified_module = nullptr);

// The entries of class T's table. Every member makes one row at compile time.
template <class T>
class Bind {
 public:
  // The definition of T's class. `module` is the dotted module name, `name`
  // the class name, `doc` its prose (may be empty).
  static ClassDef class_def(const char* module, const char* name, std::string_view doc,
                            std::initializer_list<Entry> entries) {
    return definition_of(module, name, doc, std::span<const Entry>(entries.begin(), entries.size()));
  }
  // The same with `shared_rows` after `entries`: the rows that several
  // classes' tables end with alike, written once where they are made.
  template <std::size_t N>
  static ClassDef class_def(const char* module, const char* name, std::string_view doc,
                            std::initializer_list<Entry> entries, const std::array<Entry, N>& shared_rows) {
    std::vector<Entry> rows(entries);
    rows.insert(rows.end(), shared_rows.begin(), shared_rows.end());
    return definition_of(module, name, doc, std::span<const Entry>(rows));
  }

 private:
  static ClassDef definition_of(const char* module, const char* name, std::string_view doc,
                                std::span<const Entry> entries) {
    const std::size_t recipe_offset = offsetof(Instance<T>, recipe);
    if (HoldsPythonReferences<T> || records_recipes(entries)) {
      return ClassDef(&kOwner, module, name, doc, sizeof(Instance<T>), &destroy_instance<T>, &traverse_instance<T>,
                      &clear_instance<T>, entries, recipe_offset);
    } else {
      return ClassDef(&kOwner, module, name, doc, sizeof(Instance<T>), &destroy_instance<T>, nullptr, nullptr,
                      entries, recipe_offset);
    }
  }

 public:
  // __new__: F is a function returning a T; `parameter_list` is the
  // constructor's text signature, "(a, b=1)", which the class docstring shows.
  template <auto F, Policy P = kShared>
  static consteval Entry constructor(const char* parameter_list, const char* types = nullptr) {
    using Call = bind_internal::ConstructorCall<T, F, P>;
    bind_internal::check_parameter_list<typename Call::Args>(parameter_list, false);
    Entry entry{EntryKind::kConstructor, &kOwner, nullptr, parameter_list};
    entry.types = types;
    entry.slot = Py_tp_new;
    entry.construct = &Call::call;
    entry.signature = &Call::signature;
    return entry;
  }

  // An instance method: a member function of T (or of a base), or a function
  // whose first parameter is the receiver. `doc` is "name($self, ...)\n--\n\n"
  // followed by the prose.
  template <auto F, Policy P = kShared>
  static consteval Entry method(const char* name, const char* doc, const char* types = nullptr,
                                const char* stub_doc = nullptr) {
    using Call = bind_internal::MethodCall<T, F, P>;
    bind_internal::check_docstring<typename Call::Args>(name, doc, true);
    Entry entry{EntryKind::kMethod, &kOwner, name, doc};
    entry.types = types;
    entry.stub_doc = stub_doc;
    if constexpr (Call::Args::kCount == 0) {
      entry.flags = METH_NOARGS;
      entry.plain = &Call::call_without_arguments;
      entry.signature = &Call::signature;  // names the method for a pickle of what it makes
    } else {
      entry.flags = METH_FASTCALL | METH_KEYWORDS;
      entry.fast = &Call::call;
      entry.signature = &Call::signature;
    }
    return entry;
  }

  // A static method: a plain function. `doc` is "name(...)\n--\n\n" + prose.
  template <auto F, Policy P = kShared>
  static consteval Entry static_method(const char* name, const char* doc, const char* types = nullptr,
                                       const char* stub_doc = nullptr) {
    using Call = bind_internal::StaticCall<F, P>;
    bind_internal::check_docstring<typename Call::Args>(name, doc, false);
    Entry entry{EntryKind::kStaticMethod, &kOwner, name, doc};
    entry.types = types;
    entry.stub_doc = stub_doc;
    if constexpr (Call::Args::kCount == 0) {
      entry.flags = METH_NOARGS | METH_STATIC;
      entry.plain = &Call::call_without_arguments;
      entry.signature = &Call::signature;  // names the method for a pickle of what it makes
    } else {
      entry.flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
      entry.fast = &Call::call;
      entry.signature = &Call::signature;
    }
    return entry;
  }

  // A read-only property without docstring: a const member function of no
  // parameters, or a data member (read as a new Python object each time).
  template <auto F>
  static consteval Entry getter(const char* name, const char* types = nullptr, const char* stub_doc = nullptr) {
    Entry entry{EntryKind::kGetter, &kOwner, name};
    entry.types = types;
    entry.stub_doc = stub_doc;
    entry.get = &bind_internal::GetterCall<T, F>::get;
    return entry;
  }

  // __repr__: F returns the text.
  template <auto F>
  static consteval Entry repr() {
    Entry entry = slot_entry(Py_tp_repr);
    entry.unary = &bind_internal::SlotCall<T, F>::repr;
    return entry;
  }

  // __len__, through the mapping protocol: F returns a count.
  template <auto F>
  static consteval Entry len() {
    Entry entry = slot_entry(Py_mp_length);
    entry.length = &bind_internal::SlotCall<T, F>::length;
    return entry;
  }

  // __iter__ returning the object itself.
  static consteval Entry iter() {
    Entry entry = slot_entry(Py_tp_iter);
    entry.unary = &iterate_self;
    return entry;
  }

  // __next__: F takes the receiver exclusively; it ends the iteration by
  // returning an empty optional or by throwing PendingError(PyExc_StopIteration, text).
  template <auto F>
  static consteval Entry next(const char* item_type = nullptr) {
    Entry entry = slot_entry(Py_tp_iternext);
    entry.types = item_type;
    entry.unary = &bind_internal::SlotCall<T, F>::next;
    return entry;
  }

  // __aiter__ returning the object itself.
  static consteval Entry aiter() {
    Entry entry = slot_entry(Py_am_aiter);
    entry.unary = &iterate_self;
    return entry;
  }

  // __anext__: F reads the receiver shared, as __repr__ does, and returns
  // the awaitable of the next item (binding/awaitable.hpp), which ends the
  // iteration by raising StopAsyncIteration.
  template <auto F>
  static consteval Entry anext(const char* item_type = nullptr) {
    Entry entry = slot_entry(Py_am_anext);
    entry.types = item_type;
    entry.unary = &bind_internal::SlotCall<T, F>::repr;
    return entry;
  }

  // What T's objects yield in role R (role.hpp): F is a const member (function
  // or data) of T or a function of `const T&`, read under a shared borrow
  // (a conflicting borrow raises "Already mutably borrowed"), or a function
  // of the object (PyObject*) that takes what it needs itself.
  template <const auto& R, auto F>
  static consteval Entry yields() {
    using Native = typename std::remove_cvref_t<decltype(R)>::Native;
    Entry entry{EntryKind::kRole, &kOwner, R.name};
    entry.types = R.type_name;
    entry.role = &R;
    entry.yield = &bind_internal::RoleCall<T, Native, F>::yield;
    return entry;
  }

  // Pickling (pickling.hpp). The object pickles as the call that made it
  // (constructor, static method, module function or method), repeated with
  // the same arguments, followed by the building steps taken on it since:
  // its exclusive methods that returned None or the object itself.
  // `carries_credentials`: the arguments may hold a secret (an API key, a
  // token, a password in a URL, a wrapped model's key), which the class
  // docstring and __reduce__'s then say a pickle carries.
  static consteval Entry pickles_as_made(bool carries_credentials = false) {
    return pickles_as_made(carries_credentials ? CredentialNote::kClassDocAndReduce : CredentialNote::kNone);
  }
  // The same with the place of the note given: kReduceOnly for a class whose
  // docstring stays as it is.
  static consteval Entry pickles_as_made(CredentialNote note) {
    Entry entry = pickling_entry(Pickling::kAsMade);
    entry.flags = static_cast<int>(note);
    return entry;
  }

  // The object pickles as the call that made it, then its content: Read is a
  // const member (function or data) of T giving the content, Write an
  // exclusive member taking it back (it replaces what the new object holds).
  // They run under the policies ReadP and WriteP, as the object's own
  // methods that read and restore its content are bound.
  template <auto Read, auto Write, Policy ReadP = kShared, Policy WriteP = ReadP>
  static consteval Entry pickles_with_content() {
    using Call = bind_internal::ContentCall<T, Read, Write, ReadP, WriteP>;
    Entry entry = pickling_entry(Pickling::kWithContent);
    entry.unary = &Call::read;
    entry.binary = &Call::write;
    return entry;
  }

  // Pickling raises TypeError "cannot pickle '{class}': it holds a live
  // {holds}; pickle its settings instead" ("connection", "process", "stream").
  static consteval Entry refuses_pickle(const char* holds) {
    Entry entry = pickling_entry(Pickling::kRefused);
    entry.name = holds;
    return entry;
  }
  // The same where what is held depends on the object: F, a const member
  // function of T, gives the word.
  template <auto F>
  static consteval Entry refuses_pickle() {
    Entry entry = pickling_entry(Pickling::kRefused);
    entry.unary = [](PyObject* self) noexcept -> PyObject* {
      return call_boundary([&]() -> PyObject* {
        auto receiver = Shared<T>::take(self);
        return PyUnicode_FromString(std::invoke(F, *receiver));
      });
    };
    return entry;
  }

  // __add__: F takes the left operand (shared) and one converted right operand.
  template <auto F>
  static consteval Entry add(const char* types = nullptr) {
    Entry entry = slot_entry(Py_nb_add);
    entry.types = types;
    entry.binary = &bind_internal::SlotCall<T, F>::add;
    return entry;
  }

  // The class's documentation in the stubs, where its docstring is fixed.
  static consteval Entry stub_doc(const char* text) {
    Entry entry{EntryKind::kStubDoc, &kOwner};
    entry.stub_doc = text;
    return entry;
  }

 private:
  static consteval Entry pickling_entry(Pickling pickling) {
    Entry entry{EntryKind::kPickling, &kOwner};
    entry.slot = static_cast<int>(pickling);
    return entry;
  }

  static consteval Entry slot_entry(int slot) {
    Entry entry{EntryKind::kSlot, &kOwner};
    entry.slot = slot;
    return entry;
  }

  // __iter__ takes its object shared for the moment of the call.
  static PyObject* iterate_self(PyObject* self) noexcept {
    return call_boundary([&]() -> PyObject* {
      auto receiver = Shared<T>::take(self);
      return Py_NewRef(self);
    });
  }

  static constexpr char kOwner = 0;  // its address tells the tables of different classes apart
};

// A module-level function: F is a plain function; `doc` is "name(...)\n--\n\n"
// followed by the prose. Attach it with add_function.
template <auto F, Policy P = kShared>
consteval FunctionEntry function(const char* name, const char* doc, const char* types = nullptr) {
  using Call = bind_internal::StaticCall<F, P>;
  bind_internal::check_docstring<typename Call::Args>(name, doc, false);
  FunctionEntry entry{name, doc};
  entry.types = types;
  if constexpr (Call::Args::kCount == 0) {
    entry.plain = &Call::call_without_arguments;
  } else {
    entry.fast = &Call::call;
    entry.signature = &Call::signature;
  }
  entry.definition = &Call::definition;
  return entry;
}

}  // namespace tarnwick::py
