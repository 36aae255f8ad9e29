// PiiScrubbingChat: personal data (e-mail addresses, phone numbers, card
// numbers, keys, ...) is replaced by its kind label ("<EMAIL>") in user
// messages, and on request in system messages and in the reply, before the
// wrapped model sees them (or the caller sees the reply).
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <string>

#include "binding/object.hpp"
#include "providers/decorator_chat.hpp"

namespace tarnwick::py {
class ClassDef;
}

namespace tarnwick::py::providers {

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
