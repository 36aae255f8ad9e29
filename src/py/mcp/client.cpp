// McpClient and McpTool: the MCP client's session and remote tools.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "binding/awaitable.hpp"
#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "binding/instance.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "mcp/mcp.hpp"
#include "tools/extract.hpp"

namespace tarnwick::py::mcp {

namespace {

namespace native = tarnwick::mcp;

// Connects Python to MCP servers and exposes their tools, in blocking form through block_on and in
// awaitable form through awaitable(). Both forms first turn the Python arguments into native
// options or JSON, then run the exchange on native values alone, and last build Python objects
// from the result. Connecting comes first: it yields the shared native client that listing and
// calling work through. tools() wraps the server's tools as McpTool objects, which hold native
// handles of their own. Timeouts in seconds are capped so that they fit a nanosecond duration.
std::chrono::nanoseconds timeout_of(std::uint64_t seconds) {
  // With a 64-bit count this is 9,223,372,036 seconds, about 292 years: the most whole seconds
  // that can be multiplied by 1,000,000,000 without overflow.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() /
                                                    1'000'000'000);
  // The cap comes before the cast and before the implicit conversion to nanoseconds on return. 30
  // becomes 30,000,000,000 ns, while 10,000,000,000 seconds is cut to the cap instead of
  // overflowing a signed integer.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kMost)));
}

// The items of a dict of texts, in the dict's order.
std::vector<std::pair<std::string, std::string>> text_pairs(const Dict& dict) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // PyDict_Next requires the position to start at 0 and keeps its own meaning in it afterwards, so
  // it must not be used as an index.
  Py_ssize_t position = 0;
  // PyDict_Next fills these with borrowed references, so they are not released here and are good
  // only while the dict holds the entries.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.get(), &position, &key, &value)) {
    // Both sides become std::string, so the pairs stay usable on other threads and after the dict
    // is gone. The dict must not gain or lose keys during this loop.
    pairs.emplace_back(FromPython<std::string>::convert(key), FromPython<std::string>::convert(value));
  }
  return pairs;
}

// Blocking and awaitable connects both end here, so the timeout and the kind of connection are set
// in one place. The client must not be null, as it is used at once.
McpClient connected(std::shared_ptr<native::McpClient> client, std::uint64_t timeout_s, bool over_process) {
  // The handshake ran under the default; the caller's timeout holds from now.
  client->set_timeout(timeout_of(timeout_s));
  return McpClient(std::move(client), over_process);
}

constexpr std::string_view kClientDoc =
    "An MCP client over a stdio child process or a Streamable HTTP endpoint.\n"
    "Built through the `connect_stdio` and `connect_http` methods (the binding layer has no\n"
    "asynchronous constructor). The server program gets a minimal environment (HOME, PATH,\n"
    "USER, LANG, TERM and what `env` adds), no descriptor of ours and a session of its own;\n"
    "when the client and every tool made from it are gone, its input is closed and, after a\n"
    "short grace, its whole process group is ended. Each line the server writes to its\n"
    "standard error is a debug trace event of target \"mcp::server_stderr\", recorded in the\n"
    "span current where the client connected (a graph node's, for one connected in a node).\n"
    "The exporters of `tarnwick.tracing` deliver events of spans only: lines written while\n"
    "no such span is open go nowhere.";

constexpr std::string_view kToolDoc =
    "The Python wrapper around a single tool of an MCP server, held as a shared tool handle.\n"
    "Acceptable to `ReactAgent(tools=...)` like any other tool type.";

}  // namespace

