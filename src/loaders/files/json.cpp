// JSON and JSON Lines files. Both read the whole file as UTF-8 text first;
// the JSON reader then gives its failures with line and column (a line of a
// JSON Lines file is read alone, so its line is always 1).
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/loaders/file_read.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/loaders/files/files.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::loaders::files {

namespace {

// Parser errors are rethrown as LoaderError, the type the loaders here also throw for their own
// failures, so a caller has one type to handle.
core::Json parse_or_fail(std::string_view text) {
  try {
    return core::parse_json(text);
  } catch (const core::JsonError& error) {
    throw LoaderError::json(error);
  }
}

// Digits only, one optional leading "+", within 64 bits.
std::optional<std::uint64_t> number_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  // A lone "+" is empty by now and counts as a name, as an empty piece does.
  if (piece.empty()) return std::nullopt;
  for (const char byte : piece) {
    if (byte < '0' || byte > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Digits alone do not make an index: 18446744073709551616 is one past the 64-bit range, so
  // from_chars reports an error and the walk takes the piece as a member name.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The members of `object` but `skipped`, then `source`.
std::map<std::string, core::BoxedJson> object_metadata(const core::Json& value, const std::string* skipped,
                                                       const std::string& source) {
  std::map<std::string, core::BoxedJson> metadata;
  // A value that is no object, such as the array element 5, contributes nothing and ends up with
  // `source` alone.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (skipped != nullptr && key == *skipped) continue;
      metadata.emplace(key, member);
    }
  }
  // Assigned last, so a member of the data called "source" cannot displace the file's name.
  metadata.insert_or_assign("source", core::Json(source));
  return metadata;
}

// A missing member and one of another type both give nullptr, so callers report them alike. The
// result points into `object` and holds only while that value lives; callers copy the string.
const std::string* string_member(const core::Json& object, const std::string& name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

}  // namespace

const core::Json* walk_json_pointer(const core::Json& root, std::string_view pointer) {
  const core::Json* current = &root;
  // Each round takes the text up to the next dot: "items.1.name" picks a member, then the second
  // element, then that element's member. An empty piece is looked up as the member "", so neither
  // an empty pointer nor a trailing dot means the current value.
  for (;;) {
    const std::size_t dot = pointer.find('.');
    const std::string_view piece = pointer.substr(0, dot);
    if (const auto index = number_piece(piece)) {
      // The bound is checked in 64 bits before the cast, so a huge index cannot wrap into range. A
      // member named "0" is out of reach, since a number picks only from arrays.
      if (!current->is_array() || *index >= current->size()) return nullptr;
      current = &(*current)[static_cast<std::size_t>(*index)];
    } else {
      if (!current->is_object()) return nullptr;
      const auto found = current->find(std::string(piece));
      if (found == current->end()) return nullptr;
      current = &*found;
    }
    if (dot == std::string_view::npos) return current;
    pointer.remove_prefix(dot + 1);
  }
}

Documents JsonLoader::load() const {
  OpenFile file = open_for_loader(path_);
  return load_opened(file);
}

Documents JsonLoader::load_opened(OpenFile& file) const {
  // `selected` and the strings found by string_member point into `root`, so it must stay alive
  // until the documents are built.
  const core::Json root = parse_or_fail(read_text(file));
  const std::string source = source_text(path_);
  const core::Json* selected = &root;
  if (pointer_) {
    selected = walk_json_pointer(root, *pointer_);
    if (selected == nullptr) throw LoaderError::message(fmt::format("{}: pointer '{}' did not resolve", source, *pointer_));
  }
  const std::string* field = content_field_ ? &*content_field_ : nullptr;
  Documents documents;
  if (selected->is_null()) return documents;
  if (selected->is_array()) {
    documents.reserve(selected->size());
    std::size_t index = 0;
    for (const core::Json& element : *selected) {
      core::Document document;
      // Only objects are asked for the field; a string or number in the same array falls back to
      // its JSON text. One object without the field fails the whole load, and the documents built
      // so far are dropped.
      if (field != nullptr && element.is_object()) {
        const std::string* content = string_member(element, *field);
        if (content == nullptr) {
          throw LoaderError::message(fmt::format("{}: element {} missing string field `{}`", source, index, *field));
        }
        document.content = *content;
      } else {
        document.content = core::to_json_text(element);
      }
      document.metadata = object_metadata(element, field, source);
      // Set after the members, so the element's position wins over a member of its own named
      // "index".
      document.metadata.insert_or_assign("index", core::Json(static_cast<std::uint64_t>(index)));
      document.id = fmt::format("{}#{}", source, index);
      documents.push_back(std::move(document));
      ++index;
    }
    return documents;
  }
  core::Document document;
  if (field != nullptr && selected->is_object()) {
    const std::string* content = string_member(*selected, *field);
    if (content == nullptr) throw LoaderError::message(fmt::format("{}: missing string field `{}`", source, *field));
    document.content = *content;
  } else {
    document.content = core::to_json_text(*selected);
  }
  // Without a content field nothing is skipped, so an object's members appear both in the content
  // and here.
  document.metadata = object_metadata(*selected, field, source);
  document.id = source;
  documents.push_back(std::move(document));
  return documents;
}

Documents JsonLinesLoader::load() const {
  OpenFile file = open_for_loader(path_);
  return load_opened(file);
}

Documents JsonLinesLoader::load_opened(OpenFile& file) const {
  const std::string text = read_text(file);
  const std::string source = source_text(path_);
  Documents documents;
  std::string_view rest = text;
  std::size_t line_number = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The "\r" goes only as part of a "\r\n" ending; on a last line that has no "\n" it stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Counted before blank lines are skipped, so ids follow the lines of the file: an object, a
    // blank line and another object give "#0" and "#2".
    const std::size_t number = line_number++;
    if (text::trim(line).empty()) continue;
    const core::Json value = parse_or_fail(line);
    if (!value.is_object()) throw LoaderError::message(fmt::format("{}: line {} is not a JSON object", source, number));
    const std::string* content = string_member(value, content_field_);
    if (content == nullptr) {
      throw LoaderError::message(
          fmt::format("{}: line {} missing string field `{}`", source, number, content_field_));
    }
    core::Document document;
    document.content = *content;
    document.metadata = object_metadata(value, &content_field_, source);
    document.id = fmt::format("{}#{}", source, number);
    documents.push_back(std::move(document));
  }
  return documents;
}

}  // namespace tarnwick::loaders::files
