/*
 * Runs do_run inside contract_call; the callback moves the arguments out, so it can run only once.
 */
#include "tarnwick/core/tool.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "tarnwick/core/contract_call.hpp"

namespace tarnwick::core {

Json Tool::run(Json arguments) {
  return contract_call([&] { return do_run(std::move(arguments)); });
}

}  // namespace tarnwick::core
