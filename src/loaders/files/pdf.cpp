// The PDF loader over the PDF reader (pdf_reader.hpp), of which it needs
// three operations: load from bytes, count the pages, extract one page's text.
#include "tarnwick/loaders/files/pdf.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "pdf_reader.hpp"

#include "tarnwick/loaders/file_read.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::loaders::files {

namespace {

[[noreturn]] void fail(std::string_view description) {
  throw LoaderError::message(fmt::format("pdf load: {}", description));
}

// The description of a file whose Flate streams inflate past the bounds, or
// nullopt. The reader inflates a stream whole when it is asked for, with no
// bound of the loader's; every stream is inflated here first into a scratch
// buffer, only counting, so that a bomb of a few kilobytes is refused before
// it can take the memory.
std::optional<std::string> inflation_beyond_bounds(std::string_view bytes) {
  std::uint64_t total = 0;
  std::vector<unsigned char> scratch(std::size_t{64} << 10);
  std::size_t at = 0;
  while ((at = bytes.find("stream", at)) != std::string_view::npos) {
    std::size_t data = at + 6;
    if (at >= 3 && bytes.substr(at - 3, 3) == "end") {
      at = data;
      continue;
    }
    if (data < bytes.size() && bytes[data] == '\r') ++data;
    if (data >= bytes.size() || bytes[data] != '\n') {
      at = data;
      continue;
    }
    ++data;
    z_stream inflater{};
    if (inflateInit(&inflater) != Z_OK) return "cannot inflate streams";
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + data));
    inflater.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size() - data, UINT_MAX));
    std::uint64_t stream_total = 0;
    int status = Z_OK;
    while (status == Z_OK) {
      inflater.next_out = scratch.data();
      inflater.avail_out = static_cast<uInt>(scratch.size());
      status = inflate(&inflater, Z_NO_FLUSH);
      const std::uint64_t produced = scratch.size() - inflater.avail_out;
      stream_total += produced;
      total += produced;
      if (stream_total > kMaxPdfStreamBytes || total > kMaxPdfInflatedBytes) {
        inflateEnd(&inflater);
        return fmt::format("compressed streams inflate to more than {} bytes",
                           stream_total > kMaxPdfStreamBytes ? kMaxPdfStreamBytes : kMaxPdfInflatedBytes);
      }
      if (produced == 0 && status == Z_OK) break;
    }
    const std::size_t consumed = static_cast<std::size_t>(inflater.total_in);
    inflateEnd(&inflater);
    at = data + std::max<std::size_t>(consumed, 1);
  }
  return std::nullopt;
}

}  // namespace

Documents PdfLoader::load() const {
  std::string bytes;
  try {
    bytes = open_regular_file(path_).read_all(kMaxPdfBytes);
  } catch (const FileError& error) {
    fail(error.what());
  }
  if (const std::optional<std::string> beyond = inflation_beyond_bounds(bytes)) fail(*beyond);
  // The reader reads the bytes in place: `bytes` outlives the document.
  std::optional<PdfDocument> document;
  try {
    document.emplace(bytes);
  } catch (const PdfReadError& error) {
    fail(error.what());
  }

  const int page_count = document->page_count();
  Documents documents;
  if (page_count <= 0) return documents;
  const std::string source = source_text(path_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPdfDeadlineSeconds);
  // Pages may each take long (thousands sharing one huge content stream):
  // between pages the load answers Ctrl-C and ends at its deadline.
  const auto check_deadline = [&] {
    runtime::cancellation_point();
    if (std::chrono::steady_clock::now() > deadline) {
      fail(fmt::format("text extraction took longer than {} seconds", kPdfDeadlineSeconds));
    }
  };
  const auto count = static_cast<std::uint64_t>(page_count);

  if (per_page_) {
    documents.reserve(static_cast<std::size_t>(page_count));
    for (int index = 0; index < page_count; ++index) {
      check_deadline();
      const auto page_number = static_cast<std::uint64_t>(index) + 1;
      std::optional<std::string> text = document->page_text(index);
      core::Document page;
      page.id = fmt::format("{}#p{}", source, page_number);
      page.metadata.emplace("source", core::Json(source));
      page.metadata.emplace("page", core::Json(page_number));
      page.metadata.emplace("page_count", core::Json(count));
      if (text) {
        page.content = std::move(*text);
      } else {
        page.metadata.emplace("decode_error", core::Json(true));
      }
      documents.push_back(std::move(page));
    }
    return documents;
  }

  core::Document whole;
  core::Json failed_pages = core::Json::array();
  for (int index = 0; index < page_count; ++index) {
    check_deadline();
    if (index > 0) whole.content.push_back('\f');
    if (std::optional<std::string> text = document->page_text(index)) {
      whole.content += *text;
    } else {
      failed_pages.push_back(static_cast<std::uint64_t>(index) + 1);
    }
  }
  whole.id = source;
  whole.metadata.emplace("source", core::Json(source));
  whole.metadata.emplace("page_count", core::Json(count));
  if (!failed_pages.empty()) whole.metadata.emplace("decode_errors", std::move(failed_pages));
  documents.push_back(std::move(whole));
  return documents;
}

}  // namespace tarnwick::loaders::files
