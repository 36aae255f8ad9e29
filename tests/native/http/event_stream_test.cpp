// EventStream over real reply bodies from the fake server: the line rules
// themselves are the parser's (sse_test.cpp); here, what the reader of a body
// adds: events that straddle body pieces, the end of the body, and failures
// that end the stream.
#include "tarnwick/http/event_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_server_process.hpp"
#include "tarnwick/http/client.hpp"

namespace tarnwick::http {
namespace {

using nlohmann::json;
using testing::FakeServerProcess;

struct Seen {
  std::string event;
  std::string data;
  std::string id;
  std::optional<std::uint64_t> retry;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{event=" << seen.event << " data=" << seen.data << " id=" << seen.id
             << " retry=" << (seen.retry ? std::to_string(*seen.retry) : "none") << "}";
}

class EventStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeServerProcess("http_fake.py"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  // Opens a stream whose body is the scripted reply.
  EventStream open(const json& reply) {
    fake_->script(json::array({reply}));
    Request request;
    request.url = fake_->base_url() + "/events";
    return EventStream(client_.open(request));
  }

  // Reads the stream to its end; the error text, if it failed, goes to `error`.
  static std::vector<Seen> read_all(EventStream& stream, std::string* error = nullptr) {
    std::vector<Seen> seen;
    try {
      while (std::optional<SseEvent> event = stream.next()) {
        seen.push_back({event->event, event->data, event->id, event->retry});
      }
    } catch (const SseError& failure) {
      if (error == nullptr) throw;
      *error = failure.what();
    }
    return seen;
  }

  // The body in timed pieces, so that the client reads them apart where it
  // can (the events must not depend on it). Pieces go as hexadecimal: a piece
  // may end inside a UTF-8 sequence.
  static json pieces(const std::vector<std::string>& parts) {
    json list = json::array();
    for (const std::string& part : parts) {
      std::string hex;
      for (const char byte : part) {
        hex += "0123456789abcdef"[static_cast<unsigned char>(byte) >> 4];
        hex += "0123456789abcdef"[static_cast<unsigned char>(byte) & 0xF];
      }
      list.push_back({{"hex", hex}, {"delay_ms", 20}});
    }
    return list;
  }

  Client client_;
  static FakeServerProcess* fake_;
};

FakeServerProcess* EventStreamTest::fake_ = nullptr;

TEST_F(EventStreamTest, ReadsEventsThatStraddleBodyPieces) {
  // Cuts inside a field name, between CR and LF, inside a UTF-8 sequence, and
  // between an event's last line and its blank line.
  EventStream stream = open({{"pieces", pieces({"\xEF\xBB", "\xBF: hi\r\nev", "ent: delta\r", "\nid: 7\r\ndata: caf\xC3",
                                                 "\xA9\r\ndata: two\r\n", "\r\nretry: 250\ndata: x\n", "\n",
                                                 "data: cut off"})}});
  EXPECT_EQ(read_all(stream), (std::vector<Seen>{{"delta", "caf\xC3\xA9\ntwo", "7", std::nullopt},
                                                 {"", "x", "7", 250}}));
  // The end stays the end.
  EXPECT_FALSE(stream.next().has_value());
}

TEST_F(EventStreamTest, ReadsALongStreamWhole) {
  // Many events in few large pieces and one piece per event: every event
  // arrives once, in order, whatever the reader keeps between pieces.
  const std::string pair = "data: a\r\n\r\nevent: e\rdata: b\rdata: c\r\r";
  EventStream stream = open({{"pieces", {{{"data", pair}, {"repeat", 5000}}, {{"data", "id: end\ndata: last\n\n"}}}}});
  const std::vector<Seen> seen = read_all(stream);
  ASSERT_EQ(seen.size(), 10001u);
  for (std::size_t index = 0; index < 10000; index += 2) {
    ASSERT_EQ(seen[index], (Seen{"", "a", "", std::nullopt})) << index;
    ASSERT_EQ(seen[index + 1], (Seen{"e", "b\nc", "", std::nullopt})) << index;
  }
  EXPECT_EQ(seen.back(), (Seen{"", "last", "end", std::nullopt}));
}

TEST_F(EventStreamTest, AFailureEndsTheStreamAfterTheEventsBeforeIt) {
  struct Case {
    const char* name;
    json reply;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"a body reset mid-way", {{"pieces", pieces({"data: one\n\n", "data: tw"})}, {"end", "reset"}},
       "Transport error: "},
      {"bytes that are not UTF-8", {{"pieces", pieces({"data: one\n\n", "data: \xFF\n\n"})}}, "UTF8 error: "},
  };
  for (const Case& test_case : cases) {
    EventStream stream = open(test_case.reply);
    std::string error;
    EXPECT_EQ(read_all(stream, &error), (std::vector<Seen>{{"", "one", "", std::nullopt}})) << test_case.name;
    EXPECT_TRUE(error.starts_with(test_case.error_prefix)) << test_case.name << ": " << error;
    EXPECT_FALSE(stream.next().has_value()) << test_case.name;
  }
}

}  // namespace
}  // namespace tarnwick::http
