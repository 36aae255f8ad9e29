// The token counter of the Python class TokenBufferMemory: a Python callable
// called with a new dict {"role": role name, "content": the message's text}
// for each message counted.
//
// The count is the callable's result as a signed 64-bit integer (an int, or
// any object with __index__; True counts 1), negative values counting 0; a
// result of any other kind (a float, None, an int beyond 64 bits) counts 0.
// When the callable raises, or cannot be called, the count falls back to
// the text's code points divided by 4. KeyboardInterrupt and SystemExit are
// not absorbed: they end the memory operation (which leaves the memory as it
// was) and the blocking call that runs it raises them.
//
// The callable may be a coroutine function: when the memory operation runs
// within the work of an awaited call (a plain graph node or function tool of
// an awaited run), each count is awaited on that call's loop, with the
// interpreter lock released meanwhile (callback.hpp); it counts, falls back
// and ends the operation exactly as the plain function would. Elsewhere its
// coroutine is a result of another kind, which counts 0.
//
// Called on the thread that runs the memory operation, inside block_on; it
// takes the interpreter lock once per total, not once per message, and keeps
// the str of each message's text from one total to the next (the counts
// themselves are never kept).
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "bridge.hpp"
#include "callback.hpp"
#include "tarnwick/memory/token_buffer_memory.hpp"

namespace tarnwick::py::memory {

class PythonTokenCounter final : public tarnwick::memory::TokenCounter {
 public:
  explicit PythonTokenCounter(PyRef callable)
      : callable_(std::make_shared<PyRef>(std::move(callable))), callback_(callable_) {}

  std::uint64_t count(const core::Message& message) override;
  std::uint64_t total(const std::optional<core::Message>& system, const std::deque<core::Message>& history) override;

  // Where the callable is kept, for the collector (HiddenReferences).
  PyRef* callable_slot() noexcept { return callable_.get(); }

 private:
  // The strs of the messages' texts of the last pass (a total or a count),
  // for the next. REQUIRES: the interpreter lock, for everything.
  class ContentCache {
   public:
    void begin_pass();
    void end_pass();
    // The str of `text`, the text of `message`, kept for the next pass
    // (borrowed; null when it cannot be made).
    PyObject* content_of(const core::Message& message, std::string_view text);

   private:
    struct Cached {
      const core::Message* message;
      PyRef text;
    };
    std::vector<Cached> previous_;  // the last pass's, in its order
    std::vector<Cached> current_;   // this pass's so far
    std::size_t next_idx_ = 0;      // in previous_: after the last hit
    std::size_t misses_ = 0;
  };

  using CounterCallback = Callback<std::uint64_t(const Object&), CountConversions>;

  std::uint64_t count_locked(CounterCallback::Session& call, const core::Message& message);

  std::shared_ptr<PyRef> callable_;  // shared with the callback
  CounterCallback callback_;
  ContentCache contents_;
  PyRef spare_dict_;  // within a total: the last count's dict, when no one kept it
};

}  // namespace tarnwick::py::memory
