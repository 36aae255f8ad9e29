// McpServer: Python tools, prompts and resources served to an MCP host over
// this process's standard streams.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "callback.hpp"
#include "mcp/mcp.hpp"
#include "tools/extract.hpp"

namespace tarnwick::py::mcp {

namespace {

namespace native = tarnwick::mcp;

// The value of `key` in the dict's own storage, or null when absent.
PyObject* lookup(const Dict& dict, const char* key) {
  // A key that is present with the value None gives Py_None, not null, so every caller treats it
  // as supplied.
  PyObject* value = PyDict_GetItemString(dict.get(), key);  // borrowed
  if (value == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

// The fallback applies only when the key is absent. An explicit None or a value of another type
// goes to the string conversion instead.
std::string text_or(const Dict& dict, const char* key, std::string fallback) {
  PyObject* value = lookup(dict, key);
  return value != nullptr ? FromPython<std::string>::convert(value) : std::move(fallback);
}

// Like `lookup`, but an absent key becomes a ValueError carrying `missing` as its whole message.
// The result still belongs to the dict, so it must be converted or held before the dict goes away.
PyObject* required(const Dict& dict, const char* key, const char* missing) {
  PyObject* value = lookup(dict, key);
  if (value == nullptr) throw PendingError(PyExc_ValueError, missing);
  return value;
}

// The callable sits behind a shared pointer, so copies of the callback, and of the lambdas that
// capture it, share a single PyRef.
std::shared_ptr<const PyRef> hold(PyObject* callable) { return std::make_shared<const PyRef>(PyRef::borrow(callable)); }

native::McpResource resource_from(PyObject* item) {
  const Dict dict = FromPython<Dict>::convert(item);
  native::McpResource resource;
  resource.uri = FromPython<std::string>::convert(required(dict, "uri", "resource missing `uri`"));
  // Must follow the line that sets `uri`, which serves as the default name.
  resource.name = text_or(dict, "name", resource.uri);
  resource.description = text_or(dict, "description", "");
  resource.mime_type = text_or(dict, "mime_type", "text/plain");
  Callback<std::string()> reader(hold(required(dict, "reader", "resource missing `reader`")));
  // Captured by value, because the resource keeps the lambda after this function and its locals
  // are gone. A failure of the Python reader is rethrown as the native layer's HandlerError with
  // the same text; other exception types pass through unchanged.
  resource.reader = [reader] {
    try {
      return reader();
    } catch (const CallbackError& error) {
      throw native::HandlerError(error.text());
    }
  };
  return resource;
}

// A renderer's result: a list of (role, text) pairs or {"role", "text"} dicts.
struct RenderConversions : CallbackConversions {
  // Replaces the inherited result conversion for prompt renderers. The two item forms may be mixed
  // in one list, and an empty list gives no messages.
  static std::vector<native::McpPromptMessage> result(PyObject* value) {
    const List list = FromPython<List>::convert(value);
    std::vector<native::McpPromptMessage> messages;
    for (Py_ssize_t index = 0; index < PyList_Size(list.get()); ++index) {
      PyObject* item = PyList_GetItem(list.get(), index);
      // The order matters: the tuple check guards the size call, and the size check guards the
      // item reads. ("user", "hi") is taken here, while ("user", 5), a three-item tuple or the
      // list ["user", "hi"] falls through to the dict conversion below.
      if (PyTuple_Check(item) && PyTuple_Size(item) == 2 && PyUnicode_Check(PyTuple_GetItem(item, 0)) &&
          PyUnicode_Check(PyTuple_GetItem(item, 1))) {
        messages.push_back({FromPython<std::string>::convert(PyTuple_GetItem(item, 0)),
                            FromPython<std::string>::convert(PyTuple_GetItem(item, 1))});
        continue;
      }
      const Dict dict = FromPython<Dict>::convert(item);
      PyObject* role = lookup(dict, "role");
      // A missing key is refused with CallbackRefusal rather than the PendingError of `required`,
      // since this runs on a callback's result and not on an argument of the constructor.
      if (role == nullptr) throw CallbackRefusal{"msg missing `role`"};
      PyObject* text = lookup(dict, "text");
      if (text == nullptr) throw CallbackRefusal{"msg missing `text`"};
      messages.push_back({FromPython<std::string>::convert(role), FromPython<std::string>::convert(text)});
    }
    return messages;
  }
};

// Builds a native prompt from its dict. `name` and `renderer` must be present; the renderer is
// looked up last, so a malformed argument entry is reported before a missing renderer.
native::McpPrompt prompt_from(PyObject* item) {
  const Dict dict = FromPython<Dict>::convert(item);
  native::McpPrompt prompt;
  prompt.name = FromPython<std::string>::convert(required(dict, "name", "prompt missing `name`"));
  prompt.description = text_or(dict, "description", "");
  // An absent `arguments` key leaves the prompt with no arguments, but a None value is passed to
  // the list conversion.
  if (PyObject* arguments = lookup(dict, "arguments")) {
    const List list = FromPython<List>::convert(arguments);
    for (Py_ssize_t index = 0; index < PyList_Size(list.get()); ++index) {
      const Dict argument = FromPython<Dict>::convert(PyList_GetItem(list.get(), index));
      native::McpPromptArgument parsed;
      parsed.name = FromPython<std::string>::convert(required(argument, "name", "arg missing `name`"));
      parsed.description = text_or(argument, "description", "");
      // Without the key, the flag keeps the default that McpPromptArgument gives it.
      if (PyObject* flag = lookup(argument, "required")) parsed.required = FromPython<bool>::convert(flag);
      prompt.arguments.push_back(std::move(parsed));
    }
  }
  // The callback takes the arguments as JSON, and its Python result goes through RenderConversions
  // to become messages.
  Callback<std::vector<native::McpPromptMessage>(const nlohmann::json&), RenderConversions> renderer(
      hold(required(dict, "renderer", "prompt missing `renderer`")));
  // Same translation as for a resource's reader: the native layer sees HandlerError instead of
  // CallbackError.
  prompt.renderer = [renderer](const nlohmann::json& arguments) {
    try {
      return renderer(arguments);
    } catch (const CallbackError& error) {
      throw native::HandlerError(error.text());
    }
  };
  return prompt;
}

// While serving, descriptor 1 and sys.stdout point at standard error, so a
// tool that prints cannot corrupt the protocol, which keeps a duplicate of
// the real standard output for itself. Both are restored afterwards.
class StdoutDiversion {
 public:
  StdoutDiversion() {
    PyObject* sys = PyImport_ImportModule("sys");
    if (sys == nullptr) throw PythonErrorSet{};
    sys_ = Object::steal(sys);
    // Text already buffered by Python belongs to the real standard output, so it has to leave
    // before descriptor 1 is redirected.
    flush("stdout");
    saved_stdout_ = Object::steal(PyObject_GetAttrString(sys, "stdout"));
    if (!saved_stdout_) throw PythonErrorSet{};
    // Taken before the dup2 below, after which descriptor 1 no longer refers to the real output.
    protocol_fd_ = ::dup(STDOUT_FILENO);
    if (protocol_fd_ < 0) throw std::system_error(errno, std::generic_category(), "dup");
    // A constructor that throws gets no destructor call, so the failure path closes the duplicate
    // itself.
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      ::close(protocol_fd_);
      throw std::system_error(errno, std::generic_category(), "dup2");
    }
    // Replacing sys.stdout is best effort: if it fails, the error is dropped, and writes to
    // descriptor 1 still end up on standard error through the dup2 above.
    Object stderr_object = Object::steal(PyObject_GetAttrString(sys, "stderr"));
    if (stderr_object) PyObject_SetAttrString(sys, "stdout", stderr_object.get());
    PyErr_Clear();
  }
  ~StdoutDiversion() {
    // Serving may be ending with an exception (Ctrl-C) that must survive
    // the restoring.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Set the pending exception aside first, as the Python calls below must not run with one set
    // and the clears would lose it.
    PyErr_Fetch(&type, &value, &traceback);
    // Flushed while descriptor 1 still points at standard error; after the next step the same text
    // could land in the protocol's output.
    flush("stdout");
    ::dup2(protocol_fd_, STDOUT_FILENO);
    ::close(protocol_fd_);
    PyObject_SetAttrString(sys_.get(), "stdout", saved_stdout_.get());
    PyErr_Clear();
    // Hands the three references back to the interpreter. If nothing was pending they are null,
    // and this leaves no error set.
    PyErr_Restore(type, value, traceback);
  }
  StdoutDiversion(const StdoutDiversion&) = delete;
  StdoutDiversion& operator=(const StdoutDiversion&) = delete;
  // Valid only while this object lives, since the destructor closes it.
  int protocol_fd() const noexcept { return protocol_fd_; }

 private:
  // Needs `sys_` to be set. A missing stream, or one without a working `flush`, is ignored and its
  // error cleared, so no exception is left behind.
  void flush(const char* name) {
    Object stream = Object::steal(PyObject_GetAttrString(sys_.get(), name));
    if (stream) Object::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
    PyErr_Clear();
  }
  Object sys_;
  // Keeps the original stream object alive while sys.stdout refers to another one.
  Object saved_stdout_;
  int protocol_fd_ = -1;
};

constexpr std::string_view kServerDoc =
    "MCP server that exposes Python-defined tools (functions made tools with the `tool`\n"
    "decorator, the search tools and the like) to any MCP-aware host over standard streams.\n"
    "Typical set-up: a script whose main block hands the server a list of tools and calls\n"
    "`.serve_stdio()`:\n\n"
    "    from tarnwick.mcp import McpServer\n"
    "    from tarnwick.tools import tool\n\n"
    "    @tool\n"
    "    def add(a: int, b: int) -> int:\n"
    "        \"\"\"Add two integers.\"\"\"\n"
    "        return a + b\n\n"
    "    if __name__ == \"__main__\":\n"
    "        McpServer([add]).serve_stdio()\n\n"
    "Host configuration:\n\n"
    "    {\"mcpServers\": {\"my-server\": {\"command\": \"python\", \"args\": [\"/path/to/server.py\"]}}}\n\n"
    "The server handles `initialize`, `tools/list`, `tools/call` and `ping`, silently accepts\n"
    "`notifications/*`, answers unknown methods with JSON-RPC -32601, and reports tool errors\n"
    "as `isError: true` in the result rather than as JSON-RPC errors.";

}  // namespace

// Extracts everything before the McpServer is made, so a bad tool, resource or prompt raises and
// no partly filled server is returned. Omitted resources or prompts act like empty lists.
McpServer McpServer::create(const List& tools, std::optional<List> resources, std::optional<List> prompts,
                            std::string server_name, std::string server_version) {
  std::vector<std::shared_ptr<core::Tool>> handles;
  for (Py_ssize_t index = 0; index < PyList_Size(tools.get()); ++index) {
    handles.push_back(py::tools::extract_tool(PyList_GetItem(tools.get(), index)));
  }
  auto core = std::make_shared<native::McpServerCore>(std::move(handles));
  if (resources) {
    for (Py_ssize_t index = 0; index < PyList_Size(resources->get()); ++index) {
      core->resources.push_back(resource_from(PyList_GetItem(resources->get(), index)));
    }
  }
  if (prompts) {
    for (Py_ssize_t index = 0; index < PyList_Size(prompts->get()); ++index) {
      core->prompts.push_back(prompt_from(PyList_GetItem(prompts->get(), index)));
    }
  }
  core->server_name = std::move(server_name);
  core->server_version = std::move(server_version);
  return McpServer(std::move(core));
}

void McpServer::serve_stdio() const {
  // Declared outside `block_on` so that the streams are restored only after the wait is over, also
  // when it ends by an exception.
  const StdoutDiversion diversion;
  // The lambda copies the shared pointer and so has its own hold on the core while serving.
  block_on([&, core = core_] {
    try {
      // Replies go to the duplicate, because descriptor 1 now leads to standard error.
      native::serve_lines(core, STDIN_FILENO, diversion.protocol_fd());
    } catch (const std::system_error& error) {
      // System errors are turned into core::Error with their text kept; other exceptions leave the
      // lambda as they are.
      throw core::Error(core::ErrorKind::kOther, error.what());
    }
  });
}

std::string McpServer::repr() const {
  // For one tool and the default name this gives McpServer(tools=1, resources=0, prompts=0,
  // name='tarnwick-mcp-server'). The name is not escaped.
  return fmt::format("McpServer(tools={}, resources={}, prompts={}, name='{}')", core_->tools.size(),
                     core_->resources.size(), core_->prompts.size(), core_->server_name);
}

const ClassDef& McpServer::definition() {
  using Bind = Bind<McpServer>;
  // Built once, on the first call; later calls return the same object.
  static const ClassDef definition = Bind::class_def(kModule, "McpServer", kServerDoc, {
      Bind::refuses_pickle("connection"),
      Bind::constructor<&McpServer::create>(
          "(tools, resources=None, prompts=None, server_name=\"tarnwick-mcp-server\", server_version=\"0.1.0\")",
          "(tools: list[Tool], resources: list[dict[str, Any]] | None, prompts: list[dict[str, Any]] | None, "
          "server_name: str, server_version: str)"),
      Bind::method<&McpServer::serve_stdio>(
          "serve_stdio",
          "serve_stdio($self)\n--\n\nRun the server on stdin / stdout. Blocks until stdin closes.\n"
          "Typical `if __name__ == \"__main__\":` entry point.\n\n"
          "Ctrl-C ends serving within a second: running tool calls are cancelled, and a\n"
          "Python tool that cannot be cancelled is abandoned (it runs on, and its late\n"
          "result is dropped).",
          "() -> None"),
      Bind::repr<&McpServer::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::mcp
