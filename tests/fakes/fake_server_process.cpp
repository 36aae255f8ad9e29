/*
 * Starts a Python script with pipes on its standard input and output, reads the port it announces,
 * and then drives it over HTTP with libcurl. The constructor returns only after a "PORT <n>" line
 * has been read, so base_url() is usable at once. Scripting, resetting and querying go through
 * control(), and wait_for_close() polls the connection list. The write end of the child's input
 * stays open for the object's lifetime, and closing it is the signal to stop.
 */
#include "fake_server_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace tarnwick::testing {
namespace {

size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  // libcurl may deliver a reply in several pieces, so this appends. Returning less than size *
  // count would make libcurl abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

FakeServerProcess::FakeServerProcess(const std::string& script) {
  const std::string path = std::string(TARNWICK_FAKES_DIR) + "/" + script;
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the duplicates on descriptors 0 and 1 are not, so the
  // child keeps just these two.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::string python = "python3";
  // "-u" turns off Python's output buffering; without it the PORT line could sit in the child's
  // buffer while the constructor waits for it.
  char* arguments[] = {python.data(), const_cast<char*>("-u"), const_cast<char*>(path.c_str()), nullptr};
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  // The parent must drop its copy of the write end, or the read loop below would not see end of
  // file when the child dies before printing a line.
  close(from_child[1]);
  stdin_fd_ = to_child[1];
  if (spawned != 0) {
    close(from_child[0]);
    throw std::runtime_error("cannot start python3");
  }
  std::string line;
  char character;
  while (read(from_child[0], &character, 1) == 1 && character != '\n') line.push_back(character);
  close(from_child[0]);
  if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1) throw std::runtime_error("fake server did not start: " + line);
}

FakeServerProcess::~FakeServerProcess() {
  // Closing the pipe has to come before waitpid, which otherwise waits for a child that is itself
  // still waiting on its input.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string FakeServerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeServerProcess::control(const std::string& method, const std::string& path, const std::string& body) {
  CURL* easy = curl_easy_init();
  std::string reply;
  const std::string url = base_url() + path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    // libcurl keeps the pointer without copying, so body must outlive the transfer; the explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // No "Expect: 100-continue" pause before large scripts.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  const CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  // The list is used during the transfer and may be freed only afterwards.
  curl_slist_free_all(headers);
  if (result != CURLE_OK) throw std::runtime_error(std::string("fake control failed: ") + curl_easy_strerror(result));
  return reply;
}

void FakeServerProcess::script(const nlohmann::json& replies) { control("POST", "/_fake/script", replies.dump()); }

nlohmann::json FakeServerProcess::requests() { return nlohmann::json::parse(control("GET", "/_fake/requests", "")); }

nlohmann::json FakeServerProcess::connections() {
  return nlohmann::json::parse(control("GET", "/_fake/connections", ""));
}

double FakeServerProcess::wait_for_close(int id, double within_seconds) {
  // The deadline is checked between polls, so a slow control request can overrun it.
  const double give_up = monotonic_seconds() + within_seconds;
  while (monotonic_seconds() < give_up) {
    for (const nlohmann::json& connection : connections()) {
      if (connection["id"] == id && !connection["closed_at"].is_null()) return connection["closed_at"];
    }
    usleep(5000);
  }
  return -1;
}

void FakeServerProcess::reset() { control("POST", "/_fake/reset", "{}"); }

}  // namespace tarnwick::testing