namespace {

// Gathers everything a server start needs, so that the start itself touches no Python object. args
// has three states: left out keeps the default of StdioOptions, None is refused, and a sequence
// replaces the default.
native::StdioOptions stdio_options(std::string program, std::optional<std::optional<std::vector<std::string>>> args,
                                   std::optional<Dict> env) {
  native::StdioOptions options;
  options.program = std::move(program);
  // A set outer optional with an empty inner one is an explicit None. Testing the outer layer
  // first keeps an argument that was left out from being refused too.
  if (args && !*args) {
    throw PendingError(PyExc_TypeError, "argument 'args': 'NoneType' object cannot be converted to 'Sequence'");
  }
  // The two dereferences take off the two optional layers; the check above has already ruled out
  // an empty inner one.
  if (args) options.args = std::move(**args);
  if (env) options.env = text_pairs(*env);
  // Here, under the interpreter lock that os.environ's writes hold, not on
  // the thread that starts the server.
  options.inherited = native::inherited_environment();
  // A name that is empty or holds "=" would reach the server as another
  // variable than the one asked for, or as none.
  for (const auto& [name, value] : options.env) {
    // Environment entries are passed as name=value text: a name "A=B" with the value "c" would
    // give "A=B=c", which reads back as variable A holding "B=c".
    if (name.empty() || name.find('=') != std::string::npos) {
      // Thrown while the options are still being built, so no server process has been started yet.
      throw PendingError(PyExc_ValueError, fmt::format("env: '{}' is not a variable name", name));
    }
  }
  return options;
}

// Without a headers dict the list keeps its default; otherwise the pairs follow the dict's own
// order.
native::HttpOptions http_options(std::string url, std::optional<Dict> headers) {
  native::HttpOptions options;
  options.url = std::move(url);
  if (headers) options.headers = text_pairs(*headers);
  return options;
}

// Builds one dict per descriptor, in the order received, and an empty list when there are none.
// input_schema is dereferenced without a test, so each descriptor must carry one.
Object descriptors_to_py(const std::vector<native::McpToolDescriptor>& descriptors) {
  Object list = checked_object(PyList_New(0));
  for (const native::McpToolDescriptor& descriptor : descriptors) {
    DictBuilder entry;
    entry.put("name", descriptor.name);
    // When the server gave no description the key is absent rather than None, so Python callers
    // have to allow for its being missing.
    if (descriptor.description) entry.put("description", *descriptor.description);
    entry.put("input_schema", *descriptor.input_schema);
    // PyList_Append takes a reference of its own, so the builder can let go of its dict at the end
    // of each round. On failure Python's error is already set, and PythonErrorSet only signals it.
    if (PyList_Append(list.get(), entry.get()) != 0) throw PythonErrorSet{};
  }
  return list;
}

// A tool's result, the server's JSON text, read by Python's own reader: a
// reply of millions of small parts costs what json.loads of it costs, with
// no tree of the general value between.
Object tool_result_to_py(std::string result) {
  // After the first import this is a lookup in sys.modules, so repeating it for each result costs
  // little.
  const Object json_module = checked_object(PyImport_ImportModule("json"));
  return checked_object(py_json_loads(json_module.get(), std::move(result)));
}

// A connected client as a new McpClient object.
PyObject* client_to_py(std::shared_ptr<native::McpClient> client, std::uint64_t timeout_s, bool over_process) {
  // Returns a raw PyObject pointer because that is the form the awaitable's converter hands back.
  return to_python(connected(std::move(client), timeout_s, over_process));
}

}  // namespace

// The options are complete before block_on starts, so a bad args or env raises without a
// connection being tried. The final true records that a child process is behind the client, which
// holds_live() later reports.
McpClient McpClient::connect_stdio(std::string program, std::optional<std::optional<std::vector<std::string>>> args,
                                   std::uint64_t timeout_s, std::optional<Dict> env) {
  const native::StdioOptions options = stdio_options(std::move(program), std::move(args), std::move(env));
  return connected(block_on([&] { return native::McpClient::connect_stdio(options); }), timeout_s, true);
}

// Follows the same path as connect_stdio, but passes false, so that holds_live() answers
// "connection" instead of "process".
McpClient McpClient::connect_http(std::string url, std::optional<Dict> headers, std::uint64_t timeout_s) {
  const native::HttpOptions options = http_options(std::move(url), std::move(headers));
  return connected(block_on([&] { return native::McpClient::connect_http(options); }), timeout_s, false);
}

// The options are built in the lambda's capture, which is evaluated during this call and not when
// the result is awaited. A bad args or env therefore raises at once, and Python's objects are read
// while the interpreter lock is held.
Object McpClient::aconnect_stdio(std::string program, std::optional<std::optional<std::vector<std::string>>> args,
                                 std::uint64_t timeout_s, std::optional<Dict> env) {
  return awaitable(
      [options = stdio_options(std::move(program), std::move(args), std::move(env))] {
        // Uses nothing but the captured native options, as this part runs away from the event loop
        // and must not touch Python objects.
        return native::McpClient::connect_stdio(options);
      },
      [timeout_s](std::shared_ptr<native::McpClient>&& client) {
        // Making the Python object is left to this second callable because it needs the
        // interpreter lock. timeout_s is captured by value, since the frame of aconnect_stdio is
        // gone by the time this runs.
        return client_to_py(std::move(client), timeout_s, true);
      });
}

