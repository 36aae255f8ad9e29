// DOCX: libzip finds and inflates the member, expat walks its XML as it
// arrives.
#include "tarnwick/loaders/files/docx.hpp"

#include <expat.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <nlohmann/json.hpp>

#include "tarnwick/loaders/file_read.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::loaders::files {

namespace {

constexpr std::string_view kMember = "word/document.xml";
// A member is refused while it is read once it inflates past
// kMaxInflatedBytes, holds more than kMaxElements elements, or, past
// kRatioFloorBytes, inflates more than kMaxRatio times its compressed size:
// real documents stay below all three, a ZIP bomb meets one early.
constexpr std::uint64_t kMaxInflatedBytes = std::uint64_t{512} << 20;
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxRatio = 100;
// Real documents compress better than kMaxRatio too (a table of thousands
// of rows repeats its markup: 175 times for 2,000 rows of 6 cells); below
// this size the ratio is not judged.
constexpr std::uint64_t kRatioFloorBytes = std::uint64_t{64} << 20;

struct ArchiveCloser {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct MemberCloser {
  void operator()(zip_file_t* member) const noexcept { zip_fclose(member); }
};
struct ParserFreer {
  void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The state of one walk of document.xml: the output and what decides it.
struct Walk {
  XML_Parser parser = nullptr;
  std::string text;
  bool is_in_text = false;
  bool was_in_text = false;  // before the latest <w:t>, for a self-closing one
  std::uint64_t element_count = 0;
  std::optional<std::string> refusal;

  void refuse(std::string why) {
    if (!refusal) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& walk = *static_cast<Walk*>(data);
  if (++walk.element_count > kMaxElements) {
    walk.refuse(fmt::format("docx word/document.xml holds more than {} elements; refused", kMaxElements));
    return;
  }
  if (std::string_view(name) == "w:t") {
    walk.was_in_text = walk.is_in_text;
    walk.is_in_text = true;
  }
}

void on_end(void* data, const XML_Char* name) {
  auto& walk = *static_cast<Walk*>(data);
  // The end of a self-closing element is reported without bytes of its own:
  // "<w:br/>" breaks a line, "<w:br></w:br>" does not.
  const bool is_empty_element = XML_GetCurrentByteCount(walk.parser) == 0;
  const std::string_view element(name);
  if (element == "w:t") {
    walk.is_in_text = is_empty_element ? walk.was_in_text : false;
  } else if (element == "w:p") {
    if (!is_empty_element) walk.text.push_back('\n');
  } else if (element == "w:br") {
    if (is_empty_element) walk.text.push_back('\n');
  } else if (element == "w:tab") {
    if (is_empty_element) walk.text.push_back('\t');
  }
}

void on_text(void* data, const XML_Char* text, int length) {
  auto& walk = *static_cast<Walk*>(data);
  if (walk.is_in_text) walk.text.append(text, static_cast<std::size_t>(length));
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Walk*>(data)->refuse("docx xml: a document type declaration is not allowed");
}

void on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
  static_cast<Walk*>(data)->refuse("docx xml: an entity declaration is not allowed");
}

// Walks document.xml as its pieces arrive, so that only the output text
// grows: the member is never held whole. The first failure is kept, not
// thrown, so that a reader of the member can still tell a broken archive
// (which takes precedence) from broken XML.
class XmlWalk {
 public:
  XmlWalk() : parser_(XML_ParserCreate("UTF-8")) {
    if (!parser_) throw std::bad_alloc();
    walk_.parser = parser_.get();
    XML_SetUserData(parser_.get(), &walk_);
    XML_SetElementHandler(parser_.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser_.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser_.get(), on_doctype);
    XML_SetEntityDeclHandler(parser_.get(), on_entity_declaration);
  }

  void feed(std::string_view piece) { parse(piece, false); }

  // The text, trailing line feeds removed; throws the first failure.
  std::string finish() {
    parse({}, true);
    if (failure_) throw *failure_;
    while (!walk_.text.empty() && walk_.text.back() == '\n') walk_.text.pop_back();
    return std::move(walk_.text);
  }

