#include "start_child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "tarnwick/process/child_process.hpp"
#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::process {

namespace {

// The child runs on a stack of its own until exec: enough for the few calls
// it makes, however deep the C library's wrappers go.
constexpr std::size_t kChildStackBytes = 256 * 1024;

// What the child reads, and where it leaves the number of the error that
// stopped it. The memory is shared until exec: the starter reads `error`
// once the child has exec'd or ended.
struct ChildContext {
  const ChildPlan* plan;
  pid_t parent;
  volatile int error;
};

[[noreturn]] void fail_in_child(ChildContext& context, int error) {
  context.error = error;
  ::_exit(127);
}

// Points standard descriptor `target` at `source` (a descriptor above the
// standard ones, kDevNull or kInherit).
void set_standard_descriptor(ChildContext& context, int target, int source) {
  if (source == ChildPlan::kInherit) return;
  if (source == ChildPlan::kDevNull) {
    source = ::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (source < 0) fail_in_child(context, errno);
    if (source == target) {
      if (::fcntl(source, F_SETFD, 0) != 0) fail_in_child(context, errno);
      return;
    }
  }
  if (::dup2(source, target) < 0) fail_in_child(context, errno);
}

// The system call itself: glibc's wrapper came with 2.34, after the oldest
// glibc the wheels serve; its number is the same on every architecture
// (Linux 5.9; an older kernel refuses it and the loop below does the work).
#if !defined(SYS_close_range)
#define SYS_close_range 436
#endif

void close_descriptors_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  rlimit limit {};
  const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t descriptor = static_cast<rlim_t>(first); descriptor < end; ++descriptor) {
    ::close(static_cast<int>(descriptor));
  }
}

// The child, between clone and exec. Every signal is blocked here (the
// starter thread blocks them all): no handler of this process runs on
// memory the two share.
int run_child(void* argument) {
  ChildContext& context = *static_cast<ChildContext*>(argument);
  const ChildPlan& plan = *context.plan;
  if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail_in_child(context, errno);
  // The process died before the request took effect: end as it would have.
  if (::getppid() != context.parent) ::_exit(127);
  if (::setsid() < 0) fail_in_child(context, errno);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
  // Sources among the descriptors the child gets (this process had a
  // standard one closed) move above them first, so that no copy overwrites
  // another's source, and every copy is a new descriptor without
  // close-on-exec.
  const int first_free = ChildPlan::kFirstPassed + plan.passed_count;
  int sources[3 + ChildPlan::kMaxPassed] = {plan.input, plan.output, plan.error};
  for (int index = 0; index < plan.passed_count; ++index) sources[3 + index] = plan.passed[index];
  for (int index = 0; index < 3 + plan.passed_count; ++index) {
    int& source = sources[index];
    if (source >= 0 && source < first_free) {
      source = ::fcntl(source, F_DUPFD_CLOEXEC, first_free);
      if (source < 0) fail_in_child(context, errno);
    }
  }
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    set_standard_descriptor(context, target, sources[target]);
  }
  for (int index = 0; index < plan.passed_count; ++index) {
    if (::dup2(sources[3 + index], ChildPlan::kFirstPassed + index) < 0) fail_in_child(context, errno);
  }
  // Descriptors of other libraries (or of Python code) may lack
  // close-on-exec: none reaches the child.
  close_descriptors_from(first_free);
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail_in_child(context, errno);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(context, errno);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow a child that shares this process's memory
// (the child would run on the starter thread's sanitizer state and corrupt
// it), nor a forked child of a threaded process that runs its interceptors.
// The instrumented build starts children with posix_spawn, which it knows,
// and so without the parent-death signal.
struct SpawnAttributes {
  SpawnAttributes() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnAttributes() {
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

pid_t spawn_child(const ChildPlan& plan, int& error) {
  SpawnAttributes spawn;
  const int sources[3] = {plan.input, plan.output, plan.error};
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    const int source = sources[target];
    if (source == ChildPlan::kInherit) continue;
    error = source == ChildPlan::kDevNull
                ? ::posix_spawn_file_actions_addopen(&spawn.actions, target, "/dev/null",
                                                     target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0)
                : ::posix_spawn_file_actions_adddup2(&spawn.actions, source, target);
    if (error != 0) return -1;
  }
  for (int index = 0; index < plan.passed_count; ++index) {
    error = ::posix_spawn_file_actions_adddup2(&spawn.actions, plan.passed[index], ChildPlan::kFirstPassed + index);
    if (error != 0) return -1;
  }
  error = ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, ChildPlan::kFirstPassed + plan.passed_count);
  if (error == 0 && plan.working_dir != nullptr) {
    error = ::posix_spawn_file_actions_addchdir_np(&spawn.actions, plan.working_dir);
  }
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  if (error == 0) error = ::posix_spawnattr_setsigmask(&spawn.attributes, &no_signals);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&spawn.attributes, &all_signals);
  if (error == 0) {
    error = ::posix_spawnattr_setflags(&spawn.attributes,
                                       POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error != 0) return -1;
  pid_t pid = -1;
  error = ::posix_spawn(&pid, plan.program, &spawn.actions, &spawn.attributes, plan.argv, plan.envp);
  return error == 0 ? pid : -1;
}
#endif

