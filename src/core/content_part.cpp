// Content parts and image sources: the written form and the readers, from
// text (through the cursor) and from a parsed value.
#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "buffered_value.hpp"
#include "json_cursor.hpp"
#include "value_fields.hpp"
#include "tarnwick/core/json_reader.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::core {
namespace {

// The names offered in the message when a part's tag is unknown.
constexpr std::string_view kPartVariants[] = {"text", "image"};
// The order matters: a numeric tag counts in this order, 0 for url and 1 for base64, as
// decode_source_tag_is_url reads it.
constexpr std::string_view kSourceVariants[] = {"url", "base64"};

// Moves the string out of the buffered value, so each value can be taken only once. Every other
// kind is refused with a description of what was found.
std::string take_string(BufferedValue& value) {
  if (value.kind != BufferedValue::Kind::kString) throw invalid_type(describe_buffered(value), "a string");
  return std::move(value.string);
}

ImageSource decode_image_source(BufferedValue& value);

// Decodes what is left of a source once its tag is removed. The caller must pass an object or an
// array, because anything that is not an object is read here as a sequence.
ImageSource decode_source_fields(bool is_url, BufferedValue& rest) {
  if (rest.kind == BufferedValue::Kind::kObject) {
    if (is_url) {
      std::optional<std::string> url;
      for (BufferedMember& member : rest.members) {
        // Members with other names are skipped, so extra fields do not make a source fail.
        if (member.key != "url") continue;
        // Checked before the value is read, so a second "url" is reported as a duplicate even when
        // it is not a string.
        if (url) throw duplicate_field("url");
        url = take_string(member.value);
      }
      if (!url) throw missing_field("url");
      return ImageSource{ImageSource::Url{std::move(*url)}};
    }
    std::optional<std::string> media_type;
    std::optional<std::string> data;
    for (BufferedMember& member : rest.members) {
      if (member.key == "media_type") {
        if (media_type) throw duplicate_field("media_type");
        media_type = take_string(member.value);
      } else if (member.key == "data") {
        if (data) throw duplicate_field("data");
        data = take_string(member.value);
      }
    }
    // When both fields are missing, media_type is the one reported.
    if (!media_type) throw missing_field("media_type");
    if (!data) throw missing_field("data");
    return ImageSource{ImageSource::Base64{std::move(*media_type), std::move(*data)}};
  }
  std::vector<BufferedValue>& elements = rest.elements;
  if (is_url) {
    if (elements.empty()) throw invalid_length(0, "struct variant ImageSource::Url with 1 element");
    std::string url = take_string(elements[0]);
    // Surplus elements are noticed only after the first one is read: ["url", 5, 6] fails on the
    // type of 5, while ["url", "a", "b"] fails with length 2, the tag not being counted.
    if (elements.size() > 1) throw invalid_length(elements.size(), "1 element in sequence");
    return ImageSource{ImageSource::Url{std::move(url)}};
  }
  constexpr std::string_view kBase64Length = "struct variant ImageSource::Base64 with 2 elements";
  if (elements.empty()) throw invalid_length(0, kBase64Length);
  std::string media_type = take_string(elements[0]);
  // The empty case has been handled above, so exactly one element is present here and the length
  // reported is 1.
  if (elements.size() < 2) throw invalid_length(1, kBase64Length);
  std::string data = take_string(elements[1]);
  if (elements.size() > 2) throw invalid_length(elements.size(), "2 elements in sequence");
  return ImageSource{ImageSource::Base64{std::move(media_type), std::move(data)}};
}

// The image-source tag may also be the variant number, as buffered values
// keep numbers.
bool decode_source_tag_is_url(const BufferedValue& tag) {
  if (tag.kind == BufferedValue::Kind::kString) {
    if (tag.string == "url") return true;
    if (tag.string == "base64") return false;
    throw unknown_variant(tag.string, kSourceVariants);
  }
  // Only the unsigned kind counts as a variant number. A 2 is a number out of range and gets the
  // index message below, while -1 or 1.0 falls through to the invalid type failure.
  if (tag.kind == BufferedValue::Kind::kNumber && tag.number.kind == JsonNumber::Kind::kUnsigned) {
    if (tag.number.unsigned_value == 0) return true;
    if (tag.number.unsigned_value == 1) return false;
    throw invalid_value(describe_buffered(tag), "variant index 0 <= i < 2");
  }
  throw invalid_type(describe_buffered(tag), "variant identifier");
}

// Separates the tag from the other fields and hands those on to decode_source_fields. The members
// are moved out of the value, which must not be read again afterwards.
ImageSource decode_image_source(BufferedValue& value) {
  BufferedValue rest;
  std::optional<bool> is_url;
  if (value.kind == BufferedValue::Kind::kObject) {
    rest.kind = BufferedValue::Kind::kObject;
    for (BufferedMember& member : value.members) {
      if (member.key == "kind") {
        if (is_url) throw duplicate_field("kind");
        is_url = decode_source_tag_is_url(member.value);
      } else {
        // The tag may stand anywhere in the object, so the other members are set aside until the
        // whole object has been walked; only then is it known which fields they should be.
        rest.members.push_back(std::move(member));
      }
    }
    if (!is_url) throw missing_field("kind");
  } else if (value.kind == BufferedValue::Kind::kArray) {
    // An empty sequence has no place for the tag, so it is reported as a missing "kind" and not as
    // a wrong length.
    if (value.elements.empty()) throw missing_field("kind");
    is_url = decode_source_tag_is_url(value.elements[0]);
    rest.kind = BufferedValue::Kind::kArray;
    // The first element was the tag; the rest keep their order, which is how decode_source_fields
    // tells media_type from data.
    rest.elements.assign(std::make_move_iterator(value.elements.begin() + 1),
                         std::make_move_iterator(value.elements.end()));
  } else {
    throw invalid_type(describe_buffered(value), "internally tagged enum ImageSource");
  }
  return decode_source_fields(*is_url, rest);
}

// Used for tags from parsed values. It throws without a position, whereas read_part_tag reports
// the same failure through the cursor.
PartTag part_tag_from_name(std::string_view name) {
  if (name == "text") return PartTag::kText;
  if (name == "image") return PartTag::kImage;
  throw unknown_variant(name, kPartVariants);
}

// The tag of a part read from text: a string naming a variant.
PartTag read_part_tag(JsonCursor& cursor) {
  std::string_view name = cursor.read_string_view("variant identifier");
  if (name == "text") return PartTag::kText;
  if (name == "image") return PartTag::kImage;
  cursor.fail_consumed(unknown_variant(name, kPartVariants).message());
}

// Reads one part; `rest` is reused between the parts of one list.
ContentPart read_part(JsonCursor& cursor, BufferedValue& rest) {
  // Clearing keeps the storage for the next part. The kind is not reset here because both accepted
  // forms set it below.
  rest.members.clear();
  rest.elements.clear();
  std::optional<PartTag> tag;
  // The text of a text part whose tag came first, taken straight from the
  // text (the written form); any later "text" member is then a duplicate.
  // Only the first "text" member may be taken so: after one that is buffered
  // (not a string, or met before the tag), its own failure is the one to
  // report, so every later one is buffered too.
  std::optional<std::string> leading_text;
  bool text_member_seen = false;
  int next = cursor.peek();
  if (next == '{') {
    cursor.open_container();
    rest.kind = BufferedValue::Kind::kObject;
    while (auto key = cursor.next_key()) {
      if (*key == "type") {
        if (tag) {
          cursor.abandon_object();
          cursor.fail_consumed(duplicate_field("type").message());
        }
        tag = read_part_tag(cursor);
        continue;
      }
      // The exchange stands before the tag test so that a "text" member met before the tag also
      // counts as seen. In {"text":5,"type":"text","text":"b"} both texts are buffered, and
      // decode_content_part then fails on the 5, the earlier mistake, and not on the duplicate.
      if (*key == "text" && !std::exchange(text_member_seen, true) && tag == PartTag::kText) {
        cursor.take_colon();
        // A value that is not a string falls through to read_buffered, which calls take_colon
        // again; this relies on that call doing nothing once the colon has been taken.
        if (cursor.peek() == '"') {
          cursor.advance();
          cursor.scan_string_into(leading_text.emplace());
          continue;
        }
      }
      BufferedMember& member = rest.members.emplace_back();
      member.key.assign(key->data(), key->size());
      member.value = read_buffered(cursor);
    }
    cursor.end_object();
    // A missing tag can be reported only at the end of the object, since "type" may be its last
    // member.
    if (!tag) cursor.fail_consumed(missing_field("type").message());
  } else if (next == '[') {
    cursor.open_container();
    rest.kind = BufferedValue::Kind::kArray;
    if (!cursor.next_element()) {
      cursor.abandon_array();
      cursor.fail_consumed(missing_field("type").message());
    }
    // In the sequence form the tag has to come first, so it is read directly and only the elements
    // after it are buffered.
    tag = read_part_tag(cursor);
    while (cursor.next_element()) rest.elements.push_back(read_buffered(cursor));
    cursor.end_array();
  } else if (next < 0) {
    cursor.fail_peek("EOF while parsing a value");
  } else {
    cursor.fail_invalid_type("internally tagged enum ContentPart");
  }
  // Field failures are noticed after the part: placed at its end.
  try {
    // Set only when the tag is text, so the tag needs no second look. Buffered members other than
    // "text" are ignored, as decode_content_part would ignore them.
    if (leading_text) {
      for (const BufferedMember& member : rest.members) {
        if (member.key == "text") throw duplicate_field("text");
      }
      return ContentPart{ContentPart::Text{std::move(*leading_text)}};
    }
    // The tag is set by now: the object form fails without one, and the array form reads it before
    // anything else.
    return decode_content_part(*tag, rest);
  } catch (const JsonError& error) {
    cursor.fail_with(error);
  }
}

}  // namespace

