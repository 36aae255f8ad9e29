// The one call from a native tool into a Python function: what a function
// tool does when an agent runs it, through the module's typed callback
// (callback.hpp).
#pragma once

#include <memory>
#include <string_view>

#include "bridge.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::py::tools {

// The deepest arguments handed to a Python function, in nested lists and
// dicts; the model's JSON never gets this deep through the readers.
inline constexpr int kMaxArgumentDepth = 128;

// The callable through which every function tool calls its function. Made
// on the first call, which REQUIRES the lock: building a function tool
// makes it, so the calls of tools never do.
const std::shared_ptr<const PyRef>& keyword_caller();

// Calls `function` with the model's `arguments` on this thread, holding the
// interpreter lock only while Python runs (taking it does not count as a
// blocked worker of the runtime): an object's items as keyword arguments,
// any other value as the single positional argument. An awaitable result is
// run to completion by asyncio.run on a new event loop here (on the awaiting
// loop in an awaited run: run_to_completion of binding/awaitable.hpp). Returns the
// result as JSON. Every Python failure (an empty slot, arguments too deep,
// the call, the await, the conversion) throws core::Error::other
// "tool `{name}` failed: {exception type}: {message}". Any thread.
// `function` may be emptied by the collector (under the lock) meanwhile.
core::Json call_python_tool(std::string_view tool_name, const std::shared_ptr<PyRef>& function,
                            const core::Json& arguments);

}  // namespace tarnwick::py::tools
