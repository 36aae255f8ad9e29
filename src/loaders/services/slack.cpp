/*
 * Loads a Slack channel's messages as documents, page by page, with the replies of threaded
 * messages when asked. load() drives it: the session sends and checks each call,
 * slack_message_to_document turns a message into a document or nothing, and the collector keeps
 * the documents and counts them against the limit. Reaching the limit travels up as a true return,
 * on which load() hands over what was gathered. Session and collector refer to the loader's
 * settings without owning them, so the settings must outlive both.
 */
#include "tarnwick/loaders/services/slack.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service_client.hpp"
#include "tarnwick/service/json_members.hpp"
#include "tarnwick/service/redaction.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::loaders::services {

namespace {

constexpr const char kSlackTarget[] = "tarnwick_loaders::slack";
// Both the page size asked for and the size at which a thread is reported as possibly cut short.
constexpr std::size_t kSlackThreadLimit = 1000;

using service::json_string;

// A query of form-encoded pairs, in the order given: letters, digits and
// "*-._" as they are, a blank as "+", every other byte as %XX.
std::string slack_form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string query;
  const auto append = [&](std::string_view text) {
    for (const char character : text) {
      // Plain char may be signed; the shifts and masks below need 0 to 255 to index kDigits.
      const auto byte = static_cast<unsigned char>(character);
      if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
          byte == '*' || byte == '-' || byte == '.' || byte == '_') {
        query.push_back(character);
      } else if (byte == ' ') {
        query.push_back('+');
      } else {
        // High half first: ":" is 0x3A and becomes "%3A"; a two-byte UTF-8 letter such as C3 A9
        // becomes "%C3%A9".
        query += {'%', kDigits[byte >> 4], kDigits[byte & 15]};
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // Separators go only between pairs, so a caller joining two results must add the "&" itself.
    if (!query.empty()) query.push_back('&');
    append(name);
    query.push_back('=');
    append(value);
  }
  return query;
}

class SlackSession {
 public:
  explicit SlackSession(const SlackSettings& settings)
      : settings_(settings),
        base_(service::without_trailing_slashes(settings.base_url)),
        client_(make_client(settings.timeout, settings.base_url, settings.api_key, {}, kMaxServiceBodyBytes)) {}

  // The answer of one method, checked for its status and its `ok`.
  core::Json call(std::string_view method, const std::string& query) const {
    const http::Reply reply = get_reply(client_, fmt::format("{}/{}?{}", base_, method, query),
                                                 {service::bearer_authorization(settings_.api_key)});
    const std::string prefix = fmt::format("slack {}", method);
    // Checked before the body is read as JSON, so a refused call is reported by its status.
    if (!service::is_success(reply.status)) client_.fail_status(reply, refused_call(prefix + " "));
    core::Json answer = read_json(reply);
    const core::Json* ok = service::json_member(answer, "ok");
    // Slack can refuse a call inside a successful HTTP reply. A missing, non-boolean or false `ok`
    // counts as refusal; with error "invalid_auth" the message ends in "api: invalid_auth".
    if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) {
      const std::string* error = json_string(answer, "error");
      throw LoaderError::message(fmt::format("{} api: {}", prefix, error ? *error : "unknown"));
    }
    return answer;
  }

 private:
  const SlackSettings& settings_;
  std::string_view base_;
  service::Client client_;
};

// One collector serves the whole load, so channel messages and thread replies share one limit.
// Messages that give no document don't count.
class SlackCollector {
 public:
  explicit SlackCollector(const SlackSettings& settings) : settings_(settings) {}

  // Adds the message's document, if any; true once the limit is reached.
  bool add(const core::Json& message) {
    std::optional<core::Document> document = slack_message_to_document(settings_, message);
    if (!document) return false;
    documents_.push_back(std::move(*document));
    return settings_.max_messages && documents_.size() >= *settings_.max_messages;
  }

  // Empties the collector by moving, so it is called last.
  Documents take() { return std::move(documents_); }

 private:
  const SlackSettings& settings_;
  Documents documents_;
};

bool slack_has_replies(const core::Json& message) {
  const core::Json* count = service::json_member(message, "reply_count");
  // The unsigned test comes first because is_number_integer() also holds for unsigned values, and
  // a huge one would not fit the signed read.
  const bool is_counted = count != nullptr && ((count->is_number_unsigned() && count->get<std::uint64_t>() >= 1) ||
                                               (count->is_number_integer() && count->get<std::int64_t>() >= 1));
  // load() reads `ts` as a string without checking again, so this condition must stay.
  return is_counted && json_string(message, "ts") != nullptr;
}

