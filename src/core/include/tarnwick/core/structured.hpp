// StructuredChatModel: a chat model that asks its inner model, on every
// call, for a reply that is one JSON document following a JSON Schema.
//
// It is itself a chat model, so it stands wherever one is expected, and adds
// invoke_structured, which returns the parsed JSON value of the reply.
// Requests replace the caller's response format with
//   {"json_schema":{"name":N,"schema":S,"strict":B},"type":"json_schema"}
// and keep every other option. invoke refuses a non-empty reply that is not
// JSON (the schema itself is not checked); stream passes the inner stream on
// unchecked. Its own failures are Error::other; the inner model's errors pass
// through unchanged, keeping their kind for retry and fallback decorators.
//
// Thread safety: immutable after construction; every operation may be called
// concurrently (as far as the inner model allows, which the contract requires).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tarnwick/core/model.hpp"

namespace tarnwick::core {

class StructuredChatModel final : public ChatModel {
 public:
  // schema_name is sent to the service and quoted in every error text.
  // REQUIRES: inner is not null.
  StructuredChatModel(std::string schema_name, Json schema, std::shared_ptr<ChatModel> inner, bool strict);

  // The inner model's name.
  std::string_view name() const override;

  // invoke: the inner model's response, unchanged. Throws the inner model's
  // error unchanged, or Error::other "structured output: model returned
  // non-JSON for schema `{name}`: {parser message}\n--- raw ---\n{reply text}"
  // when the reply text is neither empty nor one JSON document.
  // stream: the inner model's stream for the structured options, unchanged.
  // batch: the contract's, so every reply of a batch is checked.

  // invoke, then the parsed reply; the rest of the response is dropped.
  // Throws what invoke throws, or Error::other "structured output: model
  // returned empty content for schema `{name}`" for an empty reply text.
  Json invoke_structured(std::vector<Message> messages, const ChatOptions& options);

  const std::string& schema_name() const noexcept { return schema_name_; }
  const Json& schema() const noexcept { return *schema_; }
  const std::shared_ptr<ChatModel>& inner() const noexcept { return inner_; }
  bool strict() const noexcept { return strict_; }
  // The response format every request carries.
  const Json& response_format() const noexcept { return *response_format_; }

 private:
  std::unique_ptr<ChatEventStream> do_stream(std::vector<Message> messages, const ChatOptions& options) override;
  ChatResponse do_invoke(std::vector<Message> messages, const ChatOptions& options) override;

  // The caller's options with the response format replaced.
  ChatOptions structured_options(const ChatOptions& options) const;
  // invoke's work; also hands out the parsed reply (nullopt for an empty
  // text), so invoke_structured reads the document once.
  ChatResponse checked_invoke(std::vector<Message> messages, const ChatOptions& options,
                              std::optional<BoxedJson>* parsed);

  const std::string schema_name_;
  const BoxedJson schema_;
  const std::shared_ptr<ChatModel> inner_;
  const bool strict_;
  const BoxedJson response_format_;  // built once from the fields above
};

}  // namespace tarnwick::core
