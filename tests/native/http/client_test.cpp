#include "tarnwick/http/client.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_server_process.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/wait.hpp"

namespace tarnwick::http {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeServerProcess;
using testing::monotonic_seconds;

int count_entries(const char* directory) {
  int count = 0;
  if (DIR* listing = opendir(directory)) {
    while (readdir(listing) != nullptr) ++count;
    closedir(listing);
  }
  return count;
}

// How often the reactor thread has been switched to or from so far (both
// kinds of context switch), from its entry under /proc/self/task; -1 when
// no thread is named so.
long reactor_thread_switches() {
  DIR* listing = opendir("/proc/self/task");
  if (listing == nullptr) return -1;
  long switches = -1;
  while (dirent* entry = readdir(listing)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream name_file(task + "/comm");
    std::string name;
    if (!std::getline(name_file, name) || name != "tarnwick-http") continue;
    std::ifstream status(task + "/status");
    switches = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  closedir(listing);
  return switches;
}

ClientOptions with_timeout(milliseconds timeout) {
  ClientOptions options;
  options.timeout = timeout;
  return options;
}

ClientOptions with_max_redirects(std::uint32_t max_redirects) {
  ClientOptions options;
  options.max_redirects = max_redirects;
  return options;
}

TEST(WithoutUserinfo, DropsTheLoginAndKeepsEveryOtherByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://user:pass@127.0.0.1:8080/a/b?q=1#f", "http://127.0.0.1:8080/a/b?q=1#f"},
      {"HTTPS://u%40x:p%2Fw@Host.Example", "HTTPS://Host.Example"},
      {"http://token@host?q", "http://host?q"},
      {"http:/u:p@host/x", "http:/host/x"},  // slashes as libcurl reads them
      {"http:///u:p@host", "http:///host"},
      {"1http://u:p@host", "1http://host"},
      {"http://u:p@/v@host/", "http:///host/"},  // the slashes left run on into another login
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"http://:pw@[::1]:80#top", "http://[::1]:80#top"},
      {"http://a:b@c@host//x/../y?", "http://host//x/../y?"},  // a password with "@" as written
      {"http://host/path@x?y=a@b#c@d", "http://host/path@x?y=a@b#c@d"},
      {"http://host?next=http://u:p@elsewhere/", "http://host?next=http://u:p@elsewhere/"},
      {"sitemap.xml?from=x://u:p@host", "sitemap.xml?from=x://u:p@host"},
      {"://u:p@host", "://u:p@host"},
      {"host:8080/u@x", "host:8080/u@x"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(without_userinfo(url), expected) << url;
    // What was cut is the user information found, each with its "@".
    std::size_t cut_bytes = 0;
    for (const std::string_view userinfo : written_userinfo(url)) cut_bytes += userinfo.size() + 1;
    EXPECT_EQ(expected.size() + cut_bytes, url.size()) << url;
  }
  EXPECT_EQ(written_userinfo("http://u:p@/v@host/"), (std::vector<std::string_view>{"u:p", "v"}));
  EXPECT_EQ(written_userinfo("http://a:b@c@host"), (std::vector<std::string_view>{"a:b@c"}));
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeServerProcess("http_fake.py"); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  static Request post(const std::string& path, std::string body = "{}") {
    Request request;
    request.url = fake_->base_url() + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    return request;
  }

  static double closed_at(int id) { return fake_->wait_for_close(id); }

  static FakeServerProcess* fake_;
};

FakeServerProcess* ClientTest::fake_ = nullptr;

TEST_F(ClientTest, SendsExactlyTheGivenHeadersAndBody) {
  fake_->script(json::array({{{"status", 201}, {"headers", {{"X-Reply", "yes"}}}, {"body", "done"}}}));
  Client client;
  Request request = post("/v1/things", R"({"a":1})");
  request.headers.push_back({"Authorization", "Bearer sk-test", true});
  request.headers.push_back({"OpenAI-Organization", "org-1"});
  const Reply reply = client.send(request);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(find_header(reply.headers, "x-reply"), "yes");
  EXPECT_FALSE(reply.body_error);

  const json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/things");
  EXPECT_EQ(requests[0]["body"], R"({"a":1})");
  const json expected_headers = json::array({json::array({"Host", "127.0.0.1:" + std::to_string(fake_->port())}),
                                             json::array({"Accept", "*/*"}),
                                             json::array({"Content-Type", "application/json"}),
                                             json::array({"Authorization", "Bearer sk-test"}),
                                             json::array({"OpenAI-Organization", "org-1"}),
                                             json::array({"Content-Length", "7"})});
  EXPECT_EQ(requests[0]["headers"], expected_headers);
}

TEST_F(ClientTest, RefusesHeadersWithControlCharactersBeforeSending) {
  Client client;
  const std::vector<Header> bad_headers = {
      {"Authorization", "Bearer sk\r\nX-Injected: 1", true},
      {"Authorization", "Bearer sk\n", true},
      {"X-Key", std::string("a\0b", 3)},
      {"X-Key", "a\x7F"},
      // Wherever the byte sits: in the first eight bytes, in a later eight, in the tail.
      {"X-Key", "0123456\x1f" "89abcdef"},
      {"X-Key", "0123456789abcdef\x7f" "0123"},
      {"X-Key", "0123456789abcdef01\r"},
      {"Bad Name", "value"},
      {"", "value"},
  };
  for (const Header& header : bad_headers) {
    Request request = post("/v1/x");
    request.headers.push_back(header);
    try {
      client.send(request);
      ADD_FAILURE() << "sent header " << header.name;
    } catch (const TransportError& error) {
      const std::string text = error.what();
      EXPECT_TRUE(text.starts_with("builder error: invalid ")) << text;
      EXPECT_EQ(text.find("sk"), std::string::npos) << "the value must not be shown: " << text;
    }
  }
  for (const std::string& suffix : {std::string("\0/other", 7), std::string("?key=sk\t1"), std::string("\r\n")}) {
    Request request = post("/v1/x");
    request.url += suffix;
    try {
      client.send(request);
      ADD_FAILURE() << "sent a URL with a control character";
    } catch (const TransportError& error) {
      EXPECT_STREQ(error.what(), "builder error: invalid URL: control character");
    }
  }
  Request tabbed = post("/v1/x");
  tabbed.headers.push_back({"X-Tabbed", "a\tb"});
  // Bytes from 0x80 up are no control characters, whatever their low bits.
  tabbed.headers.push_back({"X-Wide", "0123456\t\xa0\xff\x9f\x80\xfe" "~ 0123456789\t"});
  EXPECT_EQ(client.send(tabbed).status, 404);
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(ClientTest, ReportsTransportFailuresBeforeTheHead) {
  Client client(with_timeout(milliseconds(300)));
  struct Case {
    std::string url;
    std::string starts_with;
  };
  const Case cases[] = {
      {"not a url", "URL using bad/illegal format or missing URL"},
      {"ftp://127.0.0.1/x", "Unsupported protocol"},
      {"http://127.0.0.1:1/x", "Couldn't connect to server"},
  };
  for (const Case& test_case : cases) {
    Request request = post("");
    request.url = test_case.url;
    try {
      client.send(request);
      ADD_FAILURE() << test_case.url;
    } catch (const TransportError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(test_case.starts_with)) << error.what();
    }
  }
  fake_->script(json::array({{{"head_delay_ms", 2000}, {"body", "late"}}}));
  const auto started = std::chrono::steady_clock::now();
  try {
    client.send(post("/slow"));
    ADD_FAILURE() << "a reply slower than the timeout arrived";
  } catch (const TransportError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Timeout was reached")) << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500));
}

TEST_F(ClientTest, KeepsTheHeadWhenTheBodyBreaksOff) {
  fake_->script(json::array({
      {{"status", 500}, {"pieces", {{{"data", "partial"}}}}, {"end", "reset"}},
      {{"status", 200}, {"body", "short"}, {"content_length", 100}, {"end", "cut"}},
  }));
  Client client;
  const Reply reset = client.send(post("/reset"));
  EXPECT_EQ(reset.status, 500);
  ASSERT_TRUE(reset.body_error);
  EXPECT_FALSE(reset.body_error->empty());
  const Reply cut = client.send(post("/cut"));
  EXPECT_EQ(cut.status, 200);
  ASSERT_TRUE(cut.body_error);
}

TEST_F(ClientTest, BoundsABodyReadWhole) {
  ClientOptions options;
  options.max_body_bytes = 1000;
  Client client(options);
  const std::string fits(1000, 'a');
  const std::string too_long(1001, 'b');
  const std::string expected_error = "reply body too large (more than 1000 bytes)";
  struct Case {
    const char* name;
    json reply;
    std::string sent;
    bool is_over;
  };
  const Case cases[] = {
      {"at the bound", {{"body", fits}}, fits, false},
      {"one byte over", {{"body", too_long}}, too_long, true},
      {"in pieces, the bound crossed by the second",
       {{"status", 500}, {"pieces", {{{"data", std::string(600, 'c')}}, {{"data", std::string(600, 'd')}}}}},
       std::string(600, 'c') + std::string(600, 'd'), true},
  };
  for (const Case& test_case : cases) {
    fake_->script(json::array({test_case.reply}));
    const Reply reply = client.send(post("/body"));
    EXPECT_EQ(reply.is_body_over_limit, test_case.is_over) << test_case.name;
    if (test_case.is_over) {
      ASSERT_TRUE(reply.body_error) << test_case.name;
      EXPECT_EQ(*reply.body_error, expected_error);
      // What did fit is kept, and never more than the bound.
      EXPECT_LE(reply.body.size(), 1000u);
      EXPECT_TRUE(test_case.sent.starts_with(reply.body)) << test_case.name;
    } else {
      EXPECT_FALSE(reply.body_error) << test_case.name;
      EXPECT_EQ(reply.body, test_case.sent);
    }
  }
  // read_all is bounded alike; reading piece by piece is not.
  const json long_stream = {{"pieces", {{{"data", std::string(700, 'e')}}, {{"data", std::string(700, 'f')}}}}};
  fake_->script(json::array({long_stream, long_stream}));
  ReplyStream whole = client.open(post("/stream"));
  try {
    whole.read_all();
    ADD_FAILURE() << "read_all went past the bound";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.what(), expected_error);
  }
  ReplyStream pieces = client.open(post("/stream"));
  std::size_t received = 0;
  while (std::optional<std::string> piece = pieces.next_chunk()) received += piece->size();
  EXPECT_EQ(received, 1400u);
}

TEST_F(ClientTest, AStreamReadWholeGivesTheReplySendGives) {
  // The same scripted reply, sent whole and opened then read whole: the
  // stream's failures land in the reply exactly where send puts them.
  ClientOptions options;
  options.max_body_bytes = 1000;
  Client client(options);
  const std::string fits(1000, 'a');
  struct Case {
    const char* name;
    json reply;
    std::string scripted;  // the body bytes the reply sends
  };
  const Case cases[] = {
      {"whole", {{"status", 201}, {"headers", {{"X-Reply", "yes"}}}, {"body", fits}}, fits},
      {"in pieces", {{"pieces", {{{"data", "one "}}, {{"data", "two"}, {"delay_ms", 20}}}}}, "one two"},
      {"reset after a piece", {{"status", 500}, {"pieces", {{{"data", "partial"}}}}, {"end", "reset"}}, "partial"},
      {"cut short of its length", {{"body", "short"}, {"content_length", 100}, {"end", "cut"}}, "short"},
      {"past the bound",
       {{"pieces", {{{"data", std::string(600, 'c')}}, {{"data", std::string(600, 'd')}}}}},
       std::string(600, 'c') + std::string(600, 'd')},
  };
  for (const Case& test_case : cases) {
    fake_->script(json::array({test_case.reply, test_case.reply}));
    const Reply sent = client.send(post("/whole"));
    const Reply read = client.open(post("/stream")).read_whole();
    EXPECT_EQ(read.status, sent.status) << test_case.name;
    EXPECT_EQ(find_header(read.headers, "X-Reply"), find_header(sent.headers, "X-Reply")) << test_case.name;
    EXPECT_EQ(read.body_error, sent.body_error) << test_case.name;
    EXPECT_EQ(read.is_body_over_limit, sent.is_body_over_limit) << test_case.name;
    if (sent.body_error) {
      // What arrived before the failure, never past the bound: how much
      // that is depends on how the bytes came in.
      EXPECT_LE(read.body.size(), 1000u) << test_case.name;
      EXPECT_TRUE(test_case.scripted.starts_with(read.body)) << test_case.name;
    } else {
      EXPECT_EQ(read.body, test_case.scripted) << test_case.name;
      EXPECT_EQ(sent.body, test_case.scripted) << test_case.name;
    }
  }
}

TEST_F(ClientTest, TheDefaultBoundIsSixtyFourMebibytes) {
  const std::string mebibyte(std::size_t{1} << 20, 'x');
  Client client;
  EXPECT_EQ(client.options().max_body_bytes, std::size_t{64} << 20);
  fake_->script(json::array({{{"pieces", {{{"data", mebibyte}, {"repeat", 64}}}}},
                             {{"pieces", {{{"data", mebibyte}, {"repeat", 64}}, {{"data", "!"}}}}}}));
  const Reply at_bound = client.send(post("/64"));
  EXPECT_FALSE(at_bound.body_error);
  EXPECT_EQ(at_bound.body.size(), std::size_t{64} << 20);
  const Reply over = client.send(post("/64-and-one"));
  EXPECT_TRUE(over.is_body_over_limit);
  ASSERT_TRUE(over.body_error);
  EXPECT_EQ(*over.body_error, "reply body too large (more than 67108864 bytes)");
}

TEST_F(ClientTest, ReusesConnectionsWithinAClientButNotAcrossClients) {
  Client first;
  Client second;
  first.send(post("/a"));
  first.send(post("/b"));
  second.send(post("/c"));
  const json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["connection"], requests[1]["connection"]);
  EXPECT_NE(requests[0]["connection"], requests[2]["connection"]);
}

