/*
 * Drives StructuredChatModel over a ScriptedChatModel that plays back queued replies and records
 * the calls it gets. Each test queues replies, errors or stream items on inner_, calls model_,
 * then checks both what came back and which options reached inner_. The request always carries the
 * model's own response format; invoke and batch check that a non-empty reply is JSON,
 * invoke_structured also returns the parsed value, and stream hands items on as they come.
 */
#include "tarnwick/core/structured.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_chat_model.hpp"

namespace tarnwick::core {
namespace {

using ::tarnwick::testing::ask;
using ::tarnwick::testing::ScriptedChatModel;
using ::tarnwick::testing::text_reply;

// The parser's own message for a text, as the structured errors quote it.
std::string parser_message(const std::string& text) {
  try {
    parse_json(text);
  } catch (const JsonError& error) {
    return error.what();
  }
  // Reached only when the text parses, so an expected message built from valid JSON reads "parsed"
  // and fails its comparison.
  return "parsed";
}

class Structured : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so queued replies and recorded calls never
  // carry over. Members initialise in declaration order: model_ takes inner_ and schema_, so it
  // has to stay last.
  std::shared_ptr<ScriptedChatModel> inner_ = std::make_shared<ScriptedChatModel>("gpt-4o");
  Json schema_ = Json{{"type", "object"}, {"properties", {{"a", {{"type", "integer"}}}}}};
  std::shared_ptr<StructuredChatModel> model_ = std::make_shared<StructuredChatModel>("Answer", schema_, inner_, true);

  // Queues one reply and returns the text of the error invoke raises for it, or "no failure" when
  // invoke returns normally.
  std::string invoke_failure(std::string reply) {
    inner_->push_reply_text(std::move(reply));
    try {
      model_->invoke(ask("q"), ChatOptions{});
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kOther);
      return error.what();
    }
    return "no failure";
  }
};

TEST_F(Structured, ReplacesTheResponseFormatAndKeepsTheOtherOptions) {
  ChatOptions options;
  options.temperature = 0.2f;
  options.tools.push_back(ToolSchema{"search", "Searches.", Json::object()});
  options.tool_choice = BoxedJson(Json("auto"));
  options.response_format = BoxedJson(Json{{"type", "json_object"}});
  // Copied before the call, so the comparison afterwards would show a change made through the
  // reference.
  const ChatOptions caller_options = options;

  inner_->push_reply_text("{}");
  model_->invoke(ask("q"), options);

  EXPECT_EQ(options, caller_options);  // the caller's value is not changed
  ASSERT_EQ(inner_->calls().size(), 1u);
  // Only the format differs from the caller's options; comparing the whole value also catches a
  // lost temperature, tool list or tool choice.
  ChatOptions expected = options;
  expected.response_format = BoxedJson(model_->response_format());
  EXPECT_EQ(inner_->calls()[0].options, expected);
  // Object keys come out sorted, hence "json_schema" before "type" at the top level.
  EXPECT_EQ(to_json_text(model_->response_format()),
            R"({"json_schema":{"name":"Answer","schema":{"properties":{"a":{"type":"integer"}},"type":"object"},)"
            R"("strict":true},"type":"json_schema"})");
  EXPECT_EQ(model_->name(), "gpt-4o");
}

TEST_F(Structured, AJsonReplyPassesUnchangedAndParses) {
  ChatResponse reply = text_reply("{\"a\":1}", "gpt-4o", FinishReason::kStop);
  reply.usage = Usage{5, 3, 8, 0, 0};
  inner_->push_reply(reply);
  // The whole response is compared, usage and finish reason included: invoke checks the text but
  // does not rebuild the reply.
  EXPECT_EQ(model_->invoke(ask("q"), ChatOptions{}), reply);

  inner_->push_reply_text(" \n{\"a\":1}\t ");  // whitespace around the document is fine
  EXPECT_EQ(model_->invoke_structured(ask("q"), ChatOptions{}), (Json{{"a", 1}}));
}

TEST_F(Structured, RefusesRepliesThatAreNotOneJsonDocument) {
  // Text before the document, a second document after it, and a document cut short.
  for (const std::string reply : {"Sure: {\"a\":1}", "{\"a\":1} {\"b\":2}", "{\"a\":"}) {
    // The parser's part of the message is computed, so this pins the wrapper's wording and the
    // quoted raw reply, not the parser's phrasing.
    EXPECT_EQ(invoke_failure(reply), "other: structured output: model returned non-JSON for schema `Answer`: " +
                                         parser_message(reply) + "\n--- raw ---\n" + reply);
  }
  EXPECT_NE(parser_message("{\"a\":1} {\"b\":2}").find("trailing characters"), std::string::npos);

  inner_->push_reply_text("not json");
  try {
    model_->invoke_structured(ask("q"), ChatOptions{});
    FAIL() << "invoke_structured parsed plain text";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), "other: structured output: model returned non-JSON for schema `Answer`: " +
                                             parser_message("not json") + "\n--- raw ---\nnot json");
  }
}

