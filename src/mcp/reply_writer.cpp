#include "reply_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

#include "tarnwick/mcp/server.hpp"
#include "tarnwick/runtime/fd_wait.hpp"

namespace tarnwick::mcp {
namespace {

bool is_socket(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// A pipe or FIFO opened afresh, non-blocking; -1 for anything else, for an
// output that is non-blocking already, or when it cannot be opened (no
// /proc, no reader left: writing then fails as it would have).
int open_non_blocking(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return -1;
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

ReplyWriter::ReplyWriter(int output)
    : queued_(kMaxQueuedReplyBytes), output_(output), own_output_(open_non_blocking(output)), is_socket_(is_socket(output)) {}

ReplyWriter::~ReplyWriter() {
  if (own_output_ >= 0) ::close(own_output_);
}

void ReplyWriter::write(std::string reply, runtime::SemaphorePermit hold) {
  runtime::SemaphorePermit room = queued_.acquire(std::min<std::uint64_t>(reply.size() + 1, kMaxQueuedReplyBytes));
  {
    const runtime::MutexGuard turn = turn_.lock();
    if (!is_closed_) write_line(reply);
  }
  std::string().swap(reply);  // its bytes go before what counted them
  room.release();
  hold.release();
}

void ReplyWriter::close() {
  const runtime::MutexGuard turn = turn_.lock();
  is_closed_ = true;
}

// The line end is written beside the text, not appended to it: that would
// copy a reply that may be megabytes.
void ReplyWriter::write_line(std::string_view text) {
  static constexpr char kLineEnd[] = "\n";
  iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>(kLineEnd), 1}};
  std::span<iovec> left(pieces);
  const int fd = own_output_ >= 0 ? own_output_ : output_;
  while (!left.empty()) {
    msghdr message{};
    message.msg_iov = left.data();
    message.msg_iovlen = left.size();
    const ssize_t written = is_socket_ ? ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL)
                                       : ::writev(fd, left.data(), static_cast<int>(left.size()));
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        runtime::wait_fd(fd, runtime::FdEvent::kWritable);
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "write");
    }
    auto count = static_cast<std::size_t>(written);
    while (!left.empty() && count >= left.front().iov_len) {
      count -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (!left.empty()) {
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + count;
      left.front().iov_len -= count;
    }
  }
}

}  // namespace tarnwick::mcp
