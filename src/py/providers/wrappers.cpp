/*
 * Builds chat models out of other chat models for Python: one that races them, one that puts a
 * deadline on a single model, and one that walks a list until a model answers. Each `create` pulls
 * the native models out of the Python objects, hands them to a native resilience model, and gives
 * that model, a repr text and the source objects to the WrapperChat constructor. From then on all
 * three share the same `invoke` and `ainvoke`, which pass the call to `inner_`; the difference in
 * behaviour lies wholly in the native model stored there.
 */
#include "providers/wrappers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"
#include "tarnwick/resilience/duration.hpp"
#include "tarnwick/resilience/fallback.hpp"
#include "tarnwick/resilience/race.hpp"
#include "tarnwick/resilience/timeout.hpp"

namespace tarnwick::py::providers {

namespace {

// The models of a list of chat objects, in order, with the label "{kind}(a,
// b)" of their names. The list is read up to its current length.
struct Models {
  std::vector<std::shared_ptr<core::ChatModel>> models;
  std::string label;
  SourceObjects sources;  // the objects the models came from
};

// Both list wrappers build from this. List order is kept, which matters to FallbackChat, where it
// is the order of the attempts. An object listed twice is added twice, since nothing here looks
// for duplicates.
Models extract_models(const List& list, std::string_view kind) {
  Models result;
  // Views, not copies: the names are expected to live in the models, which `result.models` keeps
  // alive until the label is formatted. Growth of that vector moves the shared pointers, never the
  // models they point to.
  std::vector<std::string_view> names;
  // The size is asked for again on each pass, so the index stays inside the list even if its
  // length changes while an item is being extracted.
  for (Py_ssize_t index = 0; index < PyList_Size(list.get()); ++index) {
    // PyList_GetItem returns a reference that still belongs to the list, hence `borrow` and not a
    // call that would take it over.
    const Object item = Object::borrow(PyList_GetItem(list.get(), index));
    ExtractedChatModel extracted = extract_chat_model_with_source(item.get());
    // This push copies the shared pointer because the next statement moves it away. Swapping the
    // two would store an empty pointer in `models`.
    result.models.push_back(extracted.model);
    result.sources.add(std::move(extracted.source), std::move(extracted.model));
    // The name is read through `result.models.back()`, as `extracted.model` has been moved from by
    // now.
    names.push_back(result.models.back()->name());
  }
  // Two models named `a` and `b` with the kind "race" give "race(a, b)"; a single one gives
  // "race(a)". Both callers refuse an empty list beforehand, so "race()" does not arise.
  result.label = fmt::format("{}({})", kind, fmt::join(names, ", "));
  return result;
}

constexpr std::string_view kRaceChatDoc =
    "Race N chat models concurrently — first success wins, the rest are\n"
    "aborted. For latency-critical paths where it's worth paying for\n"
    "parallel requests to cut tail-latency.\n"
    "\n"
    "All inner models are issued requests at the same instant; whichever\n"
    "returns first becomes the response, the others are cancelled. If\n"
    "every inner fails, raises a `RuntimeError` whose message lists each\n"
    "inner's failure for debugging.\n"
    "\n"
    "Work that cannot be cancelled (a Python `on_request` hook) does not hold\n"
    "the race: it finishes in the background and its result is dropped.\n"
    "\n"
    "Distinct from `FallbackChat`:\n"
    "  - `FallbackChat`: try A, on failure try B (sequential, cost-min).\n"
    "  - `RaceChat`: try A and B at the same time, take the winner\n"
    "    (concurrent, latency-min).\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import OpenAIChat, AnthropicChat, RaceChat\n"
    "race = RaceChat([\n"
    "    OpenAIChat(api_key=..., model=\"gpt-4o\"),\n"
    "    AnthropicChat(api_key=..., model=\"claude-sonnet-4-6\"),\n"
    "])\n"
    "resp = race.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "# resp[\"model\"] tells you which provider won.\n"
    "```";

constexpr std::string_view kTimeoutChatDoc =
    "Wrap any chat model with a per-invocation deadline. On timeout the\n"
    "inner future is cancelled and the call returns a Python\n"
    "`RuntimeError` (\"request timed out\"). Streaming passes through\n"
    "unwrapped — per-call deadlines don't compose cleanly with token\n"
    "streams; consumers wanting that should run their own\n"
    "`asyncio.wait_for` per chunk.\n"
    "\n"
    "The deadline holds for work that cannot be cancelled too (a Python\n"
    "`on_request` hook): the call raises at the deadline, and that work\n"
    "finishes in the background with its result dropped. With\n"
    "`timeout_ms=0` only a call that needs no waiting (a cache hit) answers.\n"
    "\n"
    "Stacks naturally with other wrappers:\n"
    "  `RetryingChat(TimeoutChat(inner, 5s), max_retries=3)` →\n"
    "    each attempt has a 5s deadline; transient errors retry.\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import OpenAIChat, TimeoutChat\n"
    "raw = OpenAIChat(api_key=..., model=\"gpt-4o-mini\")\n"
    "chat = TimeoutChat(raw, timeout_ms=5000)\n"
    "resp = chat.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "```";

constexpr std::string_view kFallbackChatDoc =
    "Auto-failover chat model. Wraps an ordered list of chat models. On\n"
    "transient failure (rate-limit / timeout / 5xx), routes to the next\n"
    "model in the list. The LAST model's error is propagated.\n"
    "\n"
    "Use for provider failover (GPT-4 primary, Claude backup), cost\n"
    "shedding (GPT-4 primary, GPT-3.5 backup), or region failover.\n"
    "\n"
    "`fall_through_on_all=True` falls through on EVERY error (including\n"
    "4xx / parse errors). Default `False` is safer because a malformed\n"
    "request will likely fail the same way against backup providers.\n"
    "\n"
    "```python\n"
    "from tarnwick.providers import OpenAIChat, AnthropicChat, FallbackChat\n"
    "chat = FallbackChat([\n"
    "    OpenAIChat(api_key=..., model=\"gpt-4o\"),\n"
    "    AnthropicChat(api_key=..., model=\"claude-sonnet-4-6\"),\n"
    "])\n"
    "resp = chat.invoke([{\"role\": \"user\", \"content\": \"hi\"}])\n"
    "```";

// A fixed text: unlike the labels of the race and fallback wrappers, it shows neither the wrapped
// model's name nor the deadline.
std::string timeout_repr() { return "TimeoutChat()"; }

}  // namespace

// One body serves all three classes, because `inner_` already holds the racing, timed or
// falling-back model. The object itself is not changed by a call.
Object WrapperChat::invoke(List messages, std::optional<double> temperature,
                           std::optional<std::uint32_t> max_tokens) const {
  return invoke_chat(inner_, messages, temperature, max_tokens);
}

Object WrapperChat::ainvoke(List messages, std::optional<double> temperature,
                            std::optional<std::uint32_t> max_tokens) const {
  // Works in two steps: `chat_call` first puts the model and the arguments together into a call,
  // and `ainvoke_chat` then turns that call into the object Python receives.
  return ainvoke_chat(chat_call(inner_, messages, temperature, max_tokens));
}

RaceChat RaceChat::create(List models) {
  // Checked before extraction, so an empty list gives a ValueError that names the class and no
  // native model is built.
  if (PyList_Size(models.get()) == 0) throw PendingError(PyExc_ValueError, "RaceChat: need at least one inner model");
  Models extracted = extract_models(models, "race");
  // Each argument moves a different member of `extracted`, so their evaluation order is free. The
  // label becomes the repr, which therefore reads like "race(a, b)" and not like the Python class
  // name.
  return RaceChat(std::make_shared<resilience::RaceChatModel>(std::move(extracted.models)),
                  std::move(extracted.label), std::move(extracted.sources));
}

const ClassDef& RaceChat::definition() {
  using Bind = py::Bind<RaceChat>;
  // A function-local static: the first call builds it and later calls return the same object. The
  // bound methods are WrapperChat's, while the doc text of `invoke` is written per class, since
  // the errors and the meaning of a reply differ.
  static const ClassDef definition = Bind::class_def(kModule, "RaceChat", kRaceChatDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&RaceChat::create>("(models)",
          "(models: list[ChatModel])"),
      Bind::repr<&RaceChat::repr>(),
      Bind::yields<kChatModelRole, &RaceChat::inner>(),
      Bind::method<&WrapperChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&WrapperChat::invoke>("invoke", kChatInvokeSignature.text,
          kChatInvokeTypes,
          "Sends the messages to every model at once and returns the reply dict of the first to succeed (its "
          "`model` names the winner); the others are cancelled. Raises RuntimeError listing each model's failure "
          "when all fail, ValueError or TypeError for a malformed message."),
  });
  return definition;
}

