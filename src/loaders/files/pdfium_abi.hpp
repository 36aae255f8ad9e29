// The few C entry points of PDFium (libpdfium.so, BSD-3-Clause/Apache-2.0)
// that the PDF reader calls, declared from the library's stable C ABI: the
// PyPI package pypdfium2 ships the library built on its own, without
// headers, and the build links against that file (see CMakeLists.txt).
// Handles are opaque pointers; sizes and indices are C ints; text is
// returned one Unicode value per character.
//
// Only pdfium_reader.cpp includes this, and only under its lock: the
// library is not thread-safe.
#pragma once

#include <cstddef>

extern "C" {

struct tarnwick_pdfium_document;
struct tarnwick_pdfium_page;
struct tarnwick_pdfium_text_page;

#define TARNWICK_PDFIUM_IMPORT __attribute__((visibility("default")))

// Process-wide set-up: once, before any other call.
TARNWICK_PDFIUM_IMPORT void FPDF_InitLibrary();

// Parses a document from memory that must stay valid until it is closed;
// null on failure, with the reason in FPDF_GetLastError. `password` may be
// null (no password).
TARNWICK_PDFIUM_IMPORT tarnwick_pdfium_document* FPDF_LoadMemDocument64(const void* data, std::size_t size,
                                                                         const char* password);
TARNWICK_PDFIUM_IMPORT void FPDF_CloseDocument(tarnwick_pdfium_document* document);
// The reason of the last failed call (process-wide): one of the codes below.
TARNWICK_PDFIUM_IMPORT unsigned long FPDF_GetLastError();

TARNWICK_PDFIUM_IMPORT int FPDF_GetPageCount(tarnwick_pdfium_document* document);
// Pages are counted from 0; null when the page cannot be made.
TARNWICK_PDFIUM_IMPORT tarnwick_pdfium_page* FPDF_LoadPage(tarnwick_pdfium_document* document, int index);
TARNWICK_PDFIUM_IMPORT void FPDF_ClosePage(tarnwick_pdfium_page* page);

// A page's characters in reading order, with the spaces and line breaks the
// layout implies added as characters of their own. Null on failure.
TARNWICK_PDFIUM_IMPORT tarnwick_pdfium_text_page* FPDFText_LoadPage(tarnwick_pdfium_page* page);
TARNWICK_PDFIUM_IMPORT void FPDFText_ClosePage(tarnwick_pdfium_text_page* text_page);
// -1 on failure.
TARNWICK_PDFIUM_IMPORT int FPDFText_CountChars(tarnwick_pdfium_text_page* text_page);
// The Unicode value of one character (0 for an index out of range).
TARNWICK_PDFIUM_IMPORT unsigned int FPDFText_GetUnicode(tarnwick_pdfium_text_page* text_page, int index);

#undef TARNWICK_PDFIUM_IMPORT

}  // extern "C"

namespace tarnwick::loaders::files::pdfium {

// FPDF_GetLastError's codes.
inline constexpr unsigned long kErrorUnknown = 1;
inline constexpr unsigned long kErrorFile = 2;
inline constexpr unsigned long kErrorFormat = 3;
inline constexpr unsigned long kErrorPassword = 4;
inline constexpr unsigned long kErrorSecurity = 5;
inline constexpr unsigned long kErrorPage = 6;

// What the text of a page holds besides the page's own characters: a line
// break is the pair CR LF, and a hyphen that ends a line (the word going on
// at the start of the next) stands as this control character, with the line
// break between the two halves left out.
inline constexpr char32_t kLineEndHyphen = 0x02;

}  // namespace tarnwick::loaders::files::pdfium