TEST_F(ClientTest, AReusedHandleSendsEachRequestWhereAndHowItWasAsked) {
  // One client keeps its handle between requests: whatever the previous one
  // was (the same URL, another, another method, a failure), the next goes out
  // as asked.
  ClientOptions options;
  options.max_body_bytes = 10;
  Client client(options);
  fake_->script(json::array({{{"body", "1"}}, {{"body", "2"}}, {{"body", "3"}}, {{"body", "4"}},
                             {{"body", std::string(100, 'x')}}, {{"body", "6"}}, {{"body", "7"}}}));
  Request get = post("/c");
  get.method = "GET";
  get.body.clear();
  const Request requests[] = {post("/a"), post("/b"), post("/b"), get, post("/a"), post("/a"), post("/b?q=1")};
  for (const Request& request : requests) client.send(request);
  const json sent = fake_->requests();
  ASSERT_EQ(sent.size(), 7u);
  const char* const expected[][2] = {{"POST", "/a"}, {"POST", "/b"}, {"POST", "/b"}, {"GET", "/c"},
                                     {"POST", "/a"}, {"POST", "/a"}, {"POST", "/b?q=1"}};
  for (std::size_t index = 0; index < sent.size(); ++index) {
    EXPECT_EQ(sent[index]["method"], expected[index][0]) << index;
    EXPECT_EQ(sent[index]["path"], expected[index][1]) << index;
  }
}

