/*
 * Builds the one text a LoaderError shows, its kind's prefix followed by the given text, and turns
 * a path into the valid UTF-8 that ids and metadata carry.
 */
#include "tarnwick/loaders/loader.hpp"

#include <fmt/format.h>

#include "tarnwick/text/utf8.hpp"

namespace tarnwick::loaders {

namespace {

std::string_view prefix_of(LoaderErrorKind variant) noexcept {
  switch (variant) {
    case LoaderErrorKind::kIo: return "io: ";
    case LoaderErrorKind::kJson: return "json: ";
    case LoaderErrorKind::kGlob: return "glob: ";
    case LoaderErrorKind::kUtf8: return "utf-8: ";
    case LoaderErrorKind::kHttp: return "http: ";
    case LoaderErrorKind::kCsv: return "csv: ";
    case LoaderErrorKind::kMessage: return "";
  }
  // Reached only for a value outside the enumerators, which then gets no prefix.
  return "";
}

}  // namespace

LoaderError::LoaderError(LoaderErrorKind variant, std::string_view text)
    : core::Error(core::ErrorKind::kOther, fmt::format("{}{}", prefix_of(variant), text)), variant_(variant) {}

std::string source_text(std::string_view path) { return text::to_utf8_lossy(path); }

}  // namespace tarnwick::loaders
