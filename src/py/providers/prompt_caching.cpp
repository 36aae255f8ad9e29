/*
 * Wraps a chat model so that selected messages are marked as cache breakpoints, and reads the
 * Python arguments that select them. The FromPython specialisation turns `cache_indices` into a
 * CacheIndices list; create() copies that and the other two settings into a policy, resolves the
 * model and gives both to the native decorator. The policy is fixed from then on, and calls run
 * through the invoke and ainvoke inherited from DecoratorChat.
 */
#include "providers/prompt_caching.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "binding/bind.hpp"
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"
#include "tarnwick/resilience/prompt_caching.hpp"

namespace tarnwick::py {

providers::CacheIndices FromPython<providers::CacheIndices>::convert(PyObject* object) {
  // Must come before the sequence test, which a str passes: otherwise "12" would be walked
  // character by character and fail with a misleading error about an item.
  if (PyUnicode_Check(object)) convert_internal::refuse_str_as_list();
  if (!PySequence_Check(object)) throw conversion_error(object, kSequenceName);
  providers::CacheIndices indices;
  // The length is only a hint: a sequence that cannot tell it is still read
  // to its end.
  const Py_ssize_t hint = PySequence_Size(object);
  // A failed PySequence_Size() returns -1 and leaves a Python exception set. It has to be cleared,
  // or the PyErr_Occurred() check after the loop would take it for a failed iteration.
  if (hint < 0) {
    PyErr_Clear();
  } else {
    indices.positions.reserve(static_cast<std::size_t>(hint));
  }
  // PyObject_GetIter() returns a new reference, which Object takes over, or null with the Python
  // exception already set; PythonErrorSet reports that exception instead of a new one.
  const Object iterator = Object::steal(PyObject_GetIter(object));
  if (!iterator) throw PythonErrorSet{};
  // Order and duplicates are kept: [2, 0, 2] gives the positions 2, 0, 2. A negative number or a
  // non-integer fails in from_python() and ends the conversion.
  while (const Object item = Object::steal(PyIter_Next(iterator.get()))) {
    indices.positions.push_back(from_python<std::uint64_t>(item.get()));
  }
  // PyIter_Next() returns null both at the end and on an error, so only the error indicator tells
  // a finished sequence from one that raised halfway. Without this check a partial list would be
  // accepted.
  if (PyErr_Occurred() != nullptr) throw PythonErrorSet{};
  return indices;
}

}  // namespace tarnwick::py

namespace tarnwick::py::providers {

namespace {

constexpr std::string_view kPromptCachingChatDoc =
    "Mark messages as prompt-cache breakpoints before any chat model sees\n"
    "them, so that providers with prompt caching (Anthropic, Bedrock's\n"
    "Anthropic models) reuse the cached prefix and bill it at the cache-read\n"
    "rate. Providers without prompt caching ignore the marks, so this fits in\n"
    "front of any model.\n"
    "\n"
    "Policies, applied to every call:\n"
    "  - `cache_system` (default True): mark the first system message.\n"
    "  - `cache_last_user_if_over` (default None): mark the last user message\n"
    "    when its text is longer than this many bytes (UTF-8).\n"
    "  - `cache_indices` (default None): mark the messages at these positions;\n"
    "    positions past the end are skipped.\n"
    "Marks are only added: a message sent with `\"cache\": True` keeps it.\n"
    "\n"
    "Keep the policy small: providers accept only a few cache breakpoints per\n"
    "request (Anthropic: 4), and this class does not check the count.\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import AnthropicChat, PromptCachingChat\n"
    "chat = PromptCachingChat(AnthropicChat(api_key=..., model=\"claude-sonnet-4-6\"),\n"
    "                         cache_last_user_if_over=4096)\n"
    "resp = chat.invoke([{\"role\": \"system\", \"content\": long_instructions},\n"
    "                    {\"role\": \"user\", \"content\": question}])\n"
    "```";

}  // namespace

// The policy is completed before the model is resolved. `cache_indices` arrives by const
// reference, so its positions are copied and the argument is left unchanged.
PromptCachingChat PromptCachingChat::create(const Object& model, bool cache_system,
                                            std::optional<std::uint64_t> cache_last_user_if_over,
                                            const std::optional<CacheIndices>& cache_indices) {
  resilience::PromptCachePolicy policy;
  policy.cache_system = cache_system;
  // The test is for presence, not for a non-zero value: a threshold of 0 is stored like any other,
  // while None leaves the policy's own default in place.
  if (cache_last_user_if_over) policy.cache_last_user_if_over = static_cast<std::size_t>(*cache_last_user_if_over);
  // Positions are not compared with a message count here, since the policy is fixed before any
  // call and conversations differ in length.
  if (cache_indices) policy.cache_indices.assign(cache_indices->positions.begin(), cache_indices->positions.end());
  WrappedModel wrapped = wrapped_model(model.get());
  return PromptCachingChat(
      std::make_shared<resilience::PromptCachingChatModel>(std::move(wrapped.model), std::move(policy)),
      std::move(wrapped.sources));
}

const ClassDef& PromptCachingChat::definition() {
  using Bind = py::Bind<PromptCachingChat>;
  // The signature text carries the Python defaults; create() has none in C++. `cache_system=True`
  // there and the docstring's "default True" describe the same value and must change together.
  static const ClassDef definition = Bind::class_def(kModule, "PromptCachingChat", kPromptCachingChatDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&PromptCachingChat::create>(
          "(model, cache_system=True, cache_last_user_if_over=None, cache_indices=None)",
          "(model: ChatModel, cache_system: bool, cache_last_user_if_over: int | None, cache_indices: list[int] | "
          "None)"),
      Bind::repr<&PromptCachingChat::repr>(),
      Bind::yields<kChatModelRole, &PromptCachingChat::inner>(),
      Bind::method<&DecoratorChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&DecoratorChat::invoke>(
          "invoke", doc<kChatInvokeSignature,
                        "Marks the messages that the policies select as cache breakpoints, forwards the\n"
                        "call to the wrapped model and returns its reply dict. Raises what the wrapped model\n"
                        "raises: RuntimeError when the call fails, ValueError or TypeError for a malformed\n"
                        "message.">(),
          kChatInvokeTypes),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
