// multiplex_chat_streams and broadcast_chat_stream: several chat streams
// merged into one iterator, and one chat stream read by many.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/concurrent.hpp"
#include "agents/agents.hpp"
#include "agents/event_dict.hpp"
#include "agents/pull_stream.hpp"
#include "bridge.hpp"
#include "providers/chat_frame.hpp"
#include "providers/extract.hpp"
#include "providers/messages.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::py::agents {

namespace {

// The forwarding channel of a multiplex: 16 items per model, at least 8.
constexpr std::size_t kMultiplexForwardPerModel = 16;
// The floor is applied to the product of the line above and the number of pairs, not to each
// model's share.
constexpr std::size_t kMultiplexForwardMinimum = 8;
// The channel of each broadcast subscriber, whatever the ring's size.
constexpr std::size_t kSubscriberCapacity = 64;

using ModelPairs = std::vector<std::pair<std::string, std::shared_ptr<core::ChatModel>>>;

// Keeps the order of the list and allows repeated labels: two entries labelled "a" stay two pairs,
// and their events cannot be told apart by label. The first bad entry raises and discards the
// pairs read so far.
ModelPairs read_model_pairs(const List& models) {
  ModelPairs pairs;
  const Py_ssize_t initial_length = PyList_Size(models.get());
  // Converting a label or model may change the list, so the current length is checked on each turn
  // as well as the first one.
  for (Py_ssize_t index = 0; index < std::min(initial_length, PyList_Size(models.get())); ++index) {
    PyObject* entry = PyList_GetItem(models.get(), index);
    // The type check has to come first: PyTuple_Size on anything but a tuple returns -1 and sets a
    // Python error of its own. A two-item list is refused here, although it would unpack like a
    // pair.
    if (!PyTuple_Check(entry)) throw PendingError(PyExc_ValueError, "each model entry must be a (label, model) tuple");
    if (PyTuple_Size(entry) != 2) throw PendingError(PyExc_ValueError, "each tuple must be exactly (label, model)");
    std::string label = from_python<std::string>(PyTuple_GetItem(entry, 0));
    pairs.emplace_back(std::move(label), providers::extract_chat_model(PyTuple_GetItem(entry, 1)));
  }
  return pairs;
}

// Everything that reads Python objects is done here on the caller's thread, so a bad label, model
// or message raises from this call and not from the first read of the iterator. What goes on to
// the producer task is native data only.
MultiplexStream multiplex_chat_streams(List models, List messages, std::optional<double> temperature,
                              std::optional<std::uint32_t> max_tokens) {
  if (PyList_Size(models.get()) == 0) {
    throw PendingError(PyExc_ValueError, "multiplex_chat_streams: need at least one (label, model) pair");
  }
  ModelPairs pairs = read_model_pairs(models);
  std::vector<core::Message> conversation = providers::messages_from_py(messages.get());
  core::ChatOptions options = providers::chat_options(temperature, max_tokens);
  // Three models give a channel of 48 items and one model gives 16. It has to be computed before
  // `pairs` is moved into the lambda below.
  const std::size_t capacity = std::max(kMultiplexForwardPerModel * pairs.size(), kMultiplexForwardMinimum);
  return MultiplexStream(spawn_pull_stream<tarnwick::fanout::MultiplexItem>(
      capacity, [pairs = std::move(pairs), conversation = std::move(conversation),
                 options = std::move(options)]() mutable {
        // Moving the captures out is right because spawn_pull_stream calls this function once, on
        // the producer task. The native stream is thus created there, not on the caller's thread.
        return std::make_unique<tarnwick::fanout::MultiplexStream>(std::move(pairs), std::move(conversation),
                                                                   std::move(options));
      }));
}

// The label and the rest of a multiplex error's text: the label stands
// between the first "[" and the first "]" of the text.
std::pair<std::string, std::string> split_labelled_error(std::string_view text) {
  // For "[fast] timed out", `open` is 0 and `close` is 5, so the label is the 4 characters from
  // position 1, "fast", and the rest is trimmed to "timed out".
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']');
  // Covers a missing bracket, a "]" that comes before the "[", and an empty label: "[] x" has
  // `close` 1, which is not above `open` + 1. Each gives the label "?" and the text unchanged, so
  // nothing of the message is lost.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
    return {"?", std::string(text)};
  }
  return {std::string(text.substr(open + 1, close - open - 1)), std::string(text::trim(text.substr(close + 1)))};
}

