// The `on_request` argument of the chat classes: a Python object that every
// request of the provider shows its body to, just before it is sent.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "tarnwick/providers/common/provider_transport.hpp"

namespace tarnwick::py {
class PyRef;
}

namespace tarnwick::py::providers {

// The hook made from `callable`, or an empty one when it is None or absent.
// The hook calls callable(model, body) with the interpreter lock taken on
// whichever thread sends the request; the body is a fresh dict (changing it
// changes nothing that is sent) and the return value is ignored. Nothing the
// callable does reaches the request: an exception, or a body that cannot be
// converted, is logged as a warning (target "tarnwick::providers") and the
// request goes on. Whether the object is callable is not tested here.
//
// The Python object that made the provider shows the callable to the
// collector through `references()` (a hook that refers back to its own chat
// object makes a cycle); it keeps those, not this value, which would hold the
// hook a second time. A callable the collector dropped turns the hook into
// one that does nothing. REQUIRES: the lock for everything here.
class RequestHook {
 public:
  RequestHook() = default;
  static RequestHook from(const std::optional<Object>& callable);

  // What the provider's settings take: null when there is no callable.
  const std::shared_ptr<const tarnwick::providers::common::OnRequestHook>& native() const noexcept { return native_; }

  // The callable as the native hook keeps it: a holder of native() shows it
  // through `references().behind(holder)` (hidden_references.hpp).
  HiddenReferences references() const;

 private:
  std::shared_ptr<PyRef> callable_;  // shared with native_, which reads it under the lock
  std::shared_ptr<const tarnwick::providers::common::OnRequestHook> native_;
};

// RequestHook::from(callable).native(), for owners that keep no RequestHook.
std::shared_ptr<const tarnwick::providers::common::OnRequestHook> make_request_hook(const std::optional<Object>& callable);

}  // namespace tarnwick::py::providers
