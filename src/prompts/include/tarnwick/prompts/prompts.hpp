// Chat prompts built on the template engine: role-tagged templates with
// message-list slots and partial variables (ChatPromptTemplate, PromptValue),
// few-shot templates, example selectors, skills and the system prompt builder.
//
// Templates, prompt values, few-shot templates and skills are plain values:
// a const one may be used by any number of threads at once. Failures throw
// core::Error (a template failure as its Template variant, carrying the
// engine's TemplateError). The semantic selector is shared by its users and
// is safe to use from several threads at once; it blocks on its embedder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::core {
class Embeddings;
}  // namespace tarnwick::core

namespace tarnwick::prompts {

// ---- chat prompt templates --------------------------------------------------

struct MessagePart {
  core::Role role = core::Role::kUser;
  std::string template_text;
};
struct PlaceholderPart {
  std::string name;
  bool optional = false;
};
using PromptPart = std::variant<MessagePart, PlaceholderPart>;

// A formatted prompt: rendered messages and slots still to fill.
struct PromptValue {
  using Part = std::variant<core::Message, PlaceholderPart>;
  std::vector<Part> parts;

  // Replaces every slot named `name` by copies of `messages`; throws
  // core::Error (Other) when no slot of that name is left.
  static PromptValue with_placeholder(PromptValue value, std::string_view name,
                                      const std::vector<core::Message>& messages);
  // The messages, optional slots dropped; throws core::Error (Other) for the
  // first required slot still present.
  static std::vector<core::Message> to_messages(PromptValue value);
};

struct ChatPromptTemplate {
  std::vector<PromptPart> parts;
  std::map<std::string, core::BoxedJson> partials;

  // Renders every message part with `vars` (an object; anything else adds no
  // variables) merged over the partials. Throws core::Error (Template).
  PromptValue format(const core::Json& vars) const;

  static ChatPromptTemplate from_json(std::string_view text);
  static ChatPromptTemplate from_json_value(const core::Json& value);
  core::Json to_json_value() const;
  std::string to_json() const;
  std::vector<std::string> placeholder_names() const;
  // The parts of `first` then `second`; partials of `second` win.
  static ChatPromptTemplate add(const ChatPromptTemplate& first, const ChatPromptTemplate& second);
  static ChatPromptTemplate extend(ChatPromptTemplate first, ChatPromptTemplate second);
};

// ---- few-shot ---------------------------------------------------------------

struct FewShotChatPromptTemplate {
  ChatPromptTemplate example_prompt;
  std::vector<core::BoxedJson> examples;
  ChatPromptTemplate input_prompt;
  std::optional<std::string> system_prefix;

  // The system prefix, each example through the example prompt, then the
  // input prompt with `vars`. Throws core::Error.
  std::vector<core::Message> format(const core::Json& vars) const;
};

// ---- example selectors ------------------------------------------------------

// Measures one example's text. May be called on any thread that runs a selection.
using TokenCounter = std::function<std::uint64_t(std::string_view)>;

// UTF-8 bytes divided by 4, rounded down.
std::uint64_t default_token_count(std::string_view text);

struct LengthBasedExampleSelector {
  std::vector<core::BoxedJson> pool;
  std::vector<std::string> fields = {"input", "output"};
  TokenCounter counter = default_token_count;
  std::uint64_t max_tokens = 0;

  std::vector<core::BoxedJson> select() const { return select_with_budget(max_tokens); }
  std::vector<core::BoxedJson> select_with_budget(std::uint64_t budget) const;
  // The counter applied to the entry's text: its string `fields` joined by spaces.
  std::uint64_t example_cost(const core::Json& entry) const;
};

class SemanticSimilarityExampleSelector {
 public:
  SemanticSimilarityExampleSelector(std::vector<core::BoxedJson> pool, std::string key_field,
                                    std::shared_ptr<core::Embeddings> embeddings);

  // Embeds the pool once; later calls return at once. Throws core::Error.
  void warmup();
  // The k pool entries most similar to `query`, best first. Throws core::Error.
  std::vector<core::BoxedJson> select(std::string_view query, std::uint64_t k);
  // The string under key_field of every entry; throws core::Error (InvalidInput).
  std::vector<std::string> key_texts() const;
  std::size_t pool_size() const { return pool_.size(); }

 private:
  std::vector<core::BoxedJson> pool_;
  std::string key_field_;
  std::shared_ptr<core::Embeddings> embeddings_;
  std::shared_ptr<std::shared_mutex> cache_lock_ = std::make_shared<std::shared_mutex>();
  std::optional<std::vector<std::vector<float>>> cache_;  // guarded by *cache_lock_
};

// ---- skills and the system prompt -------------------------------------------

struct Skill {
  std::string name;
  std::string description;
  std::string content;
  std::optional<std::filesystem::path> source;
};

struct FrontMatter {
  std::optional<std::string> front;
  std::string body;
};
FrontMatter parse_skill_front_matter(std::string_view text);
std::optional<std::string> front_matter_value(std::string_view front, std::string_view key);
std::string skill_description_from_body(std::string_view body);

// A failure of the file system, with the platform's text ("No such file or
// directory (os error 2)", "stream did not contain valid UTF-8").
class IoError : public core::Error {
 public:
  IoError(std::string text, bool is_not_found)
      : core::Error(core::ErrorKind::kIo, std::move(text)), is_not_found_(is_not_found) {}
  bool is_not_found() const noexcept { return is_not_found_; }

 private:
  bool is_not_found_;
};

// The skills of the *.md files of `dir`, sorted by file name; a directory
// that does not exist gives none. Throws IoError.
std::vector<Skill> load_skills_dir_impl(const std::filesystem::path& dir);
// The whole file as UTF-8 text; throws IoError.
std::string read_text_file(const std::filesystem::path& path);

struct SystemPromptBuilder {
  std::string base;
  std::vector<Skill> skills;
  std::vector<std::pair<std::string, std::string>> sections;
  std::optional<std::string> agents_md;

  void with_skills(std::vector<Skill> added);
  std::string build() const;
};

// Trims characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);
// The quoted form used in reprs.
std::string quoted_text(std::string_view text);

}  // namespace tarnwick::prompts
