/*
 * Puts a scrubbing decorator around a chat model and declares the Python class for it. create()
 * resolves the wrapped model, builds the native decorator over it, applies the scrubber and the
 * two switches, then passes decorator and sources to the DecoratorChat base, whose invoke and
 * ainvoke carry the calls. The settings are applied during construction, and the class binds no
 * method that changes them later.
 */
#include "providers/pii_scrubbing.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/bind.hpp"
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"
#include "tarnwick/resilience/pii_scrubber.hpp"
#include "tarnwick/resilience/pii_scrubbing.hpp"

namespace tarnwick::py::providers {

namespace {

constexpr std::string_view kPiiScrubbingChatDoc =
    "Scrub personal data out of the prompt before any chat model sees it.\n"
    "\n"
    "The text of every user message is passed through a `PiiScrubber`, which\n"
    "replaces e-mail addresses, phone numbers, US social security numbers,\n"
    "card numbers (Luhn-checked), AWS access keys, JWTs and IP addresses with\n"
    "their kind in angle brackets (`<EMAIL>`, `<PHONE>`, ...). Assistant and\n"
    "tool messages pass untouched, so agent traces stay intact.\n"
    "\n"
    "`scrubber`: a `tarnwick.evaluators.PiiScrubber` with your own patterns;\n"
    "None uses the built-in table.\n"
    "`scrub_system=True` scrubs system messages too; `scrub_outputs=True`\n"
    "scrubs the text of the reply. Both are off by default.\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import OpenAIChat, PiiScrubbingChat\n"
    "chat = PiiScrubbingChat(OpenAIChat(api_key=..., model=\"gpt-4o-mini\"))\n"
    "chat.invoke([{\"role\": \"user\", \"content\": \"Mail me at ann@example.com\"}])\n"
    "# the provider receives \"Mail me at <EMAIL>\"\n"
    "```";

// The scrubber a `scrubber` argument other than None stands for, shared
// with the object that yields it (its compiled patterns are never copied).
std::shared_ptr<const resilience::PiiScrubber> scrubber_of(const Object& scrubber) {
  // An empty optional means that the object yields nothing in the scrubber role; it becomes the
  // conversion error below, naming "PiiScrubber" as the expected type. None must not reach this
  // point: create() filters it out first.
  std::optional<std::shared_ptr<const resilience::PiiScrubber>> yielded = yielded_in(kPiiScrubberRole, scrubber.get());
  if (!yielded) throw conversion_error(scrubber.get(), "PiiScrubber");
  return std::move(*yielded);
}

}  // namespace

PiiScrubbingChat PiiScrubbingChat::create(const Object& model, const Object& scrubber, bool scrub_system,
                                          bool scrub_outputs) {
  // Resolved before the scrubber is looked at, so when both arguments are wrong the caller gets
  // the error about the model.
  WrappedModel wrapped = wrapped_model(model.get());
  // Held as a pointer to the concrete decorator type because the setters below belong to it.
  // Moving `wrapped.model` leaves `wrapped.sources` intact for the return statement, as they are
  // separate members.
  auto scrubbing = std::make_shared<resilience::PiiScrubbingChatModel>(std::move(wrapped.model));
  // The decorator starts with the built-in table, which None keeps.
  if (!scrubber.is_none()) scrubbing->set_scrubber(scrubber_of(scrubber));
  // Both switches are written every time, so the values in effect are the ones passed in, whatever
  // the decorator starts with.
  scrubbing->set_scrub_system(scrub_system);
  scrubbing->set_scrub_outputs(scrub_outputs);
  return PiiScrubbingChat(std::move(scrubbing), std::move(wrapped.sources));
}

const ClassDef& PiiScrubbingChat::definition() {
  using Bind = py::Bind<PiiScrubbingChat>;
  // The object yields its inner() model in the chat-model role, which lets one decorator be passed
  // as the `model` of another. The wrapper that is outermost sees a message first, so the nesting
  // order decides whether another decorator works on the original or on the scrubbed text.
  static const ClassDef definition = Bind::class_def(kModule, "PiiScrubbingChat", kPiiScrubbingChatDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&PiiScrubbingChat::create>("(model, scrubber=None, scrub_system=False, scrub_outputs=False)",
          "(model: ChatModel, scrubber: Scrubber | None, scrub_system: bool, scrub_outputs: bool)"),
      Bind::repr<&PiiScrubbingChat::repr>(),
      Bind::yields<kChatModelRole, &PiiScrubbingChat::inner>(),
      Bind::method<&DecoratorChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&DecoratorChat::invoke>(
          "invoke", doc<kChatInvokeSignature,
                        "Scrubs the user messages (and system ones with `scrub_system`), forwards the\n"
                        "call to the wrapped model and returns its reply dict, its text scrubbed too with\n"
                        "`scrub_outputs`. Raises what the wrapped model raises: RuntimeError when the call\n"
                        "fails, ValueError or TypeError for a malformed message.">(),
          kChatInvokeTypes),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
