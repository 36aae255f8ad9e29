// Decoding of UTF-8 text into code points with their Unicode classes, for the
// split rules. Hot path: inline, no allocation, no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "embedded_tables.hpp"
#include "table_format.hpp"

namespace tarnwick::tokenizers {

// One decoded code point. A byte that does not start a well-formed UTF-8
// sequence decodes alone, with no classes (it is split like punctuation) and
// a value that equals no character the rules name.
struct CodeUnit {
  std::uint32_t value;
  std::uint32_t length;  // bytes, 1 to 4
  std::uint8_t classes;  // table_format::CharClass bits
};

inline constexpr std::uint32_t kInvalidCodePoint = 0xffffffff;

class Utf8Scanner {
 public:
  Utf8Scanner(const std::uint8_t* text, std::size_t size, const ClassTables& tables)
      : text_(text),
        size_(size),
        stage1_(tables.stage1.data()),
        stage2_(tables.stage2.data()),
        ascii_(stage2_ + (std::size_t{stage1_[0]} << table_format::kBlockBits)) {}

  std::size_t size() const { return size_; }
  std::uint8_t byte(std::size_t position) const { return text_[position]; }

  // REQUIRES: position < size().
  CodeUnit at(std::size_t position) const {
    std::uint32_t lead = text_[position];
    if (lead < 0x80) return {lead, 1, ascii_[lead]};
    return decode_multibyte(position);
  }

  // REQUIRES: code_point < 0x110000.
  std::uint8_t classes_of(std::uint32_t code_point) const {
    std::uint32_t block = stage1_[code_point >> table_format::kBlockBits];
    return stage2_[(block << table_format::kBlockBits) | (code_point & (table_format::kBlockSize - 1))];
  }

 private:
  static bool is_continuation(std::uint8_t byte) { return (byte & 0xc0) == 0x80; }

  // Kept out of line so that at() stays small enough to inline everywhere.
  [[gnu::noinline]] CodeUnit decode_multibyte(std::size_t position) const {
    std::uint32_t lead = text_[position];
    std::size_t left = size_ - position;
    const std::uint8_t* bytes = text_ + position;
    std::uint32_t value;
    std::uint32_t length;
    if (lead >= 0xc2 && lead <= 0xdf) {
      if (left < 2 || !is_continuation(bytes[1])) return invalid();
      value = ((lead & 0x1f) << 6) | (bytes[1] & 0x3f);
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      if (left < 3 || !is_continuation(bytes[1]) || !is_continuation(bytes[2])) return invalid();
      value = ((lead & 0x0f) << 12) | ((bytes[1] & 0x3f) << 6) | (bytes[2] & 0x3f);
      // Overlong forms and UTF-16 surrogates are not well-formed.
      if (value < 0x800 || (value >= 0xd800 && value <= 0xdfff)) return invalid();
      length = 3;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      if (left < 4 || !is_continuation(bytes[1]) || !is_continuation(bytes[2]) || !is_continuation(bytes[3])) {
        return invalid();
      }
      value = ((lead & 0x07) << 18) | ((bytes[1] & 0x3f) << 12) | ((bytes[2] & 0x3f) << 6) | (bytes[3] & 0x3f);
      if (value < 0x10000 || value > 0x10ffff) return invalid();
      length = 4;
    } else {
      return invalid();
    }
    return {value, length, classes_of(value)};
  }
  static CodeUnit invalid() { return {kInvalidCodePoint, 1, 0}; }

  const std::uint8_t* text_;
  std::size_t size_;
  const std::uint16_t* stage1_;
  const std::uint8_t* stage2_;
  const std::uint8_t* ascii_;  // the classes of U+0000 to U+00FF
};

}  // namespace tarnwick::tokenizers
