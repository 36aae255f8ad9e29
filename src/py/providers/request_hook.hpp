// The `on_request` argument of the chat classes: a Python object that every
// request of the provider shows its body to, just before it is sent.
#pragma once

#include <memory>
#include <optional>

#include "binding/object.hpp"
#include "hidden_references.hpp"
#include "tarnwick/http/provider_transport.hpp"

namespace tarnwick::py::providers {

// The provider hook made from `callable`, or null when it is None or absent.
// The hook calls callable(model, body) with the interpreter lock taken on
// whichever thread sends the request; the body is a fresh dict (changing it
// changes nothing that is sent) and the return value is ignored. Nothing the
// callable does reaches the request: an exception, or a body that cannot be
// converted, is logged as a warning (target "tarnwick::providers") and the
// request goes on. Whether the object is callable is not tested here.
// REQUIRES: the lock.
std::shared_ptr<const http::OnRequestHook> make_request_hook(const std::optional<Object>& callable);

// The same hook, with the callable as the hook keeps it, for the collector
// (hidden_references.hpp): a provider holding `hook` shows it through
// `references.behind(provider)`.
struct RequestHook {
  std::shared_ptr<const http::OnRequestHook> hook;
  HiddenReferences references;
};
RequestHook make_request_hook_with_references(const std::optional<Object>& callable);

}  // namespace tarnwick::py::providers
