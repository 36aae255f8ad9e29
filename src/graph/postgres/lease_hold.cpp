#include "checkpointer_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/postgres/postgres_checkpointer.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"
#include "tarnwick/postgres/pg_pool.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"

// A run's lease on its thread: taking it, the puts fenced by it, its
// renewal by the store and its give-back (the design heads
// postgres_checkpointer.hpp).
namespace tarnwick::graph::postgres {
namespace {

using tarnwick::postgres::kTextOid;

// Takes the thread's lease for token $3 for $4 ms: a new one, one expired,
// or one this token holds already (the take sent again after its reply was
// lost). No row back: another run holds it.
constexpr const char kTakeLease[] =
    "INSERT INTO tarnwick_checkpoint_leases AS lease (namespace, thread_id, token, puts, expires_at) "
    "VALUES ($1, $2, $3, 0, clock_timestamp() + $4::BIGINT * INTERVAL '1 millisecond') "
    "ON CONFLICT (namespace, thread_id) DO UPDATE SET token = EXCLUDED.token, puts = 0, "
    "expires_at = EXCLUDED.expires_at "
    "WHERE lease.expires_at <= clock_timestamp() OR lease.token = EXCLUDED.token RETURNING 1";
// A run's put: the row, written only while the lease holds the run's token
// ($8) with the puts it has made ($9), which the same statement counts up
// and renews the lease for $10 ms. The update locks the lease's row until
// the insert commits, so a take-over waits for the put, or the put finds
// the token gone: no put of a run lands after another run took the thread.
// The count makes a put sent again after its reply was lost write nothing
// twice: the lease then tells whether the first went in.
constexpr const char kHeldInsert[] =
    "WITH held AS (UPDATE tarnwick_checkpoint_leases SET puts = puts + 1, "
    "expires_at = clock_timestamp() + $10::BIGINT * INTERVAL '1 millisecond' "
    "WHERE namespace = $1 AND thread_id = $2 AND token = $8 AND puts = $9 RETURNING 1) "
    "INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
    "SELECT $1, $2, $3, $4, $5, NULLIF($6, '\\x'::BYTEA), $7 FROM held RETURNING 1";
constexpr const char kReadLease[] =
    "SELECT token::TEXT, puts::TEXT FROM tarnwick_checkpoint_leases WHERE namespace = $1 AND thread_id = $2";
constexpr const char kRenewLeases[] =
    "UPDATE tarnwick_checkpoint_leases SET expires_at = clock_timestamp() + $2::BIGINT * INTERVAL '1 millisecond' "
    "WHERE token = ANY($1::BIGINT[])";
// Given back, the lease keeps its token (expired at once): a run that lost
// the thread to this one learns so from it.
constexpr const char kReleaseLease[] =
    "UPDATE tarnwick_checkpoint_leases SET expires_at = '-infinity' "
    "WHERE namespace = $1 AND thread_id = $2 AND token = $3";

// A lease's token: random, so that a run's puts are told from those of any
// run before or after it on the thread (equality is all the fence asks).
// Drawn from an engine per thread seeded from the system's randomness,
// rather than from the random device itself (a file or a system call for
// every run); seeded anew in a child of fork(), whose copy would otherwise draw the
// parent's next tokens.
std::int64_t new_lease_token() {
  constexpr std::uint64_t kNotSeeded = ~std::uint64_t{0};
  thread_local std::mt19937_64 engine;
  thread_local std::uint64_t seeded_in = kNotSeeded;
  if (seeded_in != runtime::forks_of_this_process()) {
    std::random_device source;
    std::seed_seq sequence{source(), source(), source(), source()};
    engine.seed(sequence);
    seeded_in = runtime::forks_of_this_process();
  }
  return static_cast<std::int64_t>(engine());
}

std::string text_of(const core::Error& error) {
  return std::string(error.text().empty() ? error.display_text() : error.text());
}

// A failure of the connection rather than of the statement (the session
// ended, the server restarted or unreachable): the put may be sent again.
struct ConnectionFailed {
  std::string text;
};

// The run's lease on its thread (kTakeLease), through which the run
// writes: each put names the lease's token and the puts made so far
// (kHeldInsert), on any pooled connection, so that a session ended or a
// server restarted mid-run costs the run nothing while its lease lasts. A
// put whose connection fails is sent again on a new one until it lands or
// the lease time has passed since the failure; one that finds the lease
// another run's fails with "lost its hold" and writes nothing.
//
// The store renews the lease while the hold lives (Impl::renew); the hold
// gives it back when it goes, or at once when its run is cancelled. It must
// not outlive its store's Impl, which it shares.
class LeaseHold final : public RunHold {
 public:
  LeaseHold(std::shared_ptr<PostgresCheckpointer::Impl> store, std::string thread_id, std::int64_t token)
      : store_(std::move(store)), thread_id_(std::move(thread_id)), token_(token) {}
  ~LeaseHold() override;

  void put(Checkpoint checkpoint) override;
  std::optional<Checkpoint> latest() override;
  void let_go() noexcept override;

