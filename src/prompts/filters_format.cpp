// The `format` filter: Python's printf-style formatting. The string it
// builds is bounded by the string limit, and its bytes are charged to the
// work budget.
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "filters.hpp"
#include "tarnwick/text/text_rules.hpp"

namespace tarnwick::prompts::internal {

namespace text_rules = ::tarnwick::text;

namespace {

// A `%` conversion's flags, width and precision, copied into `spec` (the
// printf pattern being built); `index` ends on the conversion character.
void read_flags_width_precision(const FilterCall& call, std::string_view pattern, std::size_t& index,
                                std::string& spec) {
  // Flags may come in any order and may repeat, and each is copied as it stands: for `%-05d`,
  // `spec` is `%-0` once this loop ends, and the width 5 follows.
  while (index < pattern.size() && std::string_view("-+ #0").find(pattern[index]) != std::string_view::npos) {
    spec += pattern[index++];
  }
  auto number = [&] {
    std::size_t digits = 0;
    // Four digits at most are taken, so a width or precision reaches 9999 and a fifth digit fails.
    // No digits is valid too, and adds nothing to `spec`. A `*` isn't accepted here: it is left as
    // the conversion character and refused by filter_format.
    while (index < pattern.size() && pattern[index] >= '0' && pattern[index] <= '9' && digits < 4) {
      spec += pattern[index++];
      ++digits;
    }
    if (index < pattern.size() && pattern[index] >= '0' && pattern[index] <= '9') {
      call.context.fail("format width too large", call.offset);
    }
  };
  number();
  if (index < pattern.size() && pattern[index] == '.') {
    spec += pattern[index++];
    number();
  }
  // The caller reads `pattern[index]` with no check of its own, so a pattern that ends inside a
  // conversion, such as `%5`, has to fail here.
  if (index >= pattern.size()) call.context.fail("incomplete format", call.offset);
}

void append_text_conversion(const FilterCall& call, char conversion, std::string spec, const Value& argument,
                            std::string& out) {
  std::string text;
  // A string under `%r` is written as the only element of a list, which gives it the form strings
  // have inside lists. Cutting one character from each end then removes the brackets.
  if (conversion == 'r' && argument.kind == Kind::kString) {
    Value list = Value::of_list({argument});
    text = to_str(call.context, list, call.offset);
    text = text.substr(1, text.size() - 2);
  } else {
    text = to_str(call.context, argument, call.offset);
  }
  // Width and precision count characters; the pattern is ASCII here.
  spec += 's';
  // The first call only measures, so the string limit is checked against `out` plus the new piece
  // before memory for a wide field is taken.
  const int needed = std::snprintf(nullptr, 0, spec.c_str(), text.c_str());
  check_string_size(call.context, out.size() + static_cast<std::size_t>(std::max(needed, 0)), call.offset);
  // The extra byte is for the terminator that snprintf writes, and pop_back drops it again: `%5s`
  // with `ab` needs 5, gets 6 and appends 5.
  std::string piece(static_cast<std::size_t>(std::max(needed, 0)) + 1, '\0');
  std::snprintf(piece.data(), piece.size(), spec.c_str(), text.c_str());
  piece.pop_back();
  out += piece;
}

void require_number(const FilterCall& call, char conversion, const Value& argument) {
  if (!argument.is_number()) {
    call.context.fail(fmt::format("%{} format: a number is required, not {}", conversion, type_name(argument)),
                      call.offset);
  }
}

void append_integer_conversion(const FilterCall& call, char conversion, std::string spec, const Value& argument,
                               std::string& out) {
  require_number(call, conversion, argument);
  // A boolean counts as 0 or 1, and a float loses its fraction towards zero, so 3.9 prints as 3
  // under `%d`.
  const std::int64_t integer = argument.kind == Kind::kInt    ? argument.integer
                               : argument.kind == Kind::kBool ? argument.boolean
                                                              : static_cast<std::int64_t>(argument.number);
  if (conversion == 'c') {
    text_rules::append_utf8(out, static_cast<char32_t>(integer));
    return;
  }
  // The length modifier must match the `long long` passed below. `i` is written as `d`, so `%05i`
  // becomes `%05lld`.
  spec += "ll";
  spec += conversion == 'i' ? 'd' : conversion;
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<long long>(integer));
  out += buffer;
}

void append_float_conversion(const FilterCall& call, char conversion, std::string spec, const Value& argument,
                             std::string& out) {
  require_number(call, conversion, argument);
  const double number = argument.kind == Kind::kFloat ? argument.number
                        : argument.kind == Kind::kInt ? static_cast<double>(argument.integer)
                                                      : argument.boolean;
  // In fixed notation such a number has over 300 digits before the point, while the `e` and `g`
  // forms stay short. Infinity is refused by the same test; NaN passes it, since its comparison is
  // false.
  if (std::fabs(number) >= 1e300 && (conversion == 'f' || conversion == 'F')) {
    call.context.fail("number too large to format", call.offset);
  }
  spec += conversion;
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, spec.c_str(), number);
  out += buffer;
}

}  // namespace

