// Checkpoints: what a compiled graph remembers per thread (a run identity named
// by a string), the Checkpointer contract through which the engine reaches a
// store, and the in-memory store, InMemoryCheckpointer. The durable stores
// (graph/sqlite, graph/postgres) implement the same contract.
//
// A compiled graph gets a new in-memory store of its own unless it is given
// one; a durable store may be shared by graphs and processes. A thread's checkpoints are kept in
// the order they were stored; the latest is always the last one stored. Step
// numbers are neither unique nor increasing within a thread (every run and
// resume numbers its supersteps from 1 again), and nothing here assumes they are.
//
// Thread safety: every operation may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/node.hpp"

namespace tarnwick::graph {

// A frontier entry made from a Send: the node to run and its state override.
struct PendingSend {
  std::string node;
  Json update;

  bool operator==(const PendingSend&) const = default;
};

// Where a run stopped at an interrupt; the scheduler always records a null payload.
struct PendingInterrupt {
  std::string node;
  Json payload;

  bool operator==(const PendingInterrupt&) const = default;
};

// A plain value record, copied deeply whenever a store hands it out.
struct Checkpoint {
  std::string thread_id;
  std::uint64_t step = 0;              // the superstep number the scheduler gave it
  StateBytes state;                    // the state's MessagePack bytes
  std::vector<std::string> next_nodes;  // the frontier's plain entries, "__end__" included
  std::vector<PendingSend> pending_sends;  // the frontier's Send entries
  std::optional<PendingInterrupt> pending_interrupt;  // only on a checkpoint saved at an interrupt
  std::uint64_t ts_ms = 0;             // wall clock when saved, ms since the epoch

  bool operator==(const Checkpoint&) const = default;
};

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t checkpoint_now_ms();

// "checkpoint error: fork_at: target thread `{}` already has checkpoints"
GraphError fork_target_taken(std::string_view new_thread_id);

// Copies of exactly the checkpoints whose step is at most `step_limit`, in list order.
std::vector<Checkpoint> clone_checkpoints_up_to(std::span<const Checkpoint> checkpoints, std::uint64_t step_limit);

// What a run keeps while it works on its thread (Checkpointer::hold_for_run);
// letting it go lets the next run of the thread in.
//
// A hold fences the run's writes: the run stores its checkpoints through
// put() here, never the store's own, and a put proves the hold still the
// thread's in the same statement that writes (a durable store keeps a lease
// per thread whose token the write names). A hold that has been lost
// meanwhile (its lease taken over after it expired, its run cancelled)
// stores nothing from then on: every put fails with "checkpoint error:
// thread {} lost its hold: {}".
class RunHold {
 public:
  virtual ~RunHold() = default;
  // Appends the checkpoint of the held thread, as Checkpointer::put does.
  virtual void put(Checkpoint checkpoint) = 0;
  // The held thread's last checkpoint, as Checkpointer::latest reads it (a
  // resumed run's start).
  virtual std::optional<Checkpoint> latest() = 0;
  // Gives the thread back at once, whatever the run still does: its caller
  // cancelled it while a node works on (a plain function cannot be
  // stopped). The next run may take the thread as soon as this returns or,
  // for a store behind a server, as soon as the store's release has reached
  // it (a second run of the same store object waits for that); every later
  // put fails with "lost its hold: the run was cancelled", and one racing
  // with this either lands before the next run takes the thread or not at
  // all. Any thread may call it, once; it never waits (it runs inside a
  // cancel callback).
  virtual void let_go() noexcept = 0;
};

class StoredRows;  // stored_checkpoint.hpp

// The store contract. Failures are GraphError values (kind kCheckpoint for the
// store's own failures). rewind_to and fork_at are written once, on top of
// list and the store's rewrite (by default delete_thread and put), and every
// store gets them as they are.
class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Appends the checkpoint to its thread's list; never replaces or merges.
  virtual void put(Checkpoint checkpoint) = 0;
  // A copy of the thread's last checkpoint; nullopt for an unknown or empty thread.
  virtual std::optional<Checkpoint> latest(std::string_view thread_id) = 0;
  // A copy of the first checkpoint, in stored order, with this step; nullopt when none.
  virtual std::optional<Checkpoint> get_at_step(std::string_view thread_id, std::uint64_t step) = 0;
  // Copies of all the thread's checkpoints in stored order; empty for an unknown thread.
  virtual std::vector<Checkpoint> list(std::string_view thread_id) = 0;
  // Cuts the thread back to its checkpoints with step <= target_step (in stored
  // order); returns how many were dropped. Fails when no checkpoint has exactly
  // that step: "rewind_to: thread `{}` has no checkpoint at step {}".
  std::uint64_t rewind_to(std::string_view thread_id, std::uint64_t target_step);
  // Removes the thread; succeeds whether or not it existed.
  virtual void delete_thread(std::string_view thread_id) = 0;
  // The rows list() reads, one at a time as the store's client holds them
  // (stored_checkpoint.hpp), for a reader that makes values of its own from
  // each without a Checkpoint's copy of its state first; null for a store
  // that holds Checkpoints already (the in-memory one): list() then.
  virtual std::unique_ptr<StoredRows> list_rows(std::string_view thread_id);
  // Copies the source thread's checkpoints with step <= source_step into
  // new_thread_id (steps and timestamps kept); returns how many were copied.
  // Fails with "fork_at: target thread `{}` already has checkpoints" (tested
  // first) or "fork_at: thread `{}` has no checkpoint at step {}". Copies made
  // before a failing put stay.
  std::uint64_t fork_at(std::string_view thread_id, std::uint64_t source_step, std::string_view new_thread_id);