// ---- Buffered values ------------------------------------------------------------

std::string describe_buffered(const BufferedValue& value) {
  // Gives the found value in the wording of the error messages. Booleans, numbers and strings show
  // their content, while containers are named by kind alone.
  switch (value.kind) {
    case BufferedValue::Kind::kNull: return "null";
    case BufferedValue::Kind::kBool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case BufferedValue::Kind::kNumber: return describe_number(value.number);
    case BufferedValue::Kind::kString: return describe_string(value.string);
    case BufferedValue::Kind::kArray: return "sequence";
    case BufferedValue::Kind::kObject: return "map";
  }
  // The switch has no default, so a kind it does not name ends here with the wording for null.
  return "null";
}

// Reads one whole value, calling itself for members and elements. Members are kept in written
// order with their duplicates, so that the decoders can still report a repeated field once the tag
// is known.
BufferedValue read_buffered(JsonCursor& cursor) {
  // The same function reads member values, which follow a colon, and array elements, which do not,
  // so this call has to accept both.
  cursor.take_colon();
  BufferedValue value;
  switch (cursor.peek()) {
    case '"':
      cursor.advance();
      value.kind = BufferedValue::Kind::kString;
      cursor.scan_string_into(value.string);
      return value;
    case '{':
      cursor.open_container();
      value.kind = BufferedValue::Kind::kObject;
      while (auto key = cursor.next_key()) {
        BufferedMember& member = value.members.emplace_back();
        member.key.assign(key->data(), key->size());
        member.value = read_buffered(cursor);
      }
      cursor.end_object();
      return value;
    case '[':
      cursor.open_container();
      value.kind = BufferedValue::Kind::kArray;
      while (cursor.next_element()) value.elements.push_back(read_buffered(cursor));
      cursor.end_array();
      return value;
    case 'n':
      cursor.expect_literal("null");
      // The kind is left as constructed, so this relies on a new BufferedValue being null.
      return value;
    case 't':
      cursor.expect_literal("true");
      value.kind = BufferedValue::Kind::kBool;
      value.boolean = true;
      return value;
    case 'f':
      cursor.expect_literal("false");
      value.kind = BufferedValue::Kind::kBool;
      // Relies on the boolean being false in a new value; only the true case sets it.
      return value;
    // A number starts with a minus sign or a digit, so texts such as +1 or .5 end at the default
    // case.
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      value.kind = BufferedValue::Kind::kNumber;
      value.number = cursor.read_number();
      return value;
    case -1:
      cursor.fail_peek("EOF while parsing a value");
    default:
      cursor.fail_peek("expected value");
  }
}

