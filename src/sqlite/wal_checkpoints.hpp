// The write-ahead log's checkpoints of one connection, taken off the thread
// that commits.
//
// SQLite's own automatic checkpoint runs inside whichever commit finds the
// log at 1000 pages or more: that caller copies the log back into the
// database file and syncs both, tens of times the cost of its own commit.
// Here the connection's automatic checkpoint is replaced by a hook that, at
// the same threshold, hands a PASSIVE checkpoint to a connection of its own,
// run as a blocking task of the shared runtime, and lets the caller go on.
//
// - What survives a crash is unchanged: each commit is in the log already,
//   and with synchronous=NORMAL a checkpoint is no durability point, it only
//   moves pages the log holds. A checkpoint cut short is redone from the log.
// - PASSIVE never waits: writers and readers of the file, in this process
//   or another, go on while it copies, and one that cannot run (another
//   connection's checkpoint holds the file, a failing open) is dropped
//   without a word; the next commit past the threshold asks again.
// - The log stays bounded: a commit that finds it at four times the
//   threshold (the background checkpoints fall behind, or keep failing)
//   checkpoints inline, as SQLite would.
// - fork() waits for a background checkpoint that runs to end (a thread
//   inside SQLite at the fork could leave the child SQLite's own locks held
//   for ever). In the child every commit checkpoints inline, as SQLite
//   would, leaving the parent's connection and task alone.
// - One background checkpoint runs at a time. Its connection is opened on
//   first use and kept between checkpoints; it is closed by whichever lets
//   go last of the database and a running checkpoint, so closing a database
//   while one runs neither waits for it nor leaks it.
// - The file's last connection to close copies the log back and removes
//   it, as it does without this hook: it takes the file's exclusive lock,
//   which every other open connection's shared one refuses. Two connections
//   of this process closing at once would each find the other's and both
//   leave the log (whole, read again at the next open), so the database's
//   connection and the background one close one at a time, under one lock:
//   whichever closes second is the last.
//
// Thread safety: the hook runs under the owning database's lock (one commit
// at a time); the background checkpoint only on the task that holds the
// running mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace tarnwick::sqlite {

class Connection;

class WalCheckpoints : public std::enable_shared_from_this<WalCheckpoints> {
 public:
  // The log's size, in pages, past which a commit asks for a checkpoint
  // (SQLite's default for its automatic one), and past which it runs one
  // inline.
  static constexpr int kThreshold = 1000;
  static constexpr int kInlineLimit = 4 * kThreshold;

  // Replaces the automatic checkpoint of `connection`, which must outlive
  // the hook (uninstall_and_close takes it off and closes it). Null, and
  // nothing changed, for a database without a file of its own (in memory,
  // temporary) or opened read-only.
  static std::shared_ptr<WalCheckpoints> install(sqlite3* connection);
  // Takes the hook off `connection` and closes it, never while the
  // background connection closes; a checkpoint running goes on alone. In a
  // forked child the connection is left to close with its owner.
  void uninstall_and_close(Connection& connection) noexcept;

  ~WalCheckpoints();
  WalCheckpoints(const WalCheckpoints&) = delete;
  WalCheckpoints& operator=(const WalCheckpoints&) = delete;

 private:
  WalCheckpoints(std::string file, std::string vfs);

  static int on_commit(void* self, sqlite3* connection, const char* database, int pages) noexcept;
  // False when no task could be started: the caller checkpoints inline.
  bool start_in_background() noexcept;
  void checkpoint_in_background() noexcept;
  void close_background() noexcept;
  bool is_in_forked_child() const noexcept;

  const std::string file_;  // the database file's full path
  const std::string vfs_;   // the name of the VFS the connection uses
  const std::uint64_t fork_generation_;
  std::atomic<bool> is_running_{false};
  // Set by uninstall_and_close: a checkpoint that has not opened its
  // connection yet leaves the file alone, as its database has closed (or is
  // closing) it. Held while the background connection opens and while
  // either connection closes: the database's connection closes after the
  // background one opened (and is not the file's last) or before it opens,
  // and never at the moment the background one closes.
  std::mutex connections_;
  bool is_uninstalled_ = false;  // guarded by connections_
  sqlite3* background_ = nullptr;  // used only by the running checkpoint
};

}  // namespace tarnwick::sqlite
