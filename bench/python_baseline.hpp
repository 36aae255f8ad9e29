// What the native benchmarks whose baseline is a Python script share: the
// input handed over in a temporary file, the checksum both sides compute
// over their output (FNV-1a, as harness.py's fnv1a), the script's output
// read back, and the best of a few timed runs.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::bench {

inline std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t state = 0xcbf29ce484222325ull;
  for (const char byte : bytes) state = (state ^ static_cast<unsigned char>(byte)) * 0x100000001b3ull;
  return state;
}

// Writes `bytes` to a new file under /tmp and returns its path; exits the
// benchmark when that fails.
inline std::string write_temporary(const std::string& bytes) {
  char path[] = "/tmp/tarnwick_bench_XXXXXX";
  const int descriptor = mkstemp(path);
  if (descriptor < 0 || write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    perror("bench: temporary file");
    exit(1);
  }
  close(descriptor);
  return path;
}

// The standard output of `command`, and whether it exited with 0.
inline bool run_command(const std::string& command, std::string& output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  for (;;) {
    const std::size_t read = fread(buffer, 1, sizeof buffer, pipe);
    if (read == 0) break;
    output.append(buffer, read);
  }
  return pclose(pipe) == 0;
}

// The fastest of `repeats` runs of `work`, after one run to warm up, in seconds.
template <typename Work>
double best_seconds(int repeats, Work&& work) {
  work();
  double best = 1e300;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace tarnwick::bench