// Copies a parsed value into the form read_buffered produces from text, so both routes share the
// same decoders and failure messages. The source value is left unchanged.
BufferedValue buffer_json(const Json& json) {
  BufferedValue value;
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      value.kind = BufferedValue::Kind::kBool;
      value.boolean = json.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      value.kind = BufferedValue::Kind::kNumber;
      // The number's kind is not set, so this relies on a new JsonNumber being unsigned.
      value.number.unsigned_value = json.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      // A non-negative integer is unsigned, whichever way it was stored.
      std::int64_t number = json.get<std::int64_t>();
      value.kind = BufferedValue::Kind::kNumber;
      // This lets a source tag stored as a signed 1 be read as base64, since
      // decode_source_tag_is_url accepts only the unsigned kind. A -1 stays signed and is refused
      // there.
      if (number >= 0) {
        value.number.unsigned_value = static_cast<std::uint64_t>(number);
      } else {
        value.number.kind = JsonNumber::Kind::kSigned;
        value.number.signed_value = number;
      }
      break;
    }
    case Json::value_t::number_float:
      value.kind = BufferedValue::Kind::kNumber;
      value.number.kind = JsonNumber::Kind::kDouble;
      value.number.double_value = json.get<double>();
      break;
    case Json::value_t::string:
      value.kind = BufferedValue::Kind::kString;
      value.string = json.get_ref<const std::string&>();
      break;
    case Json::value_t::binary:
      if (const std::string_view digits = big_integer_digits(json); !digits.empty()) {
        value.kind = BufferedValue::Kind::kNumber;
        value.number.kind = JsonNumber::Kind::kDouble;
        // An integer kept as digits becomes the nearest double, losing exact digits. The copy into
        // a string supplies the terminating NUL that strtod needs and a view does not promise.
        value.number.double_value = std::strtod(std::string(digits).c_str(), nullptr);
        break;
      }
      // Any other binary value becomes an empty sequence; its bytes are not carried over.
      value.kind = BufferedValue::Kind::kArray;
      break;
    case Json::value_t::array:
      value.kind = BufferedValue::Kind::kArray;
      if (json.is_array()) {
        for (const Json& element : json) value.elements.push_back(buffer_json(element));
      }
      break;
    case Json::value_t::object:
      value.kind = BufferedValue::Kind::kObject;
      for (const auto& [key, member] : json.get_ref<const Json::object_t&>()) {
        value.members.push_back(BufferedMember{key, buffer_json(member)});
      }
      break;
  }
  return value;
}

