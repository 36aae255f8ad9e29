// Skills, the system prompt builder and the file loaders of `tarnwick.prompts`.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "prompts/prompts.hpp"
#include "tarnwick/text/boundaries.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::py::prompts {

namespace {

// Wraps each loaded skill in the order the native loader returns them. Errors are not caught here,
// so whatever the loader throws reaches the caller.
std::vector<Skill> load_skills_dir(std::string dir) {
  std::vector<Skill> skills;
  // The loop variable is a non-const reference into the loader's temporary result, which lives
  // until the loop ends, so each skill's texts are moved out and not copied.
  for (native::Skill& skill : native::load_skills_dir_impl(dir)) skills.emplace_back(std::move(skill));
  return skills;
}

// Turns one failure, a missing file, into None. A caller can pass `load_agents_md(path) or ""`
// straight to with_agents_md, which ignores the blank text.
std::optional<std::string> load_agents_md(std::string path) {
  try {
    return native::read_text_file(path);
  } catch (const native::IoError& error) {
    if (error.is_not_found()) return std::nullopt;
    // Other read errors, such as a denied permission, go on unchanged, so None is not mistaken for
    // a file that exists but could not be read.
    throw;
  }
}

}  // namespace

// The part of the help text before the `--` line is the signature that Python's inspect reads, so
// it must keep that form and match the parameter name.
const FunctionEntry kLoadAgentsMd = function<&load_agents_md>(
    "load_agents_md",
    "load_agents_md(path)\n--\n\nThe text of an AGENTS.md memory file, or None when the file does not exist.",
    "(path: str) -> str | None");
// The sorting and the empty list for a missing directory come from the native loader; the wrapper
// adds neither.
const FunctionEntry kLoadSkillsDir = function<&load_skills_dir>(
    "load_skills_dir",
    "load_skills_dir(dir)\n--\n\nThe skills of the *.md files of a directory, sorted by file name; an empty\nlist "
    "when the directory does not exist.",
    "(dir: str) -> list[Skill]");

// ---- Skill ----------------------------------------------------------------------

Skill Skill::create(std::string name, std::string description, std::string content,
                    std::optional<std::string> source) {
  // The fields are filled by position, so the order here must follow the native struct: name,
  // description, content, source.
  native::Skill skill{std::move(name), std::move(description), std::move(content), std::nullopt};
  // Only None leaves the source unset. An empty string becomes an empty path, which source() gives
  // back as an empty string.
  if (source) skill.source = std::filesystem::path(*source);
  return Skill(std::move(skill));
}

// Gives None in two cases: no source was set, or the path's bytes are not valid UTF-8 and so
// cannot become a Python str. File names on Linux may hold such bytes, so a skill loaded from disk
// can have a native source and still show None.
std::optional<std::string> Skill::source() const {
  if (!skill_.source) return std::nullopt;
  std::string path = skill_.source->string();
  if (!text::is_valid_utf8(path)) return std::nullopt;
  return path;
}

// The content is left out, since it may be a long text.
std::string Skill::repr() const {
  return "Skill(name=" + native::quoted_text(skill_.name) + ", description=" + native::quoted_text(skill_.description) +
         ")";
}

const ClassDef& Skill::definition() {
  using B = Bind<Skill>;
  // Registers getters and no setters: a Skill is not changed from Python after it is made.
  static const ClassDef definition = B::class_def(
      kModule, "Skill",
      "One named skill: a reusable procedure for an agent, with a description that\ntells the model when to use it. "
      "Made directly or loaded from Markdown files by\n`load_skills_dir`.",
      {
          B::pickles_as_made(),
          B::constructor<&Skill::create>("(name, description, content, source=None)",
              "(name: str, description: str, content: str, source: str | None)"),
          B::getter<&Skill::name>("name",
              "str",
              "The skill's name."),
          B::getter<&Skill::description>("description",
              "str",
              "What the skill is for, in one line."),
          B::getter<&Skill::content>("content",
              "str",
              "The skill's instructions."),
          B::getter<&Skill::source>("source",
              "str | None",
              "The file the skill was read from, if any."),
          B::repr<&Skill::repr>(),
      });
  return definition;
}

// ---- SystemPromptBuilder --------------------------------------------------------

SystemPromptBuilder SystemPromptBuilder::create(std::string base) {
  SystemPromptBuilder result;
  // The base text is stored as given, with no test for blank text such as the sections and the
  // memory body get.
  result.builder_.base = std::move(base);
  return result;
}

