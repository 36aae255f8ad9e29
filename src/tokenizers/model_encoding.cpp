// Which encoding a model name selects.
#include <string_view>

#include "tarnwick/tokenizers/token_count.hpp"

namespace tarnwick::tokenizers {
namespace {

// One row of either table: in kExactNames the name is a whole model name, in kPrefixes only the
// beginning of one.
struct NamedEncoding {
  // Views a string literal, so it stays valid for the whole run of the program.
  std::string_view name;
  EncodingId encoding;
};

// A bare name such as "gpt-4" needs its row here, because it does not begin with the prefix
// "gpt-4-". No name appears twice, so the order of the rows does not affect the result.
constexpr NamedEncoding kExactNames[] = {
    {"chatgpt-4o-latest", EncodingId::kO200kBase},
    {"gpt-4o", EncodingId::kO200kBase},
    {"gpt-4", EncodingId::kCl100kBase},
    {"gpt-3.5-turbo", EncodingId::kCl100kBase},
    {"gpt-3.5", EncodingId::kCl100kBase},
    {"gpt-35-turbo", EncodingId::kCl100kBase},
    {"davinci-002", EncodingId::kCl100kBase},
    {"babbage-002", EncodingId::kCl100kBase},
    {"text-embedding-ada-002", EncodingId::kCl100kBase},
    {"text-embedding-3-small", EncodingId::kCl100kBase},
    {"text-embedding-3-large", EncodingId::kCl100kBase},
    {"text-davinci-003", EncodingId::kP50kBase},
    {"text-davinci-002", EncodingId::kP50kBase},
    {"code-davinci-002", EncodingId::kP50kBase},
    {"code-davinci-001", EncodingId::kP50kBase},
    {"code-cushman-002", EncodingId::kP50kBase},
    {"code-cushman-001", EncodingId::kP50kBase},
    {"davinci-codex", EncodingId::kP50kBase},
    {"cushman-codex", EncodingId::kP50kBase},
    {"text-davinci-edit-001", EncodingId::kP50kEdit},
    {"code-davinci-edit-001", EncodingId::kP50kEdit},
    {"text-davinci-001", EncodingId::kR50kBase},
    {"text-curie-001", EncodingId::kR50kBase},
    {"text-babbage-001", EncodingId::kR50kBase},
    {"text-ada-001", EncodingId::kR50kBase},
    {"davinci", EncodingId::kR50kBase},
    {"curie", EncodingId::kR50kBase},
    {"babbage", EncodingId::kR50kBase},
    {"ada", EncodingId::kR50kBase},
    {"text-similarity-davinci-001", EncodingId::kR50kBase},
    {"text-similarity-curie-001", EncodingId::kR50kBase},
    {"text-similarity-babbage-001", EncodingId::kR50kBase},
    {"text-similarity-ada-001", EncodingId::kR50kBase},
    {"text-search-davinci-doc-001", EncodingId::kR50kBase},
    {"text-search-curie-doc-001", EncodingId::kR50kBase},
    {"text-search-babbage-doc-001", EncodingId::kR50kBase},
    {"text-search-ada-doc-001", EncodingId::kR50kBase},
    {"code-search-babbage-code-001", EncodingId::kR50kBase},
    {"code-search-ada-code-001", EncodingId::kR50kBase},
    {"gpt2", EncodingId::kR50kBase},
    {"gpt-2", EncodingId::kR50kBase},
};

// Tried in this order; the first prefix the name begins with wins.
constexpr NamedEncoding kPrefixes[] = {
    {"o1-", EncodingId::kO200kBase},
    {"chatgpt-4o-", EncodingId::kO200kBase},
    {"gpt-4o-", EncodingId::kO200kBase},
    {"gpt-4-", EncodingId::kCl100kBase},
    {"gpt-3.5-turbo-", EncodingId::kCl100kBase},
    {"gpt-35-turbo-", EncodingId::kCl100kBase},
    {"ft:gpt-4", EncodingId::kCl100kBase},
    {"ft:gpt-3.5-turbo", EncodingId::kCl100kBase},
    {"ft:davinci-002", EncodingId::kCl100kBase},
    {"ft:babbage-002", EncodingId::kCl100kBase},
};

}  // namespace

// Compares bytes exactly, so case matters and surrounding spaces prevent a match. Two linear scans
// are enough for tables this small.
std::optional<EncodingId> encoding_for_model(std::string_view model) {
  for (const NamedEncoding& exact : kExactNames) {
    if (model == exact.name) return exact.encoding;
  }
  // Reached only when no whole name matched. "gpt-4-0613" falls to "gpt-4-" and gets kCl100kBase,
  // while "gpt-4o-mini" falls to "gpt-4o-" and gets kO200kBase; the dash after the 4 keeps
  // "gpt-4-" from claiming it.
  for (const NamedEncoding& prefix : kPrefixes) {
    if (model.starts_with(prefix.name)) return prefix.encoding;
  }
  // An unknown or empty name gives no encoding rather than a default, so the caller has to handle
  // that case.
  return std::nullopt;
}

}  // namespace tarnwick::tokenizers
