/*
 * Turns an optional Python callable into the native hook that is given each model name and request
 * body. RequestHook::from puts the callable in one shared PyRef slot, held by both the RequestHook
 * and the closure behind native_, so that emptying the slot takes effect in the closure too. The
 * closure runs call_hook, which turns a failed Python call into a warning and passes a forced
 * unwind on.
 */
#include "providers/request_hook.hpp"

#include "tarnwick/runtime/forced_unwind.hpp"

#include <string>
#include <utility>

#include "callback.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::py::providers {

namespace {

constexpr const char kTarget[] = "tarnwick::providers";

using HookCallback = Callback<void(std::string_view, const core::Json&)>;

void call_hook(const HookCallback& hook, std::string_view model, const core::Json& body) {
  try {
    hook(model, body);
  } catch (const CallbackError& error) {
    switch (error.stage()) {
      case CallbackStage::kCleared:
        return;  // the collector dropped the callable: the hook does nothing
      case CallbackStage::kArguments:
        TARNWICK_WARN(kTarget, "on_request: failed to convert body to Python", {"error", std::string(error.what())});
        return;
      case CallbackStage::kCall:
      case CallbackStage::kResult:
        TARNWICK_WARN(kTarget, "on_request: Python callback raised", {"error", std::string(error.what())});
        return;
    }
  } catch (tarnwick::runtime::ForcedUnwind&) {
    throw;
  } catch (...) {
    // A forced unwind that did not match the typed handler above is recognised here and must go on
    // as well; other exceptions end in this handler.
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    // The interpreter is exiting, or a panic came through the callable:
    // either way the request goes on as built.
  }
}

}  // namespace

RequestHook RequestHook::from(const std::optional<Object>& callable) {
  RequestHook hook;
  if (!callable || callable->is_none()) return hook;
  hook.callable_ = std::make_shared<PyRef>(PyRef::borrow(callable->get()));
  hook.native_ = std::make_shared<const tarnwick::providers::common::OnRequestHook>(
      [hook = HookCallback(hook.callable_)](std::string_view model, const core::Json& body) {
        call_hook(hook, model, body);
      });
  return hook;
}

HiddenReferences RequestHook::references() const {
  // The chain follows ownership: the slot first, then native_, whose closure holds it.
  if (!callable_) return {};
  return HiddenReferences::at(callable_, callable_.get()).behind(native_);
}

std::shared_ptr<const tarnwick::providers::common::OnRequestHook> make_request_hook(const std::optional<Object>& callable) {
  return RequestHook::from(callable).native();
}

}  // namespace tarnwick::py::providers
