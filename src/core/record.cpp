/*
 * Reads JSON into a list of typed field values laid out by a record's spec, and writes such a list
 * back as a JSON object. read_record_fields gives each spec field one slot, matches object members
 * by name or array elements by position, and hands each to read_field, which converts by FieldType
 * or throws. Fields left out get absent_field's empty value where the spec allows it. The values
 * carry no names, so the spec's field order is what ties them together between reading and
 * writing.
 */
#include "tarnwick/core/record.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/core/nearest_float.hpp"

namespace tarnwick::core {

namespace {

// "a string", "u32": how each kind of field is named as an expectation.
std::string_view expectation_of(FieldType type) {
  // An optional kind shares the wording of its plain kind, so a wrong type in an optional string
  // field is still reported as expecting "a string".
  switch (type) {
    case FieldType::kString:
    case FieldType::kOptionalString: return "a string";
    case FieldType::kBool: return "a boolean";
    case FieldType::kU32: return "u32";
    case FieldType::kU64: return "u64";
    case FieldType::kF64: return "f64";
    case FieldType::kJson: return "any valid JSON value";
    case FieldType::kF32:
    case FieldType::kOptionalF32: return "f32";
    case FieldType::kOptionalU64: return "u64";
  }
  return "any valid JSON value";
}

// Accepts integers only: 5.0 is held as a float and fails as a wrong type. With a 32-bit target,
// 4294967295 passes, while 4294967296 and -1 fail as invalid values that quote the number.
template <typename Unsigned>
Unsigned read_unsigned(const Json& value, FieldType type) {
  // is_number_integer is true for signed and unsigned storage alike, so this turns away only what
  // is no integer at all.
  if (!value.is_number_integer()) throw invalid_type(describe_json(value), expectation_of(type));
  // Values built in code may hold a non-negative count as a signed integer.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    throw invalid_value(fmt::format("integer `{}`", value.get<std::int64_t>()), expectation_of(type));
  }
  // A signed value is known to be non-negative here, so reading it as 64-bit unsigned keeps its
  // value.
  const std::uint64_t number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<Unsigned>::max()) {
    throw invalid_value(fmt::format("integer `{}`", number), expectation_of(type));
  }
  return static_cast<Unsigned>(number);
}

// The index picks the variant alternative outright, leaving nothing to implicit conversion. Index
// and FieldType form a fixed pairing that absent_field repeats, so a new kind needs the same index
// in both.
FieldValue read_field(const Json& value, FieldType type) {
  switch (type) {
    case FieldType::kString: return FieldValue(std::in_place_index<0>, string_from_value(value));
    case FieldType::kOptionalString: return FieldValue(std::in_place_index<1>, optional_string_from_value(value));
    case FieldType::kBool:
      if (!value.is_boolean()) throw invalid_type(describe_json(value), expectation_of(type));
      return FieldValue(std::in_place_index<2>, value.get<bool>());
    case FieldType::kU32: return FieldValue(std::in_place_index<3>, read_unsigned<std::uint32_t>(value, type));
    case FieldType::kU64: return FieldValue(std::in_place_index<4>, read_unsigned<std::uint64_t>(value, type));
    case FieldType::kF64:
      // Integers pass too and are converted to double: 3 is read as 3.0.
      if (!value.is_number()) throw invalid_type(describe_json(value), expectation_of(type));
      return FieldValue(std::in_place_index<5>, value.get<double>());
    case FieldType::kJson: return FieldValue(std::in_place_index<6>, BoxedJson(value));
    case FieldType::kF32: return FieldValue(std::in_place_index<7>, f32_from_value(value));
    case FieldType::kOptionalU64:
      // Null has to be caught before read_unsigned, which would refuse it as a wrong type.
      if (value.is_null()) return FieldValue(std::in_place_index<8>, std::nullopt);
      return FieldValue(std::in_place_index<8>, read_unsigned<std::uint64_t>(value, type));
    case FieldType::kOptionalF32:
      if (value.is_null()) return FieldValue(std::in_place_index<9>, std::nullopt);
      return FieldValue(std::in_place_index<9>, f32_from_value(value));
  }
  // Reached only when the type matches no case above.
  throw invalid_type(describe_json(value), expectation_of(type));
}

// The value of a field left out: its type's empty value.
FieldValue absent_field(FieldType type) {
  switch (type) {
    case FieldType::kString: return FieldValue(std::in_place_index<0>);
    case FieldType::kOptionalString: return FieldValue(std::in_place_index<1>);
    case FieldType::kBool: return FieldValue(std::in_place_index<2>, false);
    case FieldType::kU32: return FieldValue(std::in_place_index<3>, 0U);
    case FieldType::kU64: return FieldValue(std::in_place_index<4>, 0U);
    case FieldType::kF64: return FieldValue(std::in_place_index<5>, 0.0);
    case FieldType::kJson: return FieldValue(std::in_place_index<6>);
    case FieldType::kF32: return FieldValue(std::in_place_index<7>, 0.0F);
    case FieldType::kOptionalU64: return FieldValue(std::in_place_index<8>);
    case FieldType::kOptionalF32: return FieldValue(std::in_place_index<9>);
  }
  return FieldValue(std::in_place_index<6>);
}

