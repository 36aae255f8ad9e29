// Python references that a Python object reaches only through native
// objects, shown to the cyclic collector so that a cycle through them is
// reclaimed: a callable kept by a native embedder or request hook that
// refers back to the Python object holding that embedder or model.
//
// Native objects are shared (by decorators, caches, running calls), so a
// reference is shown only while every owner of every native holder on the
// way to it is accounted for: the previous holder on the path (for the first,
// the Python object itself), plus holders registered by Python objects that
// were built over it (SourceObjects below), when those are accounted for in
// turn. Anything else holding a native on the way (a running call, a binding
// that did not register) hides the reference: shown too rarely, a cycle stays
// (a leak); shown too often, a live object would be freed, which this rules
// out.
//
//   // FunctionEmbeddings: the callable inside its native embedder
//   HiddenReferences refs = HiddenReferences::at(embedder, embedder->callable_slot());
//   // a decorator over that object: keeps it alive, claims its native
//   SourceObjects sources;
//   sources.add(PyRef::borrow(object), embedder);
//   sources.bind(decorator_native);
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <utility>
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

  // Visits each reference whose path is accounted for all the way.
  int traverse(visitproc visit, void* arg) const;
  // Drops each reference that traverse shows: its holder then finds the slot
  // empty (the object was garbage; the holder's users must expect that).
  void clear();

 private:
  struct Holder {
    std::weak_ptr<const void> owner;
    const void* address;  // the registry's key; read only while `owner` lives
  };
  struct Entry {
    std::vector<Holder> path;  // outermost first
    PyRef* slot;
  };
  static bool accounted_for(const Entry& entry);
  std::vector<Entry> entries_;
};

// The Python objects a Python object was built over (the models of a
// wrapper, the embedder of a cache): kept alive by it and shown to the
// collector, each with the native it handed over, which the object's own
// native (bound later) holds. While the object lives, that holder counts as
// an accounted owner of the source's native, so the source can still show
// what it keeps.
class SourceObjects {
 public:
  SourceObjects() = default;
  SourceObjects(SourceObjects&&) noexcept = default;
  SourceObjects& operator=(SourceObjects&&) noexcept;
  SourceObjects(const SourceObjects&) = delete;
  SourceObjects& operator=(const SourceObjects&) = delete;
  ~SourceObjects();

  // `object` handed over `native`; call once per handing (a list naming an
  // object twice hands it twice).
  void add(PyRef object, std::shared_ptr<const void> native);
  // The native built over the sources added since the last bind, which holds
  // each of their natives once per add; registers its claims on them.
  void bind(const std::shared_ptr<const void>& holder);
  // Moves `other`'s sources in (their claims stay as they were).
  void merge(SourceObjects&& other);

  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  void unregister() noexcept;

  std::vector<PyRef> objects_;
  std::vector<std::shared_ptr<const void>> natives_;  // until bind
  std::vector<std::pair<const void*, std::uint64_t>> claims_;  // the claimed native, registry id
};

}  // namespace tarnwick::py
