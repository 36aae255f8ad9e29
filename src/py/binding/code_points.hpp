// A str argument as its code points, copied straight out of the object: for
// computations over characters (edit distances), which then decode no UTF-8.
// Short texts are held inline. Like every text argument, a str that holds a
// lone surrogate raises the interpreter's encoding error.
// REQUIRES: the interpreter lock for the conversion.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "binding/convert.hpp"

namespace tarnwick::py {

class CodePoints {
 public:
  std::u32string_view view() const noexcept { return {data(), length_}; }
  std::size_t size() const noexcept { return length_; }
  // What the text weighs, for the lock-release threshold of bind.hpp.
  std::size_t text_bytes() const noexcept { return length_ * sizeof(char32_t); }

 private:
  friend struct FromPython<CodePoints>;
  static constexpr std::size_t kInline = 128;

  const char32_t* data() const noexcept { return heap_ ? heap_.get() : inline_.data(); }
  char32_t* data() noexcept { return heap_ ? heap_.get() : inline_.data(); }

  std::size_t length_ = 0;
  std::unique_ptr<char32_t[]> heap_;
  std::array<char32_t, kInline> inline_;
};

template <>
struct FromPython<CodePoints> {
  static CodePoints convert(PyObject* object);
};

}  // namespace tarnwick::py
