// Runs one of the Python fakes of this folder as a child process for native
// tests, and talks to its control endpoints. The child serves on 127.0.0.1 on
// an ephemeral port and ends when this object (its standard input) goes away.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tarnwick::testing {

class FakeServerProcess {
 public:
  // `script` is a file name in tests/fakes, e.g. "openai_server.py".
  explicit FakeServerProcess(const std::string& script);
  ~FakeServerProcess();
  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Queues replies (a JSON array of reply objects, see http_fake.py).
  void script(const nlohmann::json& replies);
  // The requests received so far, oldest first.
  nlohmann::json requests();
  // Every connection so far, with opened_at / closed_at (CLOCK_MONOTONIC seconds).
  nlohmann::json connections();
  // When the fake saw connection `id` close (CLOCK_MONOTONIC seconds),
  // polling for up to `within_seconds`; -1 when it stayed open.
  double wait_for_close(int id, double within_seconds = 2.0);
  // Forgets requests and queued replies.
  void reset();

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// CLOCK_MONOTONIC now, in seconds, comparable with the fake's timestamps.
double monotonic_seconds();

}  // namespace tarnwick::testing
