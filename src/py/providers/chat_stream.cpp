#include "chat_stream.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

namespace {

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  for (char& letter : lowered) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  return lowered;
}

Object delta_dict(const core::ChatStreamEvent::Delta& delta) {
  return dict_of({{"type", "delta"}, {"text", delta.text}});
}

// Absent fields are left out rather than given as None.
Object tool_call_delta_dict(const core::ChatStreamEvent::ToolCallDelta& delta) {
  DictBuilder dict;
  dict.put("type", "tool_call_delta").put("index", delta.index);
  if (delta.id) dict.put("id", *delta.id);
  if (delta.name) dict.put("name", *delta.name);
  if (delta.arguments_delta) dict.put("arguments_delta", *delta.arguments_delta);
  return dict.release();
}

// The usage carries the three main counts only; the cache counts stay out.
Object done_dict(const core::ChatStreamEvent::Done& done) {
  const core::ChatResponse& response = done.response;
  return dict_of({{"type", "done"},
                  {"text", response.message.text()},
                  {"finish_reason", lower_case(core::finish_reason_name(response.finish_reason))},
                  {"usage", dict_of({{"prompt", response.usage.prompt},
                                     {"completion", response.usage.completion},
                                     {"total", response.usage.total}})},
                  {"model", response.model}});
}

}  // namespace

Object ChatStreamSpec::convert(Item&& item) {
  if (const auto* error = std::get_if<core::Error>(&item)) throw PendingError(PyExc_RuntimeError, std::string(error->display_text()));
  const core::ChatStreamEvent& event = std::get<core::ChatStreamEvent>(item);
  return std::visit(
      [](const auto& value) -> Object {
        using Event = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Event, core::ChatStreamEvent::Delta>) {
          return delta_dict(value);
        } else if constexpr (std::is_same_v<Event, core::ChatStreamEvent::ToolCallDelta>) {
          return tool_call_delta_dict(value);
        } else {
          return done_dict(value);
        }
      },
      event.value);
}

namespace {

// The producer's body: forwards the model's stream into `sender`.
void produce_chat_stream(runtime::Sender<core::ChatStreamItem> sender, std::shared_ptr<core::ChatModel> model,
                         std::vector<core::Message> messages, const core::ChatOptions& options) {
  // Locals are dropped in reverse order: the model's stream first, then the
  // model, and the sending end last, so that the reader sees the end only
  // once the response is closed.
  runtime::Sender<core::ChatStreamItem> items = std::move(sender);
  std::shared_ptr<core::ChatModel> chat_model = std::move(model);
  std::unique_ptr<core::ChatEventStream> stream;
  try {
    stream = chat_model->stream(std::move(messages), options);
  } catch (const core::Error& error) {
    items.send(core::ChatStreamItem(std::in_place_index<1>, error));
    return;
  }
  while (std::optional<core::ChatStreamItem> item = stream->next_item()) {
    if (!items.send(std::move(*item))) return;  // the reader is gone
  }
}

}  // namespace

ProducedStream<core::ChatStreamItem> spawn_chat_stream(std::shared_ptr<core::ChatModel> model,
                                                       std::vector<core::Message> messages,
                                                       core::ChatOptions options, ProducerFor producer_for) {
  auto [sender, receiver] = runtime::channel<core::ChatStreamItem>(kChatStreamCapacity);
  // A root token of its own: the producer is not cancelled with the caller,
  // only with the stream that owns it.
  const bool is_for_loop = producer_for.is_for_loop();
  auto producer = ProducerFor::spawn(is_for_loop, [sender = std::move(sender), model = std::move(model),
                                           messages = std::move(messages), options = std::move(options),
                                           producer_for = std::move(producer_for)]() mutable {
    producer_for.run([&] { produce_chat_stream(std::move(sender), std::move(model), std::move(messages), options); });
  });
  return {std::move(receiver), producer.token(), is_for_loop};
}

template class Stream<ChatStreamSpec>;

}  // namespace tarnwick::py
