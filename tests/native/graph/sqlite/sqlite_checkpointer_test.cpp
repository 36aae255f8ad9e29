// The SQLite store against the in-memory one: every operation of the store
// contract gives the same records on both, read back from a file by a
// second connection; and the holds of runs, which the in-memory store
// does not keep.
#include "tarnwick/graph/sqlite/sqlite_checkpointer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"

namespace tarnwick::graph::sqlite {
namespace {

// Declare it before the stores in a test: locals are destroyed in reverse order, so the stores
// close their files before the directory and all in it are removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-ckpt-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A value nested `depth` arrays deep: deeper than JSON text readers allow.
Json nested(int depth) {
  // Wraps from the inside out, one array a pass: nested(0) is the bare string and nested(2) is
  // [["core"]].
  Json value = "core";
  for (int level = 0; level < depth; ++level) value = Json::array({std::move(value)});
  return value;
}

// The marker goes into the last state byte and into the time, so two records of one thread and
// step still differ: marker 2 gives ts_ms 1700000000002.
Checkpoint record(std::string thread, std::uint64_t step, std::uint8_t marker) {
  Checkpoint checkpoint;
  checkpoint.thread_id = std::move(thread);
  checkpoint.step = step;
  checkpoint.state = {0x81, 0xa1, 'k', marker};
  checkpoint.next_nodes = {"b", "__end__"};
  checkpoint.ts_ms = 1'700'000'000'000ULL + marker;
  return checkpoint;
}

// What a test does to a store, and what it reads back.
using Scenario = std::function<std::vector<std::string>(Checkpointer&)>;

// Only the size of the state is printed, so records that differ just in their state bytes are told
// apart here by the time that record() derives from the marker. An interrupt with a null payload
// still shows, as "interrupt=b:null"; no interrupt adds nothing.
std::string describe(const std::optional<Checkpoint>& checkpoint) {
  if (!checkpoint) return "none";
  std::string text = fmt::format("{}@{} state={} ts={} next=[", checkpoint->thread_id, checkpoint->step,
                                 checkpoint->state.size(), checkpoint->ts_ms);
  for (const auto& name : checkpoint->next_nodes) text += name + ",";
  text += "] sends=[";
  for (const auto& send : checkpoint->pending_sends) text += send.node + ":" + send.update.dump() + ",";
  text += "]";
  if (checkpoint->pending_interrupt) {
    text += " interrupt=" + checkpoint->pending_interrupt->node + ":" + checkpoint->pending_interrupt->payload.dump();
  }
  return text;
}

std::vector<std::string> describe_all(const std::vector<Checkpoint>& checkpoints) {
  std::vector<std::string> lines;
  for (const auto& checkpoint : checkpoints) lines.push_back(describe(checkpoint));
  return lines;
}

// Reads on to the end and leaves the rows object open, so the caller decides when it goes. The
// thread id given to checkpoint_of is fixed, so rows with content must come from thread "t".
std::vector<Checkpoint> read_all(StoredRows& rows) {
  std::vector<Checkpoint> read;
  for (StoredRow row; rows.next(row);) read.push_back(checkpoint_of(row, "t"));
  return read;
}

// Turns a missing failure into the text "succeeded", so an EXPECT_EQ on the message also fails
// when nothing was thrown. Exceptions other than GraphError pass through to the test.
std::string failure_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const GraphError& error) {
    return error.what();
  }
  return "succeeded";
}

