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
#include <tuple>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "memory/guarded_memory.hpp"
#include "tarnwick/memory/buffer_memory.hpp"
#include "tarnwick/memory/summary_buffer_memory.hpp"
#include "tarnwick/memory/token_buffer_memory.hpp"
#include "tarnwick/memory/vector_store_memory.hpp"

namespace tarnwick::py {
class ClassDef;
struct FunctionEntry;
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
  // Folds the oldest `summarize_count` messages and the pin into a summary
  // pin; the model works with no lock held (compaction.hpp).
  void summarize_and_compact(Object model, std::uint64_t summarize_count) const;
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

// A pin, a running summary written by a chat model, and recent messages.
struct SummaryBufferMemory {
  std::shared_ptr<GuardedMemory<tarnwick::memory::SummaryBufferMemory>> state;

  static const ClassDef& definition();
  static SummaryBufferMemory create(std::uint64_t max_recent_messages, std::uint64_t summarize_chunk);
  static SummaryBufferMemory from_bytes(std::uint64_t max_recent_messages, std::uint64_t summarize_chunk, Bytes bytes);
  void append(Object message) const;
  Object messages() const;
  void clear() const;
  void set_system(std::optional<Object> message) const;
  std::optional<std::string> running_summary() const;
  std::uint64_t recent_len() const;
  bool needs_compact() const;
  bool compact(Object model) const;
  bool compact_all(Object model) const;
  Bytes to_bytes() const;
  void restore(Bytes bytes) const;
  std::string repr() const;
};

// Past messages recalled by embedding similarity. The native memory guards
// itself; its holders never wait for the interpreter lock.
struct VectorStoreMemory {
  std::shared_ptr<tarnwick::memory::VectorStoreMemory> native;
  SourceObjects sources;  // the embeddings object

  static const ClassDef& definition();
  static VectorStoreMemory create(Object embeddings, std::uint64_t default_top_k);
  void append(Object message) const;
  void set_system(std::optional<Object> message) const;
  std::uint64_t embedded_len() const { return native->embedded_len(); }
  std::uint64_t pending_len() const { return native->pending_len(); }
  void clear_all() const { native->clear(); }  // Python's clear()
  std::uint64_t flush() const;
  // A pickle's content, and putting it back into a new memory.
  std::tuple<Bytes, Bytes, Bytes, Bytes> content() const;
  void restore(std::tuple<Bytes, Bytes, Bytes, Bytes> content) const;
  Object retrieve_for(std::string query, std::uint64_t k) const;
  Object build_context(std::string query, Object current, std::uint64_t k) const;
  std::string repr() const;

  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }  // the collector's
};

// summarize_conversation(model, messages, prior_summary=None)
extern const FunctionEntry kSummarizeConversation;

}  // namespace tarnwick::py::memory