Self SystemPromptBuilder::with_skill(const Skill& skill) {
  // Stores a copy, so the builder does not depend on the Python Skill staying alive.
  builder_.skills.push_back(skill.native_skill());
  // The empty Self stands for the builder the method was called on, which is what makes chained
  // calls work.
  return {};
}

Self SystemPromptBuilder::with_skills(const List& skills) {
  // Everything is gathered before builder_ is touched. If the third of three entries makes
  // extract_ref throw, the first two are not added either.
  std::vector<native::Skill> added;
  for (Py_ssize_t index = 0; index < PyList_Size(skills.get()); ++index) {
    const Object item = Object::borrow(PyList_GetItem(skills.get(), index));
    added.push_back(extract_ref<Skill>(item.get())->native_skill());
  }
  builder_.with_skills(std::move(added));
  return {};
}

Self SystemPromptBuilder::with_section(std::string heading, std::string body) {
  // Trimming serves only the blank test; the body is stored with its white space. Sections keep
  // call order, and a repeated heading adds a second section instead of replacing the first.
  if (!native::trim_white_space(body).empty()) builder_.sections.emplace_back(std::move(heading), std::move(body));
  return {};
}

Self SystemPromptBuilder::with_agents_md(std::string body) {
  // A later body replaces an earlier one, but a blank body leaves it in place: after "A" and then
  // "  " the memory body is still "A". It therefore cannot be used to remove the text.
  if (!native::trim_white_space(body).empty()) builder_.agents_md = std::move(body);
  return {};
}

// Builds the whole prompt and shows at most its first 60 characters.
std::string SystemPromptBuilder::repr() const {
  const std::string built = builder_.build();
  std::size_t end = 0;
  std::size_t characters = 0;
  // `end` counts bytes while `characters` counts steps, so the cut falls on a boundary and not
  // inside a multi-byte character. With 200 ASCII letters it stops at byte 60, with 60 two-byte
  // letters at byte 120, and with 10 letters at the end of the text.
  while (end < built.size() && characters < 60) {
    end = text::next_boundary(built, end);
    ++characters;
  }
  return "SystemPromptBuilder(preview=" + native::quoted_text(std::string_view(built).substr(0, end)) + ")";
}

const ClassDef& SystemPromptBuilder::definition() {
  using B = Bind<SystemPromptBuilder>;
  // The methods that change builder_ are bound with kExclusive, while build and the repr, which
  // only read it, are not. A new method that changes the builder belongs to the first group.
  static const ClassDef definition = B::class_def(
      kModule, "SystemPromptBuilder",
      "Assembles a structured system prompt as plain Markdown with \"## \" section\nheaders: a base instruction, an "
      "optional AGENTS.md memory body, a list of\n`Skill`s and extra named sections.\n\n"
      "    prompt = (SystemPromptBuilder(\"You are a careful engineer.\")\n"
      "              .with_agents_md(load_agents_md(\"AGENTS.md\") or \"\")\n"
      "              .with_skills(load_skills_dir(\"skills\"))\n"
      "              .build())",
      {
          B::pickles_as_made(),
          B::constructor<&SystemPromptBuilder::create>("(base)",
              "(base: str)"),
          B::method<&SystemPromptBuilder::with_skill, kExclusive>(
              "with_skill", "with_skill($self, skill)\n--\n\nAppends a skill; returns the builder.",
              "(skill: Skill) -> Self"),
          B::method<&SystemPromptBuilder::with_skills, kExclusive>(
              "with_skills", "with_skills($self, skills)\n--\n\nAppends a list of skills in order; returns the builder.",
              "(skills: list[Skill]) -> Self"),
          B::method<&SystemPromptBuilder::with_section, kExclusive>(
              "with_section",
              "with_section($self, heading, body)\n--\n\nAppends a named section (nothing for a blank body); returns "
              "the builder.",
              "(heading: str, body: str) -> Self"),
          B::method<&SystemPromptBuilder::with_agents_md, kExclusive>(
              "with_agents_md",
              "with_agents_md($self, body)\n--\n\nSets the memory body (nothing for a blank body); returns the "
              "builder.",
              "(body: str) -> Self"),
          B::method<&SystemPromptBuilder::build>("build", "build($self)\n--\n\nThe prompt text.",
              "() -> str"),
          B::repr<&SystemPromptBuilder::repr>(),
      });
  return definition;
}

}  // namespace tarnwick::py::prompts