 private:
  // Whether the put numbered `puts` is in, once its statement found no row
  // to fence with: in when the lease is still this hold's and counts it
  // (the statement had been run before and its reply lost); lost otherwise.
  void check_written(std::int64_t puts);
  // Sends the put once: whether the statement wrote its row; throws
  // ConnectionFailed when the connection (or any) failed.
  bool send_put(std::span<const PgParam> params);
  [[noreturn]] void lose(std::string cause);
  // True in a child of fork() made while the run held the lease: the token
  // and the count of puts are the parent's too, and the parent's run goes
  // on under them. The child writes nothing through them (its next put
  // fails), and leaves renewing and giving back to the parent.
  bool is_inherited() const noexcept { return forks_ != runtime::forks_of_this_process(); }

  std::shared_ptr<PostgresCheckpointer::Impl> store_;
  std::string thread_id_;
  const std::int64_t token_;
  const std::uint64_t forks_ = runtime::forks_of_this_process();
  std::int64_t puts_ = 0;  // the run's own thread alone
  std::mutex mutex_;
  std::optional<std::string> lost_;  // guarded by mutex_
  bool is_given_back_ = false;       // guarded by mutex_
};

// The lease work of a store: taking, renewing and giving back.

std::array<PgParam, 3> lease_params(const PostgresCheckpointer::Impl& store, std::string_view thread_id,
                                    std::int64_t token) {
  return {store.namespace_param, text_param(thread_id, "thread id"),
          int64_param(static_cast<std::uint64_t>(token))};
}

// Renews the live tokens of `weak`'s store every third of its lease time,
// until it has none (or is gone). One statement for all of them.
void renew_leases(std::weak_ptr<PostgresCheckpointer::Impl> weak, std::chrono::milliseconds every) {
  for (;;) {
    try {
      runtime::sleep_for(every);
    } catch (...) {
      // The runtime going (a fork's child): the holds' puts renew meanwhile.
    }
    std::shared_ptr<PostgresCheckpointer::Impl> store = weak.lock();
    if (!store) return;
    std::string tokens = "{";
    {
      PostgresCheckpointer::Impl::LeaseBook& book = store->leases();
      std::lock_guard lock(book.mutex);
      if (book.live_tokens.empty()) {
        book.is_renewing = false;
        return;
      }
      for (const std::int64_t token : book.live_tokens) tokens += fmt::format("{}{}", tokens.size() > 1 ? "," : "", token);
    }
    tokens += "}";
    const PgParam params[] = {{std::move(tokens), kTextOid}, int64_param(static_cast<std::uint64_t>(store->lease.count()))};
    try {
      store->pool.run("postgres lease renewal",
                      [&](PgConnection& connection) { run_one(connection, "postgres lease renewal", kRenewLeases, params); });
    } catch (...) {
      // The next renewal, or the next put, tries again; a lease let lapse
      // meanwhile fences its run's puts all the same.
    }
  }
}

void start_renewing(PostgresCheckpointer::Impl& store, std::int64_t token) {
  PostgresCheckpointer::Impl::LeaseBook& book = store.leases();
  std::lock_guard lock(book.mutex);
  book.live_tokens.insert(token);
  if (book.is_renewing) return;
  book.is_renewing = true;
  // A plain task, not a stackful one: a stackful task wakes only on the
  // thread it slept on, which may run a node meanwhile that blocks in Python
  // for longer than the lease lasts.
  (void)runtime::spawn_detached([weak = store.weak_from_this(), every = store.lease / 3] { renew_leases(weak, every); });
}

void stop_renewing(PostgresCheckpointer::Impl& store, std::int64_t token) {
  PostgresCheckpointer::Impl::LeaseBook& book = store.leases();
  std::lock_guard lock(book.mutex);
  book.live_tokens.erase(token);
}

void give_back(PostgresCheckpointer::Impl& store, std::string_view thread_id, std::int64_t token) {
  const auto params = lease_params(store, thread_id, token);
  store.pool.run("postgres run lease",
                 [&](PgConnection& connection) { run_one(connection, "postgres run lease", kReleaseLease, params); });
}

bool is_releasing(PostgresCheckpointer::Impl& store, const std::string& key) {
  PostgresCheckpointer::Impl::LeaseBook& book = store.leases();
  std::lock_guard lock(book.mutex);
  return book.releasing.contains(key);
}

void forget_release(PostgresCheckpointer::Impl& store, const std::string& key) {
  PostgresCheckpointer::Impl::LeaseBook& book = store.leases();
  std::lock_guard lock(book.mutex);
  book.releasing.erase(book.releasing.find(key));
}

constexpr char kInheritedCause[] = "the run went on in a child of fork(), and the lease stays with the parent";

// Backs off between sends of a put whose connection failed.
constexpr std::chrono::milliseconds kFirstPause(20);
constexpr std::chrono::milliseconds kLongestPause(1000);

}  // namespace

LeaseHold::~LeaseHold() {
  // The parent's to renew and give back (see is_inherited).
  if (is_inherited()) return;
  stop_renewing(*store_, token_);
  {
    std::lock_guard lock(mutex_);
    if (is_given_back_) return;
    is_given_back_ = true;
  }
  try {
    // Whatever the caller's token says; bounded, since a server gone only
    // lets the lease lapse.
    runtime::CancelScope scope(runtime::CancelToken().child(runtime::Deadline::after(store_->lease)));
    give_back(*store_, thread_id_, token_);
  } catch (...) {
    // The lease lapses at its time.
  }
}

void LeaseHold::let_go() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (is_given_back_) return;
    is_given_back_ = true;
    if (is_inherited()) {
      if (!lost_) lost_ = "the run was cancelled";
      return;
    }
  }
  try {
    {
      std::lock_guard lock(mutex_);
      if (!lost_) lost_ = "the run was cancelled";
    }
    stop_renewing(*store_, token_);
    std::string key = thread_key(store_->thread_namespace, thread_id_);
    {
      PostgresCheckpointer::Impl::LeaseBook& book = store_->leases();
      std::lock_guard lock(book.mutex);
      book.releasing.insert(key);
    }
    try {
      (void)runtime::spawn_stackful_detached([store = store_, thread_id = thread_id_, token = token_, key] {
        try {
          give_back(*store, thread_id, token);
        } catch (...) {
          // The lease lapses at its time.
        }
        forget_release(*store, key);
      });
    } catch (...) {
      forget_release(*store_, key);
      throw;
    }
  } catch (...) {
    // No task could be started (no memory): the lease lapses at its time.
  }
}

