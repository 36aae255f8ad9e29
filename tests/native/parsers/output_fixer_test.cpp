/*
 * Tests the repair of unparsable model output by asking a chat model for a corrected version.
 * fix_request builds the two messages, fix_with_llm sends them and hands back the reply, and
 * parse_json_with_retry alternates parsing and repairing until a text parses or the retries run
 * out. A scripted model stands in for the real one: replies and errors are queued before the call,
 * and the recorded calls are inspected after it.
 */
#include "tarnwick/parsers/output_fixer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/scripted_chat_model.hpp"

namespace tarnwick::parsers {
namespace {

using core::Json;
using testing::ScriptedChatModel;

// Repeated here word for word, so a change to the system prompt has to be made in both places.
constexpr std::string_view kSystem =
    "You are a strict output formatter. Given a previous output and the parse error it produced, return ONLY a "
    "corrected version. Do not explain, do not apologize, do not wrap in markdown.";

std::string user_text(const ScriptedChatModel::Call& call) { return call.messages.at(1).text(); }

// The reply comes back with its code fence and trailing space, since judging the text is left to
// the caller. The empty format argument leaves the whole format section out of the request.
TEST(FixWithLlm, SendsTheRepairRequestAndReturnsTheAnswerAsWritten) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_reply_text("```json\n{\"a\": 1}\n``` ");
  core::ChatOptions options;
  options.temperature = 0.0f;
  EXPECT_EQ(fix_with_llm(model, "{a: 1}", "bad key", "", options), "```json\n{\"a\": 1}\n``` ");

  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].options, options);
  ASSERT_EQ(calls[0].messages.size(), 2u);
  EXPECT_EQ(calls[0].messages[0], core::Message::from_text(core::Role::kSystem, std::string(kSystem)));
  EXPECT_EQ(calls[0].messages[1],
            core::Message::from_text(core::Role::kUser,
                                     "The previous output failed to parse:\n\n<error>\nbad key\n</error>\n\n"
                                     "The previous output was:\n\n<previous_output>\n{a: 1}\n</previous_output>\n\n"
                                     "Return ONLY the corrected output. No explanation, no prose, no markdown code "
                                     "fences."));
}

// The passes run error, raw, format block. The error's {raw} therefore becomes "raw {error}
// {format_block}", whose {error} comes too late for its own pass, while {format_block} is still to
// be filled; the block ends up in the message three times. Two spaces count as a given format,
// unlike the empty string.
TEST(FixWithLlm, FillsTheFormatBlockAndPlaceholdersInOrder) {
  const std::vector<core::Message> request = fix_request("raw {error} {format_block}", "err {raw}", "  ");
  ASSERT_EQ(kSystem.size(), 183u);
  EXPECT_EQ(request.at(0).text(), kSystem);
  // {raw} inside the error is filled by the later pass (and the {format_block} it brings by the
  // last); {error} inside the raw text stays.
  EXPECT_EQ(request.at(1).text(),
            "The previous output failed to parse:\n\n<error>\nerr raw {error} \nThe correct format is:\n\n<format>\n  \n"
            "</format>\n\n</error>\n\n"
            "The previous output was:\n\n<previous_output>\nraw {error} \nThe correct format is:\n\n<format>\n  \n"
            "</format>\n\n</previous_output>\n\nThe correct format is:\n\n<format>\n  \n</format>\n\n"
            "Return ONLY the corrected output. No explanation, no prose, no markdown code fences.");
}

TEST(FixWithLlm, PassesTheModelErrorUnchanged) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_error(core::Error::rate_limited(250));
  try {
    fix_with_llm(model, "x", "y", "z", {});
    FAIL() << "no error";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kRateLimited);
    EXPECT_STREQ(error.what(), "rate limited (retry after 250ms)");
  }
}

