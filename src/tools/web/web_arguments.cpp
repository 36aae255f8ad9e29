/*
 * Gives the web tools' HTTP client their error wording and turns a reply's raw body into UTF-8
 * text.
 */
#include "tarnwick/tools/web/web_arguments.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick/core/error.hpp"
#include "tarnwick/html/charset.hpp"

namespace tarnwick::tools::web {

using core::Json;

service::Client build_client(service::ClientOptions options, std::string_view tool) {
  options.wording.raise = service::raise_other;
  options.wording.build_lead = fmt::format("{} build: ", tool);
  return service::Client(std::move(options));
}

std::string reply_text(const http::Reply& reply, bool reads_meta) {
  const std::optional<std::string_view> content_type = http::find_header(reply.headers, "content-type");
  std::optional<std::string> charset;
  if (content_type) charset = html::charset_from_content_type(*content_type);
  // The header's charset wins; the body's own meta declaration is searched only when the header
  // yielded none and the caller asked for it.
  if (!charset && reads_meta) charset = html::charset_from_meta(reply.body);
  return html::decode_to_utf8(reply.body, charset);
}

}  // namespace tarnwick::tools::web
