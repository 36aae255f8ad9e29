// The classes and functions of `tarnwick.prompts`: chat prompt templates and
// their formatted values, few-shot templates, example selectors, skills and
// the system prompt builder. Everything runs on the calling thread with the
// interpreter lock held, except the semantic selector's select and warmup,
// which wait for the embedder with the lock released.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "tarnwick/prompts/prompts.hpp"

namespace tarnwick::py::prompts {

namespace native = tarnwick::prompts;

inline constexpr const char kModule[] = "tarnwick.prompts";

class PromptValue;

class ChatPromptTemplate {
 public:
  static const ClassDef& definition();
  static ChatPromptTemplate create() { return {}; }
  static ChatPromptTemplate from_messages(const List& messages);
  static ChatPromptTemplate from_json(std::string_view text);
  static ChatPromptTemplate from_dict(const Dict& spec);

  ChatPromptTemplate system(std::string text) const;
  ChatPromptTemplate user(std::string text) const;
  ChatPromptTemplate assistant(std::string text) const;
  ChatPromptTemplate placeholder(std::string name) const;
  ChatPromptTemplate optional_placeholder(std::string name) const;
  std::vector<std::string> placeholder_names() const { return template_.placeholder_names(); }
  PromptValue format(std::optional<Dict> vars) const;
  std::string to_json() const { return template_.to_json(); }
  Object to_dict() const;
  ChatPromptTemplate extend(const ChatPromptTemplate& other) const;
  ChatPromptTemplate plus(const ChatPromptTemplate& other) const;
  std::size_t size() const noexcept { return template_.parts.size(); }
  std::string repr() const;

  const native::ChatPromptTemplate& native_template() const noexcept { return template_; }

 private:
  ChatPromptTemplate with_part(native::PromptPart part) const;
  native::ChatPromptTemplate template_;
};

class PromptValue {
 public:
  static const ClassDef& definition();
  explicit PromptValue(native::PromptValue value) : value_(std::move(value)) {}
  PromptValue(PromptValue&& other) noexcept : value_(std::move(other.value_)) {}

  Self with_placeholder(std::string_view name, const List& messages);
  Object to_messages() const;

 private:
  mutable std::mutex mutex_;
  std::optional<native::PromptValue> value_;  // guarded by mutex_; empty once consumed
};

class FewShotChatPromptTemplate {
 public:
  static const ClassDef& definition();
  static FewShotChatPromptTemplate create(const ChatPromptTemplate& example_prompt, const List& examples,
                                          const ChatPromptTemplate& input_prompt,
                                          std::optional<std::string> system_prefix);
  Object format(std::optional<Dict> vars) const;
  std::string repr() const;

 private:
  native::FewShotChatPromptTemplate template_;
};

class LengthBasedExampleSelector {
 public:
  static const ClassDef& definition();
  static LengthBasedExampleSelector create(const List& pool, std::uint64_t max_tokens,
                                           std::optional<std::vector<std::string>> fields, Object counter);
  LengthBasedExampleSelector(LengthBasedExampleSelector&& other) noexcept;

  Object select() const;
  Object select_with_budget(std::uint64_t max_tokens) const;
  std::size_t pool_size() const noexcept { return selector_.pool.size(); }
  std::string repr() const;

  // The counter is a Python object that the collector must see.
  int traverse(visitproc visit, void* arg) const { return counter_ ? counter_->visit(visit, arg) : 0; }
  void clear();

 private:
  LengthBasedExampleSelector() = default;
  void bind_counter();
  native::LengthBasedExampleSelector selector_;
  std::shared_ptr<PyRef> counter_;  // null, or the Python counter the native counter calls
};

class SemanticSimilarityExampleSelector {
 public:
  static const ClassDef& definition();
  static SemanticSimilarityExampleSelector create(const List& pool, const Object& embeddings, std::string key_field);
  Object select(std::string query, std::uint64_t k) const;
  void warmup() const;
  std::size_t pool_size() const noexcept { return selector_->pool_size(); }
  std::string repr() const;

  // The collector's view: the embeddings object whose embedder the native
  // selector holds (a FunctionEmbeddings callable may refer back here).
  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  std::shared_ptr<native::SemanticSimilarityExampleSelector> selector_;
  SourceObjects sources_;
};

class Skill {
 public:
  static const ClassDef& definition();
  static Skill create(std::string name, std::string description, std::string content,
                      std::optional<std::string> source);
  explicit Skill(native::Skill skill) : skill_(std::move(skill)) {}

  const std::string& name() const noexcept { return skill_.name; }
  const std::string& description() const noexcept { return skill_.description; }
  const std::string& content() const noexcept { return skill_.content; }
  std::optional<std::string> source() const;
  std::string repr() const;
  const native::Skill& native_skill() const noexcept { return skill_; }

 private:
  native::Skill skill_;
};

class SystemPromptBuilder {
 public:
  static const ClassDef& definition();
  static SystemPromptBuilder create(std::string base);
  Self with_skill(const Skill& skill);
  Self with_skills(const List& skills);
  Self with_section(std::string heading, std::string body);
  Self with_agents_md(std::string body);
  std::string build() const { return builder_.build(); }
  std::string repr() const;

 private:
  native::SystemPromptBuilder builder_;
};

extern const FunctionEntry kLoadAgentsMd;
extern const FunctionEntry kLoadSkillsDir;

// JSON values as the selectors hand them back: objects as dicts with their
// keys in byte order, integers above the signed 64-bit range as floats.
PyObject* prompt_json_to_py(const nlohmann::json& value);
PyObject* prompt_json_object_to_dict(const nlohmann::json& value);

}  // namespace tarnwick::py::prompts
