// Roles: kinds of native object that bindings take from Python objects of
// several classes (a chat model, an embedder, a retriever). A class says what
// its objects yield in a role with a row of its own table,
//
//   Bind::yields<kChatModelRole, &OpenAIChat::inner>(),
//
// and a taker finds that row through the object's type in one lookup, so a
// new class joins a role where it is defined and no taker keeps a list of
// classes. Bound types cannot be subclassed, so an object's own type is the
// only one to look at. A taker that accepts only some of a role's classes
// (the bases of a few retrievers, the embedders a chunker takes) has a role
// of its own for that subset, which those classes declare beside the
// general one. REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>

#include "binding/class_def.hpp"

namespace tarnwick::py {

// One role, yielding a Native. Define each as an inline constexpr variable in
// the header of its takers: its address is its identity.
template <class Native_>
struct Role {
  using Native = Native_;
  const char* name;  // for the panic of a class that declares the role twice
  // The role's type in the stubs: a base of every class that yields it,
  // which parameters taking the role name.
  const char* type_name = nullptr;
};

// What `object` yields in `role`, or nullopt when its class plays no part in
// it. Throws whatever the class's yield throws (a conflicting borrow).
template <class Native>
std::optional<Native> yielded_in(const Role<Native>& role, PyObject* object) {
  const ClassDef* definition = ClassDef::of(Py_TYPE(object));
  const RoleYield yield = definition != nullptr ? definition->yield_in(&role) : nullptr;
  std::optional<Native> native;
  if (yield != nullptr) yield(object, &native);
  return native;
}

}  // namespace tarnwick::py