 private:
  void parse(std::string_view piece, bool is_final) {
    if (failure_) return;
    // expat takes an int length.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    do {
      const std::string_view part = piece.substr(0, kPiece);
      piece.remove_prefix(part.size());
      const bool is_last = is_final && piece.empty();
      if (XML_Parse(parser_.get(), part.data(), static_cast<int>(part.size()), is_last ? XML_TRUE : XML_FALSE) !=
          XML_STATUS_OK) {
        failure_ = failure();
        return;
      }
    } while (!piece.empty());
  }

  LoaderError failure() const {
    if (walk_.refusal) return LoaderError::message(*walk_.refusal);
    const XML_Error code = XML_GetErrorCode(parser_.get());
    const std::string where = fmt::format("{} at line {} column {}", XML_ErrorString(code),
                                          XML_GetCurrentLineNumber(parser_.get()),
                                          XML_GetCurrentColumnNumber(parser_.get()) + 1);
    if (code == XML_ERROR_UNDEFINED_ENTITY) return LoaderError::message("docx xml unescape: " + where);
    return LoaderError::message("docx xml parse: " + where);
  }

  std::unique_ptr<XML_ParserStruct, ParserFreer> parser_;
  Walk walk_;
  std::optional<LoaderError> failure_;
};

// Inflates the member piece by piece into `walk`, under the size and ratio
// bounds; a read or inflate failure (a checksum included) is an io failure.
void walk_member(zip_t* archive, XmlWalk& walk) {
  const zip_int64_t index = zip_name_locate(archive, kMember.data(), 0);
  if (index < 0) throw LoaderError::message(fmt::format("docx missing word/document.xml: {}", zip_strerror(archive)));
  zip_stat_t stat;
  zip_stat_init(&stat);
  const bool has_compressed_size =
      zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_COMP_SIZE);
  const std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!member) throw LoaderError::message(fmt::format("docx missing word/document.xml: {}", zip_strerror(archive)));
  std::uint64_t inflated = 0;
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t count = zip_fread(member.get(), buffer, sizeof buffer);
    if (count < 0) throw LoaderError::io(zip_file_strerror(member.get()));
    if (count == 0) break;
    inflated += static_cast<std::uint64_t>(count);
    if (inflated > kMaxInflatedBytes) {
      throw LoaderError::message(
          fmt::format("docx word/document.xml inflates past {} bytes; refused", kMaxInflatedBytes));
    }
    if (has_compressed_size && inflated > kRatioFloorBytes && inflated / kMaxRatio > stat.comp_size) {
      throw LoaderError::message(fmt::format(
          "docx word/document.xml inflates more than {} times its compressed size; refused", kMaxRatio));
    }
    walk.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    runtime::cancellation_point();
  }
}

}  // namespace

std::string docx_text_of_document_xml(std::string_view xml) {
  XmlWalk walk;
  walk.feed(xml);
  return walk.finish();
}

Documents DocxLoader::load() const {
  const std::string source = source_text(path_);
  OpenFile file;
  try {
    file = open_regular_file(path_);
  } catch (const FileError& error) {
    throw LoaderError::message(fmt::format("docx open `{}`: {}", source, error.what()));
  }
  // libzip takes over a descriptor of its own, so that the checked file is
  // the one read and the loader's stays closed with `file`.
  const int descriptor = fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) throw LoaderError::io(FileError::from_errno(errno).what());
  int code = 0;
  const std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(descriptor, ZIP_RDONLY, &code));
  if (!archive) {
    close(descriptor);
    throw LoaderError::message(fmt::format("docx zip: {}", zip_error_text(code)));
  }
  XmlWalk walk;
  walk_member(archive.get(), walk);
  core::Document document;
  document.content = walk.finish();
  document.id = source;
  document.metadata.emplace("source", core::Json(source));
  Documents documents;
  documents.push_back(std::move(document));
  return documents;
}

}  // namespace tarnwick::loaders::files
