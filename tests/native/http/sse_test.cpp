/*
 * Checks SseParser, which turns a byte stream fed in pieces into server-sent events. A parser is
 * fed one or more times, appending finished events to the caller's vector, and finish then settles
 * what the end of the stream left open: it drops it, delivers it or throws. The format and
 * splitting tests go through parse and parse_pieces, which run that whole sequence on a fresh
 * parser and reduce the events to comparable records. Tests about options, timing, retry, errors
 * and memory drive a parser themselves, because they need its state or its exceptions between
 * calls.
 */
#include "tarnwick/http/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::http {
namespace {

// Holds the three text fields of an SseEvent that the table tests compare. Retry is left out, so a
// wrong retry value would not show here; it has its own test.
struct ParsedEvent {
  std::string event;
  std::string data;
  std::string id;
  bool operator==(const ParsedEvent&) const = default;
};

// GoogleTest picks this operator up to print a mismatch as readable fields; without it a failure
// would show only the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const ParsedEvent& seen) {
  return out << "{event=" << seen.event << " data=" << seen.data << " id=" << seen.id << "}";
}

// Uses one parser for all the pieces, so state such as a half-read line or the last id carries
// from one to the next. The events vector is never cleared between feeds, which works because feed
// appends.
std::vector<ParsedEvent> parse_pieces(const std::vector<std::string>& pieces) {
  SseParser parser;
  std::vector<SseEvent> events;
  for (const std::string& piece : pieces) parser.feed(piece, events);
  parser.finish(events);
  std::vector<ParsedEvent> seen;
  for (const SseEvent& event : events) seen.push_back({event.event, event.data, event.id});
  return seen;
}

std::vector<ParsedEvent> parse(const std::string& stream) { return parse_pieces({stream}); }

TEST(SseParser, ReadsTheFieldsOfTheEventStreamFormat) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<ParsedEvent> events;
  };
  // The NUL case passes its length, 31, because a std::string built from a plain literal would
  // stop at the embedded NUL. In the event name and id case the second event has an empty name but
  // still id 7: the name is reset after each event while the id persists.
  const Case cases[] = {
      {"one event", "data: hello\n\n", {{"", "hello", ""}}},
      {"no space after colon", "data:hello\n\n", {{"", "hello", ""}}},
      {"only one leading space is dropped", "data:  two\n\n", {{"", " two", ""}}},
      {"data lines joined with LF", "data: a\ndata: b\n\n", {{"", "a\nb", ""}}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {{"", "a\nb", ""}}},
      {"CR line ends", "data: a\rdata: b\r\r", {{"", "a\nb", ""}}},
      {"comments are skipped", ": keep-alive\ndata: x\n: more\n\n", {{"", "x", ""}}},
      {"event name and id", "event: delta\nid: 7\ndata: x\n\ndata: y\n\n", {{"delta", "x", "7"}, {"", "y", "7"}}},
      {"an id holding NUL is ignored", std::string("id: 1\ndata: a\n\nid: 2\0\ndata: b\n\n", 31),
       {{"", "a", "1"}, {"", "b", "1"}}},
      {"unknown fields are ignored", "foo: bar\ndata: x\n\n", {{"", "x", ""}}},
      {"a field without colon is a field with empty value", "data\ndata\n\n", {{"", "\n", ""}}},
      {"an event without data is not delivered", "event: ping\n\ndata: x\n\n", {{"", "x", ""}}},
      {"an event with empty data is not delivered", "data:\n\ndata: x\n\n", {{"", "x", ""}}},
      {"a leading byte-order mark is dropped", "\xEF\xBB\xBF" "data: x\n\n", {{"", "x", ""}}},
      {"a later byte-order mark is data", "data: \xEF\xBB\xBFx\n\n", {{"", "\xEF\xBB\xBFx", ""}}},
      {"an event cut by the end is dropped", "data: a\n\ndata: b\n", {{"", "a", ""}}},
      {"a last line without terminator is dropped", "data: a\n\ndata: b", {{"", "a", ""}}},
      {"blank lines alone deliver nothing", "\n\n\r\n", {}},
      {"multi-byte UTF-8 passes", "data: h\xC3\xA9llo \xF0\x9F\x98\x80\n\n", {{"", "h\xC3\xA9llo \xF0\x9F\x98\x80", ""}}},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(parse(test_case.stream), test_case.events) << test_case.name;
  }
}

