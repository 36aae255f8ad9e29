// The multiplex of several models' streams into one: apart from the broadcast
// because its pumps' task set and merge channel cost as much to compile.
#include "tarnwick/agents/stream_fan.hpp"

#include <fmt/format.h>

#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::agents {

namespace {

// How many items each model of a multiplex may have waiting in the merge queue.
constexpr std::size_t kMultiplexItemsPerModel = 8;

}  // namespace

MultiplexStream::MultiplexStream(std::vector<std::pair<std::string, std::shared_ptr<core::ChatModel>>> models,
                                 std::vector<core::Message> messages, core::ChatOptions options)
    : models_(std::move(models)), messages_(std::move(messages)), options_(std::move(options)) {}

MultiplexStream::~MultiplexStream() = default;

std::optional<MultiplexItem> MultiplexStream::next() {
  if (!is_started_) {
    is_started_ = true;
    if (models_.empty()) return std::nullopt;
    auto [sender, receiver] = runtime::channel<MultiplexItem>(kMultiplexItemsPerModel * models_.size());
    merged_.emplace(std::move(receiver));
    pumps_ = std::make_unique<runtime::TaskSet<bool>>();
    for (auto& [label, model] : models_) {
      pumps_->spawn([label = label, model = model, messages = messages_, options = options_,
                     items = sender]() mutable {
        std::unique_ptr<core::ChatEventStream> stream;
        try {
          stream = model->stream(std::move(messages), options);
        } catch (const core::Error& error) {
          items.send(core::Error::other(fmt::format("[{}] stream init: {}", label, error.what())));
          return true;
        }
        while (std::optional<core::ChatStreamItem> item = stream->next_item()) {
          MultiplexItem tagged =
              std::holds_alternative<core::Error>(*item)
                  ? MultiplexItem(core::Error::other(fmt::format("[{}] {}", label, std::get<core::Error>(*item).what())))
                  : MultiplexItem(MultiplexEvent{label, std::move(std::get<core::ChatStreamEvent>(*item))});
          if (!items.send(std::move(tagged))) break;  // the merged stream is gone
        }
        stream.reset();  // the model's response closes before this pump's sender goes
        return true;
      });
    }
    models_.clear();
  }
  if (!merged_) return std::nullopt;
  std::optional<MultiplexItem> item = merged_->recv();
  if (!item) merged_.reset();
  return item;
}

}  // namespace tarnwick::agents
