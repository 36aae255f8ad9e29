// The fixed instruction texts that ask a model for output the list and
// boolean parsers read. The instruction builders that take arguments live
// beside their parsers (xml_parser.hpp, react_parser.hpp).
#pragma once

#include <string_view>

namespace tarnwick::parsers {

inline constexpr std::string_view kBooleanFormatInstructions =
    "Respond with a single word: yes or no. Do not include any other prose.";

inline constexpr std::string_view kCommaListFormatInstructions =
    "Your response should be a comma-separated list of values, like this: item1, item2, item3. "
    "Do not number the items. Do not include any other prose before or after the list.";

inline constexpr std::string_view kMarkdownListFormatInstructions =
    "Respond with a markdown bulleted list, one item per line:\n"
    "- first item\n"
    "- second item\n"
    "- third item\n"
    "Do not include other prose around the list.";

inline constexpr std::string_view kNumberedListFormatInstructions =
    "Respond with a numbered list, one item per line, in the format:\n"
    "1. first item\n"
    "2. second item\n"
    "3. third item\n"
    "Do not include other prose around the list.";

}  // namespace tarnwick::parsers
