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

namespace {

// Empties containers bottom-up before they are destroyed: the JSON library
// flattens every non-empty container it destroys into a freshly allocated
// stack, which costs an allocation per container. Values nested deeper
// than the limit are left to the library's own (iterative) destruction.
void dismantle(Json& value, int depth_left) {
  if (depth_left == 0) return;
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) dismantle(member.second, depth_left - 1);
    members.clear();
  } else if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    for (Json& element : elements) dismantle(element, depth_left - 1);
    elements.clear();
  }
}

constexpr int kDismantleDepth = 64;

}  // namespace

BoxedJson::~BoxedJson() {
  dismantle(get(), kDismantleDepth);
  get().~Json();
}

bool operator==(const BoxedJson& left, const BoxedJson& right) { return left.get() == right.get(); }

}  // namespace tarnwick::core
