// How each service's reply becomes the shared result shape. Replies are
// outside input: every member is looked up leniently, and a shape the
// service did not promise gives fewer hits, never a failure.
#include <nlohmann/json.hpp>

#include "tarnwick/service/json_members.hpp"
#include "tarnwick/tools/search/search_tools.hpp"

namespace tarnwick::tools::search {

namespace {

using core::Json;
using service::json_array;
using service::json_member;
using service::json_string;

std::string string_or_empty(const Json& object, std::string_view key) {
  const std::string* value = json_string(object, key);
  return value != nullptr ? *value : std::string();
}

Json hit(std::string title, std::string url, std::string snippet) {
  return Json{{"snippet", std::move(snippet)}, {"title", std::move(title)}, {"url", std::move(url)}};
}

// The first `count` elements of `array` (when it is one) as hits, the
// snippet read from `snippet_key`.
Json listed_hits(const Json* array, std::size_t count, std::string_view snippet_key) {
  Json results = Json::array();
  if (array == nullptr) return Json{{"results", std::move(results)}};
  for (const Json& element : *array) {
    if (results.size() == count) break;
    results.push_back(hit(string_or_empty(element, "title"), string_or_empty(element, "url"),
                          string_or_empty(element, snippet_key)));
  }
  return Json{{"results", std::move(results)}};
}

// A related topic gives a hit only when it links somewhere; its text reads
// "title - snippet", or is both when it has no separator.
void push_topic(const Json& topic, Json& results) {
  const std::string* url = json_string(topic, "FirstURL");
  if (url == nullptr || url->empty()) return;
  const std::string text = string_or_empty(topic, "Text");
  constexpr std::string_view kSeparator = " - ";
  const std::size_t split = text.find(kSeparator);
  if (split == std::string::npos) {
    results.push_back(hit(text, *url, text));
  } else {
    results.push_back(hit(text.substr(0, split), *url, text.substr(split + kSeparator.size())));
  }
}

}  // namespace

Json brave_hits(const Json& reply, std::size_t count) {
  const Json* web = service::json_object(reply, "web");
  return listed_hits(web != nullptr ? json_array(*web, "results") : nullptr, count, "description");
}

Json tavily_hits(const Json& reply, std::size_t count) { return listed_hits(json_array(reply, "results"), count, "content"); }

Json duckduckgo_hits(const Json& reply, std::size_t count) {
  Json results = Json::array();
  const std::string* abstract = json_string(reply, "AbstractText");
  const std::string* abstract_url = json_string(reply, "AbstractURL");
  if (count > 0 && abstract != nullptr && !abstract->empty() && abstract_url != nullptr && !abstract_url->empty()) {
    const std::string* heading = json_string(reply, "Heading");
    results.push_back(hit(heading != nullptr ? *heading : "Summary", *abstract_url, *abstract));
  }
  if (const Json* topics = json_array(reply, "RelatedTopics")) {
    for (const Json& element : *topics) {
      if (results.size() >= count) break;
      if (const Json* group = json_array(element, "Topics")) {
        for (const Json& topic : *group) {
          if (results.size() >= count) break;
          push_topic(topic, results);
        }
      } else {
        push_topic(element, results);
      }
    }
  }
  return Json{{"results", std::move(results)}};
}

Json tavily_extract_result(const Json& reply) {
  Json results = Json::array();
  Json failed = Json::array();
  if (const Json* listed = json_array(reply, "results")) {
    for (const Json& element : *listed) {
      // A present raw_content wins even when it is not text: the service
      // chose it over the summary.
      const Json* raw = json_member(element, "raw_content");
      const Json* content = raw != nullptr ? raw : json_member(element, "content");
      results.push_back(Json{{"content", content != nullptr && content->is_string() ? content->get<std::string>() : ""},
                             {"url", string_or_empty(element, "url")}});
    }
  }
  if (const Json* listed = json_array(reply, "failed_results")) {
    for (const Json& element : *listed) {
      const std::string* error = json_string(element, "error");
      failed.push_back(Json{{"error", error != nullptr ? *error : "unknown"}, {"url", string_or_empty(element, "url")}});
    }
  }
  return Json{{"failed_results", std::move(failed)}, {"results", std::move(results)}};
}

}  // namespace tarnwick::tools::search
