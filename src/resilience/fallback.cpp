/*
 * Tries a list of chat models or embedders in order until one answers. The chat call has its own
 * loop, while both embedding operations share embed_walk and differ in the call they pass and the
 * event texts. Each loop catches core::Error, asks falls_through whether to go on, and rethrows
 * the current failure when the answer is no or no inner is left. The constructors reject an empty
 * list, which the loops and the stream path rely on. Progress is kept in local variables, so
 * concurrent calls do not disturb each other.
 */
#include "tarnwick/resilience/fallback.hpp"

#include <stdexcept>

#include "event_emitter.hpp"
#include "identity.hpp"
#include "inner_list.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/resilience/transient.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::resilience {
namespace {

// Whether `error` moves the walk on to the next inner. A caller that gave up
// (its token cancelled, its own deadline passed) stops the walk whatever the
// failure says: the next inner would only refuse to start.
bool falls_through(const core::Error& error, bool fall_through_on_all) {
  // Read when the failure is caught, so a cancellation that arrived while the inner was running
  // counts too. It comes first and therefore overrides fall_through_on_all.
  if (runtime::current_cancel_token().is_cancelled()) return false;
  return fall_through_on_all || is_transient(error);
}

}  // namespace

// The fall_through_on_all_ setting is not part of the identity, so two decorators over the same
// list that differ only in it build theirs from the same input.
std::string FallbackChatModel::cache_identity() const { return identity_of_all("fallback", models_); }

FallbackChatModel::FallbackChatModel(std::vector<std::shared_ptr<core::ChatModel>> models, bool fall_through_on_all)
    : models_(std::move(models)), fall_through_on_all_(fall_through_on_all) {
  // Checks the member, since the parameter has already been moved from.
  require_inners(models_, "FallbackChatModel: chain must have at least one model");
}

core::ChatResponse FallbackChatModel::do_invoke(std::vector<core::Message> messages,
                                                const core::ChatOptions& options) {
  // On an empty list this would wrap to the largest size_t; the constructor's check prevents that.
  const std::size_t last = models_.size() - 1;
  // Only the latest failure is kept: if models 0 and 1 fail and model 2 answers, the event's
  // primary_failed holds model 1's text. It is a copy because the caught error is gone once its
  // handler ends.
  std::string remembered_failure;  // the display text of the failure before this model's turn
  for (std::size_t model_idx = 0; model_idx <= last; ++model_idx) {
    try {
      // Passed without std::move, because a later model may still need the messages.
      core::ChatResponse response = models_[model_idx]->invoke(messages, options);
      if (model_idx > 0) {
        emit_event([&] {
          return Event{EventLevel::kDebug,
                       "fallback succeeded",
                       {EventField{"primary_failed", remembered_failure}, index_field("fallback_idx", model_idx)}};
        });
      }
      return response;
    } catch (const core::Error& error) {
      if (falls_through(error, fall_through_on_all_) && model_idx < last) {
        emit_event([&] {
          return Event{EventLevel::kDebug,
                       "FallbackChatModel falling through",
                       {index_field("model_idx", model_idx), error_field(error)}};
        });
        remembered_failure = error.what();
        continue;
      }
      // Reached for a terminal failure, a cancelled caller or the last model. With three models, a
      // model_idx of 0 or 1 means that the walk stopped early.
      emit_event([&] {
        return Event{EventLevel::kWarning,
                     "FallbackChatModel exhausted or terminal",
                     {index_field("model_idx", model_idx), error_field(error)}};
      });
      // A bare throw passes on the same exception object, so the caller sees its original type and
      // contents.
      throw;
    }
  }
  // The last model's failure always ends the walk above.
  throw std::logic_error("loop returns or sets last_err on every iteration");
}

std::unique_ptr<core::ChatEventStream> FallbackChatModel::do_stream(std::vector<core::Message> messages,
                                                                    const core::ChatOptions& options) {
  // Only one model sees this input, so it can be moved, unlike in do_invoke.
  return models_.front()->stream(std::move(messages), options);
}

std::string FallbackEmbeddings::cache_identity() const { return identity_of_all("fallback", providers_); }