  // Reserves the thread for one run until the hold goes. A store shared by
  // processes refuses a thread that another run holds, at once, with
  // "thread {} is running elsewhere". The in-memory store's holds only fence
  // (runs of a thread there are not exclusive: each proceeds from what it
  // read), so that a cancelled run writes nothing more; null (the default)
  // for a store without holds.
  virtual std::unique_ptr<RunHold> hold_for_run(std::string_view thread_id);

  // True for a store whose operations wait (for a file another process
  // writes, for a server): a caller must not hold what such a wait takes to
  // answer Ctrl-C (the Python interpreter lock) while it calls one.
  virtual bool may_wait() const noexcept { return false; }

 protected:
  Checkpointer() = default;

  // The writes of rewind_to (the thread cleared, then its kept checkpoints
  // put back) and of fork_at (the copies put into a thread that must still
  // be empty, else "fork_at: target thread `{}` already has checkpoints").
  struct Rewrite {
    std::optional<std::string> cleared_thread;
    std::optional<std::string> fresh_thread;
    std::vector<Checkpoint> checkpoints;  // put in this order
  };
  // By default delete_thread, then each put in turn; a failure leaves what
  // was done before it. A durable store writes it in one transaction, so a
  // crash or a failure leaves the thread as it was.
  virtual void rewrite(Rewrite rewrite);
};

// The in-memory store: one lock over a map from thread id to its list. Each
// operation takes the lock once and never waits on anything while holding it.
// An operation torn down by an exception while holding the lock poisons the
// store for good: every later operation fails with "checkpoint error: poisoned".
class InMemoryCheckpointer final : public Checkpointer {
 public:
  static std::shared_ptr<InMemoryCheckpointer> make();
  ~InMemoryCheckpointer() override;

  void put(Checkpoint checkpoint) override;
  std::optional<Checkpoint> latest(std::string_view thread_id) override;
  std::optional<Checkpoint> get_at_step(std::string_view thread_id, std::uint64_t step) override;
  std::vector<Checkpoint> list(std::string_view thread_id) override;
  void delete_thread(std::string_view thread_id) override;
  std::unique_ptr<RunHold> hold_for_run(std::string_view thread_id) override;
  // The number of threads that have checkpoints.
  std::size_t thread_count();

  // Runs `body` while holding the store's lock, as an operation would; an
  // exception escaping it poisons the store.
  void TEST_with_lock_held(const std::function<void()>& body);

 private:
  InMemoryCheckpointer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::graph
