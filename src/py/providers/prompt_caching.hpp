// PromptCachingChat: marks chosen messages of every call as prompt-cache
// breakpoints (the message's `cache` flag) before the wrapped model sees
// them: the first system message, the last user message when its text is
// long, and messages chosen by position. Providers with prompt caching turn
// a mark into a breakpoint; the others ignore it.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.hpp"
#include "binding/object.hpp"
#include "providers/decorator_chat.hpp"

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::providers {

// The `cache_indices` argument: message positions, in the given order.
struct CacheIndices {
  std::vector<std::uint64_t> positions;
};

class PromptCachingChat : public DecoratorChat {
 public:
  using DecoratorChat::DecoratorChat;
  static const ClassDef& definition();
  // Every argument is read first (argument errors name it), then `model`
  // goes through the chat-model extractor.
  static PromptCachingChat create(const Object& model, bool cache_system,
                                  std::optional<std::uint64_t> cache_last_user_if_over,
                                  const std::optional<CacheIndices>& cache_indices);

  std::string repr() const { return repr_of("PromptCachingChat"); }
};

}  // namespace tarnwick::py::providers

namespace tarnwick::py {

// Any sequence but a str, read by iteration: a str raises TypeError "Can't
// extract `str` to `Vec`", an object that fails the sequence test (a set, a
// generator) the "Sequence" conversion error, an item the conversion error
// of an unsigned 64-bit integer.
template <>
struct FromPython<providers::CacheIndices> {
  static providers::CacheIndices convert(PyObject* object);
};

}  // namespace tarnwick::py