// Each scenario expects an empty store and returns what it saw as text lines. Its name also
// becomes the database file's name, so it must be unique and usable in a path.
const std::vector<std::pair<std::string, Scenario>>& scenarios() {
  static const std::vector<std::pair<std::string, Scenario>> table = {
      {"same step twice, latest and first", [](Checkpointer& store) {
         // Steps 1, 1, 0 make the order of storing differ from the order of steps, and markers 1
         // and 2 show which of the two records at step 1 a lookup picks.
         store.put(record("t", 1, 1));
         store.put(record("t", 1, 2));
         store.put(record("t", 0, 3));
         std::vector<std::string> seen = describe_all(store.list("t"));
         seen.push_back(describe(store.get_at_step("t", 1)));
         seen.push_back(describe(store.latest("t")));
         seen.push_back(describe(store.get_at_step("t", 7)));
         return seen;
       }},
      {"unknown thread", [](Checkpointer& store) {
         // Not wrapped in failure_of: deleting a thread that was never stored has to pass silently
         // on both stores.
         store.delete_thread("nobody");
         return std::vector<std::string>{describe(store.latest("nobody")), describe(store.get_at_step("nobody", 0)),
                                         std::to_string(store.list("nobody").size())};
       }},
      {"every field, at its limits", [](Checkpointer& store) {
         // The largest unsigned 64-bit number does not fit SQLite's signed 64-bit integers, so
         // step and time both have to survive a conversion. The thread id is not ASCII, the state
         // is empty, and one send and the interrupt carry null, which must not come back as
         // absent.
         Checkpoint full = record("t\xc3\xa9", std::numeric_limits<std::uint64_t>::max(), 9);
         full.state.clear();
         full.pending_sends = {{"worker", Json{{"n", -1}, {"x", 0.1}, {"deep", nested(300)}}}, {"worker", nullptr}};
         full.pending_interrupt = PendingInterrupt{"b", nullptr};
         full.ts_ms = std::numeric_limits<std::uint64_t>::max();
         store.put(full);
         const auto back = store.latest(full.thread_id);
         // Compares whole records, since describe() would not notice changed state bytes.
         return std::vector<std::string>{back == full ? "equal" : "differs: " + describe(back)};
       }},
      {"rewind keeps steps up to the target", [](Checkpointer& store) {
         // Stored as 1, 2, 3, 1, 2, 0, a cut by step leaves other records than a cut by place in
         // the stored order. The second rewind to step 1 runs on a thread already cut, and step 5
         // was never stored, so the text of that failure is compared too.
         for (std::uint64_t step : {1, 2, 3, 1, 2, 0}) store.put(record("t", step, static_cast<std::uint8_t>(step)));
         std::vector<std::string> seen{std::to_string(store.rewind_to("t", 1))};
         auto kept = describe_all(store.list("t"));
         seen.insert(seen.end(), kept.begin(), kept.end());
         seen.push_back(std::to_string(store.rewind_to("t", 1)));
         seen.push_back(failure_of([&] { store.rewind_to("t", 5); }));
         return seen;
       }},
      {"fork copies and refuses", [](Checkpointer& store) {
         for (std::uint64_t step : {1, 2, 1, 3}) store.put(record("src", step, static_cast<std::uint8_t>(step)));
         std::vector<std::string> seen{std::to_string(store.fork_at("src", 2, "dst"))};
         auto copies = describe_all(store.list("dst"));
         seen.insert(seen.end(), copies.begin(), copies.end());
         // Two reasons to refuse hold at once here, a target that has checkpoints and a source
         // step that does not exist, so both stores must check them in the same order. The next
         // two calls take a missing step alone and a thread forked onto itself; the last line
         // counts the source again after all of them.
         seen.push_back(failure_of([&] { store.fork_at("src", 9, "dst"); }));
         seen.push_back(failure_of([&] { store.fork_at("src", 9, "new"); }));
         seen.push_back(failure_of([&] { store.fork_at("src", 1, "src"); }));
         seen.push_back(std::to_string(store.list("src").size()));
         return seen;
       }},
  };
  return table;
}

TEST(SqliteCheckpointer, EveryOperationGivesWhatTheInMemoryStoreGives) {
  TempDir directory;
  for (const auto& [name, scenario] : scenarios()) {
    SCOPED_TRACE(name);
    auto memory = InMemoryCheckpointer::make();
    const std::string path = directory.file(name + ".db");
    auto sqlite = SqliteCheckpointer::open(path, "default");
    // The in-memory result is the expectation, so a new scenario needs no expected values written
    // out.
    const std::vector<std::string> expected = scenario(*memory);
    EXPECT_EQ(scenario(*sqlite), expected);
  }
}

