// Build-time converter: reads the five encoding tables shipped as JSON by the
// npm package tiktoken and the class byte of every code point (written by
// unicode_classes.py), and writes the compact blob described in
// table_format.hpp.
//
//   make_tables <directory of the JSON tables> <class file> <output blob>
//
// The split rules are hand-written in the library, so the converter refuses a
// table whose split pattern is not one of the three it knows: a changed
// pattern must fail the build instead of silently splitting differently.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "table_format.hpp"

namespace format = tarnwick::tokenizers::table_format;

namespace {

// Ties a split rule to the full text of its pattern; read_encodings compares the two texts byte
// for byte, so even an equivalent regex written differently is refused.
struct KnownPattern {
  format::SplitRule rule;
  const char* pattern;
};

const KnownPattern kKnownPatterns[] = {
    {format::SplitRule::kGpt2, R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"},
    {format::SplitRule::kCl100k,
     R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
    {format::SplitRule::kO200k,
     R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
     R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
     R"(\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)"},
};

// In the order of the library's EncodingId.
const char* const kEncodingNames[] = {"o200k_base", "cl100k_base", "p50k_base", "p50k_edit", "r50k_base"};

// Errors travel as exceptions up to main, which prints them and returns 1. Being noreturn, it can
// end a branch without a dummy return value.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Binary mode prevents newline translation, which would change the length of the class file that
// write_blob checks.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Gives the 6-bit value of a base64 character, or -1 for anything else. The padding character '='
// also gives -1, so decode_base64 must deal with it first.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Turns each group of 4 characters into 24 bits and then up to 3 bytes. "IQ==" has digits 8 and
// 16, which give bits 0x210000 and, with two paddings, the single byte 0x21, '!'. Empty text
// decodes to an empty string, which parse_ranks rejects.
std::string decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) fail("base64 token of bad length: " + std::string(text));
  std::string out;
  for (std::size_t quad = 0; quad < text.size(); quad += 4) {
    std::uint32_t bits = 0;
    int padding = 0;
    for (std::size_t offset = 0; offset < 4; ++offset) {
      char c = text[quad + offset];
      int digit = 0;
      // Padding counts only in the last two places of the last group. Once it has begun, an
      // ordinary digit is an error, so "IQ=A" fails.
      if (c == '=' && quad + 4 == text.size() && offset >= 2) {
        ++padding;
      } else {
        digit = base64_digit(c);
        if (digit < 0 || padding > 0) fail("bad base64 token: " + std::string(text));
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    }
    // Four digits fill exactly 24 bits, so this shift leaves one byte. One padding character drops
    // the last byte of the group, two drop the last two.
    out.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

struct Token {
  std::string bytes;
  std::uint32_t rank;
};

// The packed form: lines of "<marker> <first rank> <base64 token> ...", the
// tokens of a line taking consecutive ranks.
std::vector<Token> parse_ranks(const std::string& packed) {
  std::vector<Token> tokens;
  // The two sets catch a repeated rank and a repeated token; either would make the mapping between
  // bytes and ranks ambiguous.
  std::set<std::uint32_t> ranks;
  std::set<std::string> seen;
  std::size_t line_start = 0;
  while (line_start < packed.size()) {
    std::size_t line_end = packed.find('\n', line_start);
    if (line_end == std::string::npos) line_end = packed.size();
    std::string_view line(packed.data() + line_start, line_end - line_start);
    line_start = line_end + 1;
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    std::size_t field_start = 0;
    // The bound includes line.size() so that a trailing space yields a last empty field. Such a
    // field, like one between two adjacent spaces, later fails as an empty token instead of being
    // skipped.
    while (field_start <= line.size()) {
      std::size_t field_end = line.find(' ', field_start);
      if (field_end == std::string_view::npos) field_end = line.size();
      fields.push_back(line.substr(field_start, field_end - field_start));
      field_start = field_end + 1;
    }
    if (fields.size() < 2 || fields[0] != "!") fail("unexpected rank line: " + std::string(line.substr(0, 40)));
    // Text that does not start with a number makes std::stoul throw, which ends in main like any
    // other failure.
    std::uint32_t rank = static_cast<std::uint32_t>(std::stoul(std::string(fields[1])));
    // The rank advances with each field: "! 5 IQ== Ig==" gives '!' rank 5 and the double quote
    // rank 6.
    for (std::size_t index = 2; index < fields.size(); ++index, ++rank) {
      std::string bytes = decode_base64(fields[index]);
      if (bytes.empty()) fail("empty token");
      if (!ranks.insert(rank).second) fail("rank given twice: " + std::to_string(rank));
      if (!seen.insert(bytes).second) fail("token given twice at rank " + std::to_string(rank));
      // The bytes are moved out last, after the duplicate check has stored its own copy.
      tokens.push_back({std::move(bytes), rank});
    }
  }
  // RankMap aborts at run time when a byte has no token, so the gap is caught here, during the
  // build.
  for (int byte = 0; byte < 256; ++byte) {
    if (!seen.count(std::string(1, static_cast<char>(byte)))) fail("a single byte is not a token");
  }
  return tokens;
}

// Grows the blob in memory and hands out offsets from its start, so that entries reserved early
// can be filled in once the data they point to has been placed.
class Writer {
 public:
  std::uint32_t offset() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void align() {
    while (bytes_.size() % 4 != 0) bytes_.push_back('\0');
  }
  // Returns the offset where the data begins. It adds no padding, so raw text and token bytes can
  // follow each other directly; the size check keeps offsets within 32 bits.
  std::uint32_t append(const void* data, std::size_t size) {
    std::uint32_t start = offset();
    bytes_.append(static_cast<const char*>(data), size);
    if (bytes_.size() > UINT32_MAX) fail("blob too large");
    return start;
  }
  template <typename T>
  std::uint32_t append_all(const std::vector<T>& items) {
    // Raw bytes appended earlier may have ended anywhere, so the array is first moved to a 4-byte
    // boundary. From offset 13 it would start at 16.
    align();
    return append(items.data(), items.size() * sizeof(T));
  }
  // Overwrites bytes in place and never grows the blob: the range from at to at + sizeof value
  // must have been appended already.
  template <typename T>
  void put(std::uint32_t at, const T& value) {
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A parsed rank list: the tokens in rank order, and the rank of each token.
struct TokenTable {
  std::vector<Token> tokens;
  std::map<std::string, std::uint32_t> rank_of;
  // Not the number of tokens when ranks have gaps: ranks 0, 1 and 3 give 4.
  std::uint32_t rank_count = 0;  // one past the highest rank
};

// The map takes copies of the bytes, so the vector can be moved into the table afterwards.
TokenTable make_table(std::vector<Token> tokens) {
  TokenTable table;
  for (const Token& token : tokens) {
    table.rank_of.emplace(token.bytes, token.rank);
    table.rank_count = std::max(table.rank_count, token.rank + 1);
  }
  table.tokens = std::move(tokens);
  return table;
}

// True when `part` holds exactly the tokens of `whole` whose rank is below
// part.rank_count, with the same ranks.
bool is_rank_prefix(const TokenTable& part, const TokenTable& whole) {
  // Equal counts plus a match for each token of part prove the two sets equal, since neither table
  // repeats a token. Ranks 0, 1, 3 are a prefix of 0, 1, 3, 5: part.rank_count is 4 and three
  // ranks of whole lie below it. A token of whole in part's gap at rank 2 would make the count 4
  // and fail.
  std::size_t below = 0;
  for (const Token& token : whole.tokens) below += token.rank < part.rank_count;
  if (below != part.tokens.size()) return false;
  for (const Token& token : part.tokens) {
    auto found = whole.rank_of.find(token.bytes);
    if (found == whole.rank_of.end() || found->second != token.rank) return false;
  }
  return true;
}

// An encoding read from its JSON file, its rank table shared with an earlier
// encoding whose ranks begin it.
struct PendingEncoding {
  std::string name;
  std::uint32_t table;
  // The encoding's own rank count, even when it shares a longer table; ranks from here up belong
  // to the other encoding only.
  std::uint32_t rank_limit;
  format::SplitRule rule;
  std::vector<std::pair<std::string, std::uint32_t>> specials;
};

// Appends to tables only the rank tables that cannot be shared, and returns the encodings in the
// order of kEncodingNames. Each result refers to its table by index, so tables must not be
// reordered afterwards.
std::vector<PendingEncoding> read_encodings(const std::string& directory, std::vector<TokenTable>& tables) {
  std::vector<PendingEncoding> encodings;
  // Only tables already stored are searched for sharing, so a longer table has to be read before
  // the encodings whose ranks begin it. Reordering the names to change that would store the
  // shorter table separately.
  for (const char* name : kEncodingNames) {
    auto json = nlohmann::json::parse(read_file(directory + "/" + name + ".json"));
    const std::string& pattern = json.at("pat_str").get_ref<const std::string&>();
    const KnownPattern* known = nullptr;
    for (const KnownPattern& candidate : kKnownPatterns) {
      if (pattern == candidate.pattern) known = &candidate;
    }
    if (known == nullptr) fail(std::string(name) + ": unknown split pattern " + pattern);
    TokenTable table = make_table(parse_ranks(json.at("bpe_ranks").get_ref<const std::string&>()));
    // Starts as the index this table would get if it were added; a match below replaces it with
    // that of an existing table.
    std::uint32_t table_index = static_cast<std::uint32_t>(tables.size());
    for (std::uint32_t existing = 0; existing < tables.size(); ++existing) {
      if (is_rank_prefix(table, tables[existing])) table_index = existing;
    }
    PendingEncoding pending{name, table_index, table.rank_count, known->rule, {}};
    // Seeded with the ranks of the ordinary tokens, so that a special token can reuse neither one
    // of them nor the rank of another special token. Its final size is the vocabulary size
    // compared below.
    std::set<std::uint32_t> ranks;
    for (const Token& token : table.tokens) ranks.insert(token.rank);
    for (const auto& [text, rank] : json.at("special_tokens").items()) {
      std::uint32_t value = rank.get<std::uint32_t>();
      if (text.empty() || !ranks.insert(value).second) fail(std::string(name) + ": bad special token " + text);
      pending.specials.emplace_back(text, value);
    }
    if (json.contains("explicit_n_vocab") && json["explicit_n_vocab"].get<std::size_t>() != ranks.size()) {
      fail(std::string(name) + ": vocabulary size differs from explicit_n_vocab");
    }
    // The table is moved only here, after its ranks and rank count have been used, and is dropped
    // when an existing table serves instead.
    if (table_index == tables.size()) tables.push_back(std::move(table));
    encodings.push_back(std::move(pending));
  }
  return encodings;
}

// Two-stage class table: blocks of identical class bytes are stored once.
void write_class_table(Writer& writer, const std::string& classes, format::Header& header) {
  std::vector<std::uint16_t> stage1(format::kStage1Size);
  std::vector<std::uint8_t> stage2;
  std::map<std::vector<std::uint8_t>, std::uint16_t> block_numbers;
  for (std::uint32_t block = 0; block < format::kStage1Size; ++block) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(classes.data()) + (block << format::kBlockBits);
    std::vector<std::uint8_t> block_classes(first, first + format::kBlockSize);
    // The size is taken before the insertion, so a new block gets the next number, which is also
    // its position in stage2. At most 0x1100 blocks exist, so the number fits 16 bits.
    auto [found, inserted] = block_numbers.emplace(block_classes, static_cast<std::uint16_t>(block_numbers.size()));
    if (inserted) stage2.insert(stage2.end(), block_classes.begin(), block_classes.end());
    stage1[block] = found->second;
  }
  header.stage1_offset = writer.append_all(stage1);
  header.stage2_offset = writer.append_all(stage2);
  header.stage2_block_count = static_cast<std::uint32_t>(block_numbers.size());
}

// Written beside the output and renamed over it, so that an interrupted
// build never leaves a half-written blob for the next one to embed.
void replace_file(const std::string& output, const std::string& bytes) {
  std::string temporary = output + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the file is renamed.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) fail("cannot rename " + temporary);
}

// Reserves the header and both entry arrays, appends the data they refer to while collecting
// offsets, then writes the completed structures over the reserved space.
void write_blob(const std::string& directory, const std::string& class_file, const std::string& output) {
  const std::string classes = read_file(class_file);
  // write_class_table reads this many bytes without checking bounds itself.
  if (classes.size() != format::kCodePointLimit) fail("the class file must hold one byte per code point");

  std::vector<TokenTable> tables;
  const std::vector<PendingEncoding> encodings = read_encodings(directory, tables);

  Writer writer;
  format::Header header{};
  std::memcpy(header.magic, format::kMagic, sizeof header.magic);
  header.rank_table_count = static_cast<std::uint32_t>(tables.size());
  header.encoding_count = static_cast<std::uint32_t>(encodings.size());
  // Appended now only to hold its place; the class table offsets are not known until the end. The
  // header takes 32 bytes and a RankTable 16, so with 3 tables the encoding entries begin at 80.
  writer.append(&header, sizeof header);
  std::uint32_t tables_at = writer.offset();
  std::vector<format::RankTable> table_entries(tables.size());
  writer.append(table_entries.data(), table_entries.size() * sizeof(format::RankTable));
  std::uint32_t encodings_at = writer.offset();
  std::vector<format::EncodingEntry> encoding_entries(encodings.size());
  writer.append(encoding_entries.data(), encoding_entries.size() * sizeof(format::EncodingEntry));

  for (std::size_t table_index = 0; table_index < tables.size(); ++table_index) {
    const TokenTable& table = tables[table_index];
    // Indexing by rank makes the order of the input lines irrelevant and leaves null at gaps. The
    // pointers refer to strings in tables, which must stay unchanged during the loop.
    std::vector<const std::string*> by_rank(table.rank_count, nullptr);
    for (const Token& token : table.tokens) by_rank[token.rank] = &token.bytes;
    std::vector<std::uint32_t> bounds{0};
    std::string token_bytes;
    for (const std::string* bytes : by_rank) {
      if (bytes != nullptr) token_bytes += *bytes;
      // Pushed for gaps too, so a rank without a token gets two equal bounds. "a" at rank 0,
      // nothing at 1 and "bc" at 2 give 0, 1, 1, 3: one more bound than ranks.
      bounds.push_back(static_cast<std::uint32_t>(token_bytes.size()));
    }
    format::RankTable& entry = table_entries[table_index];
    entry.rank_count = table.rank_count;
    entry.bounds_offset = writer.append_all(bounds);
    entry.bytes_offset = writer.append(token_bytes.data(), token_bytes.size());
  }
  for (std::size_t encoding_index = 0; encoding_index < encodings.size(); ++encoding_index) {
    const PendingEncoding& pending = encodings[encoding_index];
    format::EncodingEntry& entry = encoding_entries[encoding_index];
    // Copies at most 15 characters; the entry was zeroed when the vector was made, so the last
    // byte stays NUL.
    std::strncpy(entry.name, pending.name.c_str(), sizeof entry.name - 1);
    entry.rank_table = pending.table;
    entry.rank_limit = pending.rank_limit;
    entry.split_rule = pending.rule;
    entry.special_count = static_cast<std::uint32_t>(pending.specials.size());
    std::vector<format::SpecialToken> specials;
    for (const auto& [text, rank] : pending.specials) {
      // The text goes into the blob first because its offset is part of the SpecialToken; the
      // array follows once all texts of this encoding are placed.
      specials.push_back({writer.append(text.data(), text.size()), static_cast<std::uint32_t>(text.size()), rank, 0});
    }
    entry.specials_offset = writer.append_all(specials);
  }

  // Fills the last offsets in the header, so it must run before the header is written back.
  write_class_table(writer, classes, header);
  writer.align();

  writer.put(0, header);
  for (std::size_t index = 0; index < table_entries.size(); ++index) {
    writer.put(static_cast<std::uint32_t>(tables_at + index * sizeof(format::RankTable)), table_entries[index]);
  }
  for (std::size_t index = 0; index < encoding_entries.size(); ++index) {
    writer.put(static_cast<std::uint32_t>(encodings_at + index * sizeof(format::EncodingEntry)),
               encoding_entries[index]);
  }

  replace_file(output, writer.bytes());
}

}  // namespace

// Returns 2 for a wrong argument count, 1 for a failed conversion and 0 on success, so a build
// step can stop on any nonzero status.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_tables <directory of the JSON tables> <class file> <output blob>\n";
    return 2;
  }
  try {
    // JSON parse and lookup errors derive from std::exception as well, so they are reported here
    // together with those from fail.
    write_blob(argv[1], argv[2], argv[3]);
  } catch (const std::exception& error) {
    std::cerr << "make_tables: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
