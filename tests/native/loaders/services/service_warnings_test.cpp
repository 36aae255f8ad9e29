// What the service loaders cut short is never silent: each cut is a warning
// event naming it. Replies come from the scripted fake (tests/fakes).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server_process.hpp"
#include "support/trace_recorder.hpp"
#include "tarnwick/loaders/services/drive.hpp"
#include "tarnwick/loaders/services/notion.hpp"
#include "tarnwick/loaders/services/repository_files.hpp"
#include "tarnwick/loaders/services/slack.hpp"
#include "log_lines.hpp"

namespace tarnwick::loaders::services {
namespace {

using nlohmann::json;

// Settings shared by the two GitLab tree tests; the fake has to be running already, because its
// address is copied in here.
GitLabFilesSettings gitlab_files_settings(const testing::FakeServerProcess& fake) {
  GitLabFilesSettings settings;
  settings.token = "t";
  settings.project = "1";
  settings.base_url = fake.base_url();
  return settings;
}

TEST(ServiceLoaderWarnings, GithubTruncatedTree) {
  testing::FakeServerProcess fake("http_fake.py");
  // Two replies in the order they are asked for: the tree listing, marked as truncated, then the
  // content of its one file. The file still loads, so truncation costs a warning and not the
  // documents already listed.
  fake.script(json::array({{{"json", {{"tree", json::array({{{"path", "a.txt"}, {"type", "blob"}}})},
                                      {"truncated", true}}}},
                           {{"json", {{"path", "a.txt"}, {"content", "YQ=="}}}}}));
  testing::TraceRecorder recorder;
  GithubFilesSettings settings;
  settings.token = "t";
  settings.owner = "o";
  settings.repo = "r";
  settings.base_url = fake.base_url();
  EXPECT_EQ(GithubFilesLoader(settings).load().size(), 1u);
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::github_files"),
                       "WARN tarnwick_loaders::github_files the service truncated the tree listing"));
}

TEST(ServiceLoaderWarnings, GitLabTreeThatKeepsPagingStopsAtTheCap) {
  testing::FakeServerProcess fake("http_fake.py");
  json replies = json::array();
  // Scripts 1001 pages, one more than the cap, so that the cap ends the paging and not a lack of
  // replies.
  for (int page = 0; page <= 1000; ++page) {
    json full_page = json::array();
    for (int entry = 0; entry < 100; ++entry) {
      // Each path is unique, such as d7/42, because a page without new entries would stop the
      // paging early. The type is tree, so there is no file to fetch and the requests counted
      // below are all listings.
      full_page.push_back({{"type", "tree"}, {"path", "d" + std::to_string(page) + "/" + std::to_string(entry)}});
    }
    replies.push_back({{"json", full_page}});
  }
  fake.script(replies);
  testing::TraceRecorder recorder;
  EXPECT_TRUE(GitLabFilesLoader(gitlab_files_settings(fake)).load().empty());
  EXPECT_EQ(fake.requests().size(), 1000u);
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::gitlab_files"),
                       "tree paging stopped at the page cap; files past it are not loaded pages=1000"));
}

TEST(ServiceLoaderWarnings, GitLabTreeThatRepeatsItsPageStopsAtTheRepeat) {
  testing::FakeServerProcess fake("http_fake.py");
  // This constructor makes an array of 100 copies of the one entry.
  const json full_page(100, {{"type", "tree"}, {"path", "d"}});
  json replies = json::array();
  for (int page = 0; page < 10; ++page) replies.push_back({{"json", full_page}});
  fake.script(replies);
  testing::TraceRecorder recorder;
  EXPECT_TRUE(GitLabFilesLoader(gitlab_files_settings(fake)).load().empty());
  // The first page is new and the second adds nothing, so the other eight replies are never
  // requested.
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::gitlab_files"), "a page added nothing new; stopping pages=2"));
}

TEST(ServiceLoaderWarnings, SlackThreadLongerThanOneAnswer) {
  testing::FakeServerProcess fake("http_fake.py");
  // The claimed 2000 replies make the loader ask for the thread; the answer below brings one of
  // them and says that there are more.
  const json parent = {{"ts", "1.0"}, {"text", "p"}, {"reply_count", 2000}};
  fake.script(json::array({{{"json", {{"ok", true}, {"messages", json::array({parent})}}}},
                           {{"json", {{"ok", true}, {"has_more", true},
                                      {"messages", json::array({parent, {{"ts", "1.1"}, {"text", "r"}}})}}}}}));
  testing::TraceRecorder recorder;
  SlackSettings settings;
  settings.api_key = "k";
  settings.channel_id = "C1";
  settings.base_url = fake.base_url();
  settings.include_threads = true;
  // The parent comes back in the thread reply too, but must be counted once: one parent and one
  // reply make two documents.
  EXPECT_EQ(SlackLoader(settings).load().size(), 2u);
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::slack"), "thread longer than one replies page"));
}