// These kinds may be missing from an object even when the spec gives them no default.
bool is_optional(FieldType type) {
  return type == FieldType::kOptionalString || type == FieldType::kOptionalU64 || type == FieldType::kOptionalF32;
}

std::string struct_expectation(const RecordSpec& spec) { return fmt::format("struct {}", spec.name); }

// Gives, for instance, "struct Point with 2 elements", or "with 1 element" for a single field.
std::string short_array_expectation(const RecordSpec& spec) {
  return fmt::format("struct {} with {} {}", spec.name, spec.fields.size(),
                     spec.fields.size() == 1 ? "element" : "elements");
}

}  // namespace

std::string string_from_value(const Json& value) {
  if (!value.is_string()) throw invalid_type(describe_json(value), "a string");
  return value.get_ref<const std::string&>();
}

std::optional<std::string> optional_string_from_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return string_from_value(value);
}

// Follows the same rules as a u64 record field: a 5 held as signed passes, -5 and 5.0 throw.
std::uint64_t u64_from_value(const Json& value) { return read_unsigned<std::uint64_t>(value, FieldType::kU64); }

// Integers are cast straight to float, because a detour through double could round twice: 2^60 +
// 2^36 + 1 gives 2^60 + 2^37 directly, but 2^60 by way of double.
float f32_from_value(const Json& value) {
  if (!value.is_number()) throw invalid_type(describe_json(value), "f32");
  // Unsigned goes first: is_number_integer is true for it as well, and a value above 2^63 - 1
  // would not survive the signed read.
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  return nearest_float(value.get<double>());
}

// Returns a reference into the value without copying, so the value must outlive its use.
const std::vector<Json>& sequence_from_value(const Json& value) {
  if (!value.is_array()) throw invalid_type(describe_json(value), "a sequence");
  return value.get_ref<const Json::array_t&>();
}

// The result has exactly one value per spec field, in spec order, whichever JSON form came in.
// Both forms throw on the first problem found.
std::vector<FieldValue> read_record_fields(const Json& value, const RecordSpec& spec) {
  std::vector<std::optional<FieldValue>> slots(spec.fields.size());
  if (value.is_object()) {
    // Members come in key order (the value keeps its keys sorted), so the
    // first failing member in that order is the one reported.
    for (const auto& [key, member] : value.items()) {
      // A key that matches no field is ignored, whereas surplus array elements are an error.
      for (std::size_t field_idx = 0; field_idx < spec.fields.size(); ++field_idx) {
        if (spec.fields[field_idx].name == key) {
          slots[field_idx] = read_field(member, spec.fields[field_idx].type);
          break;
        }
      }
    }
    // Missing fields are reported in declaration order, after every member.
    for (std::size_t field_idx = 0; field_idx < spec.fields.size(); ++field_idx) {
      const FieldSpec& field = spec.fields[field_idx];
      if (slots[field_idx]) continue;
      // A default covers only a field left out. An explicit null has already gone through
      // read_field, which refuses it for a plain string or number.
      if (!field.has_default && !is_optional(field.type)) throw missing_field(field.name);
      slots[field_idx] = absent_field(field.type);
    }
  } else if (value.is_array()) {
    for (std::size_t field_idx = 0; field_idx < spec.fields.size(); ++field_idx) {
      const FieldSpec& field = spec.fields[field_idx];
      if (field_idx < value.size()) {
        slots[field_idx] = read_field(value[field_idx], field.type);
      } else if (field.has_default) {
        slots[field_idx] = absent_field(field.type);
      } else {
        // With three fields, two elements and no default for the third, the reported length is 2.
        throw invalid_length(field_idx, short_array_expectation(spec));
      }
    }
    // Checked after the fields are read, so a bad element is reported before a surplus one.
    if (value.size() > spec.fields.size()) throw invalid_length(value.size(), "fewer elements in array");
  } else {
    throw invalid_type(describe_json(value), struct_expectation(spec));
  }
  std::vector<FieldValue> values;
  values.reserve(slots.size());
  // Each slot is filled by now, since both branches above either fill it or throw.
  for (std::optional<FieldValue>& slot : slots) values.push_back(std::move(*slot));
  return values;
}

// Turns a JsonError into an invalid-input Error whose text starts with the lead; other exceptions
// pass through unchanged.
std::vector<FieldValue> read_argument_fields(const Json& arguments, const RecordSpec& spec, std::string_view lead) {
  try {
    return read_record_fields(arguments, spec);
  } catch (const JsonError& error) {
    throw Error::invalid_input(fmt::format("{}: {}", lead, error.what()));
  }
}

// Needs at least one value per spec field, in spec order, as the values are indexed without a
// check. Each value's own alternative decides how it is written; the spec supplies only the name.
Json write_record_fields(const RecordSpec& spec, std::vector<FieldValue> values) {
  Json object = Json::object();
  for (std::size_t field_idx = 0; field_idx < spec.fields.size(); ++field_idx) {
    // Indexing creates the member as null, so an empty optional still shows up in the object under
    // its key.
    Json& member = object[std::string(spec.fields[field_idx].name)];
    std::visit(
        [&member](auto&& field) {
          using Field = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<Field, BoxedJson>) {
            member = std::move(*field);
          } else if constexpr (std::is_same_v<Field, std::optional<std::string>> ||
                               std::is_same_v<Field, std::optional<std::uint64_t>> ||
                               std::is_same_v<Field, std::optional<float>>) {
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
