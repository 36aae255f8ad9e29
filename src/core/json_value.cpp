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

static_assert(sizeof(Json) <= 16 && alignof(Json) <= 8, "BoxedJson's storage must hold a Json");

BoxedJson::BoxedJson() noexcept { new (storage_) Json(); }
BoxedJson::BoxedJson(const Json& value) { new (storage_) Json(value); }
BoxedJson::BoxedJson(Json&& value) noexcept { new (storage_) Json(std::move(value)); }
BoxedJson::BoxedJson(const BoxedJson& other) { new (storage_) Json(other.get()); }
BoxedJson::BoxedJson(BoxedJson&& other) noexcept { new (storage_) Json(std::move(other.get())); }

BoxedJson& BoxedJson::operator=(const BoxedJson& other) {
  get() = other.get();
  return *this;
}

BoxedJson& BoxedJson::operator=(BoxedJson&& other) noexcept {
  get() = std::move(other.get());
  return *this;
}

BoxedJson::~BoxedJson() { get().~Json(); }

bool operator==(const BoxedJson& left, const BoxedJson& right) { return left.get() == right.get(); }

}  // namespace tarnwick::core
