/*
 * Turns a Python batch of vectors into one span per row, pointing into a held buffer or into owned
 * copies. A conversion tries the matrix path first and falls back to reading items. The spans
 * outlive a move because moving the vectors hands over their heap blocks.
 */
#include "binding/float_rows.hpp"

#include <utility>

namespace tarnwick::py {

FloatRows::FloatRows(FloatRows&& other) noexcept
    : view_(other.view_),
      holds_view_(std::exchange(other.holds_view_, false)),
      copied_(std::move(other.copied_)),
      items_(std::move(other.items_)),
      held_rows_(std::move(other.held_rows_)),
      rows_(std::move(other.rows_)) {}

FloatRows& FloatRows::operator=(FloatRows&& other) noexcept {
  if (this != &other) {
    // The old view must go back before it is overwritten, or its export would stay held.
    release();
    view_ = other.view_;
    holds_view_ = std::exchange(other.holds_view_, false);
    copied_ = std::move(other.copied_);
    items_ = std::move(other.items_);
    held_rows_ = std::move(other.held_rows_);
    rows_ = std::move(other.rows_);
  }
  return *this;
}

FloatRows::~FloatRows() { release(); }

void FloatRows::release() noexcept {
  if (holds_view_) PyBuffer_Release(&view_);
  holds_view_ = false;
}

bool FloatRows::read_matrix(PyObject* object) {
  const std::size_t item_size = convert_internal::hold_float_buffer(object, 2, view_);
  if (item_size == 0) return false;
  holds_view_ = true;
  const auto count = static_cast<std::size_t>(view_.shape[0]);
  const auto width = static_cast<std::size_t>(view_.shape[1]);
  // Null strides mean packed rows: three float64 numbers give a row stride of 24 and an item
  // stride of 8.
  const Py_ssize_t row_stride = view_.strides == nullptr ? view_.shape[1] * view_.itemsize : view_.strides[0];
  const Py_ssize_t item_stride = view_.strides == nullptr ? view_.itemsize : view_.strides[1];
  const char* const first = static_cast<const char*>(view_.buf);
  rows_.reserve(count);
  // Only the numbers within a row must be adjacent; rows may lie apart or run backwards, as the
  // signed offset allows.
  if (item_size == sizeof(float) && item_stride == sizeof(float)) {
    for (std::size_t row = 0; row < count; ++row) {
      rows_.emplace_back(reinterpret_cast<const float*>(first + static_cast<Py_ssize_t>(row) * row_stride), width);
    }
    return true;
  }
  // Sized once before any span is taken, since growing later could move the block.
  copied_.resize(count * width);
  for (std::size_t row = 0; row < count; ++row) {
    float* out = copied_.data() + row * width;
    convert_internal::copy_float_buffer(first + static_cast<Py_ssize_t>(row) * row_stride, width, item_stride, item_size,
                                        out);
    rows_.emplace_back(out, width);
  }
  release();  // nothing points into the buffer
  return true;
}

void FloatRows::read_items(PyObject* object) { rows_ = read_float_rows(object, held_rows_, items_); }

}  // namespace tarnwick::py
