// PiiScrubbingChat: personal data (e-mail addresses, phone numbers, card
// numbers, keys, ...) is replaced by its kind label ("<EMAIL>") in user
// messages, and on request in system messages and in the reply, before the
// wrapped model sees them (or the caller sees the reply).
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <memory>
#include <string>

#include "binding/object.hpp"
#include "binding/role.hpp"
#include "providers/decorator_chat.hpp"

namespace tarnwick::resilience {
class PiiScrubber;
}

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::providers {

// What a `scrubber` argument accepts: objects that yield a scrubber (its
// patterns, their order and its Luhn switch) in this role, which the
// evaluators' PiiScrubber class declares.
inline constexpr Role<std::shared_ptr<const resilience::PiiScrubber>> kPiiScrubberRole{"PII scrubber", "Scrubber"};

class PiiScrubbingChat : public DecoratorChat {
 public:
  using DecoratorChat::DecoratorChat;
  static const ClassDef& definition();
  // The two switches are read first, then `model` goes through the
  // chat-model extractor, then `scrubber` is checked (None: the built-in
  // table with the Luhn check).
  static PiiScrubbingChat create(const Object& model, const Object& scrubber, bool scrub_system, bool scrub_outputs);

  std::string repr() const { return repr_of("PiiScrubbingChat"); }
};

}  // namespace tarnwick::py::providers