// On the starter thread: the child's pid, or -1 with `error` set.
pid_t clone_child(const ChildPlan& plan, int& error) {
#if defined(__SANITIZE_THREAD__)
  return spawn_child(plan, error);
#endif
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
  if (stack == MAP_FAILED) {
    error = errno;
    return -1;
  }
  ChildContext context{&plan, ::getpid(), 0};
  // Shared memory and this thread suspended until the child execs or ends,
  // as posix_spawn does: no copy of this process's memory is made.
  const pid_t pid = ::clone(run_child, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &context);
  const int clone_error = errno;
  ::munmap(stack, kChildStackBytes);
  if (pid < 0) {
    error = clone_error;
    return -1;
  }
  if (context.error != 0) {
    error = context.error;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

struct Request {
  const ChildPlan* plan;
  pid_t pid = -1;
  int error = 0;
  bool is_done = false;
};

// The starter thread and its queue of requests.
class Starter {
 public:
  pid_t start(const ChildPlan& plan) {
    Request request{&plan};
    std::unique_lock lock(mutex_);
    if (!is_running_) begin_thread();
    queue_.push_back(&request);
    wake_.notify_all();
    wake_.wait(lock, [&request] { return request.is_done; });
    if (request.error != 0) throw SpawnError(request.error);
    return request.pid;
  }

  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  // In a fork child: the thread did not come along; the next start begins
  // one. Only the forking thread exists, and it waits for nothing here.
  void forget_thread_after_fork() {
    new (&wake_) std::condition_variable();
    queue_.clear();
    is_running_ = false;
    mutex_.unlock();
  }

 private:
  // REQUIRES: mutex_.
  void begin_thread() {
    // The thread, and so every child until its exec, blocks every signal.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    std::thread thread(&Starter::serve, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_setname_np(thread.native_handle(), "tarnwick-spawn");
    thread.detach();
    is_running_ = true;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Request& request = *queue_.front();
      queue_.pop_front();
      lock.unlock();
      int error = 0;
      const pid_t pid = clone_child(*request.plan, error);
      lock.lock();
      request.pid = pid;
      request.error = error;
      request.is_done = true;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request*> queue_;  // guarded by mutex_
  bool is_running_ = false;     // guarded by mutex_
};

// Made on first use and never destroyed: the thread waits on it until the
// process ends.
std::atomic<Starter*> made_starter{nullptr};

Starter& starter() {
  static Starter* const instance = [] {
    auto* made = new Starter();
    made_starter.store(made);
    return made;
  }();
  return *instance;
}

// The starter a fork's prepare step locked, if one was made by then.
Starter* starter_locked_for_fork = nullptr;

void lock_starter_for_fork() {
  starter_locked_for_fork = made_starter.load();
  if (starter_locked_for_fork != nullptr) starter_locked_for_fork->lock_for_fork();
}
void unlock_starter_after_fork() {
  if (starter_locked_for_fork != nullptr) starter_locked_for_fork->unlock_after_fork();
}
void reset_starter_in_child() {
  if (starter_locked_for_fork != nullptr) starter_locked_for_fork->forget_thread_after_fork();
}

// Above the runtime's pool, which starting a child may use.
constexpr runtime::ForkStage kStarterForkStage{20};
[[maybe_unused]] const bool starter_fork_handlers_registered = runtime::register_fork_handlers(
    kStarterForkStage, {lock_starter_for_fork, unlock_starter_after_fork, reset_starter_in_child});

}  // namespace

pid_t start_child(const ChildPlan& plan) { return starter().start(plan); }

}  // namespace tarnwick::process