// Opens the model's stream at once but leaves reading it to the pump, which the first subscribe
// starts. `capacity` is the size of the ring shared by the subscribers, not of the channel each
// one reads from.
BroadcastHandle broadcast_chat_stream(Object model, List messages, std::uint64_t capacity, std::optional<double> temperature,
                             std::optional<std::uint32_t> max_tokens) {
  std::shared_ptr<core::ChatModel> native = providers::extract_chat_model(model.get());
  std::vector<core::Message> conversation = providers::messages_from_py(messages.get());
  core::ChatOptions options = providers::chat_options(temperature, max_tokens);
  // Checked before the stream is opened, so a capacity that is too large costs no model call.
  if (capacity > tarnwick::fanout::kMaxBroadcastCapacity) {
    throw PendingError(PyExc_ValueError,
                       fmt::format("capacity must be at most {}", tarnwick::fanout::kMaxBroadcastCapacity));
  }
  // Waits here until the model has given its stream, so a failure to open it is raised by
  // broadcast_chat_stream itself. The captures by reference hold because block_on returns only
  // when the call is over.
  std::unique_ptr<core::ChatEventStream> stream =
      block_on([&] { return native->stream(std::move(conversation), options); });
  // The handle takes over the model together with its stream; `native` must not be used after this
  // line.
  return BroadcastHandle(tarnwick::fanout::BroadcastHandle::create(std::move(native), std::move(stream), capacity));
}

}  // namespace

// A model's failure becomes an ordinary "error" dict under that model's label instead of an
// exception, so converting it does not end the iteration and events of other models can still
// follow.
Object MultiplexStreamSpec::convert(Item&& item) {
  if (auto* error = std::get_if<core::Error>(&item)) {
    auto [label, text] = split_labelled_error(error->display_text());
    return EventDict("error").put("model_label", label).put("error", text).release();
  }
  auto& tagged = std::get<tarnwick::fanout::MultiplexEvent>(item);
  // The label goes into the dict first and the chat event's own fields are added to the same dict,
  // which is how each tagged event carries both.
  return chat_event_dict(std::move(EventDict().put("model_label", tagged.model_label)), tagged.event);
}

// An item is one of three kinds: a string is the stream's error text, a lag tells how many items
// this subscriber missed, and the rest are chat events. The last std::get throws for any other
// kind, so a kind added to the item type needs its own branch above it.
Object BroadcastSubscriberSpec::convert(Item&& item) {
  if (auto* text = std::get_if<std::string>(&item)) return EventDict("error").put("error", *text).release();
  if (auto* lag = std::get_if<tarnwick::fanout::BroadcastLag>(&item)) {
    return EventDict("lagged").put("skipped", lag->skipped).release();
  }
  return chat_event_dict(EventDict(), std::get<core::ChatStreamEvent>(item));
}

BroadcastSubscriber BroadcastHandle::subscribe() const {
  // Subscribed here, before the producer starts: the first subscriber
  // exists before the pump can send anything.
  auto subscription = std::make_unique<tarnwick::fanout::BroadcastSubscription>(handle_->subscribe());
  // Items pass through two buffers, the shared ring and then this subscriber's channel. When a
  // reader stops, up to 64 items gather in the channel, then its task waits for room and stops
  // taking from the ring; falling a whole ring behind shows up later as a "lagged" item. The
  // subscription is handed over by move, as the task asks for its source once.
  return BroadcastSubscriber(spawn_pull_stream<tarnwick::fanout::BroadcastItem>(
      kSubscriberCapacity, [subscription = std::move(subscription)]() mutable { return std::move(subscription); }));
}

std::size_t BroadcastHandle::receiver_count() const { return handle_->receiver_count(); }

// Asks for the live count on each call, so the text changes as subscribers come and go.
std::string BroadcastHandle::repr() const { return fmt::format("BroadcastHandle(receivers={})", receiver_count()); }

