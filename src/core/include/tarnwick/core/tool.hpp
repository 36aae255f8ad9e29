// The tool contract: what an agent can call. Every local, web, media, remote
// (MCP) and Python function tool and every tool wrapper implements it; agents
// hold tools only through std::shared_ptr<Tool>.
//
// Thread safety: a tool is shared by agents, wrappers and threads; run may be
// called concurrently. Blocking and cancellation follow the chat-model
// contract (model.hpp): run blocks, observes the calling thread's current
// cancel token and throws Error on failure; implementations override do_run.
//
// Memory in flight: a tool that bounds the bytes its results hold (the HTTP
// request tool, whose replies may be megabytes) counts each result against a
// budget of its own. The count goes with the result (HeldResult) to whoever
// delivers it on, and ends only when the result's bytes are gone: the MCP
// server gives it back once the reply is written out. run() ends it when it
// returns, as a caller that keeps the value owns its memory from then on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/model.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::core {

// A tool's result with the permits it is counted against; an empty hold
// when nothing counts it. Dropping the hold gives the room back.
struct HeldResult {
  BoxedJson value;
  runtime::SemaphorePermit hold;
};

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
  // run, with the result's hold: for a caller that passes the result on and
  // keeps the hold until the result has left the process (written to a
  // peer). A hold kept any longer than that (across later calls of the same
  // tool) could leave those calls waiting on it for good.
  HeldResult run_held(Json arguments);

 private:
  // The implementation of run; may throw runtime::Cancelled from its waits.
  virtual Json do_run(Json arguments) = 0;
  // The implementation of run_held: do_run's value with an empty hold,
  // unless the tool counts its results (or wraps one that may).
  virtual HeldResult do_run_held(Json arguments);
};

// Tools by the name of their schema: what an agent or a dispatch of tool
// calls looks a called name up in.
using ToolMap = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

}  // namespace tarnwick::core
