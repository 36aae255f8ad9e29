// SelfConsistencyChat: asks the wrapped chat model the same question several
// times at once, at one fixed temperature, and returns the answer a vote
// picks, with the usage of every successful sample added up. The vote is the
// most frequent answer after case and white-space folding, or, with a
// Python voter, the most frequent key the voter gives the answers.
//
// The object keeps the voter alive (the native model holds it) and shows it
// to the cyclic collector while the object is the model's only holder.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "providers/decorator_chat.hpp"

namespace tarnwick::py {
class ClassDef;
}  // namespace tarnwick::py

namespace tarnwick::py::providers {

class SelfConsistencyChat : public DecoratorChat {
 public:
  static const ClassDef& definition();
  // `samples` (0 counts as 1) and `temperature` are read first, then
  // `model` goes through the chat-model extractor. Any voter but None is
  // kept, callable or not: one that cannot be called abstains on every answer.
  static SelfConsistencyChat create(const Object& model, std::uint64_t samples, double temperature,
                                    const Object& voter);

  std::string repr() const { return repr_of("SelfConsistencyChat"); }

  // The collector's view: the wrapped chat object and the voter, which the
  // native model keeps (shown while every holder on the way is accounted for).
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  SelfConsistencyChat(std::shared_ptr<core::ChatModel> model, SourceObjects sources, HiddenReferences voter)
      : DecoratorChat(std::move(model), std::move(sources)), voter_(std::move(voter)) {}

  HiddenReferences voter_;  // empty for the default vote
};

}  // namespace tarnwick::py::providers