const ClassDef& BroadcastHandle::definition() {
  using Bind = Bind<BroadcastHandle>;
  // No constructor is bound, so Python code gets its handles from broadcast_chat_stream. Pickling
  // is refused, since a handle stands for a running stream and not for settings it could be made
  // again from.
  static const ClassDef definition = Bind::class_def(kModule, "BroadcastHandle",
      "A handle to a configured broadcast. `subscribe()` gives a fresh subscriber iterator;\n"
      "the first call starts the pump.", {
      Bind::refuses_pickle("stream"),
      Bind::method<&BroadcastHandle::subscribe>("subscribe", "subscribe($self)\n--\n\n",
          "() -> BroadcastSubscriber",
          "A new subscriber: an iterator of the stream's event dicts sent from now on, in order (a subscriber that "
          "falls a whole ring behind gets a \"lagged\" item with the count it missed). The first call starts the "
          "pump that reads the model's stream."),
      Bind::method<&BroadcastHandle::receiver_count>("receiver_count", "receiver_count($self)\n--\n\n",
          "() -> int",
          "How many subscribers are live; 0 once the pump has ended."),
      Bind::repr<&BroadcastHandle::repr>(),
  });
  return definition;
}

// The texts are, in order, the Python name, the help with its signature line, and the types.
// Parameters without a default in the signature line are required, here `models` and `messages`.
constexpr FunctionEntry kMultiplexChatStreams = function<&multiplex_chat_streams>(
    "multiplex_chat_streams",
    "multiplex_chat_streams(models, messages, temperature=None, max_tokens=None)\n--\n\n"
    "Runs N chat-model streams concurrently, fans their events into one channel and returns a\n"
    "Python iterator of tagged events: each `__next__` yields a dict {model_label, type, text?,\n"
    "error?, finish_reason?, ...} following the kinds of the inner stream events. `models` is a\n"
    "list of (label_str, chat_model) tuples; every model receives the same `messages` and the\n"
    "same (temperature, max_tokens) options. Unlike `RaceChat`, which returns one winning\n"
    "response, it returns every model's stream, interleaved in arrival order, for live\n"
    "side-by-side rendering.\n\n"
    "    from tarnwick.agents import multiplex_chat_streams\n"
    "    for event in multiplex_chat_streams([(\"openai\", openai_model), (\"anthropic\", anth_model)],\n"
    "                                        [{\"role\": \"user\", \"content\": \"hi\"}]):\n"
    "        print(event[\"model_label\"], event.get(\"text\", \"\"))",
    "(models: list[tuple[str, ChatModel]], messages: _Messages, temperature: float | None, max_tokens: int | "
    "None) -> MultiplexStream");

// The default capacity of 64 in this signature sizes the ring. kSubscriberCapacity has the same
// value but is independent, so changing one does not call for changing the other.
constexpr FunctionEntry kBroadcastChatStream = function<&broadcast_chat_stream>(
    "broadcast_chat_stream",
    "broadcast_chat_stream(model, messages, capacity=64, temperature=None, max_tokens=None)\n--\n\n"
    "Broadcasts one chat model's token stream to N concurrent subscribers, the counterpart of\n"
    "`multiplex_chat_streams`: a live display and an audit log, several panes of a debugger,\n"
    "or a policy checker watching tokens as they arrive. Every subscriber should call\n"
    "`subscribe` before iteration starts: the pump starts with the first `subscribe`, and a\n"
    "later subscriber sees only what is broadcast after it subscribed.\n\n"
    "    from tarnwick.agents import broadcast_chat_stream\n"
    "    handle = broadcast_chat_stream(model, [{\"role\": \"user\", \"content\": \"hi\"}], capacity=64)\n"
    "    display, audit = handle.subscribe(), handle.subscribe()\n"
    "    for event in display:\n"
    "        print(event.get(\"text\", \"\"))",
    "(model: ChatModel, messages: _Messages, capacity: int, temperature: float | None, max_tokens: int | None) "
    "-> BroadcastHandle");

}  // namespace tarnwick::py::agents

namespace tarnwick::py {

// An explicit instantiation has to stand in a namespace that encloses its template, so these two
// lines are in tarnwick::py and not in agents with their specs.
template class Stream<agents::MultiplexStreamSpec>;
template class Stream<agents::BroadcastSubscriberSpec>;

}  // namespace tarnwick::py
