// The sitemap loader's warnings, which Python cannot observe: a child or a
// page that is skipped says which and why, as one warning event each.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server_process.hpp"
#include "support/recorded_events.hpp"
#include "tarnwick/loaders/web/web.hpp"

namespace tarnwick::loaders::web {
namespace {

using nlohmann::json;

// Locations go into the XML as given, with no escaping, so callers must pass URLs free of `&` and
// `<`. An empty list gives `<urlset></urlset>`.
std::string urlset(const std::vector<std::string>& urls) {
  std::string xml = "<urlset>";
  for (const std::string& url : urls) xml += "<url><loc>" + url + "</loc></url>";
  return xml + "</urlset>";
}

TEST(SitemapLoader, WarnsOfEverySkippedChildAndPage) {
  testing::FakeServerProcess fake("http_fake.py");
  const std::string base = fake.base_url();
  // No reply is scripted for this child. If the loader asked for it, the request would use up a
  // later reply and shift the ones after it.
  const std::string off_site = "http://localhost:" + std::to_string(fake.port()) + "/other.xml";
  // Replies in the order the loader asks: the index, its two reachable
  // children, then the two pages.
  fake.script(json::array({
      {{"body", "<sitemapindex><sitemap><loc>" + base + "/bad.xml</loc></sitemap><sitemap><loc>" + off_site +
                    "</loc></sitemap><sitemap><loc>" + base + "/good.xml</loc></sitemap></sitemapindex>"}},
      {{"status", 500}, {"body", "boom"}},
      {{"body", urlset({base + "/a", base + "/b", base + "/c"})}},
      {{"body", "page a"}},
      {{"status", 302}, {"headers", {{"Location", "http://127.0.0.2:9/inside"}}}},
      {{"status", 404}, {"body", "not here"}},
  }));
  auto events = std::make_shared<testing::RecordedEvents>();
  // The recorder is in place only around the load and is taken out before the first ASSERT, which
  // returns from the test on failure and would otherwise leave it installed.
  trace::TEST_replace_subscriber(events);
  const Documents documents = SitemapLoader(base + "/index.xml", SitemapOptions{}).load();
  trace::TEST_replace_subscriber(nullptr);

  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].content, "page a");
  const std::vector<std::string> lines = events->lines();
  // The off-site child is reported first although bad.xml stands before it in the index, so this
  // order is part of what the test pins down.
  ASSERT_EQ(lines.size(), 4u);
  const std::string prefix = "WARN tarnwick_loaders::sitemap ";
  EXPECT_EQ(lines[0], prefix + "sitemap child skipped: " + off_site + ": not on the sitemap's scheme and host");
  EXPECT_EQ(lines[1], prefix + "sitemap child fetch failed: " + base + "/bad.xml: sitemap " + base +
                          "/bad.xml 500 Internal Server Error: boom");
  // Page b answers with a redirect to another host, and the refusal shows up as a fetch failure.
  // Only the start is compared, which leaves the detail after "refused" free.
  EXPECT_TRUE(lines[2].starts_with(prefix + "sitemap page fetch failed: " + base + "/b: http: egress refused"))
      << lines[2];
  EXPECT_EQ(lines[3], prefix + "sitemap page skipped: " + base + "/c: 404 Not Found");
}

// Tag names match in either case, and text is trimmed and decoded. A blank location, the longer
// tag `<location>` and a CDATA section add no entry, which leaves three from the five `<loc>` and
// `<location>` candidates that hold text or blanks.
TEST(ParseSitemap, ReadsLocationsOfUrlSetsAndIndexes) {
  const SitemapEntries pages =
      parse_sitemap("<urlset><loc>a</loc><LOC>\n  b &amp; c \n</LOC><loc> </loc><location>d</loc><loc><![CDATA[e]]></loc>");
  EXPECT_EQ(pages.page_urls, (std::vector<std::string>{"a", "b & c", "d"}));
  EXPECT_TRUE(pages.sitemap_urls.empty());
  // The mixed-case marker counts even inside an XML comment, and it moves x from the pages to the
  // child sitemaps.
  const SitemapEntries index = parse_sitemap("<!-- <SitemapIndex --><loc>x</loc>");
  EXPECT_TRUE(index.page_urls.empty());
  EXPECT_EQ(index.sitemap_urls, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(parse_sitemap("").page_urls.empty());
}

}  // namespace
}  // namespace tarnwick::loaders::web
