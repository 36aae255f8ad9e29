// Jupyter notebooks. The file is read with the pull reader into just the
// records a load needs (cells with their type, source and outputs, and the
// notebook's metadata), so a malformed notebook fails in the reader's words
// with the position where it stopped.
#include "tarnwick/loaders/files/notebook.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/loaders/file_read.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::loaders::files {

namespace {

// `outputs` starts as an empty array, not null, so a cell that names none is simply one with
// nothing to print.
struct Cell {
  std::string cell_type;
  std::string source;
  core::Json outputs = core::Json::array();
};

// `metadata` stays null when the notebook has none, which notebook_language answers with nullopt.
struct Notebook {
  std::vector<Cell> cells;
  core::Json metadata;
};

// A cell's source: a list of strings (the lines, joined as they are), one
// string, or null. The value is read whole first so that each shape can be
// tried on it, and anything else is refused in the untagged enum's words.
std::string read_source(core::JsonReader& reader) {
  const core::Json value = reader.read_value();
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string joined;
    // One element that is not a string spoils the whole list: ["a", 1] leaves the loop and reaches
    // the failure below, while an empty list gives an empty source.
    bool is_all_strings = true;
    for (const core::Json& line : value) {
      if (!line.is_string()) {
        is_all_strings = false;
        break;
      }
      joined += line.get_ref<const std::string&>();
    }
    if (is_all_strings) return joined;
  }
  reader.fail(core::JsonError("data did not match any variant of untagged enum SourceField"));
}

// Elements are kept as they come, whatever their shape; outputs_text later passes over those it
// cannot use.
core::Json read_outputs(core::JsonReader& reader) {
  core::Json outputs = core::Json::array();
  reader.begin_array();
  while (reader.next_element()) outputs.push_back(reader.read_value());
  reader.end_array();
  return outputs;
}

// A cell comes in two forms: an array with type, source and outputs by position, or an object with
// them by name. The array needs all three, the object only its type.
Cell read_cell(core::JsonReader& reader) {
  Cell cell;
  if (reader.begin_record("struct Cell") == core::JsonReader::Form::kArray) {
    constexpr std::string_view kExpected = "struct Cell with 3 elements";
    std::size_t count = 0;
    // `count` is the number of elements already read when the next one is missing, so ["code",
    // "x"] fails with length 2.
    const auto require = [&] {
      if (!reader.next_element()) reader.fail_in_array(core::invalid_length(count, kExpected));
      ++count;
    };
    require();
    cell.cell_type = reader.read_string();
    require();
    cell.source = read_source(reader);
    require();
    cell.outputs = read_outputs(reader);
    reader.end_array();
    return cell;
  }
  bool has_type = false, has_source = false, has_outputs = false;
  // Keys may come in any order, and one that matches no branch leaves no trace in the cell. The
  // flags are needed because an empty source or output list looks the same as one never read, and
  // a repeated key must fail instead of overwriting the first.
  while (const auto key = reader.next_key()) {
    if (*key == "cell_type") {
      if (has_type) reader.fail(core::duplicate_field("cell_type"));
      has_type = true;
      cell.cell_type = reader.read_string();
    } else if (*key == "source") {
      if (has_source) reader.fail(core::duplicate_field("source"));
      has_source = true;
      cell.source = read_source(reader);
    } else if (*key == "outputs") {
      if (has_outputs) reader.fail(core::duplicate_field("outputs"));
      has_outputs = true;
      cell.outputs = read_outputs(reader);
    }
  }
  // Source and outputs are not demanded here: a cell without them keeps the empty defaults of
  // Cell.
  if (!has_type) reader.fail_in_object(core::missing_field("cell_type"));
  reader.end_object();
  return cell;
}

std::vector<Cell> read_cells(core::JsonReader& reader) {
  std::vector<Cell> cells;
  reader.begin_array();
  while (reader.next_element()) cells.push_back(read_cell(reader));
  reader.end_array();
  return cells;
}

Notebook read_notebook(std::string_view text) {
  core::JsonReader reader(text);
  Notebook notebook;
  if (reader.begin_record("struct Notebook") == core::JsonReader::Form::kArray) {
    // By position the cells come first and the metadata second, and both may be absent: [] is a
    // notebook with no cells. Metadata can therefore not be given without cells in this form.
    if (reader.next_element()) {
      notebook.cells = read_cells(reader);
      if (reader.next_element()) notebook.metadata = reader.read_value();
    }
    reader.end_array();
  } else {
    bool has_cells = false, has_metadata = false;
    while (const auto key = reader.next_key()) {
      if (*key == "cells") {
        if (has_cells) reader.fail(core::duplicate_field("cells"));
        has_cells = true;
        notebook.cells = read_cells(reader);
      } else if (*key == "metadata") {
        if (has_metadata) reader.fail(core::duplicate_field("metadata"));
        has_metadata = true;
        notebook.metadata = reader.read_value();
      }
    }
    // No key is required, so an object with neither cells nor metadata reads as an empty notebook.
    reader.end_object();
  }
  reader.finish();
  return notebook;
}