TEST(ParseJsonWithRetry, ValidJsonNeverReachesTheModel) {
  auto model = std::make_shared<ScriptedChatModel>();
  // White space around the document is accepted. In the expected value a list of pairs led by
  // strings builds an object, and {true} an array of one.
  EXPECT_EQ(parse_json_with_retry(model, " \r\n{\"b\": 1, \"a\": [true]}\t", json_format_instructions(""), 3, {}),
            Json({{"a", {true}}, {"b", 1}}));
  EXPECT_TRUE(model->calls().empty());
}

TEST(ParseJsonWithRetry, NoRetriesMeansOneParse) {
  auto model = std::make_shared<ScriptedChatModel>();
  try {
    parse_json_with_retry(model, "{\"a\": 1} x", json_format_instructions(""), 0, {});
    FAIL() << "no error";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kSerialization);
    // Columns count from 1: the object fills 1 to 8, the space is 9 and the stray x is 10.
    EXPECT_STREQ(error.what(), "serialization error: trailing characters at line 1 column 10");
  }
  EXPECT_TRUE(model->calls().empty());
}

// Three retries mean up to four parses, the first on the text passed in. The fenced [1] counts as
// a failure too, because fences are not stripped before parsing. "nope" uses up the last retry, so
// it is never sent for repair and its own parse error is the one thrown.
TEST(ParseJsonWithRetry, EachRepairSeesThePreviousAnswerAndItsError) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_reply_text("still {bad");
  model->push_reply_text("```json\n[1]\n```");
  model->push_reply_text("nope");
  const std::string instructions = json_format_instructions("{\"type\": \"array\"}");
  EXPECT_EQ(instructions, "valid JSON matching this schema: {\"type\": \"array\"}");
  try {
    parse_json_with_retry(model, "{oops", instructions, 3, {});
    FAIL() << "no error";
  } catch (const core::Error& error) {
    EXPECT_EQ(error.kind(), core::ErrorKind::kSerialization);
    EXPECT_STREQ(error.what(), "serialization error: expected ident at line 1 column 2");  // the last answer's
  }
  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 3u);
  // Row i holds the text that failed before call i and the error it gave, so the first row is the
  // caller's input and not a reply.
  const std::vector<std::pair<std::string, std::string>> seen = {
      {"{oops", "serialization error: key must be a string at line 1 column 2"},
      {"still {bad", "serialization error: expected value at line 1 column 1"},
      {"```json\n[1]\n```", "serialization error: expected value at line 1 column 1"},
  };
  for (std::size_t call_idx = 0; call_idx < calls.size(); ++call_idx) {
    const std::string user = user_text(calls[call_idx]);
    // The tags and newlines are part of the search, so the error must fill its block exactly and
    // not merely occur somewhere in the message.
    EXPECT_NE(user.find("<error>\n" + seen[call_idx].second + "\n</error>"), std::string::npos) << user;
    EXPECT_NE(user.find("<previous_output>\n" + seen[call_idx].first + "\n</previous_output>"), std::string::npos);
    EXPECT_NE(user.find("<format>\n" + instructions + "\n</format>"), std::string::npos);
  }
}

// One retry is enough when the first reply parses. An empty schema gives the general wording
// checked below in place of "matching this schema".
TEST(ParseJsonWithRetry, RepairedAnswerIsReturned) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_reply_text(" {\"ok\": true} ");
  EXPECT_EQ(parse_json_with_retry(model, "ok: true", json_format_instructions(""), 1, {}), Json({{"ok", true}}));
  ASSERT_EQ(model->calls().size(), 1u);
  EXPECT_NE(user_text(model->calls()[0]).find("<format>\nvalid JSON (object, array, or scalar)\n</format>"),
            std::string::npos);
}

// Retries are spent on bad text, not on failed calls: with five allowed, the first provider error
// ends the loop and replaces the parse error.
TEST(ParseJsonWithRetry, AFailedRepairCallEndsTheAttempts) {
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_error(core::Error::provider("boom"));
  try {
    parse_json_with_retry(model, "nope", json_format_instructions(""), 5, {});
    FAIL() << "no error";
  } catch (const core::Error& error) {
    EXPECT_STREQ(error.what(), "provider error: boom");
  }
  EXPECT_EQ(model->calls().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::parsers
