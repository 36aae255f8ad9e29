// The memory classes of `tarnwick.memory`: conversation memories kept in
// process memory. Each Python object holds one shared reference to its
// native memory behind a state lock (guarded_memory.hpp), never handed to
// another object. Arguments are converted before the lock is taken, so a
// refused argument leaves the memory as it was; results are converted after
// it is released. Snapshot bytes are read before the lock is taken, too.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "memory/guarded_memory.hpp"
#include "tarnwick/memory/buffer_memory.hpp"
#include "tarnwick/memory/token_buffer_memory.hpp"

namespace tarnwick::py {
class ClassDef;
}  // namespace tarnwick::py

namespace tarnwick::py::memory {

inline constexpr const char kModule[] = "tarnwick.memory";

// The last `max_messages` non-system messages, and a pinned message.
struct BufferMemory {
  std::shared_ptr<GuardedMemory<tarnwick::memory::BufferMemory>> state;

  static const ClassDef& definition();
  static BufferMemory create(std::uint64_t max_messages);
  static BufferMemory from_bytes(std::uint64_t max_messages, Bytes bytes);
  void append(Object message) const;
  Object messages() const;
  void clear() const;
  void set_system(std::optional<Object> message) const;
  Bytes to_bytes() const;
  void restore(Bytes bytes) const;
  std::string repr() const;
};

// The newest messages that fit, with the pin, into `max_tokens` as a Python
// callable counts them.
struct TokenBufferMemory {
  std::shared_ptr<GuardedMemory<tarnwick::memory::TokenBufferMemory>> state;
  HiddenReferences references;  // the counter's callable

  static const ClassDef& definition();
  static TokenBufferMemory create(std::uint64_t max_tokens, Object counter);
  void append(Object message) const;
  Object messages() const;
  void clear_history() const;  // Python's clear()
  void set_system(std::optional<Object> message) const;
  Bytes to_bytes() const;
  void restore(Bytes bytes) const;
  std::string repr() const;

  int traverse(visitproc visit, void* arg) const { return references.traverse(visit, arg); }
  void clear() { references.clear(); }  // the collector's
};

}  // namespace tarnwick::py::memory
