// Plain records read field by field from an already parsed JSON value and
// written back as JSON objects: the arguments and results of typed tools,
// and any record with string, flag, count or JSON fields.
//
// A record type describes itself by specialising RecordTraits:
//
//   struct HandoffArgs { std::string worker; std::string message; };
//   template <> struct RecordTraits<HandoffArgs> {
//     static constexpr std::string_view kName = "HandoffArgs";
//     static constexpr auto kFields = std::make_tuple(record_field("worker", &HandoffArgs::worker),
//                                                     record_field("message", &HandoffArgs::message));
//   };
//
// or, where the type is its own (a tool's arguments), with members:
//
//   struct FetchArgs {
//     std::string url;
//     static constexpr std::string_view kRecordName = "FetchArgs";
//     static constexpr auto record_fields() { return std::make_tuple(record_field("url", &FetchArgs::url)); }
//   };
//
// Reading takes an object by field name (members no field claims are
// skipped; a missing field fails, except an optional or defaulted one) or an
// array positionally, one element per field; the array may end before the
// trailing defaulted fields (record_field_or_default), which then take their
// type's empty value (0, "", none). Failures are
// JsonError in the record wording, without a position: "missing field
// `worker`", "invalid type: integer `5`, expected a string", "invalid length
// 1, expected struct HandoffArgs with 2 elements", "invalid length 3,
// expected fewer elements in array", "invalid type: null, expected struct
// HandoffArgs". Writing gives an object with one member per field (an absent
// optional as null), keys in sorted order like every JSON object value.
//
// The JSON work happens in record.cpp, so this header stays light; the
// templates here only move fields between a record and its FieldValues.
// Everything is pure and may run on any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/core/json.hpp"

namespace tarnwick::core {

// The kinds of field a record may hold; each is the index of its C++ type in
// FieldValue.
enum class FieldType : std::uint8_t {
  kString,          // std::string: a JSON string
  kOptionalString,  // std::optional<std::string>: a string, or null or missing for none
  kBool,            // bool: true or false
  kU32,             // std::uint32_t: an integer from 0 to 2^32-1
  kU64,             // std::uint64_t: an integer from 0 to 2^64-1
  kF64,             // double: any JSON number
  kJson,            // BoxedJson: any JSON value, null included
  kF32,             // float: any JSON number, narrowed to the nearest float (infinite beyond its range)
  kOptionalU64,     // std::optional<std::uint64_t>: as kU64, or null or missing for none
  kOptionalF32,     // std::optional<float>: as kF32, or null or missing for none
};

using FieldValue = std::variant<std::string, std::optional<std::string>, bool, std::uint32_t, std::uint64_t, double,
                                BoxedJson, float, std::optional<std::uint64_t>, std::optional<float>>;

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool has_default = false;  // may be left out, also at the end of the array form
};

// A record's name (as it appears in "struct {name}") and its fields in
// declaration order.
struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// Reads `value` as the record `spec` describes: one FieldValue per field, in
// field order, each holding its field's type. Throws JsonError.
std::vector<FieldValue> read_record_fields(const Json& value, const RecordSpec& spec);

// The JSON object of a record. REQUIRES: one value per field, of its type.
Json write_record_fields(const RecordSpec& spec, std::vector<FieldValue> values);

// ---- Single fields -------------------------------------------------------
// The readers of one field, for callers that walk a value themselves (the
// message and content-part readers, a list of records). Each throws JsonError
// in the record wording, e.g. "invalid type: null, expected a string".

std::string string_from_value(const Json& value);
std::optional<std::string> optional_string_from_value(const Json& value);  // null: none
std::uint64_t u64_from_value(const Json& value);
// Any number, as the nearest float; a magnitude beyond the float range is
// infinite, as a float parse of the same digits would give.
float f32_from_value(const Json& value);
// The elements of an array ("invalid type: map, expected a sequence").
const std::vector<Json>& sequence_from_value(const Json& value);

// ---- Typed records -------------------------------------------------------

// Specialised per record, or read from the record's own members, as above.
// (The fields come from a function: only in a member function's body is
// the class complete enough to name its members.)
template <typename Record>
struct RecordTraits {
  static constexpr std::string_view kName = Record::kRecordName;
  static constexpr auto kFields = Record::record_fields();
};

template <typename Record, typename Member>
struct FieldBinding {
  using Type = Member;
  std::string_view name;
  Member Record::*member;
  bool has_default = false;
};