TimeoutChat TimeoutChat::create(Object model, std::uint64_t timeout_ms) {
  ExtractedChatModel extracted = extract_chat_model_with_source(model.get());
  SourceObjects sources;
  // The model is copied here, not moved, because the next statement still needs it for the timeout
  // model.
  sources.add(std::move(extracted.source), extracted.model);
  // No range check is made on `timeout_ms`: 0 is passed on like any other value, and the class doc
  // tells what a call does then.
  return TimeoutChat(std::make_shared<resilience::TimeoutChatModel>(std::move(extracted.model),
                                                                    resilience::duration_from_ms(timeout_ms)),
                     timeout_repr(), std::move(sources));
}

const ClassDef& TimeoutChat::definition() {
  using Bind = py::Bind<TimeoutChat>;
  static const ClassDef definition = Bind::class_def(kModule, "TimeoutChat", kTimeoutChatDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&TimeoutChat::create>("(model, timeout_ms)",
          "(model: ChatModel, timeout_ms: int)"),
      Bind::repr<&TimeoutChat::repr>(),
      Bind::yields<kChatModelRole, &TimeoutChat::inner>(),
      Bind::method<&WrapperChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&WrapperChat::invoke>("invoke", kChatInvokeSignature.text,
          kChatInvokeTypes,
          "Sends the messages to the wrapped model and returns its reply dict, if it comes within `timeout_ms`. "
          "Raises RuntimeError \"request timed out\" at the deadline (the call is cancelled) and with the "
          "wrapped model's error, ValueError or TypeError for a malformed message."),
  });
  return definition;
}

