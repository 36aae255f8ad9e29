/*
 * Checks how prompts are assembled from templates, from few-shot examples and from skill files. A
 * ChatPromptTemplate is first formatted with variables into a PromptValue, whose named slots are
 * then filled with messages before to_messages flattens it into the final list. The few-shot
 * template builds on the same parts, while the example selector, the skill parser and the system
 * prompt builder are exercised on their own. Exact error texts are compared throughout, so
 * rewording a message in the library means changing it here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/prompts/prompts.hpp"

namespace tarnwick::prompts {
namespace {

using core::Json;
using core::Role;

// Runs the body and returns the message of what it throws, copied before the exception is gone. A
// body that does not throw gives "(no error)", which matches no expected message, so a missing
// failure is caught as well.
template <class F>
std::string error_of(F&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// The template shared by several tests: a system line filled from a partial, one required slot,
// one optional slot and a user line that needs the caller's question.
ChatPromptTemplate sample() {
  ChatPromptTemplate prompt;
  prompt.parts.emplace_back(MessagePart{Role::kSystem, "You are {{ persona }}."});
  prompt.parts.emplace_back(PlaceholderPart{"history", false});
  prompt.parts.emplace_back(PlaceholderPart{"notes", true});
  prompt.parts.emplace_back(MessagePart{Role::kUser, "{{ question }}"});
  prompt.partials["persona"] = core::BoxedJson(Json("a helper"));
  return prompt;
}

TEST(ChatPromptTemplate, FormatsWithPartialsAndFillsSlots) {
  const ChatPromptTemplate prompt = sample();
  PromptValue value = prompt.format(Json{{"question", "Why <&>?"}});
  // Formatting succeeds with the slot still open; a required slot is checked only when the
  // messages are asked for.
  EXPECT_EQ(error_of([&] { PromptValue::to_messages(value); }),
            "other: ChatPromptTemplate required placeholder `history` was never filled");
  value = PromptValue::with_placeholder(std::move(value), "history",
                                        {core::Message::from_text(Role::kAssistant, "earlier")});
  const std::vector<core::Message> messages = PromptValue::to_messages(value);
  // System, history and user: the optional notes slot was never filled and simply disappears.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text(), "You are a helper.");
  EXPECT_EQ(messages[1].role, Role::kAssistant);
  // The text comes through as given, without HTML escaping.
  EXPECT_EQ(messages[2].text(), "Why <&>?");
  // Filling uses the slot up, so a second attempt finds nothing under that name. Slot names are
  // also case-sensitive, as the next check shows.
  EXPECT_EQ(error_of([&] { PromptValue::with_placeholder(value, "history", {}); }),
            "other: ChatPromptTemplate placeholder `history` not found (or already filled)");
  EXPECT_EQ(error_of([&] { PromptValue::with_placeholder(value, "History", {}); }),
            "other: ChatPromptTemplate placeholder `History` not found (or already filled)");
  // Caller variables win over partials; a missing variable is a template error.
  EXPECT_EQ(std::get<core::Message>(prompt.format(Json{{"persona", "terse"}, {"question", ""}}).parts[0]).text(),
            "You are terse.");
  // An array offers no named variables. The system line still renders from its partial, so the
  // error is about the question; column 4 is where its name starts, after two braces and a space.
  const std::string missing = error_of([&] { prompt.format(Json::array()); });
  EXPECT_EQ(missing, "template error: undefined variable `question` at line 1 column 4 in <string>");
}

TEST(ChatPromptTemplate, EmptyRenderedTextIsKept) {
  ChatPromptTemplate prompt;
  prompt.parts.emplace_back(MessagePart{Role::kUser, "{% if false %}x{% endif %}"});
  const auto messages = PromptValue::to_messages(prompt.format(Json::object()));
  ASSERT_EQ(messages.size(), 1u);
  // An empty result still gives a message with one content entry, so the number of messages does
  // not depend on what the variables render to.
  ASSERT_EQ(messages[0].content.size(), 1u);
  EXPECT_EQ(messages[0].text(), "");
}

TEST(ChatPromptTemplate, JsonFormReadsAndWrites) {
  const ChatPromptTemplate prompt = sample();
  // Keys are written in alphabetical order, and "optional" appears only when it is true. The
  // required history slot therefore has no such key.
  EXPECT_EQ(prompt.to_json(),
            "{\n  \"messages\": [\n    {\n      \"role\": \"system\",\n      \"template\": \"You are {{ persona }}.\"\n"
            "    },\n    {\n      \"name\": \"history\",\n      \"role\": \"placeholder\"\n    },\n    {\n"
            "      \"name\": \"notes\",\n      \"optional\": true,\n      \"role\": \"placeholder\"\n    },\n    {\n"
            "      \"role\": \"user\",\n      \"template\": \"{{ question }}\"\n    }\n  ],\n"
            "  \"partials\": {\n    \"persona\": \"a helper\"\n  }\n}");
  EXPECT_EQ(ChatPromptTemplate::from_json(prompt.to_json()).to_json(), prompt.to_json());
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"{}", "other: ChatPromptTemplate: missing `messages` array"},
      {R"({"messages": {}})", "other: ChatPromptTemplate: missing `messages` array"},
      {R"({"messages": ["x"]})", "other: messages[0]: missing `role`"},
      {R"({"messages": [{"role": "User", "template": ""}]})",
       "other: messages[0]: unknown role `User` (valid: system, user, assistant, placeholder)"},
      {R"({"messages": [{"role": "user"}]})", "other: messages[0]: missing `template`"},
      {R"({"messages": [{"role": "user", "template": ""}, {"role": "placeholder"}]})",
       "other: messages[1]: placeholder needs `name`"},
  };
  for (const auto& [text, expected] : failures) {
    EXPECT_EQ(error_of([&] { ChatPromptTemplate::from_json(text); }), expected) << text;
  }
  // Only the start is compared, since the rest is the JSON library's own wording; rfind with
  // position 0 returns 0 exactly when the text begins with the prefix.
  EXPECT_EQ(error_of([&] { ChatPromptTemplate::from_json("{"); }).rfind("other: ChatPromptTemplate::from_json: ", 0),
            0u);
  // Wrong types in optional fields are ignored, not refused: "yes" is no boolean and leaves the
  // slot required, and an array of partials gives none. Writing the template back then leaves both
  // keys out.
  const ChatPromptTemplate loose = ChatPromptTemplate::from_json(
      R"({"messages": [{"role": "placeholder", "name": "h", "optional": "yes"}], "partials": [1]})");
  EXPECT_FALSE(std::get<PlaceholderPart>(loose.parts[0]).optional);
  EXPECT_TRUE(loose.partials.empty());
  EXPECT_EQ(loose.to_json_value().dump(), R"({"messages":[{"name":"h","role":"placeholder"}]})");
}

TEST(ChatPromptTemplate, AddKeepsOrderAndSecondPartialsWin) {
  ChatPromptTemplate first = sample();
  ChatPromptTemplate second;
  second.parts.emplace_back(PlaceholderPart{"history", true});
  second.partials["persona"] = core::BoxedJson(Json("second"));
  const ChatPromptTemplate sum = ChatPromptTemplate::add(first, second);
  // Names come in order of their parts and are not merged, so history is listed twice.
  EXPECT_EQ(sum.placeholder_names(), (std::vector<std::string>{"history", "notes", "history"}));
  EXPECT_EQ(sum.partials.at("persona")->get<std::string>(), "second");
  // One call fills both slots of a name.
  PromptValue value = sum.format(Json{{"question", "q"}});
  value = PromptValue::with_placeholder(std::move(value), "history", {core::Message::from_text(Role::kUser, "h")});
  // Five parts give four messages: the system line, the user line and one message in each history
  // slot, while the unfilled notes slot drops out.
  EXPECT_EQ(PromptValue::to_messages(value).size(), 4u);
}

TEST(FewShotChatPromptTemplate, RendersPrefixExamplesAndInput) {
  FewShotChatPromptTemplate few;
  few.example_prompt.parts.emplace_back(MessagePart{Role::kUser, "{{ input }}"});
  few.example_prompt.parts.emplace_back(MessagePart{Role::kAssistant, "{{ output }}"});
  few.input_prompt.parts.emplace_back(MessagePart{Role::kUser, "{{ question }}"});
  few.examples = {core::BoxedJson(Json{{"input", "1+1"}, {"output", "2"}}),
                  core::BoxedJson(Json{{"input", "2+2"}, {"output", "4"}})};
  // Set but empty, which still produces a system message, as the checks on the first message show.
  few.system_prefix = "";
  const auto messages = few.format(Json{{"question", "3+3"}});
  // One prefix, two examples of two messages and one input make six, so index 4 is the second
  // example's answer.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0].role, Role::kSystem);
  EXPECT_EQ(messages[0].text(), "");
  EXPECT_EQ(messages[4].text(), "4");
  EXPECT_EQ(messages[5].text(), "3+3");
  // Examples never see the caller's variables.
  few.examples.push_back(core::BoxedJson(Json{{"input", "x"}}));
  // The caller does pass an output, yet the third example fails for lack of its own. Its index in
  // the message counts from 0.
  EXPECT_EQ(error_of([&] { few.format(Json{{"question", "q"}, {"output", "o"}}); }),
            "other: few-shot: rendering example 2 failed: template error: undefined variable `output` at line 1 "
            "column 4 in <string>");
  // Takes the faulty example out again, leaving the placeholder added below as the only cause of
  // the next error.
  few.examples.pop_back();
  few.example_prompt.parts.emplace_back(PlaceholderPart{"slot", false});
  EXPECT_EQ(error_of([&] { few.format(Json{{"question", "q"}}); }),
            "other: few-shot: example 0 declared a placeholder slot \u2014 not supported in example_prompt (use plain "
            "templated parts only): other: ChatPromptTemplate required placeholder `slot` was never filled");
}

TEST(LengthBasedExampleSelector, TakesFromTheFrontWhileTheBudgetHolds) {
  LengthBasedExampleSelector selector;
  selector.pool = {core::BoxedJson(Json{{"input", "abcd"}, {"output", "efgh"}}),
                   core::BoxedJson(Json{{"input", "ijkl"}, {"output", "mnop"}}),
                   core::BoxedJson(Json{{"input", 5}, {"output", "q"}})};
  // The fields are joined by a space, and the cost is a quarter of the bytes, rounded down: 9 / 4
  // = 2.
  EXPECT_EQ(selector.example_cost(*selector.pool[0]), 2u);  // "abcd efgh": 9 bytes
  EXPECT_EQ(selector.select_with_budget(2).size(), 1u);
  // The second example would raise the total to 4, over the budget of 3, and selection stops
  // there. The third costs 0 and would fit, but it is not reached, so the result is an unbroken
  // run from the front.
  EXPECT_EQ(selector.select_with_budget(3).size(), 1u);
  // The costs 2, 2 and 0 add up to exactly 4, and a total equal to the budget is allowed.
  EXPECT_EQ(selector.select_with_budget(4).size(), 3u);
  EXPECT_EQ(selector.select_with_budget(0).size(), 0u);
  selector.fields = {};
  // With no fields to measure, the examples cost nothing, so even a budget of 0 takes the whole
  // pool.
  EXPECT_EQ(selector.select_with_budget(0).size(), 3u);
}

TEST(Skills, FrontMatterAndDescriptions) {
  FrontMatter split = parse_skill_front_matter("---\nname: pdf-reader\ndescription: 'Read PDFs'\n---\n# PDF\nSteps");
  ASSERT_TRUE(split.front);
  EXPECT_EQ(front_matter_value(*split.front, "name"), "pdf-reader");
  EXPECT_EQ(front_matter_value(*split.front, "description"), "Read PDFs");
  EXPECT_EQ(split.body, "# PDF\nSteps");
  // A byte order mark, a blank first line, Windows line ends and a capital in the key are accepted
  // together.
  split = parse_skill_front_matter("\xEF\xBB\xBF\r\n---\r\nName: x\r\n---\r\nbody");
  ASSERT_TRUE(split.front);
  EXPECT_EQ(front_matter_value(*split.front, "name"), "x");
  EXPECT_EQ(split.body, "body");
  // An empty block counts as no front matter, and so does one that is never closed.
  EXPECT_FALSE(parse_skill_front_matter("---\n---\nbody").front);
  EXPECT_FALSE(parse_skill_front_matter("---\nname: open").front);
  // A key without a value is passed over in favour of a later one, and both layers of quotes come
  // off.
  EXPECT_EQ(front_matter_value("name:\nname: \"'x'\"", "name"), "x");
  EXPECT_EQ(skill_description_from_body("\n## Deploy checklist\n\n1. Build"), "Deploy checklist");
  // An indented hash is not taken as a heading mark: the line is trimmed but keeps the hash.
  EXPECT_EQ(skill_description_from_body("  # indented"), "# indented");
}

TEST(SystemPromptBuilder, BuildsTheSectionsInOrder) {
  SystemPromptBuilder builder;
  builder.base = "Base.  ";
  builder.agents_md = "  memory  ";
  builder.skills.push_back(Skill{"N", " D ", "\nC\n", std::nullopt});
  builder.sections.emplace_back("H", " S ");
  // Sections are set apart by a blank line. A skill's body ends with a line feed of its own, hence
  // the extra empty line before the last heading.
  EXPECT_EQ(builder.build(),
            "Base.\n\n## Memory (AGENTS.md)\n\nmemory\n\n## Skills\n\nAvailable reusable skills \u2014 invoke when "
            "their description matches the task.\n\n### N\n\nD\n\nC\n\n\n## H\n\nS");
  SystemPromptBuilder brief;
  brief.base = "  Be brief.  ";
  // Only the end of the base text is trimmed, so its leading spaces survive, unlike those of the
  // memory and the sections. Parts that were not set leave no heading behind.
  EXPECT_EQ(brief.build(), "  Be brief.");
  brief.base = " \n ";
  EXPECT_EQ(brief.build(), "");
}

}  // namespace
}  // namespace tarnwick::prompts