TEST(SseParser, CanDeliverAnEventThatTheEndCutsOff) {
  struct Case {
    std::string stream;
    std::vector<std::string> data;
  };
  const Case cases[] = {
      {"data: a\n\ndata: b", {"a", "b"}},
      {"data: a\n\ndata: b\n", {"a", "b"}},
      {"data: a\n\ndata: b\r\n", {"a", "b"}},
      {"data: b\ndata: c", {"b\nc"}},
      {"data: a\n\nevent: x", {"a"}},  // nothing to deliver: no data
      {"data: a\n\n", {"a"}},
  };
  for (const Case& test_case : cases) {
    // With this option finish delivers pending data even without the closing blank line, so "data:
    // a\n\ndata: b" gives a and b, where the default parser gives only a.
    SseParser parser(SseParserOptions{.delivers_unterminated_event = true});
    std::vector<SseEvent> events;
    parser.feed(test_case.stream, events);
    parser.finish(events);
    std::vector<std::string> data;
    for (const SseEvent& event : events) data.push_back(event.data);
    EXPECT_EQ(data, test_case.data) << test_case.stream;
  }
}

TEST(SseParser, GivesTheSameEventsHoweverTheStreamIsSplit) {
  // Mixes the three line endings, a byte-order mark, a comment and a two-byte character, so that
  // some cut falls inside each of them. A cut between CR and LF is the delicate one: the LF must
  // not count as a second, blank line.
  const std::string stream =
      "\xEF\xBB\xBF: comment\r\nevent: a\r\ndata: {\"x\": \"\xC3\xA9\"}\r\n\r\nid: 5\rdata: two\rdata: lines\r\r"
      "data: last\n\n";
  const std::vector<ParsedEvent> whole = parse(stream);
  // Guards the comparisons below: if the unsplit parse were wrong, equal results would prove
  // nothing.
  ASSERT_EQ(whole.size(), 3u);
  for (size_t split = 0; split <= stream.size(); ++split) {
    // Starting at split makes the middle piece empty on the first pass, so an empty feed is
    // covered as well. The step of 7 keeps the number of pairs down.
    for (size_t second_split = split; second_split <= stream.size(); second_split += 7) {
      EXPECT_EQ(parse_pieces({stream.substr(0, split), stream.substr(split, second_split - split),
                              stream.substr(second_split)}),
                whole)
          << "split at " << split << " and " << second_split;
    }
  }
  // One byte per piece puts a cut at every position at once, which two cuts cannot do.
  std::vector<std::string> bytes;
  for (const char byte : stream) bytes.emplace_back(1, byte);
  EXPECT_EQ(parse_pieces(bytes), whole);
}

TEST(SseParser, DeliversEachEventAsSoonAsItsBlankLineArrives) {
  SseParser parser;
  std::vector<SseEvent> events;
  parser.feed("data: one\n", events);
  EXPECT_TRUE(events.empty());
  // The first byte of this piece completes the blank line for "one", while the rest starts the
  // next event. The parser has to deliver the first and keep "data: tw" until the "o" arrives.
  parser.feed("\ndata: tw", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "one");
  parser.feed("o\n\n", events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].data, "two");
}

TEST(SseParser, ReadsRetryOnlyFromDigits) {
  SseParser parser;
  std::vector<SseEvent> events;
  parser.feed("retry: 1500\ndata: a\n\nretry: 12x\ndata: b\n\n", events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].retry, 1500u);
  // The value 12x is ignored as a whole rather than read as 12, and the 1500 of the first event
  // does not carry over to the second.
  EXPECT_EQ(events[1].retry, std::nullopt);
}