void LeaseHold::lose(std::string cause) {
  std::lock_guard lock(mutex_);
  if (!lost_) lost_ = std::move(cause);
  throw thread_lost_its_hold(thread_id_, *lost_);
}

void LeaseHold::put(Checkpoint checkpoint) {
  if (is_inherited()) lose(kInheritedCause);
  {
    std::lock_guard lock(mutex_);
    if (lost_) throw thread_lost_its_hold(thread_id_, *lost_);
  }
  const auto insert = insert_params(store_->namespace_param, checkpoint);
  std::vector<PgParam> params(insert.begin(), insert.end());
  params.push_back(int64_param(static_cast<std::uint64_t>(token_)));
  params.push_back(int64_param(static_cast<std::uint64_t>(puts_)));
  params.push_back(int64_param(static_cast<std::uint64_t>(store_->lease.count())));
  std::optional<runtime::Deadline> give_up;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    try {
      if (!send_put(params)) check_written(puts_);
      ++puts_;
      return;
    } catch (const ConnectionFailed& failed) {
      if (!give_up) give_up = runtime::Deadline::after(store_->lease);
      if (give_up->has_passed()) lose(failed.text);
    }
    runtime::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

bool LeaseHold::send_put(std::span<const PgParam> params) {
  return as_checkpoint_error([&] {
    std::optional<PgPool::Lease> connection;
    try {
      connection.emplace(store_->take_ready());
    } catch (const GraphError&) {
      throw;
    } catch (const core::Error& error) {
      // No connection could be had: the server is away for now.
      throw ConnectionFailed{text_of(error)};
    }
    try {
      return run_one(**connection, "postgres put", kHeldInsert, params).row_count() == 1;
    } catch (const core::Error& error) {
      // A failure the connection outlived (a full disk, a constraint) is
      // the put's own; one that ended it leaves the put unknown.
      if ((*connection)->is_alive()) throw;
      throw ConnectionFailed{text_of(error)};
    }
  });
}

void LeaseHold::check_written(std::int64_t puts) {
  const auto thread = store_->thread_params(thread_id_);
  const PgRows lease = store_->with_connection(
      [&](PgConnection& connection) { return run_one(connection, "postgres put", kReadLease, thread); });
  if (lease.row_count() == 0) lose("the thread was deleted");
  if (column_int64(lease, 0, 0) != token_) lose("its lease expired and another run took the thread");
  if (column_int64(lease, 0, 1) != puts + 1) lose("its lease counts another run's puts");
}

std::optional<Checkpoint> LeaseHold::latest() {
  return store_->read_latest(thread_id_);
}

std::unique_ptr<RunHold> PostgresCheckpointer::hold_for_run(std::string_view thread_id) {
  const std::int64_t token = new_lease_token();
  const auto lease = lease_params(*impl_, thread_id, token);
  const PgParam params[] = {lease[0], lease[1], lease[2], int64_param(static_cast<std::uint64_t>(impl_->lease.count()))};
  const std::string key = thread_key(impl_->thread_namespace, thread_id);
  return as_checkpoint_error([&]() -> std::unique_ptr<RunHold> {
    for (;;) {
      const PgRows taken = impl_->with_connection(
          [&](PgConnection& connection) { return run_one(connection, "postgres run lease", kTakeLease, params); });
      if (taken.row_count() == 1) break;
      // A run of this store let go of the thread a moment ago, and its
      // release is still on its way: the thread is free, not elsewhere.
      if (!is_releasing(*impl_, key)) throw thread_running_elsewhere(thread_id);
      runtime::sleep_for(std::chrono::milliseconds(2));
    }
    start_renewing(*impl_, token);
    return std::make_unique<LeaseHold>(impl_, std::string(thread_id), token);
  });
}

}  // namespace tarnwick::graph::postgres