Object McpClient::aconnect_http(std::string url, std::optional<Dict> headers, std::uint64_t timeout_s) {
  return awaitable([options = http_options(std::move(url), std::move(headers))] {
    return native::McpClient::connect_http(options);
  }, [timeout_s](std::shared_ptr<native::McpClient>&& client) {
    return client_to_py(std::move(client), timeout_s, false);
  });
}

// The lambda copies the shared pointer, so the native client lives until the exchange ends,
// whatever happens to this wrapper meanwhile. The Python list is built after block_on has
// returned.
Object McpClient::list_tools() const {
  return descriptors_to_py(block_on([client = native_] { return client->list_tools(); }));
}

Object McpClient::alist_tools() const {
  return awaitable([client = native_] { return client->list_tools(); },
                   [](std::vector<native::McpToolDescriptor>&& descriptors) {
                     // release() gives the owned reference to the awaitable; without it the
                     // temporary Object would drop the list on the way out.
                     return descriptors_to_py(descriptors).release();
                   });
}

// Gives ready tool handles where list_tools() gives plain dicts. The order of the native list is
// kept, and a server without tools gives an empty vector.
std::vector<McpTool> McpClient::tools() const {
  std::vector<std::shared_ptr<core::Tool>> handles = block_on([client = native_] { return client->tools(); });
  std::vector<McpTool> tools;
  tools.reserve(handles.size());
  // Each handle is moved into its McpTool, so the wrapper takes over the shared ownership without
  // another reference count.
  for (std::shared_ptr<core::Tool>& handle : handles) tools.emplace_back(std::move(handle));
  return tools;
}

// Nothing here looks into the result envelope: an isError flag in it reaches the caller as
// ordinary data, not as an exception.
Object McpClient::call_tool(std::string name, const Dict& args) const {
  // Reads Python objects, so it has to finish before block_on; the exchange then works on the JSON
  // copy alone.
  nlohmann::json arguments = py_dict_to_json_object(args.get());
  return tool_result_to_py(
      block_on([&, client = native_] { return client->call_tool_text(name, std::move(arguments)); }));
}

// The arguments are converted during this call, so changes the caller makes to the dict before
// awaiting have no effect on the request.
Object McpClient::acall_tool(std::string name, const Dict& args) const {
  return awaitable(
      [client = native_, name = std::move(name), arguments = py_dict_to_json_object(args.get())]() mutable {
        // Moving the captured arguments out is why the lambda is mutable; it also leaves them
        // spent, so the callable is good for one run.
        return client->call_tool_text(name, std::move(arguments));
      },
      [](std::string&& result) { return tool_result_to_py(std::move(result)).release(); });
}