// The last step shared by read_part and from_value. It expects the tag already removed from the
// rest, and moves strings and members out of it, so the rest is spent afterwards.
ContentPart decode_content_part(PartTag tag, BufferedValue& rest) {
  const bool is_text = tag == PartTag::kText;
  const std::string_view field = is_text ? "text" : "source";
  if (rest.kind == BufferedValue::Kind::kObject) {
    std::optional<ContentPart> part;
    for (BufferedMember& member : rest.members) {
      // A part looks only at its own field: a text part that also carries a "source" member is
      // accepted and the source is ignored, whatever it holds.
      if (member.key != field) continue;
      // The repeat is refused before its value is decoded, so a malformed second field is still
      // reported as a duplicate.
      if (part) throw duplicate_field(field);
      if (is_text) {
        part = ContentPart{ContentPart::Text{take_string(member.value)}};
      } else {
        part = ContentPart{ContentPart::Image{decode_image_source(member.value)}};
      }
    }
    if (!part) throw missing_field(field);
    return std::move(*part);
  }
  std::vector<BufferedValue>& elements = rest.elements;
  if (elements.empty()) {
    throw invalid_length(0, is_text ? "struct variant ContentPart::Text with 1 element"
                                    : "struct variant ContentPart::Image with 1 element");
  }
  ContentPart part = is_text ? ContentPart{ContentPart::Text{take_string(elements[0])}}
                             : ContentPart{ContentPart::Image{decode_image_source(elements[0])}};
  // Checked after the first element is decoded, so a bad first element is reported ahead of
  // surplus ones.
  if (elements.size() > 1) throw invalid_length(elements.size(), "1 element in sequence");
  return part;
}