// The flag is handed to the native model unchanged; its default of False is written in the
// signature text of `definition`, not here. With models `a` and `b` the repr is "fallback(a, b)",
// in the order they are tried.
FallbackChat FallbackChat::create(List models, bool fall_through_on_all) {
  if (PyList_Size(models.get()) == 0) {
    throw PendingError(PyExc_ValueError, "FallbackChat: chain must have at least one model");
  }
  Models extracted = extract_models(models, "fallback");
  return FallbackChat(
      std::make_shared<resilience::FallbackChatModel>(std::move(extracted.models), fall_through_on_all),
      std::move(extracted.label), std::move(extracted.sources));
}

const ClassDef& FallbackChat::definition() {
  using Bind = py::Bind<FallbackChat>;
  // The docs of this class and of its `invoke` both say which failures move on to the next model,
  // so a change to that rule in the native model has to be carried into both texts.
  static const ClassDef definition = Bind::class_def(kModule, "FallbackChat", kFallbackChatDoc, {
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&FallbackChat::create>("(models, fall_through_on_all=False)",
          "(models: list[ChatModel], fall_through_on_all: bool)"),
      Bind::repr<&FallbackChat::repr>(),
      Bind::yields<kChatModelRole, &FallbackChat::inner>(),
      Bind::method<&WrapperChat::ainvoke>("ainvoke", kChatAinvokeDoc,
          kChatAinvokeTypes),
      Bind::method<&WrapperChat::invoke>("invoke", kChatInvokeSignature.text,
          kChatInvokeTypes,
          "Sends the messages to the models in order and returns the first reply dict: a model's failure that may "
          "pass (rate limit, time-out, server error; any failure with `fall_through_on_all`) moves on to the next. "
          "Raises RuntimeError with the failure that ends the walk (the last model's, or one that does not fall "
          "through), ValueError or TypeError for a malformed message."),
  });
  return definition;
}

}  // namespace tarnwick::py::providers
