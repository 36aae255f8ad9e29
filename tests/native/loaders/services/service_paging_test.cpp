// The service loaders end paging that a service would keep up for ever, and
// say so (and say when they read only the first page of an issue's comments
// or notes) with warning events; scripted replies of the generic fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server_process.hpp"
#include "service_client.hpp"
#include "support/trace_recorder.hpp"
#include "tarnwick/loaders/services/issue_trackers.hpp"
#include "log_lines.hpp"

namespace tarnwick::loaders::services {
namespace {

using nlohmann::json;

// Builds one reply page of issues numbered from first to first + count - 1, each claiming the same
// number of comments.
json github_page(int first, int count, int comments = 0) {
  json page = json::array();
  for (int number = first; number < first + count; ++number) page.push_back({{"number", number}, {"comments", comments}});
  return page;
}

TEST(Pager, StopsAfterTheCapWithAWarning) {
  // Created before the code under test runs, so that it is there to catch the warnings.
  testing::TraceRecorder recorder;
  service::Pager guard("tarnwick_loaders::test");
  // Uses up the whole allowance of 1000 pages; the next request is the first to be refused.
  for (std::uint64_t page = 0; page < service::kMaxPages; ++page) ASSERT_TRUE(guard.may_request());
  EXPECT_FALSE(guard.may_request());
  // A cursor is fresh once: the second sight of "a" is refused and logged.
  EXPECT_TRUE(guard.is_fresh("a"));
  EXPECT_FALSE(guard.is_fresh("a"));
  EXPECT_TRUE(guard.added_items(1));
  // A page that adds no items is the third reason to stop, and the source of the third line.
  EXPECT_FALSE(guard.added_items(0));
  const auto lines = recorder.lines_of("tarnwick_loaders::test");
  // Fatal on purpose, since the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "WARN tarnwick_loaders::test paging stopped after too many pages pages=1000");
  EXPECT_EQ(lines[1], "WARN tarnwick_loaders::test paging repeated a cursor; stopping pages=1000");
}

TEST(Pager, CountingCursorsLeavesRoomForTheFirstPageAndSaysSoInItsOwnWords) {
  testing::TraceRecorder recorder;
  service::Pager guard("tarnwick_loaders::test", service::kCursorPaging);
  EXPECT_TRUE(guard.admit("a"));
  // The repeat is logged with pages=1, so a refused cursor does not raise the count.
  EXPECT_FALSE(guard.admit("a"));
  // With the first page, asked for without a cursor, 999 cursors fill the cap.
  for (std::uint64_t page = 2; page < service::kMaxPages; ++page) ASSERT_TRUE(guard.admit(std::to_string(page)));
  // The loop admitted 2 to 999, which is 998 cursors. With "a" that makes 999, and the first page
  // brings the total to 1000.
  EXPECT_FALSE(guard.admit("past the cap"));
  EXPECT_EQ(recorder.lines_of("tarnwick_loaders::test"),
            (std::vector<std::string>{
                "WARN tarnwick_loaders::test the service repeated a page cursor; paging stops pages=1",
                "WARN tarnwick_loaders::test paging stopped at the page cap pages=1000"}));
}

TEST(GithubIssuesLoader, RepeatedPagesAndCutCommentsAreWarnedOf) {
  testing::FakeServerProcess fake("http_fake.py");
  testing::TraceRecorder recorder;
  // A full page of 100 issues, scripted twice. The repeat is noticed only after its issues were
  // taken, hence 200 documents and not 100.
  const json page = github_page(1, 100);
  fake.script(json::array({{{"json", page}}, {{"json", page}}}));
  GithubIssuesSettings settings;
  settings.token = "t";
  settings.owner = "o";
  settings.repo = "r";
  settings.max_issues = std::nullopt;
  settings.base_url = fake.base_url();
  EXPECT_EQ(GithubIssuesLoader(settings).load().size(), 200u);
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::github"), "a page added nothing new; stopping"));

  // One issue that claims 250 comments, followed by an empty comments reply. The warning must
  // therefore rest on the claimed number and not on how many comments arrived.
  fake.script(json::array({{{"json", github_page(5, 1, 250)}}, {{"json", json::array()}}}));
  settings.include_comments = true;
  EXPECT_EQ(GithubIssuesLoader(settings).load().size(), 1u);
  // The item is written as owner, repository and issue number.
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::github"),
                       "only the first page was read what=comments item=o/r#5"));
}

TEST(GitLabIssuesLoader, CutNotesAreWarnedOf) {
  testing::FakeServerProcess fake("http_fake.py");
  testing::TraceRecorder recorder;
  json notes = json::array();
  // The scripted issue carries no count of notes, so a full page of 100 is the sign that more may
  // follow.
  for (int index = 0; index < 100; ++index) notes.push_back({{"body", "n"}});
  fake.script(json::array({{{"json", json::array({{{"iid", 3}}})}}, {{"json", notes}}}));
  GitLabIssuesSettings settings;
  settings.token = "t";
  settings.project = "9";
  settings.base_url = fake.base_url();
  settings.include_notes = true;
  EXPECT_EQ(GitLabIssuesLoader(settings).load().size(), 1u);
  // Project 9 and iid 3 make up the item name.
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::gitlab"), "what=notes item=9#3"));
}

TEST(LinearIssuesLoader, CircularCursorsAndMissingIssuesAreWarnedOf) {
  testing::FakeServerProcess fake("http_fake.py");
  testing::TraceRecorder recorder;
  const json page = {{"data", {{"issues", {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "c"}}},
                                           {"nodes", json::array({{{"id", "1"}}})}}}}}};
  // Differs from the first page in its node alone. The cursor "c" comes back, so the load stops by
  // the cursor, yet the new issue on this page is kept and two documents result.
  const json other = {{"data", {{"issues", {{"pageInfo", {{"hasNextPage", true}, {"endCursor", "c"}}},
                                            {"nodes", json::array({{{"id", "2"}}})}}}}}};
  fake.script(json::array({{{"json", page}}, {{"json", other}}}));
  LinearIssuesSettings settings;
  settings.api_key = "k";
  settings.base_url = fake.base_url() + "/graphql";
  EXPECT_EQ(LinearIssuesLoader(settings).load().size(), 2u);
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::linear"), "paging repeated a cursor; stopping"));

  // The second page answers with null issues. What the first page gave is kept, and the gap is
  // logged rather than thrown.
  fake.script(json::array({{{"json", page}}, {{"json", {{"data", {{"issues", nullptr}}}}}}}));
  EXPECT_EQ(LinearIssuesLoader(settings).load().size(), 1u);
  EXPECT_TRUE(has_line(recorder.lines_of("tarnwick_loaders::linear"), "linear answered without issues"));
}

}  // namespace
}  // namespace tarnwick::loaders::services
