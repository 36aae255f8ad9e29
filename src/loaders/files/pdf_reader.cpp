#include "pdf_reader.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "pdfium_abi.hpp"
#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/text/utf8.hpp"

namespace tarnwick::loaders::files {

namespace {

// PDFium is not thread-safe: its documents share process-wide state (the
// font and glyph caches, the page-object parsers' pools, the last error) that
// it changes without locks of its own, so it must never be entered by two
// threads at once, even on two documents. Every call into it is made under
// this one lock. A constant-initialised mutex: usable from any
// static initialiser and at exit, never destroyed before its last user.
constinit std::mutex pdfium_mutex;
// Under the lock. The library is set up on first use and never torn down: a
// load on another thread may still be running at exit, and the process's end
// reclaims what it holds.
bool pdfium_ready = false;

std::unique_lock<std::mutex> enter_pdfium() {
  std::unique_lock lock(pdfium_mutex);
  if (!pdfium_ready) {
    FPDF_InitLibrary();
    pdfium_ready = true;
  }
  return lock;
}

// A fork taken while another thread is inside PDFium would leave the child
// with the lock held for ever and the library's state half changed: the fork
// waits for the call in progress (at most one page's text) and the library,
// which starts no threads, goes on in the child as set up. The lock holder
// calls nothing of the process's, so its stage only needs to be above the
// runtime's.
constexpr runtime::ForkStage kPdfiumForkStage{25};
void lock_for_fork() { pdfium_mutex.lock(); }
void unlock_after_fork() { pdfium_mutex.unlock(); }
[[maybe_unused]] const bool pdfium_fork_registered =
    runtime::register_fork_handlers(kPdfiumForkStage, {lock_for_fork, unlock_after_fork, unlock_after_fork});

std::string load_failure(unsigned long code) {
  switch (code) {
    case pdfium::kErrorFormat:
      return "not a PDF document";
    case pdfium::kErrorPassword:
      return "the document is encrypted and needs a password";
    case pdfium::kErrorSecurity:
      return "the document is encrypted by an unsupported security handler";
    default:
      return "the document cannot be read";
  }
}

bool is_high_surrogate(char32_t value) { return value >= 0xD800 && value <= 0xDBFF; }
bool is_low_surrogate(char32_t value) { return value >= 0xDC00 && value <= 0xDFFF; }

// The page's characters as UTF-8: every line break as LF, the hyphen that ends a
// line put back with its line break, surrogate pairs joined and any value
// that is not a Unicode scalar value replaced by U+FFFD.
std::string page_characters_to_utf8(const std::vector<char32_t>& characters) {
  std::string text;
  text.reserve(characters.size());
  for (std::size_t at = 0; at < characters.size(); ++at) {
    char32_t value = characters[at];
    const bool has_next = at + 1 < characters.size();
    if (value == U'\r') {
      // A line break is CR LF, and now and then a CR alone (a glyph set
      // apart from its line, as a raised letter).
      if (has_next && characters[at + 1] == U'\n') continue;
      value = U'\n';
    }
    if (value == pdfium::kLineEndHyphen) {
      text.push_back('-');
      if (!has_next || (characters[at + 1] != U'\r' && characters[at + 1] != U'\n')) text.push_back('\n');
      continue;
    }
    if (is_high_surrogate(value) && has_next && is_low_surrogate(characters[at + 1])) {
      value = 0x10000 + ((value - 0xD800) << 10) + (characters[at + 1] - 0xDC00);
      ++at;
    } else if (is_high_surrogate(value) || is_low_surrogate(value) || value > 0x10FFFF) {
      value = 0xFFFD;
    }
    text::append_utf8(text, value);
  }
  return text;
}

}  // namespace

PdfDocument::PdfDocument(std::string_view bytes) {
  const std::unique_lock lock = enter_pdfium();
  document_ = FPDF_LoadMemDocument64(bytes.data(), bytes.size(), nullptr);
  if (document_ == nullptr) throw PdfReadError(load_failure(FPDF_GetLastError()));
}

PdfDocument::~PdfDocument() {
  const std::unique_lock lock = enter_pdfium();
  FPDF_CloseDocument(document_);
}

int PdfDocument::page_count() const {
  const std::unique_lock lock = enter_pdfium();
  return FPDF_GetPageCount(document_);
}

std::optional<std::string> PdfDocument::page_text(int index) const {
  std::vector<char32_t> characters;
  {
    const std::unique_lock lock = enter_pdfium();
    tarnwick_pdfium_page* page = FPDF_LoadPage(document_, index);
    if (page == nullptr) return std::nullopt;
    tarnwick_pdfium_text_page* text_page = FPDFText_LoadPage(page);
    const int count = text_page == nullptr ? -1 : FPDFText_CountChars(text_page);
    if (count > 0) {
      characters.reserve(static_cast<std::size_t>(count));
      for (int at = 0; at < count; ++at) characters.push_back(FPDFText_GetUnicode(text_page, at));
    }
    if (text_page != nullptr) FPDFText_ClosePage(text_page);
    FPDF_ClosePage(page);
    if (count < 0) return std::nullopt;
  }
  return page_characters_to_utf8(characters);
}

}  // namespace tarnwick::loaders::files
