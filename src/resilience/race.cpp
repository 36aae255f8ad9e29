#include "tarnwick/resilience/race.hpp"

#include <utility>

#include <fmt/format.h>

#include "identity.hpp"
#include "inner_list.hpp"
#include "race_tasks.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::resilience {

std::string RaceChatModel::cache_identity() const { return identity_of_all("race", inners_); }

RaceChatModel::RaceChatModel(std::vector<std::shared_ptr<core::ChatModel>> inners) : inners_(std::move(inners)) {
  require_inners(inners_, "RaceChatModel: need at least one inner model");
}

core::ChatResponse RaceChatModel::do_invoke(std::vector<core::Message> messages, const core::ChatOptions& options) {
  if (inners_.size() == 1) {
    try {
      return inners_.front()->invoke(std::move(messages), options);
    } catch (const core::Error& error) {
      // A time-out stays one, so that what retries time-outs retries this
      // race too; the caller's own cancellation stays one as well.
      runtime::current_cancel_token().throw_if_cancelled();
      if (error.kind() == core::ErrorKind::kTimeout) throw;
      throw core::Error::other(fmt::format("RaceChatModel: all 1 inners failed:\n  - {}", error.what()));
    }
  }
  return detail::race<core::ChatResponse>(inners_.size(), "RaceChatModel", [&](std::size_t inner_idx) {
    return [inner = inners_[inner_idx], messages_copy = messages, options_copy = options]() mutable {
      return inner->invoke(std::move(messages_copy), options_copy);
    };
  });
}

std::unique_ptr<core::ChatEventStream> RaceChatModel::do_stream(std::vector<core::Message> messages,
                                                                const core::ChatOptions& options) {
  return inners_.front()->stream(std::move(messages), options);
}

}  // namespace tarnwick::resilience
