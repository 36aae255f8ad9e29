// The JSON error value and the boxed JSON value.
#include <nlohmann/json.hpp>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

namespace {

std::string display_text(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : message_(std::move(message)), line_(line), column_(column), display_(display_text(message_, line, column)) {}

BoxedJson::BoxedJson() : value_(std::make_unique<Json>()) {}
BoxedJson::BoxedJson(const Json& value) : value_(std::make_unique<Json>(value)) {}
BoxedJson::BoxedJson(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
BoxedJson::BoxedJson(const BoxedJson& other) : value_(std::make_unique<Json>(*other.value_)) {}
BoxedJson::BoxedJson(BoxedJson&& other) noexcept : value_(std::move(other.value_)) {}

BoxedJson& BoxedJson::operator=(const BoxedJson& other) {
  if (this == &other) return *this;
  if (value_) {
    *value_ = *other.value_;
  } else {
    value_ = std::make_unique<Json>(*other.value_);
  }
  return *this;
}

BoxedJson& BoxedJson::operator=(BoxedJson&& other) noexcept {
  value_.swap(other.value_);
  return *this;
}

BoxedJson::~BoxedJson() = default;

bool operator==(const BoxedJson& left, const BoxedJson& right) { return *left.value_ == *right.value_; }

}  // namespace tarnwick::core