TEST(ServiceLoaderWarnings, NotionNestedBlocksAndRepeatedCursor) {
  testing::FakeServerProcess fake("http_fake.py");
  // A block that has text of its own and claims children. The text is read, while the children are
  // only counted for the warning.
  const json nested = {{"type", "toggle"}, {"has_children", true},
                       {"toggle", {{"rich_text", json::array({{{"plain_text", "t"}}})}}}};
  const json page = {{"results", json::array({nested})}, {"has_more", true}, {"next_cursor", "again"}};
  // The 404 answers the first request and must not end the load. The pages that follow all name
  // the same next cursor, which would keep paging going for ever.
  fake.script(json::array({{{"status", 404}}, {{"json", page}}, {{"json", page}}, {{"json", page}}}));
  testing::TraceRecorder recorder;
  NotionSettings settings;
  settings.source = NotionPages{{"p"}};
  settings.api_key = "k";
  settings.base_url = fake.base_url();
  const Documents documents = NotionLoader(settings).load();
  // Fatal, because documents[0] is read next.
  ASSERT_EQ(documents.size(), 1u);
  // Two pages of one block each were read before the cursor repeated, which also explains blocks=2
  // below.
  EXPECT_EQ(documents[0].content, "t\nt");
  const std::vector<std::string> lines = recorder.lines_of("tarnwick_loaders::notion");
  EXPECT_TRUE(has_line(lines, "the service repeated a page cursor"));
  EXPECT_TRUE(has_line(lines, "blocks nested under others are not read page_id=p blocks=2"));
}

TEST(ServiceLoaderWarnings, DriveBodyPastTheBound) {
  testing::FakeServerProcess fake("http_fake.py");
  // The file body is a piece of 1 MiB sent 17 times, 17825792 bytes in all, so the fake need not
  // hold it in its script.
  fake.script(json::array({{{"json", {{"files", json::array({{{"id", "big"}, {"mimeType", "text/plain"}}})}}}},
                           {{"pieces", json::array({{{"data", std::string(1 << 20, 'x')}, {"repeat", 17}}})}}}));
  testing::TraceRecorder recorder;
  GoogleDriveSettings settings;
  settings.access_token = "t";
  settings.base_url = fake.base_url();
  // A file past the bound is left out as a whole; no shortened document takes its place.
  EXPECT_TRUE(GoogleDriveLoader(settings).load().empty());
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::gdrive"), "file body larger than the loader's bound"));
}

TEST(RepositoryFiles, StripWhitespaceRemovesExactlyWhiteSpace) {
  EXPECT_EQ(strip_whitespace("a\tb\nc\x0b" "d\x0c" "e\rf g\u0085h\u00a0i\u1680j\u2000k\u200al\u2028m\u2029n\u202fo"
                             "\u205fp\u3000q"),
            "abcdefghijklmnopq");
  // These three characters are invisible, but Unicode does not class them as white space, so they
  // must stay.
  EXPECT_EQ(strip_whitespace("\u200bzero\u180ewidth\ufeff"), "\u200bzero\u180ewidth\ufeff");
}

TEST(RepositoryFiles, NormalizedExtensionsAndDefaults) {
  // Extensions are lowered and get a leading dot if they lack one. Inner dots do not count, so
  // tar.GZ becomes .tar.gz, and the empty string becomes a lone dot.
  EXPECT_EQ(normalized_extensions({"RS", ".Md", "", "tar.GZ"}),
            (std::vector<std::string>{".rs", ".md", ".", ".tar.gz"}));
  // Compares order as well as content, so a change to the defaults has to be repeated here.
  EXPECT_EQ(default_exclude_paths(),
            (std::vector<std::string>{"node_modules/", "vendor/", "target/", "dist/", "build/", ".git/",
                                      "__pycache__/", ".venv/", ".lock", ".min.js", ".min.css"}));
}

}  // namespace
}  // namespace tarnwick::loaders::services
