// TokenBudgetChat: a limit, in tokens of the wrapped model's tokenizer, on
// the message list of every call; lists over it are refused (strict, the
// default) or trimmed to the system messages and the newest turns that fit.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <string>

#include "binding/object.hpp"
#include "providers/decorator_chat.hpp"

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::providers {

class TokenBudgetChat : public DecoratorChat {
 public:
  using DecoratorChat::DecoratorChat;
  static const ClassDef& definition();
  // `max_tokens` and `auto_trim` are read first, then `model` goes through
  // the chat-model extractor.
  static TokenBudgetChat create(const Object& model, std::uint64_t max_tokens, bool auto_trim);

  std::string repr() const { return repr_of("TokenBudgetChat"); }
};

}  // namespace tarnwick::py::providers
