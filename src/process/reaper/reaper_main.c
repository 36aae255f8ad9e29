/* tarnwick-reaper: runs one program as the child subreaper of everything it
 * starts, and ends all of it when the program ends or when asked to.
 *
 *   tarnwick-reaper <program path> <argv[0]> [arguments...]
 *
 * Started by the process kit (spawn.cpp) from a memory file: fd 3 is that
 * file, fd 4 the write end of a pipe that gets the system's error number
 * when <program path> cannot be started and is closed without a word once it
 * has been. The environment, the working directory and the standard streams
 * are the program's.
 *
 * A descendant that starts a session of its own, or whose parent exits, is
 * handed to us by the kernel instead of to init, so nothing the program
 * starts can leave our tree. When the program exits, or when we get SIGTERM,
 * SIGINT or SIGHUP, every descendant is killed (SIGKILL) and reaped, and we
 * end the way the program ended: its exit status, or its signal.
 *
 * A separate program because the subreaper mark belongs to a whole process:
 * the caller's own process must not adopt (and leave unreaped) the orphans of
 * everything else it runs. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kProgramFile = 3, kStartReport = 4, kCannotStart = 127 };

struct Process {
  pid_t pid;
  pid_t parent;
  int is_descendant;
};

/* Every process of the system with its parent, from /proc; NULL when /proc
 * cannot be read. */
static struct Process* list_processes(size_t* count) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) return NULL;
  size_t capacity = 256;
  struct Process* processes = malloc(capacity * sizeof *processes);
  *count = 0;
  struct dirent* entry;
  while (processes != NULL && (entry = readdir(proc)) != NULL) {
    char* end = NULL;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    char stat[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t length = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (length <= 0) continue;
    stat[length] = '\0';
    /* "pid (name) state ppid ...": the name may hold blanks and ')'. */
    const char* after_name = strrchr(stat, ')');
    if (after_name == NULL) continue;
    char state = 0;
    long parent = 0;
    if (sscanf(after_name + 1, " %c %ld", &state, &parent) != 2) continue;
    if (*count == capacity) {
      capacity *= 2;
      struct Process* grown = realloc(processes, capacity * sizeof *processes);
      if (grown == NULL) break;
      processes = grown;
    }
    processes[(*count)++] = (struct Process){(pid_t)pid, (pid_t)parent, 0};
  }
  closedir(proc);
  return processes;
}

/* Sends SIGKILL to every descendant of ours. */
static void kill_descendants(void) {
  size_t count = 0;
  struct Process* processes = list_processes(&count);
  if (processes == NULL) return;
  const pid_t self = getpid();
  for (int is_growing = 1; is_growing;) {
    is_growing = 0;
    for (size_t index = 0; index < count; ++index) {
      if (processes[index].is_descendant) continue;
      int is_below = processes[index].parent == self;
      for (size_t other = 0; !is_below && other < count; ++other) {
        is_below = processes[other].is_descendant && processes[other].pid == processes[index].parent;
      }
      if (is_below) {
        processes[index].is_descendant = 1;
        is_growing = 1;
      }
    }
  }
  for (size_t index = 0; index < count; ++index) {
    if (processes[index].is_descendant) kill(processes[index].pid, SIGKILL);
  }
  free(processes);
}

/* Kills and reaps every descendant until none is left; the program's status
 * is recorded in *status when it is among them. */
static void end_everything(pid_t program, int* status) {
  for (;;) {
    kill_descendants();
    int ended = 0;
    const pid_t reaped = waitpid(-1, &ended, 0);
    if (reaped < 0) {
      if (errno == EINTR) continue;
      return; /* ECHILD: nothing is left */
    }
    if (reaped == program) *status = ended;
  }
}

/* Ends this process the way the program ended. */
static void end_like(int status) {
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    kill(getpid(), signal_number);
    _exit(128 + signal_number);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kCannotStart);
}

int main(int argc, char** argv) {
  close(kProgramFile);
  if (argc < 3) return kCannotStart;
  fcntl(kStartReport, F_SETFD, FD_CLOEXEC);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    const int error = errno;
    (void)!write(kStartReport, &error, sizeof error);
    return kCannotStart;
  }
  sigset_t watched;
  sigset_t previous;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGHUP);
  sigprocmask(SIG_BLOCK, &watched, &previous);

  const pid_t program = fork();
  if (program < 0) {
    const int error = errno;
    (void)!write(kStartReport, &error, sizeof error);
    return kCannotStart;
  }
  if (program == 0) {
    sigprocmask(SIG_SETMASK, &previous, NULL);
    execv(argv[1], argv + 2);
    const int error = errno;
    (void)!write(kStartReport, &error, sizeof error);
    _exit(kCannotStart);
  }
  close(kStartReport);
  /* Our copies of the streams would keep the caller's pipes open after the
   * program's tree is gone. */
  const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream <= 2 && null_device >= 0; ++stream) dup2(null_device, stream);

  int status = W_EXITCODE(kCannotStart, 0);
  for (int is_running = 1; is_running;) {
    const int received = sigwaitinfo(&watched, NULL);
    if (received < 0) continue;
    if (received != SIGCHLD) break;
    int ended = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &ended, WNOHANG)) > 0) {
      if (reaped == program) {
        status = ended;
        is_running = 0;
      }
    }
  }
  end_everything(program, &status);
  end_like(status);
  return kCannotStart;
}