TEST(SseParser, RefusesMalformedUtf8EvenWhenSplitAcrossPieces) {
  const std::vector<std::vector<std::string>> streams = {
      {"data: \xFF\n\n"},
      {"data: \xC3", "(\n\n"},           // a lead byte followed by no continuation
      {"data: \xED\xA0\x80\n\n"},         // an encoded surrogate
      {"data: \xC0\xAF\n\n"},             // an overlong form
      {"data: ok\n\n", "data: \xE2\x82"},  // a sequence cut off by the end
  };
  for (const auto& pieces : streams) {
    SseParser parser;
    std::vector<SseEvent> events;
    try {
      // The exception may come from either call. The lone lead byte is only wrong once the next
      // piece brings "(", and the sequence cut off by the end can only be refused by finish.
      for (const std::string& piece : pieces) parser.feed(piece, events);
      parser.finish(events);
      ADD_FAILURE() << "accepted " << pieces.back();
    } catch (const SseError& error) {
      EXPECT_EQ(error.kind(), SseError::Kind::kUtf8);
      EXPECT_TRUE(std::string(error.what()).starts_with("UTF8 error: ")) << error.what();
    }
  }
  // A valid sequence split between pieces is fine.
  EXPECT_EQ(parse_pieces({"data: \xE2\x82", "\xAC\n\n"}), (std::vector<ParsedEvent>{{"", "\xE2\x82\xAC", ""}}));
}

TEST(SseParser, BoundsLinesAndEvents) {
  // The limit of 16 applies to the whole line with its field name: "data: 0123456789" is 6 + 10 =
  // 16 bytes and still passes.
  SseParser parser(SseParserOptions{16});
  std::vector<SseEvent> events;
  parser.feed("data: 0123456789\n\n", events);
  ASSERT_EQ(events.size(), 1u);
  try {
    parser.feed("data: 0123456789", events);
    // The line has no terminator yet and grows to 22 bytes. It must be refused while still open,
    // or a stream without line ends could fill memory.
    parser.feed("abcdef", events);
    FAIL() << "an unbounded line was accepted";
  } catch (const SseError& error) {
    EXPECT_EQ(error.kind(), SseError::Kind::kParse);
    EXPECT_STREQ(error.what(), "Parse error: line longer than 16 bytes");
  }
  // Each line here is at most 13 bytes, so the line limit cannot trigger. The joined data does: 7
  // + 1 + 7 + 1 + 1 = 17 bytes, counting the LF between lines.
  SseParser joined(SseParserOptions{16});
  EXPECT_THROW(joined.feed("data: 0123456\ndata: 0123456\ndata: 0\n", events), SseError);
}

// An endless stream must cost the memory of one event, not of everything
// read: about 64 MiB of events, comments and keep-alives, cut at awkward
// places, with a 1 MiB event in the middle.
TEST(SseParser, KeepsOnlyTheUnfinishedLineAndEventOfALongStream) {
  const std::string event =
      "event: delta\nid: 7\ndata: {\"choices\":[{\"delta\":{\"content\":\"some text\"}}]}\n\n: keep-alive\r\n\r\n";
  std::string block;
  while (block.size() < (std::size_t{1} << 20)) block += event;
  const std::string big_event = "data: " + std::string(std::size_t{1} << 20, 'x') + "\n\n";

  SseParser parser;
  std::vector<SseEvent> events;
  std::size_t delivered = 0;
  constexpr std::size_t kPiece = 4093;  // a prime: the cuts fall everywhere in the events
  for (int round = 0; round < 64; ++round) {
    const std::string& text = round == 20 ? big_event : block;
    for (std::size_t offset = 0; offset < text.size(); offset += kPiece) {
      parser.feed(std::string_view(text).substr(offset, kPiece), events);
      delivered += events.size();
      // Clearing after each feed keeps the count right, as feed appends, and leaves the parser as
      // the only place where stream data could pile up.
      events.clear();
      // Nothing of what was read stays, only a piece's worth of line; after
      // the big event, its buffers are gone too.
      if (round != 20) {
        // Round 20 is exempt because the unfinished 1 MiB event has to be held. Round 21 then
        // checks from its first piece that this memory was released.
        ASSERT_LT(parser.buffered_bytes(), std::size_t{64} << 10) << "round " << round;
      }
    }
  }
  // The block is built from whole copies of the event, so the division is exact. The 63 ordinary
  // rounds each deliver that many events and the big round adds one; the blank line after each
  // keep-alive adds none.
  EXPECT_EQ(delivered, 63 * (block.size() / event.size()) + 1);
}

}  // namespace
}  // namespace tarnwick::http
