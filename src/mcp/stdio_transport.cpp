// A server as a child process: one JSON text per line on its standard
// input, its replies read line by line from its standard output, its log
// read line by line from its standard error into the trace log.
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "session.hpp"
#include "tarnwick/core/json.hpp"
#include "tarnwick/core/os_error.hpp"
#include "tarnwick/process/child_process.hpp"
#include "tarnwick/runtime/cancellable_mutex.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/text/text_rules.hpp"
#include "tarnwick/text/utf8.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::mcp {

namespace {

// How long a closing server gets after the end of its input, and again
// after SIGTERM, before its group is killed.
constexpr std::chrono::milliseconds kCloseGrace{1000};

// Where the server's standard error goes: one debug event per line, the
// line its message.
constexpr std::string_view kStderrTarget = "mcp::server_stderr";
// A log line is a message for people, not a reply: longer ones are dropped
// (with a warning) rather than kept whole in memory and in every subscriber.
constexpr std::size_t kMaxStderrLineBytes = std::size_t{64} << 10;

// What the child inherits of our environment: enough to find programs and
// a home, nothing that could carry a secret.
const std::vector<std::string> kInheritedVariables = {"HOME", "PATH", "USER", "LANG", "TERM"};

// The child and the lock that keeps lines whole on its input. Shared by the
// transport, the reader and the tasks that answer the server's requests.
struct StdioPeer {
  explicit StdioPeer(process::ChildProcess child) : child(std::move(child)) {}
  process::ChildProcess child;
  runtime::CancellableMutex input_lock;
  // A write cut short by its deadline left part of a line on the pipe: the
  // next write ends that line first, so one broken line is all it costs.
  bool has_partial_line = false;  // guarded by input_lock
};

// Writes one line. Returns false when `deadline` passes first.
bool write_line(StdioPeer& peer, const std::string& message, runtime::Deadline deadline) {
  std::optional<runtime::MutexGuard> guard = peer.input_lock.lock(deadline);
  if (!guard) return false;
  std::string line;
  line.reserve(message.size() + 2);
  if (peer.has_partial_line) line.push_back('\n');
  line.append(message);
  line.push_back('\n');
  try {
    if (peer.child.write_stdin(line, deadline)) {
      peer.has_partial_line = false;
      return true;
    }
  } catch (const std::system_error& error) {
    throw McpError::transport("write: " + core::os_error_text(error.code().value()));
  }
  peer.has_partial_line = true;
  return false;
}

// Answers a request of the server without holding up the reader: the
// answer waits for the input lock in a task of its own.
void send_reply_later(void* context, std::string reply) {
  auto peer = static_cast<std::shared_ptr<StdioPeer>*>(context);
  runtime::spawn_detached([peer = *peer, reply = std::move(reply)] {
    try {
      write_line(*peer, reply, runtime::Deadline::after(McpClient::kDefaultTimeout));
    } catch (const std::exception& error) {
      TARNWICK_WARN(kTraceTarget, "mcp: reply to server request failed", {"error", std::string(error.what())});
    }
  });
}

// A line buffer larger than this is let go once its line was handled.
constexpr std::size_t kKeptLineBytes = std::size_t{1} << 20;

void handle_line(std::string& raw, PendingRequests& pending, std::shared_ptr<StdioPeer>& peer) {
  if (text::trim(raw).empty()) return;
  if (complete_reply_taking_text(pending, raw)) return;
  const std::string_view line = text::trim(raw);
  Json message;
  try {
    message = core::parse_json(line);
  } catch (const core::JsonError& error) {
    TARNWICK_WARN(kTraceTarget, "mcp: malformed line", {"line", std::string(line.substr(0, 1024))},
                  {"error", std::string(error.what())});
    return;
  }
  handle_incoming(pending, message, &send_reply_later, &peer);
}

// Reads the child's output until it ends, then fails whatever still waits.
void read_output(std::shared_ptr<StdioPeer> peer, std::shared_ptr<PendingRequests> pending) {
  std::string line;
  for (;;) {
    process::LineStatus status;
    try {
      status = peer->child.read_line(line, McpClient::kMaxMessageBytes, runtime::Deadline::never());
    } catch (const std::exception& error) {
      TARNWICK_WARN(kTraceTarget, "mcp: read error", {"error", std::string(error.what())});
      break;
    }
    if (status == process::LineStatus::kTooLong) {
      TARNWICK_WARN(kTraceTarget, "mcp: line too long, dropped", {"limit", std::to_string(McpClient::kMaxMessageBytes)});
      continue;
    }
    if (status == process::LineStatus::kEnd) {
      handle_line(line, *pending, peer);
      TARNWICK_DEBUG(kTraceTarget, "mcp: child stdout closed");
      break;
    }
    handle_line(line, *pending, peer);
    // One huge reply does not keep its buffer for the life of the reader.
    if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  }
  pending->fail_all(McpError::transport("server closed stdout"));
}

// `span`: the span the connection was made in, where its log belongs.
void trace_stderr_line(const std::string& line, trace::SpanRecord* span) {
  if (!trace::is_level_enabled(trace::Level::kDebug)) return;
  // A byte that is not UTF-8 does not end the log: the line is shown with
  // replacement characters and reading goes on, so the server never stalls
  // on a full pipe.
  // A valid line, the usual case, is passed as it is, not copied.
  std::string repaired;
  std::string_view message = line;
  if (!text::is_valid_utf8(line)) message = repaired = text::to_utf8_lossy(line);
  trace::emit_event_in(span, trace::Callsite{trace::Level::kDebug, kStderrTarget, message, __FILE__, __LINE__},
                       trace::Fields{});
}

// Reads the child's standard error until it ends. Reading it at all is what
// matters: a server that logs much would otherwise block on a full pipe.
// Its lines are events of `span`, the span current where the client
// connected: the reader runs on a thread of its own, where no span is.
void pump_stderr(std::shared_ptr<StdioPeer> peer, std::shared_ptr<trace::SpanRecord> span) {
  std::string line;
  for (;;) {
    process::LineStatus status;
    try {
      status = peer->child.read_error_line(line, kMaxStderrLineBytes, runtime::Deadline::never());
    } catch (const std::exception&) {
      return;  // the log is gone; the session goes on without it
    }
    if (status == process::LineStatus::kTooLong) {
      TARNWICK_WARN(kTraceTarget, "mcp: server stderr line too long, dropped",
                    {"limit", std::to_string(kMaxStderrLineBytes)});
      continue;
    }
    if (status == process::LineStatus::kEnd) {
      if (!line.empty()) trace_stderr_line(line, span.get());  // a last line without its line feed
      return;
    }
    trace_stderr_line(line, span.get());
  }
}

class StdioTransport final : public Transport {
 public:
  explicit StdioTransport(std::shared_ptr<StdioPeer> peer) : peer_(std::move(peer)) {}

