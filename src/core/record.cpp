#include "tarnwick/core/record.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace tarnwick::core {

namespace {

// "a string", "u32": how each kind of field is named as an expectation.
std::string_view expectation_of(FieldType type) {
  switch (type) {
    case FieldType::kString:
    case FieldType::kOptionalString: return "a string";
    case FieldType::kBool: return "a boolean";
    case FieldType::kU32: return "u32";
    case FieldType::kU64: return "u64";
    case FieldType::kF64: return "f64";
    case FieldType::kJson: return "any valid JSON value";
  }
  return "any valid JSON value";
}

template <typename Unsigned>
Unsigned read_unsigned(const Json& value, FieldType type) {
  if (!value.is_number_integer()) throw invalid_type(describe_json(value), expectation_of(type));
  // Values built in code may hold a non-negative count as a signed integer.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    throw invalid_value(fmt::format("integer `{}`", value.get<std::int64_t>()), expectation_of(type));
  }
  const std::uint64_t number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<Unsigned>::max()) {
    throw invalid_value(fmt::format("integer `{}`", number), expectation_of(type));
  }
  return static_cast<Unsigned>(number);
}

FieldValue read_field(const Json& value, FieldType type) {
  switch (type) {
    case FieldType::kString:
      if (!value.is_string()) throw invalid_type(describe_json(value), expectation_of(type));
      return FieldValue(std::in_place_index<0>, value.get_ref<const std::string&>());
    case FieldType::kOptionalString:
      if (value.is_null()) return FieldValue(std::in_place_index<1>, std::nullopt);
      if (!value.is_string()) throw invalid_type(describe_json(value), expectation_of(type));
      return FieldValue(std::in_place_index<1>, value.get_ref<const std::string&>());
    case FieldType::kBool:
      if (!value.is_boolean()) throw invalid_type(describe_json(value), expectation_of(type));
      return FieldValue(std::in_place_index<2>, value.get<bool>());
    case FieldType::kU32: return FieldValue(std::in_place_index<3>, read_unsigned<std::uint32_t>(value, type));
    case FieldType::kU64: return FieldValue(std::in_place_index<4>, read_unsigned<std::uint64_t>(value, type));
    case FieldType::kF64:
      if (!value.is_number()) throw invalid_type(describe_json(value), expectation_of(type));
      return FieldValue(std::in_place_index<5>, value.get<double>());
    case FieldType::kJson: return FieldValue(std::in_place_index<6>, BoxedJson(value));
  }
  throw invalid_type(describe_json(value), expectation_of(type));
}

std::string struct_expectation(const RecordSpec& spec) { return fmt::format("struct {}", spec.name); }

std::string short_array_expectation(const RecordSpec& spec) {
  return fmt::format("struct {} with {} {}", spec.name, spec.fields.size(),
                     spec.fields.size() == 1 ? "element" : "elements");
}

}  // namespace

std::vector<FieldValue> read_record_fields(const Json& value, const RecordSpec& spec) {
  std::vector<std::optional<FieldValue>> slots(spec.fields.size());
  if (value.is_object()) {
    // Members come in key order (the value keeps its keys sorted), so the
    // first failing member in that order is the one reported.
    for (const auto& [key, member] : value.items()) {
      for (std::size_t field_idx = 0; field_idx < spec.fields.size(); ++field_idx) {
        if (spec.fields[field_idx].name == key) {
          slots[field_idx] = read_field(member, spec.fields[field_idx].type);
          break;
        }
      }
    }
    // Missing fields are reported in declaration order, after every member.
    for (std::size_t field_idx = 0; field_idx < spec.fields.size(); ++field_idx) {
      if (slots[field_idx]) continue;
      if (spec.fields[field_idx].type != FieldType::kOptionalString) throw missing_field(spec.fields[field_idx].name);
      slots[field_idx].emplace(std::in_place_index<1>, std::nullopt);
    }
  } else if (value.is_array()) {
    for (std::size_t field_idx = 0; field_idx < spec.fields.size(); ++field_idx) {
      if (field_idx >= value.size()) throw invalid_length(field_idx, short_array_expectation(spec));
      slots[field_idx] = read_field(value[field_idx], spec.fields[field_idx].type);
    }
    if (value.size() > spec.fields.size()) throw invalid_length(value.size(), "fewer elements in array");
  } else {
    throw invalid_type(describe_json(value), struct_expectation(spec));
  }
  std::vector<FieldValue> values;
  values.reserve(slots.size());
  for (std::optional<FieldValue>& slot : slots) values.push_back(std::move(*slot));
  return values;
}

Json write_record_fields(const RecordSpec& spec, std::vector<FieldValue> values) {
  Json object = Json::object();
  for (std::size_t field_idx = 0; field_idx < spec.fields.size(); ++field_idx) {
    Json& member = object[std::string(spec.fields[field_idx].name)];
    std::visit(
        [&member](auto&& field) {
          using Field = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<Field, BoxedJson>) {
            member = std::move(*field);
          } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            if (field) member = std::move(*field);  // absent stays null
          } else {
            member = std::move(field);
          }
        },
        std::move(values[field_idx]));
  }
  return object;
}

}  // namespace tarnwick::core
