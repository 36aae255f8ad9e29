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

#include "tarnwick/core/json.hpp"
#include "tarnwick/mcp/server.hpp"
#include "tarnwick/runtime/fd_wait.hpp"

namespace tarnwick::mcp {
namespace {

// A result is escaped this much at a time as it goes out: escaped (six
// bytes a byte at most) it stays below the size from which the allocator
// maps blocks on their own and may start keeping freed ones resident.
constexpr std::size_t kEscapedSliceBytes = std::size_t{16} << 10;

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

// About the memory a value holds: its strings' bytes, and a little for
// every node.
std::uint64_t held_bytes(const Json& value) {
  constexpr std::uint64_t kNodeBytes = 32;
  switch (value.type()) {
    case Json::value_t::string: return kNodeBytes + value.get_ref<const std::string&>().size();
    case Json::value_t::array: {
      std::uint64_t bytes = kNodeBytes;
      for (const Json& element : value) bytes += held_bytes(element);
      return bytes;
    }
    case Json::value_t::object: {
      std::uint64_t bytes = kNodeBytes;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        bytes += kNodeBytes + key.size() + held_bytes(member);
      }
      return bytes;
    }
    default: return kNodeBytes;
  }
}

}  // namespace

ReplyWriter::ReplyWriter(int output)
    : queued_(kMaxQueuedReplyBytes), output_(output), own_output_(open_non_blocking(output)), is_socket_(is_socket(output)) {}

ReplyWriter::~ReplyWriter() {
  if (own_output_ >= 0) ::close(own_output_);
}

void ReplyWriter::write(ReplyLine reply, runtime::SemaphorePermit hold) {
  const std::uint64_t bytes = reply.head.size() + (reply.result ? held_bytes(*reply.result) : 0) + reply.tail.size() + 1;
  runtime::SemaphorePermit room = queued_.acquire(std::min<std::uint64_t>(bytes, kMaxQueuedReplyBytes));
  {
    const runtime::MutexGuard turn = turn_.lock();
    if (!is_closed_) write_line(reply);
  }
  { const ReplyLine gone = std::move(reply); }  // its bytes go before what counted them
  room.release();
  hold.release();
}

void ReplyWriter::close() {
  const runtime::MutexGuard turn = turn_.lock();
  is_closed_ = true;
}

void ReplyWriter::write_line(const ReplyLine& reply) {
  static constexpr char kLineEnd[] = "\n";
  const auto piece = [](std::string_view bytes) { return iovec{const_cast<char*>(bytes.data()), bytes.size()}; };
  if (!reply.result) {
    iovec pieces[3] = {piece(reply.head), piece(reply.tail), piece(kLineEnd)};
    return write_pieces(pieces);
  }
  iovec head[1] = {piece(reply.head)};
  write_pieces(head);
  if (reply.result->is_string()) {
    std::string_view left = reply.result->get_ref<const std::string&>();
    while (!left.empty()) {
      const std::string_view slice = left.substr(0, kEscapedSliceBytes);
      left.remove_prefix(slice.size());
      write_escaped(slice);
    }
  } else {
    core::write_json_pieces(*reply.result, kEscapedSliceBytes, [this](std::string_view text) { write_escaped(text); });
  }
  iovec tail[2] = {piece(reply.tail), piece(kLineEnd)};
  write_pieces(tail);
}

// Writes `text` as it stands inside a JSON string.
void ReplyWriter::write_escaped(std::string_view text) {
  escaped_.clear();
  core::append_json_escaped(escaped_, text);
  iovec pieces[1] = {{escaped_.data(), escaped_.size()}};
  write_pieces(pieces);
}

void ReplyWriter::write_pieces(std::span<iovec> left) {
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
