// The Redis reply reader: replies read whole or a byte at a time, the
// limits, and what is left over after a reply.
#include "redis_reply_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cache::redis {
namespace {

using Type = Reply::Type;

// Feeds `bytes` in pieces of `piece` bytes; returns the replies taken.
std::vector<Reply> read(std::string_view bytes, std::size_t piece, ReplyLimits limits = {}) {
  // One reader serves the whole input, so a reply split across pieces has to survive between
  // feeds. After each feed, next() is called until it has nothing more. An unfinished reply at the
  // end is left out, and a protocol error passes through to the caller. `piece` must be above zero
  // or the loop never advances.
  ReplyReader reader(limits);
  std::vector<Reply> replies;
  for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
    reader.feed(bytes.substr(offset, piece));
    while (auto reply = reader.next()) replies.push_back(std::move(*reply));
  }
  return replies;
}

TEST(ReplyReader, ReadsEveryKindWholeOrByteByByte) {
  const std::string_view wire =
      "+OK\r\n-ERR no\r\n:-42\r\n$5\r\nw\r\nld\r\n$0\r\n\r\n$-1\r\n*-1\r\n*0\r\n"
      "*2\r\n$1\r\n0\r\n*2\r\n$3\r\nk:a\r\n:7\r\n";
  // Pieces of one and three bytes split headers, payloads and line ends at different places; the
  // replies must not depend on that.
  for (const std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{3}}) {
    const std::vector<Reply> replies = read(wire, piece);
    ASSERT_EQ(replies.size(), 9u) << piece;
    EXPECT_EQ(replies[0].type, Type::kStatus);
    EXPECT_EQ(replies[0].text, "OK");
    EXPECT_EQ(replies[1].type, Type::kError);
    EXPECT_EQ(replies[1].text, "ERR no");
    EXPECT_EQ(replies[2].integer, -42);
    EXPECT_EQ(replies[3].type, Type::kString);
    EXPECT_EQ(replies[3].text, "w\r\nld");  // a bulk string's bytes are not lines
    // A length of 0 is an empty string, while a length of -1 is nil, for strings and arrays alike.
    EXPECT_EQ(replies[4].type, Type::kString);
    EXPECT_EQ(replies[4].text, "");
    EXPECT_EQ(replies[5].type, Type::kNil);
    EXPECT_EQ(replies[6].type, Type::kNil);
    EXPECT_EQ(replies[7].type, Type::kArray);
    EXPECT_TRUE(replies[7].elements.empty());
    // The shape of a SCAN answer: the cursor as a string, then an array of keys.
    const Reply& scan = replies[8];
    ASSERT_EQ(scan.elements.size(), 2u);
    EXPECT_EQ(scan.elements[0].text, "0");
    ASSERT_EQ(scan.elements[1].elements.size(), 2u);
    EXPECT_EQ(scan.elements[1].elements[0].text, "k:a");
    EXPECT_EQ(scan.elements[1].elements[1].integer, 7);
  }
}

TEST(ReplyReader, RefusesWhatIsNotAReplyOrPastALimit) {
  // In order: bytes per reply, elements per reply, bytes per line, and depth of nested arrays.
  const ReplyLimits small{100, 10, 20, 2};
  struct Case {
    std::string wire;
    const char* error;
  };
  // Elements add up across nested arrays: 2 + 5 + 4 = 11 passes the limit of 10, though no single
  // array does. An oversized string is refused from its header, before its payload arrives, and an
  // overlong line before its end is seen.
  const Case cases[] = {
      {"$101\r\n", "protocol error: reply larger than 100 bytes"},
      {"$99999999999999\r\n", "protocol error: reply larger than 100 bytes"},
      {"*2\r\n$50\r\n" + std::string(50, 'a') + "\r\n$50\r\n", "protocol error: reply larger than 100 bytes"},
      {"*11\r\n", "protocol error: reply with more than 10 elements"},
      {"*2\r\n*5\r\n:1\r\n:1\r\n:1\r\n:1\r\n:1\r\n*4\r\n", "protocol error: reply with more than 10 elements"},
      {"*1\r\n*1\r\n*1\r\n", "protocol error: reply nested deeper than 2 arrays"},
      {"+" + std::string(21, 'x'), "protocol error: reply line longer than 20 bytes"},
      {"+" + std::string(30, 'x') + "\r\n", "protocol error: reply line longer than 20 bytes"},
      {"+OK\n", "protocol error: line without carriage return in reply"},
      {":12x\r\n", "protocol error: invalid integer in reply"},
      {"$\r\n", "protocol error: invalid integer in reply"},
      {"$2\r\nabcd", "protocol error: bulk string not followed by a line end"},
      {"\r\n", "protocol error: empty line in reply"},
      {"?\r\n", "protocol error: unknown reply type"},
  };
  for (const Case& test_case : cases) {
    for (const std::size_t piece : {test_case.wire.size(), std::size_t{1}}) {
      try {
        read(test_case.wire, piece, small);
        // Records the failure without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "accepted: " << test_case.wire;
      } catch (const ProtocolError& error) {
        EXPECT_STREQ(error.what(), test_case.error) << test_case.wire;
      }
    }
  }
}

TEST(ReplyReader, LimitsCountEachReplyOnItsOwn) {
  // Each reply has 2 elements and 12 bytes. Together they make 4 and 24, over both limits, so the
  // counts must restart with each reply.
  const ReplyLimits small{20, 2, 20, 2};
  const std::vector<Reply> replies = read("*2\r\n:1\r\n:2\r\n*2\r\n:3\r\n:4\r\n", 1, small);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].elements[1].integer, 4);
}

TEST(ReplyReader, KnowsOfBytesPastTheRepliesTaken) {
  ReplyReader reader;
  reader.feed("$5\r\nworld\r\n$5\r\nwor");
  ASSERT_TRUE(reader.next().has_value());
  EXPECT_TRUE(reader.has_buffered_bytes());
  // The seven bytes "$5\r\nwor" are not yet a reply: next() returns nothing and must keep them for
  // the following feed.
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_TRUE(reader.has_buffered_bytes());
  reader.feed("ld\r\n");
  ASSERT_TRUE(reader.next().has_value());
  EXPECT_FALSE(reader.has_buffered_bytes());
}

}  // namespace
}  // namespace tarnwick::cache::redis
