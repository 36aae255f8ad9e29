// The members the memory classes share (append, messages, set_system): the
// argument converted with the interpreter lock held, the memory changed or
// copied under its state lock with the interpreter lock released, the
// result converted after.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "binding/object.hpp"
#include "bridge.hpp"
#include "memory/guarded_memory.hpp"
#include "memory/message_dict.hpp"
#include "providers/messages.hpp"

namespace tarnwick::py::memory {

template <class Native>
void append_message(GuardedMemory<Native>& state, PyObject* message) {
  core::Message converted = message_from_dict(message);
  block_on([&] { state.with_lock([&](Native& memory) { memory.append(std::move(converted)); }); });
}

template <class Native>
Object messages_of(GuardedMemory<Native>& state) {
  const std::vector<core::Message> copies =
      block_on([&] { return state.with_lock([](const Native& memory) { return memory.messages(); }); });
  return providers::message_to_py(copies);
}

// None (or nothing) removes the pin.
template <class Native>
void set_pin(GuardedMemory<Native>& state, const std::optional<Object>& message) {
  std::optional<core::Message> pin;
  if (message && message->get() != Py_None) pin = message_from_dict(message->get());
  block_on([&] { state.with_lock([&](Native& memory) { memory.set_system(std::move(pin)); }); });
}

}  // namespace tarnwick::py::memory
