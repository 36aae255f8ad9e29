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

#include <string>
#include <string_view>

#include "tarnwick/runtime/cancellable_mutex.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::mcp {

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
  void write(std::string reply, runtime::SemaphorePermit hold = {});

  // Drops every later reply, once the one being written (if any) is out:
  // replies of calls that outlive serving are never written to a descriptor
  // that may name something else by then. Waits for the turn, so the
  // caller's token must let it (the writers' tokens being cancelled).
  void close();

 private:
  void write_line(std::string_view text);

  runtime::Semaphore queued_;  // bytes of the replies waiting or being written
  runtime::CancellableMutex turn_;
  bool is_closed_ = false;  // guarded by turn_
  const int output_;
  const int own_output_;  // the output's pipe opened non-blocking, or -1
  const bool is_socket_;
};

}  // namespace tarnwick::mcp