// ---- The types ---------------------------------------------------------------------

ImageSource ImageSource::from_url(std::string url) { return ImageSource{Url{std::move(url)}}; }

ImageSource ImageSource::from_base64(std::string media_type, std::string data) {
  return ImageSource{Base64{std::move(media_type), std::move(data)}};
}

// Appends to the text already in out. The tag is written first and the fields follow in the order
// the sequence form expects them.
void ImageSource::write_json(std::string& out) const {
  if (const Url* url = std::get_if<Url>(&value)) {
    out.append(R"({"kind":"url","url":)");
    write_json_string(out, url->url);
  } else {
    const Base64& inline_image = std::get<Base64>(value);
    out.append(R"({"kind":"base64","media_type":)");
    write_json_string(out, inline_image.media_type);
    out.append(R"(,"data":)");
    write_json_string(out, inline_image.data);
  }
  out.push_back('}');
}

ContentPart ContentPart::from_text(std::string text) { return ContentPart{Text{std::move(text)}}; }

ContentPart ContentPart::from_image(ImageSource source) { return ContentPart{Image{std::move(source)}}; }

// The pointer leads into this part, so it holds only while the part lives and keeps its text. An
// image part gives null.
const std::string* ContentPart::text_if() const noexcept {
  const Text* text = std::get_if<Text>(&value);
  return text != nullptr ? &text->text : nullptr;
}

// Writing the tag ahead of the text lets read_part take the text straight from the input without
// buffering it.
void ContentPart::write_json(std::string& out) const {
  if (const Text* text = std::get_if<Text>(&value)) {
    out.append(R"({"type":"text","text":)");
    write_json_string(out, text->text);
  } else {
    out.append(R"({"type":"image","source":)");
    std::get<Image>(value).source.write_json(out);
  }
  out.push_back('}');
}

ContentPart ContentPart::read_json(JsonReader& reader) {
  JsonCursor cursor(reader);
  cursor.take_colon();
  BufferedValue rest;
  return read_part(cursor, rest);
}

// One buffer serves the whole list; read_part empties it at the start, so nothing carries over
// from one part to the next.
std::vector<ContentPart> ContentPart::read_json_list(JsonReader& reader) {
  JsonCursor cursor(reader);
  cursor.open_array("a sequence");
  std::vector<ContentPart> parts;
  BufferedValue rest;
  while (cursor.next_element()) parts.push_back(read_part(cursor, rest));
  cursor.end_array();
  return parts;
}

// Follows the same rules as read_part, but its failures carry no position, since a parsed value no
// longer knows its place in the text.
ContentPart ContentPart::from_value(const Json& value) {
  auto tag_of = [](const Json& tag) {
    if (!tag.is_string()) throw invalid_type(describe_json(tag), "variant identifier");
    return part_tag_from_name(tag.get_ref<const std::string&>());
  };
  BufferedValue rest;
  std::optional<PartTag> tag;
  if (value.is_object()) {
    rest.kind = BufferedValue::Kind::kObject;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      if (key == "type") {
        // No duplicate check is needed here, because a parsed object holds each key once.
        tag = tag_of(member);
      } else {
        rest.members.push_back(BufferedMember{key, buffer_json(member)});
      }
    }
    if (!tag) throw missing_field("type");
  } else if (value.is_array()) {
    if (value.empty()) throw missing_field("type");
    tag = tag_of(value[0]);
    rest.kind = BufferedValue::Kind::kArray;
    // Starts at 1 because element 0 was the tag.
    for (std::size_t index = 1; index < value.size(); ++index) rest.elements.push_back(buffer_json(value[index]));
  } else {
    throw invalid_type(describe_json(value), "internally tagged enum ContentPart");
  }
  return decode_content_part(*tag, rest);
}

std::vector<ContentPart> ContentPart::list_from_value(const Json& value) {
  return records_from_value<ContentPart>(value, ContentPart::from_value);
}

}  // namespace tarnwick::core
