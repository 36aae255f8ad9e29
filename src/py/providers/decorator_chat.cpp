/*
 * Runs a Python chat call through a decorator's native model. The model is fetched with a null
 * check, the arguments become a ChatCall, and the reply comes back as a dict or an awaitable. A
 * decorator starts from the model and source pair that the extractor yields.
 */
#include "providers/decorator_chat.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "bridge.hpp"
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"
#include "providers/messages.hpp"

namespace tarnwick::py::providers {

WrappedModel wrapped_model(PyObject* object) {
  ExtractedChatModel extracted = extract_chat_model_with_source(object);
  // Copied, not moved: the next line still needs the pointer, to register the source against this
  // same model.
  WrappedModel wrapped{extracted.model, {}};
  wrapped.sources.add(std::move(extracted.source), std::move(extracted.model));
  return wrapped;
}

const std::shared_ptr<core::ChatModel>& DecoratorChat::model() const {
  // Reachable only from a finaliser that runs after the collector cleared a
  // cycle through this object.
  if (!inner_) throw PendingError(PyExc_RuntimeError, "chat model was cleared by the garbage collector");
  return inner_;
}

Object DecoratorChat::invoke(List messages, std::optional<double> temperature,
                             std::optional<std::uint32_t> max_tokens) const {
  // For a cleared object model() throws here, before chat_call is entered.
  ChatCall call = chat_call(model(), messages, temperature, max_tokens);
  return chat_response_to_py(block_on(call, PyExc_ValueError));
}

Object DecoratorChat::ainvoke(List messages, std::optional<double> temperature,
                              std::optional<std::uint32_t> max_tokens) const {
  return ainvoke_chat(chat_call(model(), messages, temperature, max_tokens), PyExc_ValueError);
}

std::string DecoratorChat::repr_of(const char* class_name) const {
  return fmt::format("{}(inner={})", class_name, model()->name());
}

}  // namespace tarnwick::py::providers
