/*
 * Pins the exact bytes behind the cache keys, since a key that drifts would no longer find entries
 * stored under the old one. A key is the BLAKE3 digest, in hex, of a tagged stream in which text
 * fields follow their lengths. The tests attack this from several sides: literal digests, streams
 * assembled by hand and hashed by b3sum, a Python script that builds its own streams, and pairs of
 * requests whose keys must differ or agree. The hashing tests that use b3sum or Python need those
 * tools on the machine.
 */
#include "tarnwick/cache/keys.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oracle.hpp"
#include "tarnwick/core/message.hpp"
#include "tarnwick/core/model.hpp"

namespace tarnwick::cache {
namespace {

using core::ChatOptions;
using core::ContentPart;
using core::ImageSource;
using core::Json;
using core::Message;
using core::Role;

std::vector<Message> hi() { return {Message::from_text(Role::kUser, "Hi")}; }

// The options text on its own, which is also the last field of the chat stream. Testing it
// separately shows which member changed when a digest no longer matches.
std::string options_json(const ChatOptions& options) {
  std::string out;
  write_options_json(out, options);
  return out;
}

TEST(ChatCacheKey, WorkedExamples) {
  EXPECT_EQ(chat_cache_key("test-model", hi(), {}), "d2a5bde17996ac7e9eda115353594e11d76836d4156dd10a47392b9c42784ac4");
  ChatOptions options;
  options.temperature = 0.7f;
  options.max_tokens = 256;
  // Unset options are written as null and missing tools as [], so the member list is the same for
  // each request. 0.7f appears as 0.7, not as the longer decimal it would have after widening to
  // double.
  EXPECT_EQ(options_json(options),
            R"({"temperature":0.7,"top_p":null,"max_tokens":256,"stop":null,"seed":null,"tools":[],)"
            R"("response_format":null,"tool_choice":null})");
  EXPECT_EQ(chat_cache_key("test-model", hi(), options),
            "2058d6d69104f9708decc5f1d2765d88f3631439b51f0ebbd91dd4f9e815f004");
}

TEST(EmbeddingCacheKey, CoversTheNameTheInputTheDimensionsAndTheText) {
  using namespace std::string_view_literals;
  constexpr EmbeddingInput kQuery = EmbeddingInput::kQuery;
  constexpr EmbeddingInput kDocument = EmbeddingInput::kDocument;
  // The stored format, built here on its own and hashed by b3sum: the tag
  // and its zero byte, then each field after its length (the dimensions as
  // the number itself), 8 little-endian bytes each.
  std::string stream("tarnwick-embedding-v3\0"sv);
  // Low byte first: 10 becomes 0a followed by seven zero bytes, whatever the byte order of the
  // machine.
  const auto append_number = [&](std::uint64_t number) {
    for (int byte_idx = 0; byte_idx < 8; ++byte_idx) stream.push_back(static_cast<char>(number >> (8 * byte_idx)));
  };
  append_number(10);
  stream += "test-model";
  append_number(5);
  stream += "query";
  // The dimensions, a bare number with no length before it; the 2 that follows is the length of
  // "Hi".
  append_number(3);
  append_number(2);
  stream += "Hi";
  testing::TempDir dir;
  const std::string path = dir.file("stream");
  testing::write_file(path, stream);
  EXPECT_EQ(embedding_cache_key("test-model", kQuery, 3, "Hi"), testing::b3sum_file(path));
  EXPECT_EQ(embedding_cache_key("test-model", kQuery, 3, "Hi"),
            "2b710249225268856bec2f69e9e0d813c13cd1117b754e3f510277330ba1dfa9");
  // A query and a document, two widths, and fields whose bytes could be
  // shifted from one into the next all have keys of their own.
  const std::string keys[] = {
      embedding_cache_key("test-model", kQuery, 3, "Hi"),
      embedding_cache_key("test-model", kDocument, 3, "Hi"),
      embedding_cache_key("test-model", kQuery, 8, "Hi"),
      embedding_cache_key("test-mode", kQuery, 3, "lHi"),
      embedding_cache_key("a\0b"sv, kQuery, 3, "c"),
      embedding_cache_key("a", kQuery, 3, "b\0c"sv),
      embedding_cache_key("", kQuery, 0, ""),
      embedding_cache_key("", kDocument, 0, ""),
  };
  // Compares the 8 keys in 28 pairs. Joined without lengths, "test-model" + "Hi" and "test-mode" +
  // "lHi" would be the same bytes; the lengths 10 and 2 against 9 and 3 keep them apart. A zero
  // byte as separator would not be enough either: "a\0b", "c" and "a", "b\0c" would both read a,
  // 0, b, 0, c.
  for (std::size_t left = 0; left < std::size(keys); ++left) {
    for (std::size_t right = left + 1; right < std::size(keys); ++right) {
      EXPECT_NE(keys[left], keys[right]) << left << " " << right;
    }
  }
}

TEST(ChatCacheKey, FloatsInTheirShortest32BitForm) {
  // The text is what gets hashed, so 0.0 and -0.0 lead to different keys although they compare
  // equal as floats. Infinity and NaN have no JSON number and come out as null, the same text as
  // an absent option.
  const std::pair<float, std::string_view> cases[] = {
      {0.0f, "0.0"}, {1.0f, "1.0"},     {0.7f, "0.7"},     {0.25f, "0.25"},
      {-0.0f, "-0.0"}, {1e-7f, "1e-7"}, {0.1f, "0.1"},     {2.5e10f, "25000000000.0"},
      {3.4028235e38f, "3.4028235e38"},  {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, written] : cases) {
    ChatOptions options;
    options.top_p = value;
    const std::string json = options_json(options);
    // Keeps what precedes max_tokens, so the comma cut off there proves the number ended where
    // expected: for 0.7f the rest is {"temperature":null,"top_p":0.7. If the member were missing,
    // find would give npos, the whole text would stay and the comparison would fail.
    EXPECT_EQ(json.substr(0, json.find(",\"max_tokens\"")), "{\"temperature\":null,\"top_p\":" + std::string(written))
        << value;
  }
}

TEST(ChatCacheKey, EveryInputThatDecidesTheAnswerChangesTheKey) {
  const std::string base = chat_cache_key("m", hi(), {});

  EXPECT_NE(chat_cache_key("other", hi(), {}), base);
  EXPECT_NE(chat_cache_key("", hi(), {}), base);

  std::vector<Message> marked = hi();
  // The cache mark on a message is part of the key even though the text is unchanged.
  marked[0].cache = true;
  EXPECT_NE(chat_cache_key("m", marked, {}), base);

  std::vector<Message> two = {Message::from_text(Role::kUser, "a"), Message::from_text(Role::kAssistant, "b")};
  std::vector<Message> swapped = {two[1], two[0]};
  EXPECT_NE(chat_cache_key("m", two, {}), chat_cache_key("m", swapped, {}));

  ChatOptions with_temperature;
  // Zero is a set value, written 0.0, and must not be confused with an unset temperature, written
  // null.
  with_temperature.temperature = 0.0f;
  EXPECT_NE(chat_cache_key("m", hi(), with_temperature), base);

  ChatOptions empty_stop;
  // Likewise a stop list that is present but empty is not the same request as no stop list.
  empty_stop.stop = std::vector<std::string>{};
  EXPECT_NE(chat_cache_key("m", hi(), empty_stop), base);
}

TEST(ChatCacheKey, EqualMeaningGivesEqualKeys) {
  // A JSON null that is present hashes as an absent option.
  ChatOptions null_format;
  null_format.response_format = core::BoxedJson(Json(nullptr));
  EXPECT_EQ(chat_cache_key("m", hi(), null_format), chat_cache_key("m", hi(), {}));

  // Schema members built in different orders.
  ChatOptions first;
  first.tools.push_back({"t", "d", Json::parse(R"({"type":"object","properties":{"a":{},"b":{}}})")});
  ChatOptions second;
  // The same schema as above with members added in another order: properties before type, and b
  // before a. Equal keys mean the order of insertion does not reach the hash.
  Json parameters = Json::object();
  parameters["properties"] = Json::object({{"b", Json::object()}, {"a", Json::object()}});
  parameters["type"] = "object";
  second.tools.push_back({"t", "d", parameters});
  EXPECT_EQ(chat_cache_key("m", hi(), first), chat_cache_key("m", hi(), second));
}

TEST(ChatCacheKey, EmptyConversationAndEmptyIdentityHashTheDocumentedStream) {
  // The stream written out by hand: the tag and its zero byte, an empty
  // identity after its length 0, then "[]" after its length 2.
  std::string stream("tarnwick-cache-v2\0", 18);
  stream.append(8, '\0');
  // The explicit count matters: without it append would stop at the first zero byte and add 1 byte
  // instead of 8.
  stream.append("\x02\0\0\0\0\0\0\0", 8);
  stream.append("[]");
  const std::string options = options_json({});
  // The options are not empty even when none is set, so their real length goes in, low byte first.
  for (int byte_idx = 0; byte_idx < 8; ++byte_idx) stream.push_back(static_cast<char>(options.size() >> (8 * byte_idx)));
  stream.append(options);
  testing::TempDir dir;
  const std::string path = dir.file("stream");
  testing::write_file(path, stream);
  EXPECT_EQ(chat_cache_key("", {}, {}), testing::b3sum_file(path));
}

TEST(ChatCacheKey, KeysAreSixtyFourLowercaseHexCharacters) {
  for (const std::string& key : {chat_cache_key("m", hi(), {}), embedding_cache_key("", EmbeddingInput::kQuery, 0, "")}) {
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
}

// Keys of streams seen before are remembered per thread; many distinct
// requests asked over and over (more than there are remembered slots, on
// several threads at once) must keep giving the keys computed afresh.
TEST(ChatCacheKey, RepeatedRequestsKeepTheirKeys) {
  constexpr int kRequests = 40;
  std::vector<std::string> first;
  for (int request = 0; request < kRequests; ++request) {
    first.push_back(chat_cache_key("m", std::vector<Message>{Message::from_text(Role::kUser, std::to_string(request))}, {}));
  }
  std::set<std::string> distinct(first.begin(), first.end());
  // If two requests shared a key, a remembered key handed to the wrong request could go unnoticed
  // below.
  EXPECT_EQ(distinct.size(), first.size());
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    // The thread number is captured by value because the loop goes on changing it; the vector of
    // expected keys is shared by reference and from here on just read.
    threads.emplace_back([&, thread] {
      for (int round = 0; round < 50; ++round) {
        for (int request = 0; request < kRequests; ++request) {
          // 7 and 40 have no common factor, so a round asks for each of the 40 requests once, in
          // scattered order: thread 1 in round 0 starts 1, 8, 15, 22. Adding thread and round
          // shifts the start, so the threads tend to ask for different requests at the same
          // moment.
          const int asked = (request * 7 + thread + round) % kRequests;
          ASSERT_EQ(chat_cache_key("m", std::vector<Message>{Message::from_text(Role::kUser, std::to_string(asked))}, {}),
                    first[asked]);
        }
      }
    });
  }
  // Joining before the test ends is required: the threads refer to its locals, and destroying a
  // joinable std::thread terminates the program.
  for (std::thread& thread : threads) thread.join();
  // A long stream is not remembered but keyed the same way every time.
  const std::vector<Message> long_request = {Message::from_text(Role::kUser, std::string(40000, 'x'))};
  EXPECT_EQ(chat_cache_key("m", long_request, {}), chat_cache_key("m", long_request, {}));
}

// The conversations of key_oracle.py, built here on their own.
std::map<std::string, std::string> native_keys() {
  // The names are the link to the script's output. A case has to be added on both sides: one known
  // just to the script fails the name check, one known just here fails the final count.
  std::map<std::string, std::string> keys;
  {
    ChatOptions options;
    options.temperature = 0.7f;
    options.max_tokens = 256;
    keys["worked-example"] = chat_cache_key("test-model", hi(), options);
  }
  {
    std::vector<Message> messages;
    messages.push_back(Message::from_text(Role::kSystem, "You are terse."));
    Message user = Message::from_text(Role::kUser, "Weather?");
    user.content.push_back(ContentPart::from_image(ImageSource::from_url("https://example.com/sky.png")));
    messages.push_back(user);
    // Built by hand instead of with from_text, so this message carries a tool call and no text was
    // given to it.
    Message assistant;
    assistant.role = Role::kAssistant;
    // Arguments that mix a string, an integer, a fraction, a boolean and a null, with members out
    // of alphabetical order at both levels, so both sides must agree on ordering as well as on
    // number format.
    assistant.tool_calls.push_back(
        {"call_1", "search", Json::parse(R"({"q":"weather","limit":3,"nested":{"b":true,"a":null},"ratio":1.5})")});
    messages.push_back(assistant);
    Message tool = Message::from_text(Role::kTool, "sunny");
    tool.tool_call_id = "call_1";
    tool.name = "search";
    tool.cache = true;
    messages.push_back(tool);
    ChatOptions options;
    options.temperature = 0.7f;
    options.top_p = 1.0f;
    // The largest 32-bit unsigned value; the seed below is the largest 64-bit one, which a detour
    // through double would round to 18446744073709551616.
    options.max_tokens = 4294967295u;
    options.stop = std::vector<std::string>{"\n\n", "END"};
    options.seed = 18446744073709551615u;
    options.tools.push_back(
        {"search", "Searches the web",
         Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})")});
    options.response_format = core::BoxedJson(Json::parse(R"({"type":"json_object"})"));
    options.tool_choice = core::BoxedJson(Json("auto"));
    keys["tools"] = chat_cache_key("gpt-4o-mini", messages, options);
  }
  {
    // Mixes characters JSON must escape (quote, backslash, control characters) with ones it may
    // leave alone (slash, DEL, multi-byte UTF-8), since another choice of escape means other bytes
    // and another key. The slash also ends the \x7f escape, which would otherwise take in a
    // following hex digit.
    Message user = Message::from_text(Role::kUser, "héllo \"quoted\" \\ back\tslash\n\x01\x7f/ 😀 中文\b\f\r");
    user.content.push_back(ContentPart::from_image(ImageSource::from_base64("image/png", "iVBORw0KGgo=")));
    user.name = "ünïcode";
    ChatOptions options;
    options.temperature = 0.0f;
    options.top_p = 0.25f;
    options.stop = std::vector<std::string>{};
    keys["unicode"] = chat_cache_key("模型-ü", std::vector<Message>{user}, options);
  }
  {
    ChatOptions options;
    options.temperature = 1e-7f;
    options.top_p = 3.4028235e38f;
    // Zero for max_tokens and seed is a set value, so it has to be written as 0 and not dropped as
    // if absent.
    options.max_tokens = 0;
    options.seed = 0;
    options.tool_choice = core::BoxedJson(Json::parse(R"({"type":"function","function":{"name":"x"}})"));
    keys["edges"] = chat_cache_key("", {}, options);
  }
  return keys;
}

TEST(ChatCacheKey, MatchesTheStreamBuiltIndependentlyAndHashedByB3sum) {
  const char* source_dir = std::getenv("TARNWICK_SOURCE_DIR");
  // Must come before the path is built, because adding a null pointer to a std::string is
  // undefined. An unset variable fails the test and does not skip it.
  ASSERT_NE(source_dir, nullptr);
  std::istringstream lines(
      testing::run_command(std::string("python3 ") + source_dir + "/tests/native/cache/key_oracle.py"));
  const std::map<std::string, std::string> native = native_keys();
  std::size_t compared = 0;
  std::string name;
  std::string key;
  // Reads pairs split at whitespace, so a case name must not contain a space.
  while (lines >> name >> key) {
    // Stops at an unknown name, for which at() below would throw.
    ASSERT_TRUE(native.count(name)) << name;
    EXPECT_EQ(native.at(name), key) << name;
    ++compared;
  }
  // Without this count a script that printed nothing would pass, as the loop would not run once.
  EXPECT_EQ(compared, native.size());
}

}  // namespace
}  // namespace tarnwick::cache
