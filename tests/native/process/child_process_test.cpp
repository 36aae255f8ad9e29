// Children started, read, capped, fed line by line and ended: the group goes
// with the child, nothing of ours leaks into it, and waits stay cancellable.
#include "tarnwick/process/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/process_state.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::process {
namespace {

using namespace std::chrono_literals;
using runtime::Deadline;

// Wraps a script as a /bin/sh command and leaves the other fields at their defaults. Tests that
// need a stdin pipe or a silenced stderr change the returned command before they spawn it.
Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.arguments = {"-c", std::move(script)};
  return command;
}

// Runs a command to its end and returns what it wrote. The cap applies to each stream separately,
// 1 MiB by default. A child that hangs makes collect return nullopt after 60 seconds; that fails
// the test here, and the empty result lets the caller's checks go on without reading a missing
// value.
Collected run(const Command& command, std::size_t cap = 1 << 20) {
  ChildProcess child = ChildProcess::spawn(command);
  std::optional<Collected> collected = child.collect(cap, Deadline::after(60s));
  EXPECT_TRUE(collected.has_value());
  return collected.value_or(Collected{});
}

using testing::ends_soon;

TEST(ChildProcess, CollectsBothStreamsAndTheExitStatus) {
  const Collected collected = run(shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(collected.stdout_bytes, "out");
  EXPECT_EQ(collected.stderr_bytes, "err");
  EXPECT_EQ(collected.status.exit_code, 3);

  // The shell kills itself, so there is no exit code at all: a status carries either a code or a
  // signal, and callers must not take a missing code for zero.
  const Collected killed = run(shell("kill -9 $$"));
  EXPECT_EQ(killed.status.exit_code, std::nullopt);
  EXPECT_EQ(killed.status.signal, SIGKILL);
}

TEST(ChildProcess, KeepsTheCapOfEachStreamAndCountsTheRest) {
  // Reading goes on past the cap, otherwise the child would block on a full pipe and never exit.
  // Of 3,000,000 bytes 1,000 are kept and 2,999,000 counted as dropped, while the 10 bytes on
  // stderr fit under their own cap.
  const Collected collected = run(shell("head -c 3000000 /dev/zero; head -c 10 /dev/zero >&2"), 1000);
  EXPECT_EQ(collected.stdout_bytes.size(), 1000u);
  EXPECT_EQ(collected.stdout_dropped, 2999000u);
  EXPECT_EQ(collected.stderr_bytes.size(), 10u);
  EXPECT_EQ(collected.stderr_dropped, 0u);
}

TEST(ChildProcess, StandardInputIsTheNullDeviceAndTheEnvironmentIsExactlyTheGivenOne) {
  Command cat;
  cat.program = "/bin/cat";  // ends at once: its input is at end of file
  EXPECT_EQ(run(cat).status.exit_code, 0);
  Command env;
  env.program = "/usr/bin/env";
  env.environment = {"ONLY=this"};
  // The env program prints its whole environment, so a single inherited variable would add a line
  // and break the comparison.
  EXPECT_EQ(run(env).stdout_bytes, "ONLY=this\n");
}

TEST(ChildProcess, PassesNoDescriptorButItsStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // Descriptors 0 to 2 are the child's own streams and would exist there in any case, so the check
  // means something only for a higher number.
  ASSERT_GE(leaked, 3);
  const Collected collected = run(shell("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked || echo clean"));
  ::close(leaked);
  EXPECT_EQ(collected.stdout_bytes, "clean\n");
}

// The shell prints its group, its session, an equals sign and its own pid twice. In awk joining
// binds tighter than comparing, so "712 712" is compared with "712 712" and 1 is printed when both
// ids equal the pid.
TEST(ChildProcess, LeadsASessionAndProcessGroupOfItsOwn) {
  // The fifth and sixth fields of /proc/PID/stat: process group and session.
  EXPECT_EQ(run(shell("echo $(cut -d' ' -f5,6 /proc/$$/stat) = $$ $$ | awk '{print ($1 \" \" $2 == $4 \" \" $5)}'")).stdout_bytes,
            "1\n");
}

TEST(ChildProcess, AGrandchildLeftBehindDiesWithTheChildAndDoesNotHoldThePipes) {
  // The background sleep inherits the write end of stdout, so waiting for end of file alone would
  // take 100 seconds, longer than the deadline in run. Collecting must therefore end the group
  // once the shell itself has exited.
  const Collected collected = run(shell("sleep 100 & echo $!"));
  EXPECT_TRUE(ends_soon(std::stoi(collected.stdout_bytes)));
}

TEST(ChildProcess, ATimedOutChildIsKilledWithItsGroupWhenDropped) {
  const std::string pid_file = ::testing::TempDir() + "grandchild_pid";
  pid_t child_pid = -1;
  {
    // The pid is written to a second file and then renamed, so the name that the test polls
    // appears only with its full content.
    ChildProcess child = ChildProcess::spawn(shell("sleep 100 & echo $! > " + pid_file + ".new; mv " + pid_file +
                                                   ".new " + pid_file + "; sleep 100"));
    child_pid = child.pid();
    // Waits up to 30 seconds for the grandchild to exist. A kill before that would prove nothing
    // about the group.
    for (int attempt = 0; attempt < 3000 && !std::ifstream(pid_file); ++attempt) std::this_thread::sleep_for(10ms);
    // The timeout leaves the child running; it is the end of this block, which destroys the
    // object, that kills it.
    EXPECT_EQ(child.collect(1024, Deadline::after(50ms)), std::nullopt);
  }
  // Signal 0 only probes for the process. A zombie would still be found, so a failure here shows
  // that the child was also waited for.
  EXPECT_NE(::kill(child_pid, 0), 0);  // reaped
  std::ifstream grandchild(pid_file);
  pid_t grandchild_pid = 0;
  ASSERT_TRUE(grandchild >> grandchild_pid);
  EXPECT_TRUE(ends_soon(grandchild_pid));
  std::remove(pid_file.c_str());
}

TEST(ChildProcess, ACancelledCollectThrowsCancelled) {
  ChildProcess child = ChildProcess::spawn(shell("sleep 100"));
  // Opened on the thread that collects, before the canceller starts, since the other thread
  // reaches the scope by reference.
  runtime::CancelScope scope;
  std::thread canceller([&scope] {
    std::this_thread::sleep_for(20ms);
    scope.cancel();
  });
  // The deadline never passes and the child sleeps for 100 seconds, so cancellation is what ends
  // this wait early.
  EXPECT_THROW(child.collect(1024, Deadline::never()), runtime::Cancelled);
  // Joined before the scope goes away; destroying a thread that is still joinable would also
  // terminate the program.
  canceller.join();
  // A cancelled collect does not end the child, which can still be killed and then reports the
  // signal.
  EXPECT_EQ(child.kill().signal, SIGKILL);
}

TEST(ChildProcess, RefusedStartsCarryTheSystemsReason) {
  struct Case {
    Command command;
    int error_number;
  };
  Command missing;
  missing.program = "/nonexistent/program";
  // The explicit length keeps the zero byte in the string; without it the script would stop at
  // "echo a" and start normally.
  Command nul = shell(std::string("echo a\0b", 8));
  Command gone_dir = shell("true");
  gone_dir.working_dir = "/nonexistent-dir";
  for (const Case& test : {Case{missing, ENOENT}, Case{nul, EINVAL}, Case{gone_dir, ENOENT}}) {
    try {
      ChildProcess::spawn(test.command);
      ADD_FAILURE() << test.command.program << " started";
    } catch (const SpawnError& error) {
      EXPECT_EQ(error.code().value(), test.error_number);
    }
  }
  try {
    ChildProcess::spawn(missing);
  } catch (const SpawnError& error) {
    // The message gives the system's reason and number, without the program's path.
    EXPECT_STREQ(error.what(), "No such file or directory (os error 2)");
  }
}

TEST(ChildProcess, ExchangesLinesAndEndsGracefully) {
  Command command = shell("while read -r line; do echo \"got $line\"; done; echo bye");
  // Input has to be a pipe for write_stdin; by default the child reads the null device.
  command.input = InputMode::kPipe;
  command.error = ErrorMode::kNull;
  ChildProcess child = ChildProcess::spawn(command);
  std::string line;
  ASSERT_TRUE(child.write_stdin("one\r\ntwo\n" + std::string(100, 'x') + "\nthree\n", Deadline::after(60s)));
  EXPECT_EQ(child.read_line(line, 50, Deadline::after(60s)), LineStatus::kLine);
  EXPECT_EQ(line, "got one");  // the \r before the \n goes with it
  EXPECT_EQ(child.read_line(line, 50, Deadline::after(60s)), LineStatus::kLine);
  EXPECT_EQ(line, "got two");
  // The echoed line is 104 bytes long against a limit of 50. It is consumed as well as refused, so
  // the next read starts cleanly at "got three".
  EXPECT_EQ(child.read_line(line, 50, Deadline::after(60s)), LineStatus::kTooLong);
  EXPECT_EQ(child.read_line(line, 50, Deadline::after(60s)), LineStatus::kLine);
  EXPECT_EQ(line, "got three");
  // The shell is waiting for more input. Running out of time must not spoil the stream, as the
  // reads below still work.
  EXPECT_EQ(child.read_line(line, 50, Deadline::after(20ms)), LineStatus::kTimedOut);
  // End of file makes the shell's read fail, which ends its loop and lets it say goodbye.
  child.close_stdin();
  EXPECT_EQ(child.read_line(line, 50, Deadline::after(60s)), LineStatus::kLine);
  EXPECT_EQ(line, "bye");
  EXPECT_EQ(child.read_line(line, 50, Deadline::after(60s)), LineStatus::kEnd);
  EXPECT_EQ(child.terminate(5s).exit_code, 0);
}

TEST(ChildProcess, ReadsStandardErrorLineByLineBesideTheOutput) {
  // More log than a pipe holds before the output: read on its own side, the
  // log never stalls the child.
  Command command = shell("i=0; while [ $i -lt 3000 ]; do echo \"log line $i\" >&2; i=$((i+1)); done;"
                          "printf 'x%.0s' $(seq 80) >&2; printf '\\r\\n' >&2; echo out; printf 'tail' >&2");
  ChildProcess child = ChildProcess::spawn(command);
  std::string line;
  for (int expected = 0; expected < 3000; ++expected) {
    ASSERT_EQ(child.read_error_line(line, 50, Deadline::after(60s)), LineStatus::kLine);
    ASSERT_EQ(line, "log line " + std::to_string(expected));
  }
  // The printf format is reused for 80 arguments and prints one x for each, which is over the
  // limit of 50.
  EXPECT_EQ(child.read_error_line(line, 50, Deadline::after(60s)), LineStatus::kTooLong);
  EXPECT_EQ(child.read_line(line, 50, Deadline::after(60s)), LineStatus::kLine);
  EXPECT_EQ(line, "out");
  // The end can come with text: an unfinished last line is handed over together with kEnd, so a
  // caller that stops at kEnd without looking at the line would lose it. The read after that
  // clears the line.
  EXPECT_EQ(child.read_error_line(line, 50, Deadline::after(60s)), LineStatus::kEnd);
  EXPECT_EQ(line, "tail");  // the last line needs no line feed
  EXPECT_EQ(child.read_error_line(line, 50, Deadline::after(60s)), LineStatus::kEnd);
  EXPECT_EQ(line, "");

  Command silent = shell("echo quiet >&2");
  silent.error = ErrorMode::kNull;
  ChildProcess without_pipe = ChildProcess::spawn(silent);
  // With stderr discarded there is no pipe to read, and that counts as an ended stream, not as an
  // error.
  EXPECT_EQ(without_pipe.read_error_line(line, 50, Deadline::after(60s)), LineStatus::kEnd);
}

TEST(ChildProcess, TerminateEscalatesToTheKillAndWritesAfterTheEndFail) {
  Command command = shell("trap '' TERM; echo ready; sleep 100");
  command.input = InputMode::kPipe;
  ChildProcess child = ChildProcess::spawn(command);
  std::string line;
  ASSERT_EQ(child.read_line(line, 100, Deadline::after(60s)), LineStatus::kLine);  // SIGTERM is ignored from here
  // SIGTERM has no effect on this child, so the kill follows once the 20 ms of grace are over.
  EXPECT_EQ(child.terminate(20ms).signal, SIGKILL);
  EXPECT_THROW(child.write_stdin("late\n", Deadline::after(1s)), std::system_error);
}

TEST(FindProgram, SearchesOnlyAbsoluteDirectories) {
  EXPECT_EQ(find_program("sh", "/nonexistent::relative:/bin", "/"), "/bin/sh");
  // The working directory does contain sh, yet a relative entry is not resolved against it. The
  // empty entry in the check above is skipped too.
  EXPECT_EQ(find_program("sh", ".:relative", "/bin"), std::nullopt);
  EXPECT_EQ(find_program("no-such-program-here", "/bin:/usr/bin", "/"), std::nullopt);
  // A name with a slash is not searched for in the path but joined to the working directory as
  // written, with its "./" kept.
  EXPECT_EQ(find_program("./run.sh", "/bin", "/srv/work"), "/srv/work/./run.sh");
  EXPECT_EQ(find_program("/opt/x", "", "/srv"), "/opt/x");
}

TEST(EnvironmentSubset, TakesTheNamedVariablesWeHave) {
  ::setenv("TARNWICK_TEST_KEPT", "1", 1);
  ::unsetenv("TARNWICK_TEST_ABSENT");
  // Names must match whole: TARNWICK_TEST is only a prefix of the variable that is set and must
  // not pick it up. Absent names are left out, not passed on as empty.
  EXPECT_EQ(environment_subset({"TARNWICK_TEST_ABSENT", "TARNWICK_TEST_KEPT", "TARNWICK_TEST"}),
            std::vector<std::string>{"TARNWICK_TEST_KEPT=1"});
}

}  // namespace
}  // namespace tarnwick::process