// Python's printf-style `%` formatting for the conversions templates use:
// s r d i f F e g x X o c and %%, with flags, width and precision, taking
// values by position or, with `%(name)s`, from keyword arguments.
Value filter_format(const FilterCall& call, const Value& value) {
  const std::string text = text_of(call, value);
  const std::string_view pattern = text;
  // Keyword values stand at the end of `args`, in the order of `keywords`. Three arguments with
  // one keyword leave two positional ones, and the keyword's value is `args[2]`.
  const std::size_t positional = call.args.size() - call.keywords.size();
  for (const Value& argument : call.args) require_defined(call.context, argument, call.offset);
  std::size_t next = 0;
  std::string out;
  for (std::size_t index = 0; index < pattern.size(); ++index) {
    if (pattern[index] != '%') {
      out += pattern[index];
      continue;
    }
    if (++index >= pattern.size()) call.context.fail("incomplete format", call.offset);
    const Value* argument = nullptr;
    if (pattern[index] == '(') {
      const std::size_t close = pattern.find(')', index);
      if (close == std::string_view::npos) call.context.fail("incomplete format key", call.offset);
      const std::string_view key = pattern.substr(index + 1, close - index - 1);
      for (std::size_t keyword = 0; keyword < call.keywords.size(); ++keyword) {
        if (call.keywords[keyword] == key) argument = &call.args[positional + keyword];
      }
      if (argument == nullptr) call.context.fail(fmt::format("format key `{}` not given", key), call.offset);
      // This may step to the end of the pattern, as in `%(name)`; read_flags_width_precision then
      // reports the incomplete format.
      index = close + 1;
    }
    std::string spec = "%";
    read_flags_width_precision(call, pattern, index, spec);
    const char conversion = pattern[index];
    // Tested before an argument is taken, so `%%` uses none up.
    if (conversion == '%') {
      out += '%';
      continue;
    }
    if (argument == nullptr) {
      if (next >= positional) call.context.fail("not enough arguments for format string", call.offset);
      argument = &call.args[next++];
    }
    // Only letters in these three lists reach snprintf, each with an argument of the matching C
    // type. Any other letter fails, so a pattern can't make snprintf read an argument that wasn't
    // passed.
    if (std::string_view("sr").find(conversion) != std::string_view::npos) {
      append_text_conversion(call, conversion, std::move(spec), *argument, out);
    } else if (std::string_view("dixXoc").find(conversion) != std::string_view::npos) {
      append_integer_conversion(call, conversion, std::move(spec), *argument, out);
    } else if (std::string_view("fFeEgG").find(conversion) != std::string_view::npos) {
      append_float_conversion(call, conversion, std::move(spec), *argument, out);
    } else {
      call.context.fail(fmt::format("unsupported format character `{}`", conversion), call.offset);
    }
    check_string_size(call.context, out.size(), call.offset);
  }
  // Leftover positional values are an error, but an unused keyword value isn't, because `next`
  // counts only values taken by position.
  if (next < positional) call.context.fail("not all arguments converted during string formatting", call.offset);
  call.context.charge(out.size() / 16, call.offset);
  return keep(std::move(out));
}

}  // namespace tarnwick::prompts::internal