// Adds the replies of a threaded message; true once the limit is reached.
bool add_slack_thread(const SlackSettings& settings, const SlackSession& session, const std::string& ts,
                SlackCollector& collector) {
  const core::Json answer = session.call(
      "conversations.replies",
      slack_form_query({{"channel", settings.channel_id}, {"ts", ts}, {"limit", std::to_string(kSlackThreadLimit)}}));
  const core::Json* messages = service::json_array(answer, "messages");
  if (messages == nullptr) return false;
  const core::Json* more = service::json_member(answer, "has_more");
  // A full page counts as cut short even without `has_more`. The warning does not stop the load;
  // the replies at hand are still added.
  if ((more != nullptr && more->is_boolean() && more->get<bool>()) || messages->size() >= kSlackThreadLimit) {
    TARNWICK_WARN(kSlackTarget, "thread longer than one replies page; later replies are not loaded",
                  {"channel", settings.channel_id}, {"ts", ts});
  }
  // Slack puts the parent message first, and load() has already offered it to the collector, so
  // index 0 is skipped.
  for (std::size_t index = 1; index < messages->size(); ++index) {
    if (collector.add((*messages)[index])) return true;
  }
  return false;
}

}  // namespace

std::optional<core::Document> slack_message_to_document(const SlackSettings& settings, const core::Json& message) {
  const std::string* text = json_string(message, "text");
  if (text == nullptr || text->empty()) return std::nullopt;
  core::Document document;
  document.content = *text;
  document.metadata.emplace("channel", core::Json(settings.channel_id));
  for (const char* key : {"user", "ts", "type"}) {
    if (const std::string* value = json_string(message, key)) document.metadata.emplace(key, core::Json(*value));
  }
  const std::string* ts = json_string(message, "ts");
  // Channel and timestamp together, as in "C1:1700000000.000100", since a timestamp identifies a
  // message only within its channel.
  if (ts != nullptr) document.id = fmt::format("{}:{}", settings.channel_id, *ts);
  // A thread's parent carries its own `ts` as `thread_ts`; only a differing value marks a reply
  // and is recorded.
  if (const std::string* thread_ts = json_string(message, "thread_ts"); thread_ts && ts && *thread_ts != *ts) {
    document.metadata.emplace("thread_ts", core::Json(*thread_ts));
  }
  document.metadata.emplace("source", core::Json(fmt::format("slack:{}", settings.channel_id)));
  return document;
}

// A failed call throws out of here, and the documents gathered so far are lost with the collector.
Documents SlackLoader::load() const {
  const SlackSession session(settings_);
  SlackCollector collector(settings_);
  service::Pager guard(kSlackTarget, service::kCursorPaging);
  std::optional<std::string> cursor;
  for (;;) {
    std::string query = slack_form_query({{"channel", settings_.channel_id}, {"limit", "100"}});
    // Cursors may hold characters that need encoding: "=" is sent as "%3D". The filters below are
    // repeated on every page.
    if (cursor) query += "&" + slack_form_query({{"cursor", *cursor}});
    if (settings_.oldest) query += "&" + slack_form_query({{"oldest", *settings_.oldest}});
    if (settings_.latest) query += "&" + slack_form_query({{"latest", *settings_.latest}});
    const core::Json page = session.call("conversations.history", query);
    if (const core::Json* messages = service::json_array(page, "messages")) {
      for (const core::Json& message : *messages) {
        if (collector.add(message)) return collector.take();
        // Replies follow their parent directly in the result. A parent without text still has its
        // thread loaded.
        if (settings_.include_threads && slack_has_replies(message) &&
            add_slack_thread(settings_, session, message["ts"].get_ref<const std::string&>(), collector)) {
          return collector.take();
        }
      }
    }
    const core::Json* metadata = service::json_object(page, "response_metadata");
    const std::string* next = metadata != nullptr ? json_string(*metadata, "next_cursor") : nullptr;
    // Paging also ends when the guard turns the cursor down; that is no error, and the documents
    // so far are returned.
    if (next == nullptr || next->empty() || !guard.admit(*next)) return collector.take();
    // Copied because `next` points into `page`, which is destroyed at the end of this round.
    cursor = *next;
  }
}

}  // namespace tarnwick::loaders::services