// `count` replies "ok", each held until all `count` are being answered at
// once (a 504 for each when they were not all in flight).
json gathered_oks(const char* name, int count) {
  json replies = json::array();
  for (int index = 0; index < count; ++index) {
    replies.push_back({{"body", "ok"}, {"gather", {{"name", name}, {"count", count}}}});
  }
  return replies;
}

TEST_F(ClientTest, TransfersAtOnceEachSendTheirOwnHeaders) {
  // A client's handles share the header list of the same headers: with many
  // in flight at once, three sets of headers interleaved, each request still
  // goes out with its own.
  constexpr int kAtOnce = 90;
  fake_->script(gathered_oks("headers", kAtOnce));
  Client client;
  std::vector<PendingReply> pending;
  for (int index = 0; index < kAtOnce; ++index) {
    Request request = post("/" + std::to_string(index));
    request.headers.push_back({"X-Set", std::to_string(index % 3)});
    if (index % 3 == 2) request.headers.push_back({"X-Extra", "yes"});
    pending.push_back(client.start(std::move(request)));
  }
  for (PendingReply& reply : pending) EXPECT_EQ(reply.wait().body, "ok");
  const json requests = fake_->requests();
  ASSERT_EQ(requests.size(), std::size_t{kAtOnce});
  for (const json& request : requests) {
    const int index = std::stoi(request["path"].get<std::string>().substr(1));
    json own = json::array();
    for (const json& header : request["headers"]) {
      if (header[0] == "X-Set" || header[0] == "X-Extra") own.push_back(header);
    }
    json expected = json::array({json::array({"X-Set", std::to_string(index % 3)})});
    if (index % 3 == 2) expected.push_back(json::array({"X-Extra", "yes"}));
    EXPECT_EQ(own, expected) << index;
  }
}