// Built once, on the first call. The four connect methods are registered as static methods because
// they create the client, while the rest need a connected one. Pickling is refused through
// holds_live(), so the wording follows each object's own kind of connection. Each signature text
// has to be kept in step with its C++ method by hand.
const ClassDef& McpClient::definition() {
  using Bind = Bind<McpClient>;
  static const ClassDef definition = Bind::class_def(kModule, "McpClient", kClientDoc, {
      Bind::refuses_pickle<&McpClient::holds_live>(),
      Bind::static_method<&McpClient::connect_stdio>(
          "connect_stdio",
          "connect_stdio(program, args=..., timeout_s=30, env=None)\n--\n\n"
          "Spawn `program` with `args`, run the MCP `initialize` handshake, and\n"
          "return a connected client. `timeout_s` controls per-request timeout\n"
          "(default 30s). `env` is an optional dict of variables added to the\n"
          "child's minimal environment.",
          "(program: str, args: Sequence[str] | None, timeout_s: int, env: dict[str, str] | None) -> McpClient"),
      Bind::static_method<&McpClient::connect_http>(
          "connect_http",
          "connect_http(url, headers=None, timeout_s=30)\n--\n\n"
          "Connect to a hosted MCP server over HTTP (Streamable HTTP transport).\n"
          "`url` is the JSON-RPC POST endpoint. `headers` is an optional dict of\n"
          "header name \u2192 value sent on every request (typical use:\n"
          "`{\"Authorization\": \"Bearer ...\"}`). The session id from the\n"
          "`initialize` response is captured and echoed automatically.\n\n"
          "`url` is trusted as given; a redirect to anywhere else is followed only\n"
          "where the HTTP tools could go: a loopback, private, link-local (metadata)\n"
          "or otherwise internal address is refused, and headers are never sent to\n"
          "another origin. Proxy settings of the environment are not used.",
          "(url: str, headers: dict[str, str] | None, timeout_s: int) -> McpClient"),
      Bind::method<&McpClient::list_tools>(
          "list_tools",
          "list_tools($self)\n--\n\nQuery `tools/list` \u2014 returns `[{name, description, input_schema}, ...]`.",
          "() -> list[McpToolInfo]"),
      Bind::method<&McpClient::tools>(
          "tools",
          "tools($self)\n--\n\nConvenience: list MCP tools and wrap each as an `McpTool` ready for\n"
          "`ReactAgent(tools=...)`. One round-trip; Python never sees the raw\n"
          "descriptor list unless you also call `list_tools()`.",
          "() -> list[McpTool]"),
      Bind::method<&McpClient::call_tool>(
          "call_tool",
          "call_tool($self, name, args)\n--\n\nInvoke a tool by name. `args` is a dict matching the tool's\n"
          "`input_schema`. Returns the raw MCP result envelope (typically\n"
          "`{\"content\":[...], \"isError\":false}`).",
          "(name: str, args: dict[str, Any]) -> dict[str, Any]"),
      Bind::static_method<&McpClient::aconnect_stdio>(
          "aconnect_stdio", "aconnect_stdio(program, args=..., timeout_s=30, env=None)\n--\n\n"
                            "Awaitable connect_stdio: starts the server, runs the handshake and gives the\n"
                            "connected client, or the same exception, the event loop free while it waits.\n"
                            "Cancelling the task ends the child process.",
          "(program: str, args: Sequence[str] | None, timeout_s: int, env: dict[str, str] | None) -> "
          "Coroutine[Any, Any, McpClient]"),
      Bind::static_method<&McpClient::aconnect_http>(
          "aconnect_http", "aconnect_http(url, headers=None, timeout_s=30)\n--\n\n"
                           "Awaitable connect_http: runs the handshake with the HTTP server and gives the\n"
                           "connected client, or the same exception, the event loop free while it waits.",
          "(url: str, headers: dict[str, str] | None, timeout_s: int) -> Coroutine[Any, Any, McpClient]"),
      Bind::method<&McpClient::alist_tools>(
          "alist_tools", "alist_tools($self)\n--\n\n"
                         "Awaitable list_tools: the same `[{name, description, input_schema}, ...]`, or the\n"
                         "same exception, the event loop free while it waits.",
          "() -> Coroutine[Any, Any, list[McpToolInfo]]"),
      Bind::method<&McpClient::acall_tool>(
          "acall_tool", "acall_tool($self, name, args)\n--\n\n"
                        "Awaitable call_tool: the same result envelope, or the same exception, the event\n"
                        "loop free while the tool runs. Cancelling the task cancels the request.",
          "(name: str, args: dict[str, Any]) -> Coroutine[Any, Any, dict[str, Any]]"),
      Bind::repr<&McpClient::repr>(),
  });
  return definition;
}

// The name is put between the quotes as it is, without escaping: a tool called search shows as
// McpTool(name='search').
std::string McpTool::repr() const { return fmt::format("McpTool(name='{}')", name()); }

// The refusal to pickle uses the fixed word "connection", since a tool does not record whether a
// process or an endpoint is behind it. The yields entry exposes native() under the remote tool
// role, which lets other bindings get at the shared handle.
const ClassDef& McpTool::definition() {
  using Bind = Bind<McpTool>;
  static const ClassDef definition = Bind::class_def(kModule, "McpTool", kToolDoc, {
      Bind::refuses_pickle("connection"),
      Bind::getter<&McpTool::name>("name",
          "str",
          "The tool's name, as its server gives it."),
      Bind::getter<&McpTool::description>("description",
          "str",
          "The tool's description, as its server gives it."),
      Bind::repr<&McpTool::repr>(),
      Bind::yields<py::tools::kRemoteToolRole, &McpTool::native>(),
  });
  return definition;
}

}  // namespace tarnwick::py::mcp
