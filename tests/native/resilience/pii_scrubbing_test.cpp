/*
 * Checks what a PiiScrubbingChatModel passes to the chat model it wraps and what it hands back.
 * Each test wraps a ScriptedChatModel, calls through the wrapper, then compares the messages the
 * inner model recorded or the reply that came out. Replies, streams and errors are queued on the
 * inner model before the call that consumes them. Requests and outputs are scrubbed under separate
 * settings, so they are tested apart.
 */
#include "tarnwick/resilience/pii_scrubbing.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "resilience_test_support.hpp"

namespace tarnwick::resilience {
namespace {

using core::ContentPart;
using core::Message;
using core::Role;
using tarnwick::testing::ScriptedChatModel;

// Shared by all four roles, so any difference in the result comes from the role and not from the
// text.
constexpr const char* kAddress = "write to jane@example.com";

TEST(PiiScrubbingChatModel, ScrubsUserTextOnlyUnlessSystemScrubbingIsOn) {
  Message user_with_image = Message::from_text(Role::kUser, kAddress);
  // Goes in front of the text, which therefore moves to content[1]; the URL holds an address to
  // show that only text parts are rewritten.
  user_with_image.content.insert(user_with_image.content.begin(),
                                 ContentPart::from_image(core::ImageSource::from_url("https://x/jane@example.com.png")));
  user_with_image.cache = true;
  Message assistant = Message::from_text(Role::kAssistant, kAddress);
  assistant.tool_calls.push_back(core::ToolCall{"c1", "mail", core::Json{{"to", "jane@example.com"}}});
  Message tool = Message::from_text(Role::kTool, kAddress);
  tool.tool_call_id = "c1";
  const std::vector<Message> conversation{Message::from_text(Role::kSystem, kAddress), user_with_image, assistant, tool};

  // Each round has a fresh inner model, so index 0 below is that round's own request.
  for (bool scrub_system : {false, true}) {
    auto inner = std::make_shared<ScriptedChatModel>();
    PiiScrubbingChatModel model(inner);
    model.set_scrub_system(scrub_system);
    model.invoke(conversation, {});
    // The returned stream is dropped unread: the inner model has its request as soon as stream()
    // returns.
    model.stream(conversation, {});
    for (const std::vector<Message>& sent : {inner->calls()[0].messages, inner->stream_calls()[0].messages}) {
      ASSERT_EQ(sent.size(), 4u);
      EXPECT_EQ(sent[0].text(), scrub_system ? "write to <EMAIL>" : kAddress);
      Message expected_user = user_with_image;
      std::get<ContentPart::Text>(expected_user.content[1].value).text = "write to <EMAIL>";
      EXPECT_EQ(sent[1], expected_user);  // the image, the mark and the role untouched
      EXPECT_EQ(sent[2], assistant);      // tool-call arguments are never scrubbed
      EXPECT_EQ(sent[3], tool);
    }
  }
}

TEST(PiiScrubbingChatModel, EachTextPartIsScrubbedOnItsOwn) {
  // Neither half matches alone: "jane@exa" has no dot and "mple.com" no at sign. text() joins the
  // parts, so the address shows whole again, while bob's, complete within one part, is replaced.
  Message split = Message::from_text(Role::kUser, "jane@exa");
  split.content.push_back(ContentPart::from_text("mple.com and bob@example.org"));
  auto inner = std::make_shared<ScriptedChatModel>();
  PiiScrubbingChatModel model(inner);
  model.invoke({split}, {});
  EXPECT_EQ(inner->calls()[0].messages[0].text(), "jane@example.com and <EMAIL>");
}

TEST(PiiScrubbingChatModel, OutputScrubbingCoversInvokeButNeverTheStream) {
  auto inner = std::make_shared<ScriptedChatModel>("m");
  core::ChatResponse reply = tarnwick::testing::text_reply("reach me at bob@example.org", "m-1");
  reply.usage = {1, 2, 3, 0, 0};
  inner->push_reply(reply);
  PiiScrubbingChatModel model(inner);
  model.set_scrub_outputs(true);
  const core::ChatResponse scrubbed = model.invoke(user_says("hi"), {});
  EXPECT_EQ(scrubbed.message.text(), "reach me at <EMAIL>");
  EXPECT_EQ(scrubbed.usage, reply.usage);
  // The reply's own "m-1", not the inner model's name "m".
  EXPECT_EQ(scrubbed.model, "m-1");

  // The address is in both the delta and the final response, and both arrive raw although output
  // scrubbing is on.
  inner->push_stream({core::ChatStreamEvent(core::ChatStreamEvent::Delta{"bob@example.org"}),
                      core::ChatStreamEvent(core::ChatStreamEvent::Done{reply})});
  auto stream = model.stream(user_says("hi"), {});
  EXPECT_EQ(stream->next()->get_if<core::ChatStreamEvent::Delta>()->text, "bob@example.org");
  EXPECT_EQ(stream->next()->get_if<core::ChatStreamEvent::Done>()->response.message.text(),
            "reach me at bob@example.org");
}

TEST(PiiScrubbingChatModel, AReplacedScrubberIsUsedAndInnerFailuresPassThrough) {
  auto scrubber = std::make_shared<PiiScrubber>();
  // The pattern's name becomes the placeholder: "X-42" turns into "<CODE>".
  scrubber->add_pattern("CODE", R"(\bX-\d+\b)");
  auto inner = std::make_shared<ScriptedChatModel>("inner-name");
  inner->push_error(core::Error::provider("503 Service Unavailable: busy"));
  PiiScrubbingChatModel model(inner);
  // Replaces the default scrubber instead of adding to it: this one knows only CODE, so jane's
  // address goes through.
  model.set_scrubber(scrubber);
  EXPECT_EQ(error_of([&] { model.invoke(user_says("X-42 jane@example.com"), {}); }),
            "provider error: 503 Service Unavailable: busy");
  // The request was scrubbed and recorded before the inner model threw.
  EXPECT_EQ(inner->calls()[0].messages[0].text(), "<CODE> jane@example.com");
  EXPECT_EQ(model.name(), "inner-name");
}

}  // namespace
}  // namespace tarnwick::resilience
