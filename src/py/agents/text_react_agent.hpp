// TextReActAgent: the text ReAct agent from Python, for chat models without
// native tool calling. The object holds its native agent, built whole by the
// constructor and never changed; each run holds its own handle.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/event_streams.hpp"
#include "binding/bind.hpp"
#include "hidden_references.hpp"
#include "tarnwick/agents/text_react.hpp"

namespace tarnwick::py::agents {

class TextReActAgent {
 public:
  static const ClassDef& definition();
  // Argument errors in this order: tools not a list, system_prompt,
  // max_iterations, auto_format_instructions (binding), the model, the
  // tools' elements (ValueError).
  static TextReActAgent create(Object model, List tools, std::optional<std::string> system_prompt,
                               std::uint32_t max_iterations, bool auto_format_instructions);

  // Runs the loop with the lock released and returns {"final_answer",
  // "iterations", "stopped_reason", "trace"}; a failed model call raises
  // RuntimeError.
  Object invoke(std::string user) const;
  // The awaitable twins: the same run on the runtime, its result handed to
  // the awaiting loop; async tools are awaited on that loop.
  Object ainvoke(std::string user) const;
  TextReactEventStream astream(std::string user) const;
  // The run as an iterator of event dicts, started at once on the runtime.
  TextReactEventStream stream(std::string user) const;

  int traverse(visitproc visit, void* arg) const { return sources_.traverse(visit, arg); }
  void clear() { sources_.clear(); }

 private:
  TextReActAgent(std::shared_ptr<const tarnwick::agents::TextReActAgent> agent, SourceObjects sources)
      : agent_(std::move(agent)), sources_(std::move(sources)) {}
  TextReactEventStream start_stream(std::string user, ProducerFor producer_for) const;

  std::shared_ptr<const tarnwick::agents::TextReActAgent> agent_;
  SourceObjects sources_;  // the model and tool objects it was built over
};

}  // namespace tarnwick::py::agents
