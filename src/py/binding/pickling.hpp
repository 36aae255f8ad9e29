// Pickling bound objects. A class joins with one row in its table (bind.hpp):
//
//   pickles_as_made()        its state is what it was made with: the object
//                            keeps the call that made it (the class, static
//                            method, module function or method, and the
//                            matched arguments, defaults included) and the
//                            building steps taken on it since (exclusive
//                            methods that returned None or the object), and
//                            a pickle repeats them in order;
//   pickles_with_content<Read, Write>()
//                            the same call, then a content record (an index,
//                            a conversation) read from the object and put
//                            back into the new one;
//   refuses_pickle("connection")
//                            TypeError: it holds something live.
//
// Keeping the Python arguments rather than a native settings record means
// one mechanism for every class, composition for free (a decorator's inner
// model is an argument and pickles itself), and Python callables pickled by
// reference, as pickle does for functions: a lambda fails with pickle's own
// error. Lists, dicts and tuples among the arguments are copied when the call
// is recorded, so a caller who changes a list afterwards does not change what
// the object was made with. The arguments include every credential the call
// was given: a pickle carries them.
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <Python.h>

#include "binding/arguments.hpp"
#include "binding/blocking.hpp"
#include "binding/class_def.hpp"

namespace tarnwick::py {

// __reduce__ and __setstate__ of every class with a pickling row.
PyObject* reduce_object(PyObject* self, PyObject* unused);
PyObject* set_object_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Their docstrings: one per kind of pickling row, and the as-made one again
// with the warning for a class whose arguments hold credentials.
inline constexpr const char kReduceAsMadeDoc[] =
    "__reduce__($self)\n--\n\n"
    "How pickle rebuilds the object: the call that made it, repeated with the same arguments,\n"
    "then the building steps taken on it since. Raises TypeError for an object that the\n"
    "module made itself rather than a call from Python.";
inline constexpr const char kReduceAsMadeWithCredentialsDoc[] =
    "__reduce__($self)\n--\n\n"
    "How pickle rebuilds the object: the call that made it, repeated with the same arguments,\n"
    "then the building steps taken on it since. Those arguments include the credentials it\n"
    "was made with (an API key, a token, a password in a URL): whoever reads the pickle\n"
    "reads them. Raises TypeError for an object that the module made itself.";
inline constexpr const char kReduceWithContentDoc[] =
    "__reduce__($self)\n--\n\n"
    "How pickle rebuilds the object: the call that made it, repeated with the same arguments,\n"
    "then the building steps taken on it since and its content, which `__setstate__` puts\n"
    "back. Raises TypeError for an object that the module made itself.";
inline constexpr const char kReduceRefusedDoc[] =
    "__reduce__($self)\n--\n\n"
    "Raises TypeError: the object holds something live (a connection, a process or a\n"
    "stream), so it does not pickle; pickle the settings it was made from instead.";
inline constexpr const char kSetStateParameters[] = "(state, /)";
inline constexpr const char kSetStateDoc[] =
    "__setstate__($self, state, /)\n--\n\n"
    "Repeats the building steps and puts back the content of a pickle, on the object that\n"
    "pickle has just made; returns None. Raises TypeError when `state` is not a pickle's.";

// Called while a failure of putting back a pickle's content is handled:
// content that does not read is the caller's bad input, whatever part of
// the reader found it, so the failure is rethrown as ValueError "the
// pickle's content does not read: {why}". Interruptions, Python's own
// exceptions and a failed allocation go on as they are.
[[noreturn]] void content_does_not_read();

// Runs a content writer's `work` with the interpreter lock released
// (block_on), its failures raised as content_does_not_read says: a writer
// that releases the lock itself calls this rather than block_on, which
// would raise a core error as RuntimeError.
template <class Work>
decltype(auto) restore_released(Work&& work) {
  return block_on([&]() -> decltype(auto) {
    try {
      return work();
    } catch (...) {
      content_does_not_read();
    }
  });
}

// Keeps in `object` (of a class that records recipes, freshly made) the call
// that made it: `callable` and the arguments `values` matched to `signature`
// (nullptr for an omitted "..." default). Returns `object`, or drops it and
// throws PythonErrorSet when the record cannot be made.
PyObject* record_making(const ClassDef& definition, PyObject* object, PyObject* callable,
                        const CallSignature& signature, PyObject* const* values);

// The same for an object made by a static method or module function, whose
// receiver `owner` is the class or module it is found on by its name.
PyObject* record_making_by(const ClassDef& definition, PyObject* object, PyObject* owner,
                           const CallSignature& signature, PyObject* const* values);

// The same for an object made by a method of `receiver`: the pickle calls
// that method (an operator.methodcaller) on the receiver rebuilt first, so
// that a copy (copy.copy, copy.deepcopy) calls it on the copied receiver,
// not on the original one. `receiver_changed`: the method changed its
// receiver in a way no building step records (StateGraph.compile empties
// the builder), so the recipe keeps a receiver rebuilt as it was made.
PyObject* record_making_on(const ClassDef& definition, PyObject* object, PyObject* receiver,
                           const CallSignature& signature, PyObject* const* values, bool receiver_changed);

// The same for an object made by `left + right` (operator.add).
PyObject* record_addition(const ClassDef& definition, PyObject* object, PyObject* left, PyObject* right);

// Appends to `object`'s recipe the building step `signature` names, with the
// arguments `values` (`values` may be null for a method without parameters:
// `signature` is then not prepared and the step cannot be named, so the
// object stops pickling rather than pickle to something else).
void record_step(const ClassDef& definition, PyObject* object, const CallSignature* signature,
                 PyObject* const* values);

}  // namespace tarnwick::py
