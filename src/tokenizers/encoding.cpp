/*
 * Encodes text by cutting it at special tokens, splitting the stretches between them into pieces
 * with piece_end, and joining each piece's bytes by rank with merge_piece. Impl holds the tables
 * this needs and is not changed after construction, so const methods on several threads can share
 * it. Output goes through an optional vector: the same path fills it for encode and, given null,
 * just adds up the tokens for count.
 */
#include "tarnwick/tokenizers/encoding.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "byte_pair_merge.hpp"
#include "embedded_tables.hpp"
#include "pretokenizer.hpp"
#include "rank_map.hpp"
#include "utf8_scanner.hpp"

namespace tarnwick::tokenizers {
namespace {

// Indexed by EncodingId, so the order must match the enumerators; build also compares each name
// with the one stored in the tables.
constexpr std::array<std::string_view, kEncodingCount> kNames = {
    "o200k_base", "cl100k_base", "p50k_base", "p50k_edit", "r50k_base",
};

struct SpecialMatch {
  std::size_t start;
  std::size_t size;
  std::uint32_t rank;
};

}  // namespace

std::string_view encoding_name(EncodingId id) { return kNames[static_cast<std::size_t>(id)]; }

std::optional<EncodingId> encoding_by_name(std::string_view name) {
  for (std::size_t index = 0; index < kNames.size(); ++index) {
    if (kNames[index] == name) return static_cast<EncodingId>(index);
  }
  return std::nullopt;
}

// Members are initialised in declaration order, and ranks reads from tables, so tables must stay
// declared before ranks.
struct Encoding::Impl {
  Impl(EncodingId encoding_id, EncodingTables encoding_tables)
      : id(encoding_id),
        tables(std::move(encoding_tables)),
        ranks(tables.bounds, tables.bytes, tables.rank_limit),
        classes(class_tables()) {
    // Marks the first byte of each special token, so that find_special passes most other positions
    // with one array lookup instead of comparing every token there.
    for (const SpecialTokenView& special : tables.specials) {
      starts_special[static_cast<std::uint8_t>(special.text[0])] = true;
    }
  }

  // The first special token at or after `from`, or one with start == size
  // when there is none. Special tokens never start with one another, so at
  // most one matches at a position.
  SpecialMatch find_special(std::string_view text, std::size_t from) const {
    for (std::size_t position = from; position < text.size(); ++position) {
      if (!starts_special[static_cast<std::uint8_t>(text[position])]) continue;
      for (const SpecialTokenView& special : tables.specials) {
        // compare clips the range to the text that is left, so a special token cut short by the
        // end of the text does not match.
        if (text.compare(position, special.text.size(), special.text) == 0) {
          return {position, special.text.size(), special.rank};
        }
      }
    }
    return {text.size(), 0, 0};
  }

  // Splits `text` into pieces and merges each; returns the token count.
  std::uint64_t encode_plain(std::string_view text, std::vector<std::uint32_t>* tokens) const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    Utf8Scanner scanner(bytes, text.size(), classes);
    std::uint64_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      // The loop relies on piece_end returning more than start: an equal value would hand
      // merge_piece an empty piece, which it does not accept, and would never advance.
      std::size_t end = piece_end(tables.split_rule, scanner, start);
      count += merge_piece(ranks, bytes + start, end - start, tokens);
      start = end;
    }
    return count;
  }

  std::uint64_t encode_with_specials(std::string_view text, std::vector<std::uint32_t>* tokens) const {
    std::uint64_t count = 0;
    std::size_t position = 0;
    while (position < text.size()) {
      // The text before a special token is encoded on its own, so no piece spans one. In
      // "a<|endoftext|>b" the match has start 1 and size 13: "a" is encoded, the special rank is
      // added, and the scan resumes at 14 for "b".
      SpecialMatch special = find_special(text, position);
      count += encode_plain(text.substr(position, special.start - position), tokens);
      if (special.start == text.size()) break;
      if (tokens != nullptr) tokens->push_back(special.rank);
      ++count;
      position = special.start + special.size;
    }
    return count;
  }

  EncodingId id;
  EncodingTables tables;
  RankMap ranks;
  const ClassTables& classes;
  bool starts_special[256] = {};
};

Encoding::Encoding(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Encoding::~Encoding() = default;

std::shared_ptr<const Encoding> Encoding::build(EncodingId id) {
  std::size_t index = static_cast<std::size_t>(id);
  EncodingTables tables = encoding_tables(index);
  // The converter writes the encodings in EncodingId order; a mismatch is a broken build.
  if (tables.name != kNames[index]) std::abort();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const Encoding>(new Encoding(std::make_unique<const Impl>(id, std::move(tables))));
}

EncodingId Encoding::id() const noexcept { return impl_->id; }

std::vector<std::uint32_t> Encoding::encode(std::string_view text) const {
  std::vector<std::uint32_t> tokens;
  // A starting capacity of about one token per four bytes; the vector still grows when the text
  // needs more.
  tokens.reserve(text.size() / 4 + 1);
  impl_->encode_with_specials(text, &tokens);
  return tokens;
}

std::vector<std::uint32_t> Encoding::encode_ordinary(std::string_view text) const {
  std::vector<std::uint32_t> tokens;
  tokens.reserve(text.size() / 4 + 1);
  impl_->encode_plain(text, &tokens);
  return tokens;
}

std::uint64_t Encoding::count(std::string_view text) const { return impl_->encode_with_specials(text, nullptr); }

std::vector<std::uint32_t> Encoding::merge_piece_bytes(std::string_view piece) const {
  std::vector<std::uint32_t> tokens;
  if (!piece.empty()) merge_piece(impl_->ranks, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), &tokens);
  return tokens;
}

std::size_t Encoding::first_piece_length(std::string_view text) const {
  if (text.empty()) return 0;
  const Utf8Scanner scanner(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), impl_->classes);
  return piece_end(impl_->tables.split_rule, scanner, 0);
}

bool Encoding::suffixes_are_pieces(std::string_view piece) const {
  if (piece.empty()) return false;
  const Utf8Scanner scanner(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), impl_->classes);
  return suffixes_end_together(impl_->tables.split_rule, scanner);
}

std::optional<std::string_view> Encoding::token_bytes(std::uint32_t token) const {
  // An empty result means no mergeable token has this number, so the special tokens, which are
  // kept outside the rank map, are searched next.
  std::span<const std::uint8_t> bytes = impl_->ranks.bytes_of(token);
  if (!bytes.empty()) return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const SpecialTokenView& special : impl_->tables.specials) {
    if (special.rank == token) return special.text;
  }
  return std::nullopt;
}

}  // namespace tarnwick::tokenizers
