// HttpRequestTool, WebFetchTool and WebhookTool: the constructors turn their
// arguments into the native tools' settings.
#include "tools/web_tools.hpp"

#include <fmt/format.h>

#include "tarnwick/tools/web/web_tools.hpp"
#include "tools/extract.hpp"
#include "tools/tools.hpp"

namespace tarnwick::py::tools {

namespace {

namespace web = tarnwick::tools::web;

// Each create checks the arguments that can be judged at once, raising ValueError for a bad one,
// then fills a native config, builds the native tool from it and stores it in native_. Optional
// arguments follow one pattern: None leaves the config's own default untouched, and a given value
// replaces it. HttpRequestTool and WebFetchTool share the check of allow_private, which has to run
// before the list is moved into the config. WebhookTool instead turns its preset into an enum
// value first, because the default name and description depend on it. No request is made while a
// tool is being built.
constexpr std::string_view kHttpRequestToolDoc =
    "Lets an agent call HTTP endpoints: the model chooses the method, URL, headers and JSON\n"
    "body, and reads back the status, the response headers and the body (parsed as JSON\n"
    "when it is JSON).\n\n"
    "The allowed methods default to GET only; `allowed_methods` replaces that set (names\n"
    "are upper-cased; an empty list allows nothing). `allowed_hosts` is an optional\n"
    "allow-list of host names for defence in depth, checked again on every redirect.\n"
    "Hosts whose addresses are not public (loopback, private networks, link-local such\n"
    "as 169.254.169.254, multicast) are refused unless `allow_private` names them: host\n"
    "names, addresses or networks such as \"10.0.0.0/8\".";

// The values 8192 and 4000 in the example are free choices; the constructor's own default for
// default_max_chars is 16384, set in the signature below.
constexpr std::string_view kWebFetchToolDoc =
    "Turns a URL into clean text with a built-in HTML stripper: no API key, no outside\n"
    "service. Tags, scripts, styles and navigation boilerplate are removed. A cheaper\n"
    "alternative to `TavilyExtractTool` for known static pages.\n\n"
    "Pages on hosts whose addresses are not public (loopback, private networks,\n"
    "link-local, multicast) are refused unless `allow_private` names them: host names,\n"
    "addresses or networks such as \"10.0.0.0/8\".\n\n"
    "    fetch = WebFetchTool(default_max_chars=8192)\n"
    "    # an agent calls it with {\"url\": \"https://example.com/docs\", \"max_chars\": 4000}";

// The agent sees only the tool's name and description, never the URL, which is why several
// channels need instances with distinct names.
constexpr std::string_view kWebhookToolDoc =
    "Posts agent messages to Slack, Discord or generic incoming webhooks. The URL is fixed\n"
    "at construction and is not a tool argument, so an agent cannot redirect the target.\n\n"
    "Payloads by preset: slack sends `text` (with an optional `username`); discord sends\n"
    "`content` (with an optional `username`); generic forwards the agent's `message`\n"
    "verbatim as the POST body, which must be valid JSON.\n\n"
    "Use one instance per channel, each with its own `name=`, so that the agent picks the\n"
    "channel by tool name:\n\n"
    "    alerts = WebhookTool(SLACK_URL, name=\"alert_oncall\",\n"
    "                         description=\"Page the on-call channel about failures.\")\n"
    "    agent = ReactAgent(model, [alerts])";

// An allowance that does not read is the caller's mistake, found before
// anything is built.
void check_private_allowances(const std::optional<std::vector<std::string>>& allow_private) {
  // None means that no allowance was asked for, so there is nothing to read.
  if (!allow_private) return;
  // The native side does the parsing and answers with a message only when something is wrong, so
  // the rules for hosts, addresses and networks live in one place. The message is passed to Python
  // as the text of the ValueError.
  if (std::optional<std::string> problem = web::private_allowance_problem(*allow_private)) {
    throw PendingError(PyExc_ValueError, std::move(*problem));
  }
}

}  // namespace

HttpRequestTool HttpRequestTool::create(std::uint64_t timeout_s,
                                        std::optional<std::vector<std::string>> allowed_methods,
                                        std::optional<std::vector<std::string>> allowed_hosts,
                                        std::optional<std::vector<std::string>> allow_private) {
  // Comes first because allow_private is moved from further down; a check after that move would
  // look at a list already emptied.
  check_private_allowances(allow_private);
  web::HttpRequestConfig config;
  config.timeout = seconds_of(timeout_s);
  if (allowed_methods) {
    // The default set is cleared before the given names go in, so the argument replaces it and
    // does not add to it: ["get", "post"] gives GET and POST, and ["post"] alone no longer allows
    // GET. An empty list leaves the set empty, which allows no method, whereas None skips this
    // block and keeps the default.
    config.allowed_methods.clear();
    for (const std::string& method : *allowed_methods) config.allowed_methods.insert(web::method_upper_case(method));
  }
  // A given list is assigned even when it is empty; only None keeps the config's default.
  if (allowed_hosts) config.allowed_hosts = std::move(*allowed_hosts);
  if (allow_private) config.allowed_private = std::move(*allow_private);
  HttpRequestTool tool;
  tool.native_ = std::make_shared<web::HttpRequestTool>(std::move(config));
  return tool;
}

const ClassDef& HttpRequestTool::definition() {
  using Bind = Bind<HttpRequestTool>;
  // Built on the first call and reused after that. The three list arguments default to None and
  // not to an empty list, because create treats the two differently: allowed_methods=[] forbids
  // every method, while None keeps the default set.
  static const ClassDef definition = Bind::class_def(kModule, "HttpRequestTool", kHttpRequestToolDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&HttpRequestTool::create>(
          "(timeout_s=20, allowed_methods=None, allowed_hosts=None, allow_private=None)",
          "(timeout_s: int, allowed_methods: Sequence[str] | None, allowed_hosts: Sequence[str] | None, "
          "allow_private: Sequence[str] | None)"),
      Bind::repr<&HttpRequestTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<HttpRequestTool>>(),
      Bind::getter<&HttpRequestTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

WebFetchTool WebFetchTool::create(std::uint64_t timeout_s, std::uint64_t default_max_chars,
                                  std::optional<std::string> user_agent, bool strip_boilerplate,
                                  std::optional<std::vector<std::string>> allow_private) {
  check_private_allowances(allow_private);
  web::WebFetchConfig config;
  config.timeout = seconds_of(timeout_s);
  config.default_max_chars = default_max_chars;
  // With None the config keeps its own user agent, so that default is defined on the native side
  // and does not appear in the Python signature. default_max_chars and strip_boilerplate always
  // overwrite the config, with their defaults taken from the signature.
  if (user_agent) config.user_agent = std::move(*user_agent);
  config.strip_boilerplate = strip_boilerplate;
  if (allow_private) config.allowed_private = std::move(*allow_private);
  WebFetchTool tool;
  tool.native_ = std::make_shared<web::WebFetchTool>(std::move(config));
  return tool;
}

const ClassDef& WebFetchTool::definition() {
  using Bind = Bind<WebFetchTool>;
  static const ClassDef definition = Bind::class_def(kModule, "WebFetchTool", kWebFetchToolDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&WebFetchTool::create>(
          "(timeout_s=30, default_max_chars=16384, user_agent=None, strip_boilerplate=True, allow_private=None)",
          "(timeout_s: int, default_max_chars: int, user_agent: str | None, strip_boilerplate: bool, "
          "allow_private: Sequence[str] | None)"),
      Bind::repr<&WebFetchTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<WebFetchTool>>(),
      Bind::getter<&WebFetchTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

WebhookTool WebhookTool::create(std::string url, std::string preset, std::optional<std::string> name,
                                std::optional<std::string> description, std::uint64_t timeout_s) {
  // The parse yields an empty optional for a text that is no known preset. The test has to come
  // before the config is filled, since *parsed is read three times below.
  const std::optional<web::WebhookPreset> parsed = web::parse_webhook_preset(preset);
  if (!parsed) {
    throw PendingError(PyExc_ValueError,
                       fmt::format("WebhookTool preset must be 'slack' | 'discord' | 'generic', got '{}'", preset));
  }
  web::WebhookConfig config;
  config.url = std::move(url);
  config.preset = *parsed;
  // The fallback depends on the preset, so a discord tool without a name gets the discord default.
  // Two unnamed tools of one preset therefore share a name, and an agent holding both could not
  // tell them apart by it.
  config.name = name ? std::move(*name) : std::string(web::default_webhook_name(*parsed));
  config.description = description ? std::move(*description) : std::string(web::default_webhook_description(*parsed));
  config.timeout = seconds_of(timeout_s);
  WebhookTool tool;
  tool.native_ = std::make_shared<web::WebhookTool>(std::move(config));
  return tool;
}

// Shows the name and leaves out the URL, since an incoming webhook URL of Slack or Discord carries
// the token that permits posting. A tool named alert_oncall reads as
// WebhookTool(name='alert_oncall').
std::string WebhookTool::repr() const { return fmt::format("WebhookTool(name='{}')", native_->name()); }

const ClassDef& WebhookTool::definition() {
  using Bind = Bind<WebhookTool>;
  // The presets in the Literal type repeat those in create's error message; a preset added to the
  // native parser needs both texts changed, and kWebhookToolDoc as well.
  static const ClassDef definition = Bind::class_def(kModule, "WebhookTool", kWebhookToolDoc, {
      Bind::pickles_as_made(true),
      Bind::constructor<&WebhookTool::create>("(url, preset=\"slack\", name=None, description=None, timeout_s=10)",
          "(url: str, preset: Literal[\"slack\", \"discord\", \"generic\"], name: str | None, description: str | None, "
          "timeout_s: int)"),
      Bind::repr<&WebhookTool::repr>(),
      Bind::yields<kToolRole, &tool_unless_held<WebhookTool>>(),
      Bind::getter<&WebhookTool::name>("name",
          "str",
          "The name agents call it by."),
  });
  return definition;
}

}  // namespace tarnwick::py::tools