// The text of an output's `text` or "text/plain": a string, or the strings
// of an array joined; anything else is empty.
std::string output_text(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string joined;
  if (value.is_array()) {
    // Parts that are not strings are skipped here, unlike in read_source, where they fail the
    // load.
    for (const core::Json& part : value) {
      if (part.is_string()) joined += part.get_ref<const std::string&>();
    }
  }
  return joined;
}

// The view points into `object` or at `fallback`, so it must be used while both still live.
std::string_view string_or(const core::Json& object, std::string_view key, std::string_view fallback) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return fallback;
  return found->get_ref<const std::string&>();
}

// Joins the outputs in order. A stream "a\n" followed by a result "2" builds "a\n2\n", and the
// final trim leaves "a\n2". Outputs of an unknown type or shape add nothing and fail nothing.
std::string outputs_text(const core::Json& outputs) {
  std::string text;
  for (const core::Json& output : outputs) {
    if (!output.is_object()) continue;
    const auto type = output.find("output_type");
    if (type == output.end() || !type->is_string()) continue;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "stream") {
      const auto found = output.find("text");
      if (found != output.end()) text += output_text(*found);
    } else if (kind == "execute_result" || kind == "display_data") {
      const auto data = output.find("data");
      if (data == output.end() || !data->is_object()) continue;
      const auto plain = data->find("text/plain");
      if (plain == data->end()) continue;
      text += output_text(*plain);
      // Stream text is taken as it stands, but a result gets a line end of its own so that the
      // next output starts on a new line.
      text.push_back('\n');
    } else if (kind == "error") {
      text += fmt::format("<error: {}: {}>\n", string_or(output, "ename", "Error"), string_or(output, "evalue", ""));
    }
  }
  // Trailing Unicode white space goes, from the outputs alone.
  text.resize(text::trim_end(text).size());
  return text;
}

}  // namespace

std::optional<std::string> notebook_language(const core::Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  // The order is the precedence. A kernelspec whose language is missing or not a string does not
  // end the search; language_info is still tried.
  for (const auto& [outer, inner] : {std::pair{"kernelspec", "language"}, std::pair{"language_info", "name"}}) {
    const auto found = metadata.find(outer);
    if (found == metadata.end() || !found->is_object()) continue;
    const auto value = found->find(inner);
    if (value != found->end() && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

Documents notebook_documents(std::string_view text, std::string_view path, bool include_outputs,
                             const std::vector<std::string>& cell_types, bool concat_into_one_doc) {
  Notebook notebook;
  try {
    notebook = read_notebook(text);
  } catch (const core::JsonError& error) {
    throw LoaderError::json(error);
  }
  const std::string source = source_text(path);
  const std::optional<std::string> language = notebook_language(notebook.metadata);
  Documents documents;
  std::string joined;
  // Counts the cells that pass the type filter, while `index` below counts every cell. With only
  // "code" wanted, a markdown cell followed by a code cell gives a kept count of 1 and the id
  // "#cell-1".
  std::uint64_t kept = 0;
  for (std::size_t index = 0; index < notebook.cells.size(); ++index) {
    Cell& cell = notebook.cells[index];
    bool is_kept = false;
    // An exact comparison with each wanted type; an empty `cell_types` therefore keeps no cell at
    // all.
    for (const std::string& type : cell_types) is_kept = is_kept || type == cell.cell_type;
    if (!is_kept) continue;
    // Only the source is moved out; the cell's type and outputs are still read below.
    std::string content = std::move(cell.source);
    if (include_outputs) {
      const std::string outputs = outputs_text(cell.outputs);
      // The marker is added only when some output text is left after trimming, so a cell with
      // blank outputs reads like one without outputs.
      if (!outputs.empty()) content = fmt::format("{}\n\n--- output ---\n{}", content, outputs);
    }
    if (concat_into_one_doc) {
      // Tests the kept count and not the index, so that skipped leading cells do not leave blank
      // lines at the start.
      if (kept > 0) joined += "\n\n";
      joined += fmt::format("# [cell {} \u2014 {}]\n{}", index, cell.cell_type, content);
      ++kept;
      continue;
    }
    core::Document document;
    document.id = fmt::format("{}#cell-{}", source, index);
    document.content = std::move(content);
    document.metadata.emplace("source", core::Json(source));
    document.metadata.emplace("cell_index", core::Json(static_cast<std::uint64_t>(index)));
    document.metadata.emplace("cell_type", core::Json(cell.cell_type));
    if (language) document.metadata.emplace("language", core::Json(*language));
    documents.push_back(std::move(document));
  }
  // Runs even when no cell was kept: the result is then one document with empty content and
  // `n_cells` 0, whereas the per-cell form returns no documents.
  if (concat_into_one_doc) {
    core::Document document;
    document.content = std::move(joined);
    document.metadata.emplace("source", core::Json(source));
    document.metadata.emplace("n_cells", core::Json(kept));
    if (language) document.metadata.emplace("language", core::Json(*language));
    documents.push_back(std::move(document));
  }
  return documents;
}

Documents JupyterNotebookLoader::load() const {
  const std::string text = read_text_file(path_);
  return notebook_documents(text, path_, include_outputs_, cell_types_, concat_into_one_doc_);
}

}  // namespace tarnwick::loaders::files