FallbackEmbeddings::FallbackEmbeddings(std::vector<std::shared_ptr<core::Embeddings>> providers,
                                       bool fall_through_on_all)
    : providers_(std::move(providers)), fall_through_on_all_(fall_through_on_all) {
  require_inners(providers_, "FallbackEmbeddings: chain must have at least one provider");
  // Runs after the emptiness check because it compares against inner #0. Assigned in the body, not
  // the initializer list, to keep that order.
  dimensions_ = require_same_dimensions(
      providers_,
      "FallbackEmbeddings: inner #{} has dim {} but inner #0 has dim {} \u2014 silent dimension mismatch would "
      "corrupt your vector index");
  // Stored because name() hands out a view, which needs a string that lives as long as the
  // decorator.
  name_ = embeddings_label("fallback", providers_);
}

namespace {

// The messages of one embedding operation's events; an empty one is not
// reported.
struct EmbedWalkEvents {
  // embed_walk tests only the other two texts for emptiness and reports this one as it stands, so
  // each operation sets it.
  std::string_view recovered;
  std::string_view falling_through;
  std::string_view final_failure;
};

// The failover walk over `providers`, calling `call(provider)`. `recovered`
// adds the fields of the recovery event after `fallback_idx`.
template <typename Call, typename ExtraFields>
auto embed_walk(const std::vector<std::shared_ptr<core::Embeddings>>& providers, bool fall_through_on_all,
                const EmbedWalkEvents& events, std::string_view operation, Call&& call, ExtraFields&& extra_fields)
    -> decltype(call(*providers.front())) {
  std::optional<core::Error> remembered_failure;
  for (std::size_t provider_idx = 0; provider_idx < providers.size(); ++provider_idx) {
    try {
      auto result = call(*providers[provider_idx]);
      if (provider_idx > 0) {
        emit_event([&] {
          // The extra fields are added inside the builder, so they too cost nothing when nobody
          // wants the event.
          Event event{EventLevel::kDebug, events.recovered, {index_field("fallback_idx", provider_idx)}};
          extra_fields(event.fields);
          return event;
        });
      }
      return result;
    } catch (const core::Error& error) {
      // With two providers, index 0 may go on (1 < 2) and index 1 may not (2 < 2 is false), so the
      // last failure is rethrown below.
      if (falls_through(error, fall_through_on_all) && provider_idx + 1 < providers.size()) {
        if (!events.falling_through.empty()) {
          emit_event([&] {
            return Event{EventLevel::kDebug, events.falling_through,
                         {index_field("provider_idx", provider_idx), error_field(error)}};
          });
        }
        remembered_failure = error;
        continue;
      }
      if (!events.final_failure.empty()) {
        emit_event([&] {
          return Event{EventLevel::kWarning, events.final_failure,
                       {index_field("provider_idx", provider_idx), error_field(error)}};
        });
      }
      throw;
    }
  }
  // Only an empty list gets here, and construction rules that out.
  if (remembered_failure) throw *remembered_failure;
  throw core::Error::other(fmt::format("FallbackEmbeddings.{}: no result", operation));
}

}  // namespace

core::Embedding FallbackEmbeddings::do_embed_query(std::string_view text) {
  static constexpr EmbedWalkEvents kEvents{"FallbackEmbeddings.embed_query recovered on backup",
                                           "FallbackEmbeddings.embed_query falling through",
                                           "FallbackEmbeddings.embed_query exhausted or terminal"};
  // The lambda may capture by reference because embed_walk runs it on this thread and finishes
  // before returning.
  return embed_walk(
      providers_, fall_through_on_all_, kEvents, "embed_query",
      [&](core::Embeddings& provider) { return provider.embed_query(text); }, [](std::vector<EventField>&) {});
}

std::vector<core::Embedding> FallbackEmbeddings::do_embed_documents(std::span<const std::string> texts) {
  static constexpr EmbedWalkEvents kEvents{"FallbackEmbeddings.embed_documents recovered on backup", {}, {}};
  // A failed batch goes to the next provider whole, so the vectors returned by one call come from
  // a single provider. Three texts answered by provider 1 report fallback_idx 1 and n_texts 3.
  return embed_walk(
      providers_, fall_through_on_all_, kEvents, "embed_documents",
      [&](core::Embeddings& provider) { return provider.embed_documents(texts); },
      [&](std::vector<EventField>& fields) { fields.push_back(index_field("n_texts", texts.size())); });
}

}  // namespace tarnwick::resilience
