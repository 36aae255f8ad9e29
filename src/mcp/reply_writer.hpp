// The server's reply queue: where the replies of one serving go, one whole
// line at a time, from the serving thread and from every tool call's task.
//
// Memory in flight: a reply first waits its turn (in order of arrival) for
// room among the replies queued, kMaxQueuedReplyBytes in all, so replies
// made faster than the host reads them wait rather than pile up or fail;
// and it keeps what it was counted against where it was made (a tool's
// hold, core/tool.hpp) until it is written out.
//
// Every wait here is one of the runtime kit (the room, the turn, the output
// becoming writable): Ctrl-C and a cancelled call end it. So the output is
// never written in a way that blocks in the kernel: a pipe is written
// through a description of its own opened non-blocking (the host's shares
// no flag with it), a socket with MSG_DONTWAIT; a file or a terminal as it
// is.
//
// Thread safety: any thread may write at once; replies never interleave.
#pragma once

#include <sys/uio.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarnwick/runtime/cancellable_mutex.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::mcp {

using Json = nlohmann::json;

// One reply line. A tool call's result, which may be megabytes, is kept as
// the tool's value and written into the reply's text as it goes out (its
// JSON text, or a string as it is, escaped piece by piece): never as a
// whole text, and never as a second, escaped copy of one.
struct ReplyLine {
  std::string head;                // the line, or what comes before the result's text
  std::optional<Json> result;      // the tool's value, whose text goes between head and tail
  std::string tail;                // what comes after that text
};

class ReplyWriter {
 public:
  explicit ReplyWriter(int output);
  ~ReplyWriter();
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Writes `reply` and a line end, once there is room and it is its turn;
  // `hold` and the reply's bytes are let go of once it is out. After
  // close() the reply is dropped. Throws runtime::Cancelled while it waits,
  // std::system_error when writing fails.
  void write(ReplyLine reply, runtime::SemaphorePermit hold = {});
  void write(std::string reply) { write(ReplyLine{std::move(reply), std::nullopt, {}}); }

  // Drops every later reply, once the one being written (if any) is out:
  // replies of calls that outlive serving are never written to a descriptor
  // that may name something else by then. Waits for the turn, so the
  // caller's token must let it (the writers' tokens being cancelled).
  void close();

 private:
  void write_line(const ReplyLine& reply);
  void write_pieces(std::span<iovec> pieces);
  void write_escaped(std::string_view text);

  runtime::Semaphore queued_;  // bytes of the replies waiting or being written
  runtime::CancellableMutex turn_;
  bool is_closed_ = false;  // guarded by turn_
  std::string escaped_;     // guarded by turn_: a slice of a result, escaped
  const int output_;
  const int own_output_;  // the output's pipe opened non-blocking, or -1
  const bool is_socket_;
};

}  // namespace tarnwick::mcp