TEST_F(Structured, AnEmptyReplyPassesInvokeButNotInvokeStructured) {
  // The message text stays empty: a reply that only calls tools has no JSON to check, so invoke
  // lets it through.
  ChatResponse tool_calls_only;
  tool_calls_only.message.role = Role::kAssistant;
  tool_calls_only.message.tool_calls.push_back(ToolCall{"c1", "search", Json{{"q", "x"}}});
  tool_calls_only.finish_reason = FinishReason::kToolCalls;
  inner_->push_reply(tool_calls_only);
  EXPECT_EQ(model_->invoke(ask("q"), ChatOptions{}), tool_calls_only);

  // Queued again because the invoke above used up the first copy.
  inner_->push_reply(tool_calls_only);
  try {
    model_->invoke_structured(ask("q"), ChatOptions{});
    FAIL() << "an empty reply parsed";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kOther);
    EXPECT_STREQ(error.what(), "other: structured output: model returned empty content for schema `Answer`");
  }
}

TEST_F(Structured, InnerErrorsPassThroughWithTheirKind) {
  inner_->push_error(Error::rate_limited(std::nullopt));
  try {
    model_->invoke_structured(ask("q"), ChatOptions{});
    FAIL() << "the inner error was lost";
  } catch (const Error& error) {
    // The model's own failures are kOther, so the kind tells a provider's error from a malformed
    // reply.
    EXPECT_EQ(error.kind(), ErrorKind::kRateLimited);
  }
}

TEST_F(Structured, BatchChecksEveryReply) {
  inner_->push_reply_text("{}");
  inner_->push_reply_text("nope");
  inner_->push_reply_text("{}");
  EXPECT_THROW(model_->batch({ask("a"), ask("b"), ask("c")}, ChatOptions{}), Error);
  // The second reply fails, so the third request is never sent.
  EXPECT_EQ(inner_->calls().size(), 2u);
}

TEST_F(Structured, StreamsTheInnerStreamUnchecked) {
  // The deltas join to "not json" and an error sits between them; neither ends the stream early.
  const std::vector<ChatStreamItem> items = {ChatStreamEvent(ChatStreamEvent::Delta{"not "}),
                                             Error::provider("decode: x"),
                                             ChatStreamEvent(ChatStreamEvent::Delta{"json"}),
                                             ChatStreamEvent(ChatStreamEvent::Done{text_reply("not json")})};
  inner_->push_stream(items);
  ChatOptions options;
  options.seed = 7;

  std::unique_ptr<ChatEventStream> stream = model_->stream(ask("q"), options);
  for (const ChatStreamItem& expected : items) {
    std::optional<ChatStreamItem> item = stream->next_item();
    ASSERT_TRUE(item.has_value());
    // Checked first because std::get on the wrong alternative throws.
    ASSERT_EQ(item->index(), expected.index());
    if (const auto* event = std::get_if<ChatStreamEvent>(&expected)) {
      EXPECT_EQ(std::get<ChatStreamEvent>(*item), *event);
    } else {
      EXPECT_STREQ(std::get<Error>(*item).what(), std::get<Error>(expected).what());
    }
  }
  EXPECT_EQ(stream->next(), std::nullopt);
  ASSERT_EQ(inner_->stream_calls().size(), 1u);
  EXPECT_EQ(inner_->stream_calls()[0].options.seed, 7u);
  // The format is still requested when streaming, though the text is not checked.
  EXPECT_EQ(**inner_->stream_calls()[0].options.response_format, model_->response_format());
}

TEST_F(Structured, StacksWithOtherModels) {
  // A structured model is a chat model: it can itself be wrapped, and the
  // outer one's request format wins on the way in.
  auto outer = std::make_shared<StructuredChatModel>("Outer", Json::object(), model_, false);
  EXPECT_EQ(outer->name(), "gpt-4o");
  // An array passes although model_'s schema asks for an object: replies are checked for JSON
  // syntax, not against the schema.
  inner_->push_reply_text("[1,2]");
  EXPECT_EQ(outer->invoke_structured(ask("q"), ChatOptions{}), Json::array({1, 2}));
  // The format that arrives is model_'s, as the wrapper nearest inner_ sets it last.
  EXPECT_EQ(**inner_->calls()[0].options.response_format, model_->response_format());
}

}  // namespace
}  // namespace tarnwick::core