  // Closing the session ends the server gracefully (end of input, a short
  // wait, SIGTERM, then SIGKILL to its group) without holding up whoever
  // dropped the last reference.
  ~StdioTransport() override {
    try {
      runtime::spawn_detached([peer = peer_] {
        const runtime::MutexGuard guard = peer->input_lock.lock();
        peer->child.terminate(kCloseGrace);
      });
    } catch (...) {
      peer_->child.kill();  // no runtime to run the graceful close on
    }
  }

  void send(const std::string& message, std::optional<std::uint64_t>, runtime::Deadline deadline,
            std::chrono::nanoseconds timeout) override {
    if (!write_line(*peer_, message, deadline)) throw McpError::timeout(timeout);
  }

 private:
  std::shared_ptr<StdioPeer> peer_;
};

std::vector<std::string> child_environment(const StdioOptions& options, std::vector<std::string> inherited) {
  std::vector<std::string> environment;
  for (std::string& entry : inherited) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool is_overridden = false;
    for (const auto& [given, value] : options.env) is_overridden = is_overridden || given == name;
    if (!is_overridden) environment.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) environment.push_back(name + "=" + value);
  return environment;
}

// The value of a variable among "NAME=value" entries; empty when absent.
std::string_view entry_value(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> inherited_environment() { return process::environment_subset(kInheritedVariables); }

std::shared_ptr<McpClient> McpClient::connect_stdio(const StdioOptions& options) {
  std::vector<std::string> inherited = options.inherited ? *options.inherited : inherited_environment();
  process::Command command;
  std::optional<std::string> program = process::find_program(options.program, entry_value(inherited, "PATH"),
                                                                    std::filesystem::current_path().string());
  if (!program) throw McpError::transport("spawn: " + core::os_error_text(ENOENT));
  command.program = std::move(*program);
  command.arguments = options.args;
  command.environment = child_environment(options, std::move(inherited));
  command.input = process::InputMode::kPipe;
  command.error = process::ErrorMode::kPipe;
  std::shared_ptr<StdioPeer> peer;
  try {
    peer = std::make_shared<StdioPeer>(process::ChildProcess::spawn(command));
  } catch (const std::system_error& error) {
    throw McpError::transport(std::string("spawn: ") + error.what());
  }
  auto pending = std::make_shared<PendingRequests>();
  auto client = std::make_shared<McpClient>(std::make_unique<StdioTransport>(peer), pending);
  // The readers outlive the call that connects: they end with the child's
  // output and log.
  runtime::spawn_detached([peer, span = trace::share_current_span()] { pump_stderr(peer, span); });
  runtime::spawn_detached([peer, pending] { read_output(peer, pending); });
  try {
    client->initialize();
  } catch (...) {
    // No connection came of it (cancelled, timed out, refused): the child
    // is killed at once, as a dropped connection's is, not closed with the
    // grace a session gets (the cancelled caller would wait on it).
    peer->child.kill();
    throw;
  }
  return client;
}

}  // namespace tarnwick::mcp