// A body of at least `bytes` bytes that shows where each part of it lies.
std::string numbered_body(std::size_t bytes) {
  std::string body;
  for (int index = 0; body.size() < bytes; ++index) body += std::to_string(index) + ",";
  return body;
}

// A reply whose body the fake sends in pieces of 64 KiB as fast as it can
// write them: the client reads it in pieces no larger than its receive
// buffer.
json fast_pieces(const std::string& body) {
  json pieces = json::array();
  for (std::size_t offset = 0; offset < body.size(); offset += 65536) {
    pieces.push_back({{"data", body.substr(offset, 65536)}});
  }
  return json::array({{{"pieces", pieces}}});
}

// Streams `body` from the fake; returns the largest piece it arrived in.
std::size_t largest_piece_streaming(const Client& client, const Request& request, const std::string& body) {
  ReplyStream stream = client.open(request);
  std::string received;
  std::size_t largest = 0;
  while (std::optional<std::string> piece = stream.next_chunk()) {
    largest = std::max(largest, piece->size());
    received += *piece;
  }
  EXPECT_EQ(received, body);
  return largest;
}

TEST_F(ClientTest, TransfersBeyondTheReceiveBufferBudgetReadSmallAndArriveWhole) {
  // A lone transfer reads with libcurl's full receive buffer (a body then
  // arrives in pieces larger than the least one of 1 KiB); with more in
  // flight than the budget gives full buffers, the next reads with the
  // least, and its body still arrives whole; once they end, full again.
  const std::string body = numbered_body(256u << 10);
  Client client;
  fake_->script(fast_pieces(body));
  EXPECT_GT(largest_piece_streaming(client, post("/lone"), body), 1024u) << "a lone transfer read with a small buffer";
  {
    constexpr int kHeld = 80;  // more than read with the full buffer at once
    json hangs = json::array();
    for (int index = 0; index < kHeld; ++index) hangs.push_back({{"hang", true}});
    fake_->script(hangs);
    std::vector<PendingReply> held;
    for (int index = 0; index < kHeld; ++index) held.push_back(client.start(post("/held")));
    for (const double give_up = monotonic_seconds() + 10;
         fake_->requests().size() < 1 + kHeld && monotonic_seconds() < give_up; usleep(10000)) {
    }
    ASSERT_EQ(fake_->requests().size(), std::size_t{1 + kHeld});
    fake_->script(fast_pieces(body));
    EXPECT_LE(largest_piece_streaming(client, post("/among-many"), body), 1024u);
    fake_->script(json::array({{{"body", body}}}));
    EXPECT_EQ(client.send(post("/whole-among-many")).body, body);
  }  // the held transfers are aborted
  fake_->script(fast_pieces(body));
  EXPECT_GT(largest_piece_streaming(client, post("/lone-again"), body), 1024u) << "the budget was not given back";
}

TEST_F(ClientTest, DroppingTheLastClientClosesItsConnections) {
  int connection = 0;
  {
    Client client;
    client.send(post("/a"));
    connection = fake_->requests()[0]["connection"];
  }
  EXPECT_GT(closed_at(connection), 0) << "the pooled connection stayed open";
}

TEST_F(ClientTest, DroppingAClientThatSentHundredsAtOnceClosesEveryConnection) {
  // More at once than one of the client's share handles takes: the
  // connections are pooled in several, each of which goes with the client.
  constexpr int kAtOnce = 200;
  fake_->script(gathered_oks("many", kAtOnce));
  {
    Client client;
    std::vector<PendingReply> pending;
    for (int index = 0; index < kAtOnce; ++index) pending.push_back(client.start(post("/many")));
    for (PendingReply& reply : pending) EXPECT_EQ(reply.wait().body, "ok");  // 504 when not all were in flight
  }
  std::set<int> connections;
  for (const json& request : fake_->requests()) connections.insert(request["connection"].get<int>());
  EXPECT_EQ(connections.size(), std::size_t{kAtOnce});
  std::size_t open = connections.size();
  for (const double give_up = monotonic_seconds() + 5; open > 0 && monotonic_seconds() < give_up; usleep(10000)) {
    open = 0;
    for (const json& connection : fake_->connections()) {
      open += connections.contains(connection["id"].get<int>()) && connection["closed_at"].is_null() ? 1 : 0;
    }
  }
  EXPECT_EQ(open, 0u) << "connections stayed open";
}

TEST_F(ClientTest, StreamsBodyPiecesAsTheyArrive) {
  fake_->script(json::array({{{"pieces", {{{"data", "first"}}, {{"data", "second"}, {"delay_ms", 400}}}}}}));
  Client client;
  const auto started = std::chrono::steady_clock::now();
  ReplyStream stream = client.open(post("/stream"));
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.next_chunk(), "first");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(300)) << "the first piece waited for the rest";
  EXPECT_EQ(stream.next_chunk(), "second");
  EXPECT_EQ(stream.next_chunk(), std::nullopt);
}