template <typename Record, typename Member>
constexpr FieldBinding<Record, Member> record_field(std::string_view name, Member Record::*member) {
  return {name, member, false};
}

// A field that may be left out: it then takes its type's empty value.
template <typename Record, typename Member>
constexpr FieldBinding<Record, Member> record_field_or_default(std::string_view name, Member Record::*member) {
  return {name, member, true};
}

namespace record_internal {

template <typename Member>
constexpr FieldType field_type_of() {
  if constexpr (std::is_same_v<Member, std::string>) {
    return FieldType::kString;
  } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
    return FieldType::kOptionalString;
  } else if constexpr (std::is_same_v<Member, bool>) {
    return FieldType::kBool;
  } else if constexpr (std::is_same_v<Member, std::uint32_t>) {
    return FieldType::kU32;
  } else if constexpr (std::is_same_v<Member, std::uint64_t>) {
    return FieldType::kU64;
  } else if constexpr (std::is_same_v<Member, double>) {
    return FieldType::kF64;
  } else if constexpr (std::is_same_v<Member, float>) {
    return FieldType::kF32;
  } else if constexpr (std::is_same_v<Member, std::optional<std::uint64_t>>) {
    return FieldType::kOptionalU64;
  } else if constexpr (std::is_same_v<Member, std::optional<float>>) {
    return FieldType::kOptionalF32;
  } else {
    static_assert(std::is_same_v<Member, BoxedJson>, "record fields are strings, flags, numbers or BoxedJson");
    return FieldType::kJson;
  }
}

template <typename Record>
using Bindings = std::remove_cvref_t<decltype(RecordTraits<Record>::kFields)>;

template <typename Record>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<Bindings<Record>>;

template <typename Binding>
inline constexpr std::size_t kValueIndex = static_cast<std::size_t>(field_type_of<typename Binding::Type>());

template <typename Record, std::size_t... Index>
constexpr auto field_specs(std::index_sequence<Index...>) {
  return std::array<FieldSpec, sizeof...(Index)>{
      FieldSpec{std::get<Index>(RecordTraits<Record>::kFields).name,
                field_type_of<typename std::tuple_element_t<Index, Bindings<Record>>::Type>(),
                std::get<Index>(RecordTraits<Record>::kFields).has_default}...};
}

template <typename Record>
inline constexpr auto kFieldSpecs = field_specs<Record>(std::make_index_sequence<kFieldCount<Record>>());

}  // namespace record_internal

// The spec of a described record type.
template <typename Record>
RecordSpec record_spec() {
  return RecordSpec{RecordTraits<Record>::kName, record_internal::kFieldSpecs<Record>};
}

// Moves decoded field values into a new record.
// REQUIRES: values as read_record_fields returns them for record_spec<Record>().
template <typename Record>
Record record_from_fields(std::vector<FieldValue> values) {
  Record record{};
  std::apply(
      [&](const auto&... binding) {
        std::size_t field_idx = 0;
        ((record.*(binding.member) =
              std::get<record_internal::kValueIndex<std::remove_cvref_t<decltype(binding)>>>(
                  std::move(values[field_idx++]))),
         ...);
      },
      RecordTraits<Record>::kFields);
  return record;
}

// Moves a record's fields out, in field order.
template <typename Record>
std::vector<FieldValue> record_to_fields(Record record) {
  std::vector<FieldValue> values;
  values.reserve(record_internal::kFieldCount<Record>);
  std::apply(
      [&](const auto&... binding) {
        (values.emplace_back(std::in_place_index<record_internal::kValueIndex<std::remove_cvref_t<decltype(binding)>>>,
                             std::move(record.*(binding.member))),
         ...);
      },
      RecordTraits<Record>::kFields);
  return values;
}

// Reads a described record from a JSON value. Throws JsonError.
template <typename Record>
Record read_record(const Json& value) {
  return record_from_fields<Record>(read_record_fields(value, record_spec<Record>()));
}

// A tool's arguments as read_record_fields reads them, but a mismatch is
// Error::invalid_input "{lead}: {text}" ("web_fetch args: missing field `url`").
std::vector<FieldValue> read_argument_fields(const Json& arguments, const RecordSpec& spec, std::string_view lead);

template <typename Record>
Record read_arguments(const Json& arguments, std::string_view lead) {
  return record_from_fields<Record>(read_argument_fields(arguments, record_spec<Record>(), lead));
}

}  // namespace tarnwick::core
