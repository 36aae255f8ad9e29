/*
 * Feeds CSV text to a CsvReader through a callback and compares the records, or the error, that
 * come out. The input is handed over in small pieces, so that the parser has to carry its state
 * from one read to the next.
 */
#include "csv_reader.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::loaders::files {
namespace {

// Every record of `input` fed in pieces of `piece` bytes.
std::vector<std::vector<std::string>> read_all(std::string_view input, char delimiter, std::size_t piece = 3) {
  CsvReader reader(
      [&input, piece](char* buffer, std::size_t capacity) {
        // Once the input is used up this is 0, which tells the reader that the input has ended.
        const std::size_t count = std::min({capacity, piece, input.size()});
        std::memcpy(buffer, input.data(), count);
        input.remove_prefix(count);
        return count;
      },
      delimiter);
  std::vector<std::vector<std::string>> records;
  CsvRecord record;
  while (reader.read(record)) {
    std::vector<std::string> fields;
    // Copies each field into a string of its own, because the next read reuses the same record.
    for (std::size_t index = 0; index < record.size(); ++index) fields.emplace_back(record.field(index));
    records.push_back(std::move(fields));
  }
  return records;
}

using Records = std::vector<std::vector<std::string>>;

TEST(CsvReader, QuotesTerminatorsAndBlankLines) {
  struct Case {
    std::string input;
    Records expected;
  };
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,2\r3,4", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"a,b\n\n\r\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"\"x,\"\"y\"\"\n\",b\n", {{"x,\"y\"\n", "b"}}},
      {"a\"b,c\n", {{"a\"b", "c"}}},
      {"\"ab\"cd,e\n", {{"abcd", "e"}}},
      {",\n", {{"", ""}}},
      {" a , b \n", {{" a ", " b "}}},
      {"\"unterminated", {{"unterminated"}}},
  };
  for (const Case& test : cases) {
    // Pieces of one byte split each CRLF and each doubled quote across two reads, while 8192
    // delivers the whole input at once.
    for (const std::size_t piece : {1u, 3u, 8192u}) {
      EXPECT_EQ(read_all(test.input, ',', piece), test.expected) << test.input << " in pieces of " << piece;
    }
  }
}

TEST(CsvReader, FieldCountErrorsNameTheRecordAndWhereItStarts) {
  try {
    read_all("a,b\n1,2\n\"x\ny\",2,3\n", ',');
    FAIL() << "no error";
  } catch (const CsvError& error) {
    EXPECT_STREQ(error.what(),
                 "found record with 3 fields, but the previous record has 2 fields (record 2, line 3, byte 8)");
  }
}

TEST(CsvReader, RefusesFieldsThatAreNotUtf8) {
  EXPECT_THROW(read_all("a,b\n\xff,1\n", ','), CsvError);
  // Valid as a whole record, broken across the delimiter.
  EXPECT_THROW(read_all("a,b\n\xc3,\xa9\n", ','), CsvError);
  // The same two bytes that fail above when a delimiter parts them are accepted inside one field.
  EXPECT_EQ(read_all("a\xc3\xa9,b\n", ','), (Records{{"a\xc3\xa9", "b"}}));
}

}  // namespace
}  // namespace tarnwick::loaders::files