TEST(SqliteCheckpointer, ThreadsOfOneFileAreKeptApartByNamespace) {
  TempDir directory;
  auto left = SqliteCheckpointer::open(directory.file("shared.db"), "left");
  auto right = SqliteCheckpointer::open(directory.file("shared.db"), "right");
  // A second store on the same namespace sees what the first one wrote, so the separation comes
  // from the namespace and not from the store object.
  auto left_again = SqliteCheckpointer::open(directory.file("shared.db"), "left");
  left->put(record("t", 1, 1));
  right->put(record("t", 2, 2));
  EXPECT_EQ(left_again->list("t"), std::vector<Checkpoint>{record("t", 1, 1)});
  EXPECT_EQ(right->list("t"), std::vector<Checkpoint>{record("t", 2, 2)});
  right->delete_thread("t");
  EXPECT_EQ(left->list("t").size(), 1u);
  EXPECT_EQ(left->path(), directory.file("shared.db"));
  EXPECT_EQ(right->thread_namespace(), "right");
}

TEST(SqliteCheckpointer, ARunHoldsItsThreadUntilItsHoldGoes) {
  TempDir directory;
  // SQLite gives every connection to ":memory:" a database of its own, so a second store on that
  // path could not compete for the thread; that check runs for the file only.
  for (const std::string& path : {directory.file("runs.db"), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    auto store = SqliteCheckpointer::open(path, "default");
    auto other_namespace = SqliteCheckpointer::open(path, "other");
    auto hold = store->hold_for_run("t");
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(failure_of([&] { store->hold_for_run("t"); }), "checkpoint error: thread t is running elsewhere");
    // Another thread, or the same id in another namespace, is free.
    EXPECT_NE(store->hold_for_run("u"), nullptr);
    if (path != ":memory:") {
      // Another store object on the file: another holder, as another process would be.
      auto second = SqliteCheckpointer::open(path, "default");
      EXPECT_EQ(failure_of([&] { second->hold_for_run("t"); }), "checkpoint error: thread t is running elsewhere");
    }
    // The hold is a temporary and goes at the end of the statement, as the one for "u" does; only
    // `hold` lasts across the checks.
    EXPECT_NE(other_namespace->hold_for_run("t"), nullptr);
    hold.reset();
    EXPECT_NE(store->hold_for_run("t"), nullptr);
  }
}

// The lock file removed or renamed away is no fence: the first run writes on
// until a second takes the thread in a new file, and from then on never.
TEST(SqliteCheckpointer, ARunWhoseThreadWasTakenOverStoresNothingMore) {
  for (const bool put_back : {false, true}) {
    TempDir directory;
    const std::string path = directory.file("runs.db");
    const std::string lock = path + "-tarnwick-runs";
    auto store = SqliteCheckpointer::open(path, "default");
    auto first = store->hold_for_run("t");
    first->put(record("t", 1, 1));
    std::filesystem::rename(lock, lock + "-away");
    first->put(record("t", 2, 2));
    // The store opened here is dropped at the end of the statement, while its hold goes on storing
    // below: a hold does not need the caller to keep the store.
    auto second = SqliteCheckpointer::open(path, "default")->hold_for_run("t");
    second->put(record("t", 1, 3));
    // The rename replaces the second run's lock file with the first run's own, so the first finds
    // its file in place again. The takeover must still be noticed, and the message then names the
    // other run instead of the file.
    if (put_back) std::filesystem::rename(lock + "-away", lock);
    const std::string lost =
        put_back ? "checkpoint error: thread t lost its hold: another run took the thread"
                 : fmt::format("checkpoint error: thread t lost its hold: its lock file {} was removed and another "
                               "made in its place",
                               lock);
    EXPECT_EQ(failure_of([&] { first->put(record("t", 3, 4)); }), lost) << put_back;
    // Once lost, a hold stays lost: a further put fails with the same text, and neither step 3 nor
    // step 4 is in the list below.
    EXPECT_EQ(failure_of([&] { first->put(record("t", 4, 5)); }), lost) << put_back;
    EXPECT_EQ(store->list("t"), (std::vector<Checkpoint>{record("t", 1, 1), record("t", 2, 2), record("t", 1, 3)}));
    second->put(record("t", 2, 6));
    EXPECT_EQ(store->list("t").size(), 4u);
  }
}

// A cancelled run's hold lets the thread go at once, and writes nothing more.
TEST(SqliteCheckpointer, AHoldLetGoOfFreesTheThreadAndRefusesLaterPuts) {
  TempDir directory;
  auto store = SqliteCheckpointer::open(directory.file("runs.db"), "default");
  auto first = store->hold_for_run("t");
  first->put(record("t", 1, 1));
  // The hold object stays alive; letting go alone must free the thread, or the next hold_for_run
  // would throw.
  first->let_go();
  auto second = store->hold_for_run("t");
  // The thread has a new holder by now, yet the message gives the cancellation as the reason.
  EXPECT_EQ(failure_of([&] { first->put(record("t", 2, 2)); }),
            "checkpoint error: thread t lost its hold: the run was cancelled");
  second->put(record("t", 1, 3));
  EXPECT_EQ(store->list("t"), (std::vector<Checkpoint>{record("t", 1, 1), record("t", 1, 3)}));
}

TEST(SqliteCheckpointer, ConcurrentPutsOfManyThreadsAllLand) {
  TempDir directory;
  auto store = SqliteCheckpointer::open(directory.file("busy.db"), "default");
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([&, writer] {
      // A second connection per writer: they meet in the file, not in one lock.
      auto own = SqliteCheckpointer::open(directory.file("busy.db"), "default");
      for (std::uint8_t step = 0; step < 25; ++step) own->put(record(fmt::format("w{}", writer), step, step));
    });
  }
  for (auto& writer : writers) writer.join();
  for (int writer = 0; writer < 4; ++writer) {
    // One writer fills each thread in ascending steps, so record i must have step i; a lost,
    // doubled or misplaced put breaks the count or the match. The size is asserted first to keep
    // the indexing in range.
    const auto checkpoints = store->list(fmt::format("w{}", writer));
    ASSERT_EQ(checkpoints.size(), 25u);
    for (std::uint8_t step = 0; step < 25; ++step) EXPECT_EQ(checkpoints[step].step, step);
  }
}

