/*
 * Puts the web tools' error wording, led by the tool's name, into the options before building the
 * client.
 */
#include "web_client.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarnwick::tools::web {

service::Client build_client(service::ClientOptions options, std::string_view tool) {
  options.wording.raise = service::raise_other;
  options.wording.build_lead = fmt::format("{} build: ", tool);
  return service::Client(std::move(options));
}

}  // namespace tarnwick::tools::web
