// Skill files (Markdown with a small front matter block), the AGENTS.md
// reader and the system prompt builder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "tarnwick/text/utf8.hpp"
#include "tarnwick/prompts/prompts.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::prompts {

namespace text_rules = ::tarnwick::text;

std::string_view trim_white_space(std::string_view text) { return text_rules::trim(text); }
std::string quoted_text(std::string_view text) { return text_rules::quoted(text); }

namespace {

// Takes the error code as a parameter so that callers can save errno before another call changes
// it. The second argument is true only for ENOENT, which separates a missing file from other
// failures.
IoError os_error(int code) {
  return IoError(fmt::format("{} (os error {})", std::strerror(code), code), code == ENOENT);
}

// The index must lie inside the text. Near the end the substring comes out shorter than three
// bytes and simply does not match the byte order mark.
bool is_marker_skip(std::string_view text, std::size_t index) {
  if (text[index] == '\n' || text[index] == '\r') return true;
  return text.substr(index, 3) == "\xEF\xBB\xBF";
}

}  // namespace

// Splits a skill file into its front matter and its body. Without an opening or a closing marker
// the front is empty and the body is the whole text, including any leading bytes skipped here.
FrontMatter parse_skill_front_matter(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size() && is_marker_skip(text, index)) index += text[index] == '\xEF' ? 3 : 1;
  const std::string_view rest = text.substr(index);
  if (rest.empty() || !rest.starts_with("---")) return {std::nullopt, std::string(text)};
  std::size_t cursor = 3;
  while (cursor < rest.size() && rest[cursor] == '\r') ++cursor;
  while (cursor < rest.size() && rest[cursor] == '\n') ++cursor;
  const std::string_view block = rest.substr(cursor);
  // For "---\nname: a\n---\nbody" the block starts at "name", close is 7 and the body search
  // starts at 11. Skipping the newline there leaves "name: a" as the front and "body" as the body.
  const std::size_t close = block.find("\n---");
  if (close == std::string_view::npos) return {std::nullopt, std::string(text)};
  std::size_t body = close + 4;
  while (body < block.size() && block[body] == '\r') ++body;
  while (body < block.size() && block[body] == '\n') ++body;
  return {std::string(block.substr(0, close)), std::string(block.substr(body))};
}

