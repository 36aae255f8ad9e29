// batch_chat and tool_dispatch_concurrent: bounded parallel batches from Python.
#include "agents/concurrent.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "agents/helpers.hpp"
#include "binding/awaitable.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "providers/extract.hpp"
#include "providers/messages.hpp"
#include "tarnwick/fanout/batch.hpp"

namespace tarnwick::py::agents {

namespace {

using tarnwick::fanout::FailurePolicy;
using tarnwick::fanout::ItemOutcome;

// The elements of a list, its length read again before each step.
template <class Visit>
void for_each_element(const List& list, Visit visit) {
  // Visiting an element can run Python code that changes the list, so two bounds apply. The
  // initial length stops a list that keeps growing from being walked forever, and the current
  // length stops the walk before the end of one that shrank. With 3 elements at the start, growing
  // to 10 still gives 3 visits, and shrinking to 1 during the first visit ends the walk there.
  const Py_ssize_t initial_length = PyList_Size(list.get());
  for (Py_ssize_t index = 0; index < std::min(initial_length, PyList_Size(list.get())); ++index) {
    // The reference is borrowed from the list, so visitors convert the element to a native value
    // and do not keep the pointer.
    visit(PyList_GetItem(list.get(), index));
  }
}

// Only the upper bound is checked here; zero passes. Callers skip the check for an empty batch, so
// an oversized limit with nothing to run gives an empty list, not a ValueError.
void check_concurrency(std::uint64_t max_concurrency) {
  if (max_concurrency > tarnwick::fanout::kMaxBatchConcurrency) {
    throw PendingError(PyExc_ValueError,
                       fmt::format("max_concurrency must be at most {}", tarnwick::fanout::kMaxBatchConcurrency));
  }
}

FailurePolicy policy_of(bool fail_fast) {
  return fail_fast ? FailurePolicy::kStopAfterFailure : FailurePolicy::kRunAll;
}

// One element per outcome, in order: the value's Python form, or {"error":
// text}; with `fail_fast`, the error of the lowest index raises RuntimeError.
// `convert` may take the value it is given: results may be megabytes each,
// and one kept natively beside its Python form would hold them twice.
template <class T, class Convert>
Object outcome_list(std::vector<ItemOutcome<T>>& outcomes, bool fail_fast, Convert convert) {
  // The scan comes before the list is made, so no result is converted when the call is going to
  // raise. For success, error A, error B it raises A, even if B happened earlier in time.
  if (fail_fast) {
    for (const ItemOutcome<T>& outcome : outcomes) {
      if (const auto* error = std::get_if<core::Error>(&outcome)) throw item_failure(*error);
    }
  }
  // The new list starts with empty slots. If a conversion throws halfway, the handle drops the
  // partly filled list along with the elements already placed in it.
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
  if (!list) throw PythonErrorSet{};
  Py_ssize_t index = 0;
  for (ItemOutcome<T>& outcome : outcomes) {
    // Index 0 is the value and the other alternative is the error. `convert` gets a reference into
    // `outcomes`, which is what allows it to move the value out.
    Object element = outcome.index() == 0 ? convert(std::get<0>(outcome))
                                          : Object::steal(error_item(std::get<core::Error>(outcome)));
    // A null element means the Python exception is already set, so the throw only has to signal
    // it.
    if (!element) throw PythonErrorSet{};
    // PyList_SetItem takes over the reference, hence release(); keeping it here as well would drop
    // it twice.
    PyList_SetItem(list.get(), index++, element.release());
  }
  return list;
}

// The native work of a batch_chat call, its arguments converted.
auto batch_chat_work(Object model, List inputs, std::uint64_t max_concurrency, bool fail_fast) {
  // All Python arguments are read here, and the callable returned below captures only native
  // values, so the run does not depend on the caller's lists. Errors come in a fixed order: the
  // model, then the inputs from first to last, then the concurrency limit.
  std::shared_ptr<core::ChatModel> native = providers::extract_chat_model(model.get());
  std::vector<std::vector<core::Message>> conversations;
  for_each_element(inputs, [&](PyObject* element) {
    // Only a list, or a subclass of it, will do: a tuple of message dicts raises ValueError.
    if (!PyList_Check(element)) throw PendingError(PyExc_ValueError, "each input must be a list of message dicts");
    conversations.push_back(providers::messages_from_py(element));
  });
  if (!conversations.empty()) check_concurrency(max_concurrency);
  // The callable is mutable and moves its captures into the batch, so it can be run only once. A
  // second run would find the model handle empty.
  return [native = std::move(native), conversations = std::move(conversations), max_concurrency, fail_fast]() mutable {
    return tarnwick::fanout::batch_concurrent(std::move(native), std::move(conversations), core::ChatOptions{},
                                              max_concurrency, policy_of(fail_fast));
  };
}

// A reply is read through a const reference and not moved from, so its native form lives until
// `outcomes` is destroyed.
Object chat_outcomes_to_py(std::vector<ItemOutcome<core::ChatResponse>>& outcomes, bool fail_fast) {
  return outcome_list(outcomes, fail_fast, [](const core::ChatResponse& response) {
    return providers::chat_response_to_py(response);
  });
}

// The work is built before run_agent is entered, so a bad argument raises before a model call
// starts. The same flag is used twice: it picks the batch's failure policy, then decides whether
// an error is raised or placed in the list.
Object batch_chat(Object model, List inputs, std::uint64_t max_concurrency, bool fail_fast) {
  // This thread runs items too: away from a running event loop, as an agent's run.
  std::vector<ItemOutcome<core::ChatResponse>> outcomes =
      run_agent(batch_chat_work(std::move(model), std::move(inputs), max_concurrency, fail_fast));
  return chat_outcomes_to_py(outcomes, fail_fast);
}

// The arguments are converted when the function is called, not when its result is awaited, so a
// bad input raises straight away.
Object abatch_chat(Object model, List inputs, std::uint64_t max_concurrency, bool fail_fast) {
  return awaitable(batch_chat_work(std::move(model), std::move(inputs), max_concurrency, fail_fast),
                   [fail_fast](std::vector<ItemOutcome<core::ChatResponse>>&& outcomes) {
                     // release() passes the new reference on to the awaitable machinery, which
                     // works with a raw pointer.
                     return chat_outcomes_to_py(outcomes, fail_fast).release();
                   });
}

// Reads either accepted shape into the same request: ("add", {"a": 1}) and {"name": "add", "args":
// {"a": 1}} are equal. A tuple must have both members, while a dict may leave out "args".
tarnwick::fanout::ToolCallRequest read_call(PyObject* element) {
  if (PyTuple_Check(element)) {
    if (PyTuple_Size(element) != 2) throw PendingError(PyExc_ValueError, "tuple call must be (name, args)");
    // The name is converted before the arguments, so when both are bad the name's error is the one
    // raised.
    std::string name = from_python<std::string>(PyTuple_GetItem(element, 0));
    return {std::move(name), py_to_json(PyTuple_GetItem(element, 1))};
  }
  if (PyDict_Check(element)) {
    // The lookup gives a borrowed reference, or null when the key is missing, so there is nothing
    // to release.
    PyObject* name = PyDict_GetItemString(element, "name");
    if (name == nullptr) throw PendingError(PyExc_ValueError, "missing 'name'");
    std::string tool_name = from_python<std::string>(name);
    PyObject* arguments = PyDict_GetItemString(element, "args");
    // Only a missing "args" becomes an empty object, so {"name": "now"} runs with {}. An explicit
    // None is converted like other values and does not get that default.
    return {std::move(tool_name), arguments == nullptr ? core::Json::object() : py_to_json(arguments)};
  }
  throw PendingError(PyExc_ValueError, "each call must be a (name, args) tuple or a {name, args} dict");
}

// The native work of a tool_dispatch_concurrent call, its arguments converted.
auto tool_dispatch_work(List tools, List calls, std::uint64_t max_concurrency, bool fail_fast) {
  // Tools are converted first, then the calls, then the limit is checked, so a bad tool is
  // reported ahead of a bad call.
  SourceObjects unused_sources;  // the dispatch keeps no tool beyond the call
  std::vector<std::shared_ptr<core::Tool>> native_tools = extract_tool_list(tools, kGeneralToolsText, unused_sources);
  // Calls are routed by name through this table. Two tools both named "search" leave one entry,
  // the later one; ReactAgent's constructor raises for such a pair if they differ.
  auto table = std::make_shared<tarnwick::core::ToolMap>();
  // The last tool of a name wins.
  for (std::shared_ptr<core::Tool>& tool : native_tools) table->insert_or_assign(tool->name(), std::move(tool));
  // Names are not looked up while the calls are read, so an unknown tool is not an argument error.
  // It turns into a failure of its own slot during the run.
  std::vector<tarnwick::fanout::ToolCallRequest> requests;
  for_each_element(calls, [&](PyObject* element) { requests.push_back(read_call(element)); });
  if (!requests.empty()) check_concurrency(max_concurrency);
  // As with batch_chat, the captures are moved out, so this callable also serves for a single run.
  return [table = std::move(table), requests = std::move(requests), max_concurrency, fail_fast]() mutable {
    return tarnwick::fanout::tool_dispatch_concurrent_run(std::move(table), std::move(requests), max_concurrency,
                                                          policy_of(fail_fast));
  };
}

// The outcome type is deduced, so the blocking and the awaitable forms share one conversion.
template <class Outcomes>
Object tool_outcomes_to_py(Outcomes& outcomes, bool fail_fast) {
  return outcome_list(outcomes, fail_fast, [](core::BoxedJson& result) {
    // Moving the result into a local frees its native JSON before the next one is converted. With
    // three results of 10 MB, the first two exist only as Python objects by the time the third is
    // being converted.
    const core::BoxedJson taken = std::move(result);  // let go of once converted
    PyObject* converted = json_to_py(*taken);
    // A null result means json_to_py has left a Python exception set.
    if (converted == nullptr) throw PythonErrorSet{};
    return Object::steal(converted);
  });
}

// `outcomes` is a named local because the conversion takes it by reference and empties its results
// one by one.
Object tool_dispatch_concurrent(List tools, List calls, std::uint64_t max_concurrency, bool fail_fast) {
  auto outcomes = run_agent(tool_dispatch_work(std::move(tools), std::move(calls), max_concurrency, fail_fast));
  return tool_outcomes_to_py(outcomes, fail_fast);
}

// Malformed tools or calls raise from this call itself, before there is something to await.
Object atool_dispatch_concurrent(List tools, List calls, std::uint64_t max_concurrency, bool fail_fast) {
  return awaitable(tool_dispatch_work(std::move(tools), std::move(calls), max_concurrency, fail_fast),
                   [fail_fast](auto&& outcomes) { return tool_outcomes_to_py(outcomes, fail_fast).release(); });
}

}  // namespace

// The first line of the docstring and the "--" after it follow CPython's convention for a text
// signature, so they must keep that form to show up in inspect.signature. The last argument holds
// one typed overload per line: a literal True for fail_fast removes ErrorItem from the result
// type, and a plain bool keeps it.
constexpr FunctionEntry kBatchChat = function<&batch_chat>(
    "batch_chat",
    "batch_chat(model, inputs, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Concurrent batched chat: fans the N conversations of `inputs` out over a task pool with at\n"
    "most `max_concurrency` model calls in flight, and returns one result per input, in input\n"
    "order. Failures of single calls are isolated: a failed call's place holds {\"error\": \"...\"}.\n"
    "With `fail_fast=True` the first failure (in input order) is raised instead, and the calls\n"
    "after it that have not started are not started and those running are cancelled.\n\n"
    "Each input is a list of {\"role\", \"content\"} dicts, the shape `model.invoke` takes; each\n"
    "result is {text, finish_reason, usage, model}, or {error} when `fail_fast` is False.\n\n"
    "    from tarnwick.agents import batch_chat\n"
    "    inputs = [[{\"role\": \"user\", \"content\": f\"Translate 'hello' into {language}\"}]\n"
    "              for language in (\"French\", \"Spanish\", \"German\")]\n"
    "    for result in batch_chat(model, inputs, max_concurrency=8):\n"
    "        print(result.get(\"text\") or \"err: \" + result[\"error\"])",
    "(model: ChatModel, inputs: _MessageBatch, max_concurrency: int, fail_fast: Literal[False]) -> list[ChatReply | "
    "ErrorItem]\n"
    "(model: ChatModel, inputs: _MessageBatch, max_concurrency: int, fail_fast: Required[Literal[True]]) -> "
    "list[ChatReply]\n"
    "(model: ChatModel, inputs: _MessageBatch, max_concurrency: Required[int], fail_fast: Required[Literal[True]]) "
    "-> list[ChatReply]\n"
    "(model: ChatModel, inputs: _MessageBatch, max_concurrency: int, fail_fast: bool) -> list[ChatReply | ErrorItem]");

// The overloads match those of batch_chat, with each result wrapped in a Coroutine, so the two
// sets need to change together.
constexpr FunctionEntry kAbatchChat = function<&abatch_chat>(
    "abatch_chat",
    "abatch_chat(model, inputs, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Awaitable batch_chat: the same results, the event loop free while the batch runs.",
    "(model: ChatModel, inputs: _MessageBatch, max_concurrency: int, fail_fast: Literal[False]) -> Coroutine[Any, "
    "Any, list[ChatReply | ErrorItem]]\n"
    "(model: ChatModel, inputs: _MessageBatch, max_concurrency: int, fail_fast: Required[Literal[True]]) -> "
    "Coroutine[Any, Any, list[ChatReply]]\n"
    "(model: ChatModel, inputs: _MessageBatch, max_concurrency: Required[int], fail_fast: Required[Literal[True]]) "
    "-> Coroutine[Any, Any, list[ChatReply]]\n"
    "(model: ChatModel, inputs: _MessageBatch, max_concurrency: int, fail_fast: bool) -> Coroutine[Any, Any, "
    "list[ChatReply | ErrorItem]]");

// One signature is enough here: a tool's result is typed Any, so fail_fast could not narrow the
// list type.
constexpr FunctionEntry kAtoolDispatchConcurrent = function<&atool_dispatch_concurrent>(
    "atool_dispatch_concurrent",
    "atool_dispatch_concurrent(tools, calls, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Awaitable tool_dispatch_concurrent: the same results, the event loop free while the calls run.",
    "(tools: list[Tool], calls: list[ToolCallRequest | tuple[str, Any]], max_concurrency: int, fail_fast: bool) -> "
    "Coroutine[Any, Any, list[Any]]");

// The type of `calls` names the two shapes read_call accepts, so a shape added there has to be
// added here and in the awaitable entry.
constexpr FunctionEntry kToolDispatchConcurrent = function<&tool_dispatch_concurrent>(
    "tool_dispatch_concurrent",
    "tool_dispatch_concurrent(tools, calls, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Runs the tool calls of `calls` concurrently, at most `max_concurrency` at a time. Each call\n"
    "is routed to a tool by name and gets its own result slot, so a failed or unknown-tool call\n"
    "spoils no other. With `fail_fast=True` the first failure (in call order) is raised\n"
    "instead, and the calls after it that have not started are not started and those running\n"
    "are cancelled.\n\n"
    "`tools` is a list of tool objects (the classes `ReactAgent` accepts); `calls` is a list of\n"
    "{\"name\", \"args\"} dicts or (name, args) tuples, one per invocation. The result is aligned\n"
    "with `calls`: each slot holds the tool's JSON result or, for a failure without\n"
    "`fail_fast`, {\"error\": \"...\"}.\n\n"
    "    results = tool_dispatch_concurrent(\n"
    "        [CalculatorTool(), HttpRequestTool()],\n"
    "        [(\"calculator\", {\"expression\": \"2+2\"}),\n"
    "         {\"name\": \"http_request\", \"args\": {\"method\": \"GET\", \"url\": \"https://example.com\"}}],\n"
    "        max_concurrency=4)",
    "(tools: list[Tool], calls: list[ToolCallRequest | tuple[str, Any]], max_concurrency: int, fail_fast: bool) -> "
    "list[Any]");

}  // namespace tarnwick::py::agents
