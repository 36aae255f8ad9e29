// Python references that a Python object reaches only through native
// objects, shown to the cyclic collector so that a cycle through them is
// reclaimed: a callable kept by a native embedder or request hook that
// refers back to the Python object holding that embedder or model.
//
// Native objects are shared (by decorators, caches, running calls), so a
// reference is shown only while the Python object is its one way in: every
// native holder on the path from the object down to the reference has a
// single owner, the previous one on the path (the first: the object). A
// reference reached along more than one path is then shown by none of them,
// and the collector sees it as alive: shown too rarely, a cycle stays (a
// leak); shown too often, a live object would be freed, which this rules out.
//
//   // FunctionEmbeddings: the callable inside its native embedder
//   HiddenReferences refs = HiddenReferences::at(embedder, embedder->callable_slot());
//   // a decorator over it: the same callable, one native holder further out
//   HiddenReferences outer = refs.behind(decorator);
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "bridge.hpp"

namespace tarnwick::py {

class HiddenReferences {
 public:
  HiddenReferences() = default;

  // The reference in `slot`, which lives inside `holder` as long as it does.
  static HiddenReferences at(const std::shared_ptr<const void>& holder, PyRef* slot);

  // These references as seen from a native object `outer` that holds the
  // outermost holder of each of them.
  HiddenReferences behind(const std::shared_ptr<const void>& outer) const;
  // Adds `other`'s references to these.
  void add(const HiddenReferences& other);

  // Visits each reference whose path is held once all the way.
  int traverse(visitproc visit, void* arg) const;
  // Drops each reference that traverse shows: its holder then finds the slot
  // empty (the object was garbage; the holder's users must expect that).
  void clear();

 private:
  struct Entry {
    std::vector<std::weak_ptr<const void>> path;  // outermost first
    PyRef* slot;
  };
  static bool held_once(const Entry& entry);
  std::vector<Entry> entries_;
};

}  // namespace tarnwick::py