TEST_F(ClientTest, PausesAFastBodyUntilTheReaderCatchesUp) {
  const std::string body = numbered_body(3u << 20);
  fake_->script(fast_pieces(body));
  ClientOptions options;
  options.stream_buffer_bytes = 32 * 1024;
  Client client(options);
  ReplyStream stream = client.open(post("/big"));
  std::string received;
  while (std::optional<std::string> piece = stream.next_chunk()) {
    received += *piece;
    if (received.size() < (1u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(received, body);
}

TEST_F(ClientTest, AStreamPausedForItsReaderCostsNoProcessorWhileItWaits) {
  // Its socket stays readable, the queue full: a driver that kept watching
  // it would spin.
  fake_->script(json::array({{{"pieces", {{{"data", std::string(1 << 20, 'x')}}}}}}));
  ClientOptions options;
  options.stream_buffer_bytes = 16 * 1024;
  Client client(options);
  ReplyStream stream = client.open(post("/big"));
  ASSERT_TRUE(stream.next_chunk());
  const auto processor_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double before = processor_seconds();
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LT(processor_seconds() - before, 0.3) << "the paused transfer kept the driver busy";
  std::size_t received = 0;
  while (std::optional<std::string> piece = stream.next_chunk()) received += piece->size();
  EXPECT_GT(received, 0u);
}

TEST_F(ClientTest, StreamReportsABodyThatBreaksOffOrTimesOut) {
  fake_->script(json::array({
      {{"pieces", {{{"data", "one"}}}}, {"end", "reset"}},
      {{"pieces", {{{"data", "one"}}, {{"data", "never"}, {"delay_ms", 10000}}}}},
  }));
  // The total timeout must let the head and the first piece through on a
  // loaded machine (under ThreadSanitizer, many tests at once), and end the
  // wait for a piece that is far later.
  Client client(with_timeout(milliseconds(2000)));
  ReplyStream reset = client.open(post("/reset"));
  EXPECT_EQ(reset.next_chunk(), "one");
  EXPECT_THROW(reset.next_chunk(), TransportError);

  ReplyStream slow = client.open(post("/slow"));
  EXPECT_EQ(slow.next_chunk(), "one");
  try {
    slow.next_chunk();
    ADD_FAILURE() << "the total timeout did not bound the streamed body";
  } catch (const TransportError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Timeout was reached")) << error.what();
  }
}

TEST_F(ClientTest, DroppingAStreamMidBodyClosesTheConnectionPromptly) {
  fake_->script(json::array({{{"pieces", {{{"data", "one"}}, {{"data", "never"}, {"delay_ms", 5000}}}}}}));
  Client client;
  double dropped_at = 0;
  {
    ReplyStream stream = client.open(post("/stream"));
    EXPECT_EQ(stream.next_chunk(), "one");
    dropped_at = monotonic_seconds();
  }
  const int connection = fake_->requests()[0]["connection"];
  const double closed = closed_at(connection);
  ASSERT_GT(closed, 0);
  EXPECT_LT(closed - dropped_at, 0.1);
}

TEST_F(ClientTest, DroppingAPendingReplyClosesTheConnectionPromptly) {
  fake_->script(json::array({{{"hang", true}}}));
  Client client;
  double dropped_at = 0;
  {
    PendingReply pending = client.start(post("/hang"));
    for (int attempt = 0; attempt < 200 && fake_->requests().empty(); ++attempt) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_FALSE(pending.is_ready());
    dropped_at = monotonic_seconds();
  }
  const int connection = fake_->requests()[0]["connection"];
  const double closed = closed_at(connection);
  ASSERT_GT(closed, 0);
  EXPECT_LT(closed - dropped_at, 0.1);
}

TEST_F(ClientTest, ACancelledTokenAbortsTheTransferAndClosesItsConnectionPromptly) {
  Client client;
  // A deadline scope around a reply that never comes.
  fake_->script(json::array({{{"hang", true}}}));
  double cancelled_at = 0;
  try {
    runtime::CancelScope scope(runtime::Deadline::after(milliseconds(150)));
    client.send(post("/hang"));
    ADD_FAILURE() << "the deadline did not stop the wait";
  } catch (const runtime::Cancelled& cancelled) {
    cancelled_at = monotonic_seconds();
    EXPECT_EQ(cancelled.reason(), runtime::CancelReason::kDeadlineExceeded);
  }
  double closed = closed_at(fake_->requests()[0]["connection"]);
  ASSERT_GT(closed, 0);
  EXPECT_LT(closed - cancelled_at, 0.1);

  // Another thread cancels a stream that is waiting for its next piece.
  fake_->reset();
  fake_->script(json::array({{{"pieces", {{{"data", "one"}}, {{"data", "never"}, {"delay_ms", 5000}}}}}}));
  runtime::CancelScope scope;
  ReplyStream stream = client.open(post("/stream"));
  EXPECT_EQ(stream.next_chunk(), "one");
  std::thread canceller([&scope] {
    std::this_thread::sleep_for(milliseconds(100));
    scope.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(stream.next_chunk(), runtime::Cancelled);
  cancelled_at = monotonic_seconds();
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
  closed = closed_at(fake_->requests()[0]["connection"]);
  ASSERT_GT(closed, 0);
  EXPECT_LT(closed - cancelled_at, 0.1);
  // An already cancelled token refuses to wait at all.
  EXPECT_THROW(client.send(post("/after")), runtime::Cancelled);
}

// open() waits for the head: cancelled there, it must end as the
// cancellation itself (not as a failure of its own clean-up) and let go of
// the connection at once. A connection left open would stay so for the
// client's life, so the bound below is generous.
TEST_F(ClientTest, OpenCancelledBeforeTheHeadEndsAsTheCancellationAndClosesTheConnection) {
  Client client;
  struct Case {
    const char* name;
    bool is_deadline;
  };
  for (const Case test_case : {Case{"deadline", true}, Case{"cancelled by another thread", false}}) {
    fake_->reset();
    fake_->script(json::array({{{"hang", true}}}));
    double cancelled_at = 0;
    std::optional<runtime::CancelScope> scope;
    if (test_case.is_deadline) {
      scope.emplace(runtime::Deadline::after(milliseconds(150)));
    } else {
      scope.emplace();
    }
    std::thread canceller;
    if (!test_case.is_deadline) {
      canceller = std::thread([this, &scope] {
        for (int attempt = 0; attempt < 400 && fake_->requests().empty(); ++attempt) {
          std::this_thread::sleep_for(milliseconds(5));
        }
        scope->cancel();
      });
    }
    try {
      client.open(post("/hang"));
      ADD_FAILURE() << test_case.name << ": open returned a stream";
    } catch (const runtime::Cancelled& cancelled) {
      cancelled_at = monotonic_seconds();
      EXPECT_EQ(cancelled.reason(), test_case.is_deadline ? runtime::CancelReason::kDeadlineExceeded
                                                          : runtime::CancelReason::kCancelled)
          << test_case.name;
    } catch (const std::exception& other) {
      ADD_FAILURE() << test_case.name << ": " << other.what();
    }
    if (canceller.joinable()) canceller.join();
    scope.reset();
    const json requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u) << test_case.name;
    const double closed = closed_at(requests[0]["connection"]);
    ASSERT_GT(closed, 0) << test_case.name << ": the connection stayed open";
    EXPECT_LT(closed - cancelled_at, 0.5) << test_case.name;
  }
  // The client goes on serving after both.
  EXPECT_EQ(client.send(post("/after")).status, 404);
}

// A thread with a wait ticker (the Python main thread checking for signals)
// has it run while it waits for a transfer, whether it drives libcurl itself
// or sleeps while another thread drives; a tick that cancels ends the wait.
TEST_F(ClientTest, AWaitTickerRunsWhileATransferIsAwaited) {
  struct Ticks {
    runtime::CancelScope* scope = nullptr;
    int count = 0;
  };
  const auto tick = [](void* context) {
    auto* ticks = static_cast<Ticks*>(context);
    if (++ticks->count == 5) ticks->scope->cancel();
  };
  Client client;
  for (const bool is_fan_out : {false, true}) {
    fake_->reset();
    fake_->script(json::array({{{"hang", true}}, {{"hang", true}}}));
    runtime::CancelScope scope;
    Ticks ticks{&scope};
    runtime::WaitTicker ticker(milliseconds(20), tick, &ticks);
    // Alone, this thread drives; with another transfer started first, the
    // reactor thread takes the driving up and this thread mostly sleeps.
    std::optional<PendingReply> other;
    if (is_fan_out) other.emplace(client.start(post("/other")));
    try {
      client.send(post("/hang"));
      ADD_FAILURE() << "the ticks did not end the wait";
    } catch (const runtime::Cancelled&) {
    }
    EXPECT_EQ(ticks.count, 5) << (is_fan_out ? "fan-out" : "alone");
  }
}

TEST_F(ClientTest, RunsManyTransfersAtOnceWithoutAThreadEach) {
  constexpr int kTransfers = 100;
  json replies = json::array();
  for (int index = 0; index < kTransfers; ++index) replies.push_back({{"head_delay_ms", 200}, {"body", "ok"}});
  fake_->script(replies);
  Client client;
  client.send(post("/warm-up"));  // the reactor exists from here on
  fake_->script(replies);
  const int threads_before = count_entries("/proc/self/task");
  const auto started = std::chrono::steady_clock::now();
  std::vector<PendingReply> pending;
  for (int index = 0; index < kTransfers; ++index) pending.push_back(client.start(post("/slow")));
  EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
  int answered = 0;
  for (PendingReply& reply : pending) answered += reply.wait().body == "ok";
  EXPECT_EQ(answered, kTransfers);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500));
}

// A caller that sends one request at a time drives each transfer itself: the
// reactor thread sleeps throughout, so that no call waits for it to be
// woken, also right after the reactor drove a fan-out.
TEST_F(ClientTest, LoneCallsLeaveTheReactorThreadAsleep) {
  Client client;
  std::vector<PendingReply> fan_out;
  for (int index = 0; index < 4; ++index) fan_out.push_back(client.start(post("/fan-out")));
  for (PendingReply& reply : fan_out) EXPECT_EQ(reply.wait().status, 404);
  // The reactor finishes its round and goes to sleep.
  std::this_thread::sleep_for(milliseconds(100));
  const long switches_before = reactor_thread_switches();
  ASSERT_GE(switches_before, 0);
  for (int index = 0; index < 100; ++index) ASSERT_EQ(client.send(post("/lone")).status, 404);
  EXPECT_EQ(reactor_thread_switches(), switches_before);
}

// How often the calling thread has given up its processor so far (it slept
// or waited for a lock), from /proc/thread-self; -1 when it cannot be read.
long own_voluntary_switches() {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// A front whose transfer another thread drives sleeps until the transfer
// changes: hundreds of such fronts side by side (streams awaited together)
// must not each wake now and then only to find the seat still taken.
TEST_F(ClientTest, AFrontWaitingWhileAnotherThreadDrivesSleepsUntilItsTransferChanges) {
  fake_->script(json::array({{{"head_delay_ms", 900}, {"body", "other"}}, {{"head_delay_ms", 600}, {"body", "ok"}}}));
  Client client;
  PendingReply other = client.start(post("/other"));
  // The reactor thread has taken the seat up for `other` by now.
  std::this_thread::sleep_for(milliseconds(100));
  const long switches_before = own_voluntary_switches();
  ASSERT_GE(switches_before, 0);
  EXPECT_EQ(client.send(post("/waited")).body, "ok");
  // Its own wake-ups (the head and the end may come apart), a lock or two;
  // a periodic look at the seat would add one every few tens of ms.
  EXPECT_LE(own_voluntary_switches() - switches_before, 5);
  EXPECT_EQ(other.wait().body, "other");
}

// A front that drives its own transfer and stops (cancelled) while another
// front sleeps with its transfer half done hands the seat to the reactor
// thread: the sleeping front's transfer goes on to its end, never left
// without a driver.
TEST_F(ClientTest, AFrontLeavingTheSeatHandsTheTransfersLeftToTheReactor) {
  fake_->script(json::array({{{"hang", true}}, {{"head_delay_ms", 300}, {"body", "ok"}}}));
  Client client;
  std::atomic<runtime::CancelScope*> driver_scope{nullptr};
  std::atomic<bool> is_driver_cancelled{false};
  std::thread driver([&] {
    runtime::CancelScope scope;
    driver_scope = &scope;
    try {
      client.send(post("/driver"));
    } catch (const runtime::Cancelled&) {
      is_driver_cancelled = true;
    }
  });
  while (driver_scope.load() == nullptr) std::this_thread::yield();
  // The driver holds the seat, waiting in libcurl's poll.
  std::this_thread::sleep_for(milliseconds(100));
  std::string body;
  std::thread sleeper([&] {
    // A hang fails the test rather than stopping it.
    runtime::CancelScope bound(runtime::Deadline::after(std::chrono::seconds(10)));
    try {
      body = client.send(post("/sleeper")).body;
    } catch (const runtime::Cancelled&) {
      body = "never finished";
    }
  });
  std::this_thread::sleep_for(milliseconds(100));
  driver_scope.load()->cancel();
  driver.join();
  sleeper.join();
  EXPECT_TRUE(is_driver_cancelled);
  EXPECT_EQ(body, "ok");
}

// Runs `round(kind)` `rounds` times on each of `threads` threads, the kind
// going round `kinds` values from another first one on each thread. Returns
// the wrong results `round` counted, a round that threw counting one.
template <typename Round>
int failures_on_threads(int threads, int rounds, int kinds, Round round) {
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int thread_index = 0; thread_index < threads; ++thread_index) {
    workers.emplace_back([&, thread_index] {
      for (int index = 0; index < rounds; ++index) {
        try {
          failures += round((thread_index + index) % kinds);
        } catch (const std::exception& error) {
          ++failures;
          ADD_FAILURE() << error.what();
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  return failures;
}

TEST_F(ClientTest, ThreadsMixingCallsStreamsAndCancellationsAllFinish) {
  // Lone calls drive the transfers themselves, fan-outs leave them to the
  // reactor, cancellations abort them: every mix must end, and end right.
  Client client;
  const int failures = failures_on_threads(6, 40, 4, [&](int kind) {
    int wrong = 0;
    switch (kind) {
      case 0:
        wrong += client.send(post("/lone")).status != 404;
        break;
      case 1: {
        std::vector<PendingReply> pending;
        for (int index = 0; index < 5; ++index) pending.push_back(client.start(post("/fan-out")));
        for (PendingReply& reply : pending) wrong += reply.wait().status != 404;
        break;
      }
      case 2: {
        ReplyStream stream = client.open(post("/stream"));
        wrong += stream.read_all().empty();
        break;
      }
      case 3: {
        runtime::CancelScope scope;
        PendingReply pending = client.start(post("/cancelled"));
        scope.cancel();
        try {
          pending.wait();
        } catch (const runtime::Cancelled&) {
        }
        break;
      }
    }
    return wrong;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(client.send(post("/after")).status, 404);
}

// The seat changes hands often here: a thread with a wait ticker lets go of
// it at every tick with its transfer still running, readers that fall behind
// pause their transfers and resume them, and cancelled streams end theirs
// midway. Every reply is the same, so whichever request takes which reply,
// each must arrive whole.
TEST_F(ClientTest, ThreadsHandingTheSeatOverMidTransferAllFinishWhole) {
  std::string unit;
  for (int index = 0; unit.size() < 4096; ++index) unit += std::to_string(index) + ",";
  // Sixteen times the reader's buffer, in four flushes.
  std::string body;
  for (int index = 0; index < 16; ++index) body += unit;
  const json pieces = json::array_t(4, {{"data", unit}, {"repeat", 4}});
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  // Enough for every request: a fan-out sends two.
  fake_->script(json::array_t(kThreads * kRounds * 2 + 1, {{"pieces", pieces}}));
  ClientOptions options;
  options.stream_buffer_bytes = unit.size();
  Client client(options);
  const int failures = failures_on_threads(kThreads, kRounds, 5, [&](int kind) {
    int wrong = 0;
    switch (kind) {
      case 0:
        wrong += client.send(post("/lone")).body != body;
        break;
      case 1: {
        runtime::WaitTicker ticker(milliseconds(1), [](void*) {}, nullptr);
        wrong += client.send(post("/ticked")).body != body;
        break;
      }
      case 2: {
        ReplyStream stream = client.open(post("/slow-reader"));
        std::string received;
        while (std::optional<std::string> piece = stream.next_chunk()) {
          received += *piece;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        wrong += received != body;
        break;
      }
      case 3: {
        std::vector<PendingReply> pending;
        for (int index = 0; index < 2; ++index) pending.push_back(client.start(post("/fan-out")));
        for (PendingReply& reply : pending) wrong += reply.wait().body != body;
        break;
      }
      case 4: {
        runtime::CancelScope scope;
        ReplyStream stream = client.open(post("/cancelled-stream"));
        wrong += !stream.next_chunk().has_value();
        scope.cancel();
        try {
          while (stream.next_chunk()) {
          }
        } catch (const runtime::Cancelled&) {
        }
        break;
      }
    }
    return wrong;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(client.send(post("/after")).body, body);
}

TEST_F(ClientTest, LeavesNoFileDescriptorsBehind) {
  {
    Client warm_up;
    warm_up.send(post("/warm-up"));
  }
  std::this_thread::sleep_for(milliseconds(100));
  const int descriptors_before = count_entries("/proc/self/fd");
  for (int round = 0; round < 5; ++round) {
    Client client;
    fake_->script(json::array({{{"body", "a"}}, {{"pieces", {{{"data", "x"}}, {{"data", "y"}, {"delay_ms", 2000}}}}}}));
    client.send(post("/a"));
    ReplyStream stream = client.open(post("/b"));
    stream.next_chunk();
  }
  bool is_back = false;
  for (int attempt = 0; attempt < 100 && !is_back; ++attempt) {
    std::this_thread::sleep_for(milliseconds(10));
    is_back = count_entries("/proc/self/fd") <= descriptors_before;
  }
  EXPECT_TRUE(is_back) << count_entries("/proc/self/fd") << " descriptors, " << descriptors_before << " before";
}

TEST_F(ClientTest, FollowsRedirectsAndKeepsCredentialsOnTheSameOrigin) {
  const std::string origin = fake_->base_url();
  fake_->script(json::array({
      {{"status", 307}, {"headers", {{"Location", "/second"}}}, {"body", "moved"}},
      {{"status", 302}, {"headers", {{"Location", origin + "/third"}}}},
      {{"body", "arrived"}},
  }));
  Client client;
  Request request = post("/first", R"({"k":1})");
  request.headers.push_back({"Authorization", "Bearer sk-test", true});
  const Reply reply = client.send(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "arrived");
  const json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["method"], "POST");  // 307 repeats the method and body
  EXPECT_EQ(requests[1]["body"], R"({"k":1})");
  EXPECT_EQ(requests[2]["method"], "GET");  // 302 after a POST continues as GET
  EXPECT_EQ(requests[2]["body"], "");
  for (const json& seen : requests) {
    EXPECT_NE(std::find(seen["headers"].begin(), seen["headers"].end(), json{"Authorization", "Bearer sk-test"}),
              seen["headers"].end())
        << seen["path"];
  }
}

TEST_F(ClientTest, NeverForwardsCredentialsToAnotherOrigin) {
  FakeServerProcess other("http_fake.py");
  const std::vector<std::string> targets = {
      other.base_url() + "/elsewhere",                                      // another port
      "http://localhost:" + std::to_string(fake_->port()) + "/elsewhere",  // another host name
  };
  for (const std::string& target : targets) {
    fake_->reset();
    other.reset();
    fake_->script(json::array({{{"status", 308}, {"headers", {{"Location", target}}}}, {{"body", "here"}}}));
    other.script(json::array({{{"body", "there"}}}));
    Client client;
    Request request = post("/first");
    request.headers.push_back({"X-Api-Key", "secret-key", true});
    request.headers.push_back({"X-Request-Tag", "tag-1"});
    ASSERT_EQ(client.send(request).status, 200) << target;
    json seen = other.requests();
    if (seen.empty()) seen = json::array({fake_->requests().back()});
    const json& headers = seen.back()["headers"];
    EXPECT_EQ(seen.back()["path"], "/elsewhere");
    EXPECT_EQ(std::find(headers.begin(), headers.end(), json{"X-Api-Key", "secret-key"}), headers.end()) << target;
    EXPECT_NE(std::find(headers.begin(), headers.end(), json{"X-Request-Tag", "tag-1"}), headers.end());
  }
}

TEST_F(ClientTest, StopsAfterTooManyRedirects) {
  json loop = json::array();
  for (int index = 0; index < 4; ++index) loop.push_back({{"status", 302}, {"headers", {{"Location", "/again"}}}});
  fake_->script(loop);
  Client client(with_max_redirects(2));
  try {
    client.send(post("/again"));
    ADD_FAILURE() << "followed a redirect loop";
  } catch (const TransportError& error) {
    EXPECT_STREQ(error.what(), "too many redirects (more than 2)");
  }
  fake_->reset();
  fake_->script(json::array({{{"status", 302}, {"headers", {{"Location", "/again"}}}, {"body", "see"}}}));
  Client no_redirects(with_max_redirects(0));
  const Reply reply = no_redirects.send(post("/once"));
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "see");
}

// The child of a fork has no reactor thread, and the parent's transfer in
// flight at the fork held the reactor's driver: the child builds a reactor
// of its own on its first request, and the parent's goes on.
TEST_F(ClientTest, AForkedChildSendsThroughAReactorOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer forbids threads in a forked child";
#endif
  fake_->script(json::array({{{"body", "parent"}},
                             {{"head_delay_ms", 1500}, {"body", "slow"}},
                             {{"body", "child"}},
                             {{"body", "parent again"}}}));
  Client client;
  EXPECT_EQ(client.send(post("/one")).body, "parent");
  std::string slow_body;
  std::thread slow([&] { slow_body = client.send(post("/slow")).body; });
  while (fake_->requests().size() < 2) std::this_thread::sleep_for(milliseconds(5));
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a hang ends the child, and the test fails
    bool ok = false;
    try {
      ok = Client().send(post("/two")).body == "child";
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  slow.join();
  EXPECT_EQ(slow_body, "slow");
  EXPECT_EQ(client.send(post("/three")).body, "parent again");
}

// A child of fork() holds a copy of the parent's pooled connections: sending
// on one of them while the parent does would mix the two processes' replies
// on one socket. A client the parent used sends from the child on
// connections of the child's own.
TEST_F(ClientTest, AForkedChildSendsOnConnectionsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer forbids threads in a forked child";
#endif
  fake_->script(json::array({{{"body", "first"}}, {{"head_delay_ms", 500}, {"body", "parent"}}, {{"body", "child"}}}));
  Client client;
  EXPECT_EQ(client.send(post("/first")).body, "first");
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a hang ends the child, and the test fails
    std::this_thread::sleep_for(milliseconds(100));  // the parent's request goes first
    bool ok = false;
    try {
      ok = client.send(post("/child")).body == "child";
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(client.send(post("/parent")).body, "parent");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const json requests = fake_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["connection"], requests[0]["connection"]);  // the parent's pool as before
  EXPECT_NE(requests[2]["connection"], requests[0]["connection"]);
}

}  // namespace
}  // namespace tarnwick::http
