// The tool contract: what an agent can call. Every local, web, media, remote
// (MCP) and Python function tool and every tool wrapper implements it; agents
// hold tools only through std::shared_ptr<Tool>.
//
// Thread safety: a tool is shared by agents, wrappers and threads; run may be
// called concurrently. Blocking and cancellation follow the chat-model
// contract (model.hpp): run blocks, observes the calling thread's current
// cancel token and throws Error on failure; implementations override do_run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tarnwick/core/model.hpp"

namespace tarnwick::core {

class Tool {
 public:
  Tool() = default;
  virtual ~Tool() = default;
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // A new schema on every call. A wrapper tool (caching, retrying, timing)
  // forwards its inner tool's schema, and so carries the inner tool's name.
  virtual ToolSchema schema() const = 0;

  // The tool's name: the name of its own schema. Not virtual: there is no
  // separately stored tool name, so the name a model sees in the schema and
  // this one are always the same.
  std::string name() const { return schema().name; }

  // Runs the tool on its arguments (normally a JSON object shaped as the
  // schema's parameters describe) and returns its result. Throws Error on
  // failure.
  Json run(Json arguments);

 private:
  // The implementation of run; may throw runtime::Cancelled from its waits.
  virtual Json do_run(Json arguments) = 0;
};

// Tools by the name of their schema: what an agent or a dispatch of tool
// calls looks a called name up in.
using ToolMap = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

}  // namespace tarnwick::core