// Returns the first non-empty value for the key, comparing keys without regard to ASCII case. A
// matching line with an empty value is passed over, so a later line with the same key can still
// supply one.
std::optional<std::string> front_matter_value(std::string_view front, std::string_view key) {
  const std::string folded_key = text_rules::fold_ascii(key);
  for (const std::string_view raw_line : text_rules::split_lines(front)) {
    const std::string_view line = text_rules::trim(raw_line);
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon separates key from value, so "description: Use: now" gives "Use: now".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text_rules::fold_ascii(text_rules::trim(line.substr(0, colon))) != folded_key) continue;
    std::string_view value = text_rules::trim(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    if (value.empty()) continue;
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Uses the first line that still has text once its leading # signs and white space are gone: "##
// Setup" gives "Setup", and a line of # signs alone is skipped. A body without such a line gives
// an empty string.
std::string skill_description_from_body(std::string_view body) {
  for (std::string_view line : text_rules::split_lines(body)) {
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = text_rules::trim(line);
    if (!line.empty()) return std::string(line);
  }
  return {};
}

namespace {

// The system calls end a path at its first NUL byte: a path holding one
// would name another file than the one asked for ("AGENTS.md\0.txt" would
// read "AGENTS.md"), so no such path reaches them.
bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

std::string read_text_file(const std::filesystem::path& path) {
  if (holds_nul(path)) throw IoError("file name contained an unexpected NUL byte", false);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw os_error(errno);
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Closing the descriptor may overwrite errno, so the code is saved first.
      const int code = errno;
      ::close(descriptor);
      throw os_error(code);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  // Checked on the whole text, because a character may be split between two reads. The local
  // string does not hide the namespace, since a name before :: is looked up only among namespaces
  // and types.
  if (!text::is_valid_utf8(text)) throw IoError("stream did not contain valid UTF-8", false);
  return text;
}

// Loads the Markdown files directly inside a directory as skills. A directory whose status cannot
// be read gives an empty list, while one that exists but cannot be opened throws.
std::vector<Skill> load_skills_dir_impl(const std::filesystem::path& dir) {
  struct stat status {};
  // A path with a NUL byte has no metadata to read, like a missing one.
  if (holds_nul(dir) || ::stat(dir.c_str(), &status) != 0) return {};
  std::error_code error;
  std::filesystem::directory_iterator listing(dir, error);
  if (error) throw os_error(error.value());
  std::vector<std::filesystem::path> paths;
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    const bool is_utf8 = text::is_valid_utf8(name);
    if (is_utf8 && name.starts_with('.')) continue;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    // The extension is folded first, so "NOTES.MD" is taken as well.
    if (text_rules::fold_ascii(std::string_view(name).substr(dot + 1)) != "md") continue;
    paths.push_back(dir / it->path().filename());
  }
  // Component by component, by bytes.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const auto& x, const auto& y) { return x.native() < y.native(); });
  });
  std::vector<Skill> skills;
  for (const std::filesystem::path& path : paths) {
    // A file that cannot be read or is not UTF-8 throws out of the loop, so the caller gets either
    // the full list or none.
    const std::string text = read_text_file(path);
    FrontMatter split = parse_skill_front_matter(text);
    const std::string file_name = path.filename().string();
    // Only the last extension is dropped: "code.review.md" becomes "code.review". The listing
    // above kept only names with a dot, so rfind always finds one.
    std::string stem = file_name.substr(0, file_name.rfind('.'));
    if (!text::is_valid_utf8(stem)) stem = "skill";
    Skill skill;
    if (split.front) {
      skill.name = front_matter_value(*split.front, "name").value_or(stem);
      const auto description = front_matter_value(*split.front, "description");
      // The body is read here for the fallback description, so this must stay ahead of the move of
      // split.body into the content below.
      skill.description = description ? *description : skill_description_from_body(split.body);
    } else {
      skill.name = stem;
      skill.description = skill_description_from_body(split.body);
    }
    skill.content = std::move(split.body);
    skill.source = path;
    skills.push_back(std::move(skill));
  }
  return skills;
}

// Appends to the skills already there, in order and without looking for repeated names.
void SystemPromptBuilder::with_skills(std::vector<Skill> added) {
  for (Skill& skill : added) skills.push_back(std::move(skill));
}

// Joins the parts in a fixed order: base, memory, skills, then the extra sections. Each later part
// adds its separating newline only when something precedes it, so the prompt never starts with a
// blank line.
std::string SystemPromptBuilder::build() const {
  std::string out;
  const bool has_base = !text_rules::trim(base).empty();
  if (has_base) {
    out += text_rules::trim_end(base);
    out += '\n';
  }
  // The heading appears whenever the memory is set, even if its text is blank.
  if (agents_md) {
    if (has_base) out += '\n';
    out += "## Memory (AGENTS.md)\n\n";
    out += text_rules::trim(*agents_md);
    out += '\n';
  }
  if (!skills.empty()) {
    if (!out.empty()) out += '\n';
    out += "## Skills\n\n";
    out += "Available reusable skills \u2014 invoke when their description matches the task.\n\n";
    for (const Skill& skill : skills) {
      out += "### ";
      out += skill.name;
      out += "\n\n";
      out += text_rules::trim(skill.description);
      out += "\n\n";
      out += text_rules::trim(skill.content);
      out += "\n\n";
    }
  }
  for (const auto& [heading, body] : sections) {
    if (!out.empty()) out += '\n';
    out += "## ";
    out += heading;
    out += "\n\n";
    out += text_rules::trim(body);
    out += '\n';
  }
  // Every part ends in a newline, so the surplus at the end is cut here. With no parts at all the
  // result is an empty string.
  out.resize(text_rules::trim_end(out).size());
  return out;
}

}  // namespace tarnwick::prompts