TEST(SqliteCheckpointer, RowsReadAsListReadsThemAndOtherThreadsWaitUntilTheyGo) {
  TempDir directory;
  auto store = SqliteCheckpointer::open(directory.file("rows.db"), "default");
  Checkpoint interrupted = record("t", 2, 2);
  interrupted.pending_sends = {{"worker", Json{{"n", 1}}}};
  interrupted.pending_interrupt = PendingInterrupt{"b", "why"};
  for (const Checkpoint& checkpoint : {record("t", 1, 1), interrupted, record("t", 3, 3)}) store->put(checkpoint);
  // Listed before the rows are opened, because this thread cannot call the store while it holds
  // them.
  const std::vector<Checkpoint> listed = store->list("t");
  ASSERT_EQ(listed.size(), 3u);

  std::unique_ptr<StoredRows> rows = store->list_rows("t");
  std::atomic<bool> put_done = false;
  std::thread writer([&] {
    store->put(record("t", 4, 4));
    put_done = true;
  });
  // The reading thread's own calls would wait for it: they fail at once.
  EXPECT_EQ(failure_of([&] { store->latest("t"); }),
            "checkpoint error: sqlite latest: the connection is in use by rows being read on this thread");
  const std::vector<Checkpoint> read = read_all(*rows);
  EXPECT_EQ(read, listed);
  StoredRow row;
  EXPECT_FALSE(rows->next(row));  // and stays at its end
  // Gives the writer time to reach its put. The rows have been read to the end by now, so this
  // also shows that reaching the end does not free the connection; only destroying the rows does.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(put_done);
  // Must come before the join: the writer waits for the rows to go, and joining first would wait
  // forever.
  rows.reset();
  writer.join();
  EXPECT_EQ(store->list("t").size(), 4u);
  EXPECT_TRUE(read_all(*store->list_rows("nobody")).empty());
}

TEST(SqliteCheckpointer, OpenFailuresNameTheFile) {
  // SQLite creates a missing file but not a missing directory, so the open itself fails.
  EXPECT_EQ(failure_of([] { SqliteCheckpointer::open("/nonexistent-dir/x.db", "default"); }),
            "checkpoint error: sqlite open: unable to open database file: /nonexistent-dir/x.db");
}

}  // namespace
}  // namespace tarnwick::graph::sqlite
