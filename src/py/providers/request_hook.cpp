#include "providers/request_hook.hpp"

#include <cxxabi.h>

#include <string>
#include <utility>

#include "binding/json.hpp"
#include "bridge.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::py::providers {

namespace {

constexpr const char kTarget[] = "tarnwick::providers";

// A new reference to the Python form of `body`, or null with the
// conversion's exception set.
PyObject* body_to_py(const core::Json& body) {
  try {
    return json_to_py(body);
  } catch (const PendingError& error) {
    error.raise();
  } catch (const PythonErrorSet&) {
  }
  return nullptr;
}

void call_hook(const PyRef& held, std::string_view model, const core::Json& body) {
  try {
    with_python([&] {
      // A reference of the call's own: the collector may drop the shared one
      // while the callable runs (it can release the lock).
      PyRef callable = held.clone();
      if (!callable) return;
      Object body_object = Object::steal(body_to_py(body));
      if (!body_object) {
        const std::string error = take_exception_text();
        TARNWICK_WARN(kTarget, "on_request: failed to convert body to Python", {"error", error});
        return;
      }
      Object model_object =
          Object::steal(PyUnicode_FromStringAndSize(model.data(), static_cast<Py_ssize_t>(model.size())));
      Object arguments =
          model_object ? Object::steal(PyTuple_Pack(2, model_object.get(), body_object.get())) : Object();
      Object result;
      try {
        if (arguments) result = Object::steal(PyObject_Call(callable.get(), arguments.get(), nullptr));
      } catch (abi::__forced_unwind&) {
        // The exiting interpreter ended this thread inside the callable (it
        // gave the lock up and wanted it back): the unwind runs without the
        // lock, so the call's objects are let go, not released.
        (void)arguments.release();
        (void)model_object.release();
        (void)body_object.release();
        (void)callable.release();
        throw;
      }
      if (!result) {
        const std::string error = take_exception_text();
        TARNWICK_WARN(kTarget, "on_request: Python callback raised", {"error", error});
      }
    });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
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
      [held = hook.callable_](std::string_view model, const core::Json& body) { call_hook(*held, model, body); });
  return hook;
}

HiddenReferences RequestHook::references() const {
  if (!callable_) return {};
  return HiddenReferences::at(callable_, callable_.get()).behind(native_);
}

std::shared_ptr<const tarnwick::providers::common::OnRequestHook> make_request_hook(const std::optional<Object>& callable) {
  return RequestHook::from(callable).native();
}

}  // namespace tarnwick::py::providers
