// The classes of `tarnwick.store`: InMemoryStore, a handle on one native
// in-memory store, and SemanticStore, a semantic store over the item table
// of an InMemoryStore object. Every holder shares the one table (and its
// lock); nothing is copied. Methods convert their arguments in the order the
// class fixes (the key before the namespace), block on the native store with
// the interpreter lock released, and convert the results back with the lock.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/object.hpp"
#include "hidden_references.hpp"

namespace tarnwick::kv {
class InMemoryStore;
class SemanticStore;
}  // namespace tarnwick::kv

namespace tarnwick::py {
class ClassDef;
}  // namespace tarnwick::py

namespace tarnwick::py::store {

inline constexpr const char kModule[] = "tarnwick.store";

struct InMemoryStore {
  // Its clock is the system's; tests build one over a core::ManualClock.
  std::shared_ptr<kv::InMemoryStore> native;

  static const ClassDef& definition();
  static InMemoryStore create();

  void put(const Object& namespace_path, std::string key, const Object& value, std::optional<std::uint64_t> ttl_ms) const;
  Object get(const Object& namespace_path, std::string key) const;
  bool remove(const Object& namespace_path, std::string key) const;  // the Python method `delete`
  Object pop(const Object& namespace_path, std::string key) const;
  Object search(const Object& namespace_prefix, std::optional<std::string> query_text, std::optional<List> matches,
                std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) const;
  Object list_namespaces(const Object& prefix, std::optional<std::uint64_t> limit) const;
  std::size_t len() const;
  std::string repr() const;
  // A pickle's content: every item with its times, and putting them back.
  Bytes content() const;
  void restore_content(Bytes content);
};

struct SemanticStore {
  std::shared_ptr<kv::SemanticStore> native;
  SourceObjects sources;  // its embedder object, shown to the collector

  static const ClassDef& definition();
  static SemanticStore create(const Object& store, const Object& embedder);

  void put(const Object& namespace_path, std::string key, std::string text, const Object& value,
           std::optional<std::uint64_t> ttl_ms) const;
  Object get(const Object& namespace_path, std::string key) const;
  bool remove(const Object& namespace_path, std::string key) const;  // the Python method `delete`
  Object search(const Object& namespace_prefix, std::string query, std::uint64_t k) const;
  std::string repr() const { return "SemanticStore()"; }

  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }
};

}  // namespace tarnwick::py::store
