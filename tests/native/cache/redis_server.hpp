// A real redis-server for the tests: started on a free port of 127.0.0.1
// and on a unix socket in a fresh directory, without persistence, stopped
// (and its directory removed) when the object goes. restart() stops it and
// starts it again on the same port and socket, empty. raw() sends a command
// on a connection of the test's own (hiredis), bypassing the cache.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::cache::testing {

class RedisServer {
 public:
  RedisServer() {
    char pattern[] = "/tmp/tarnwick-redis-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    port_ = free_port();
    start();
  }
  ~RedisServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string socket_path() const { return directory_ + "/redis.sock"; }
  std::string url(int database = 0) const {
    return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(database);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Freezes the server (it accepts bytes but answers nothing) and thaws it.
  void pause() const { ::kill(pid_, SIGSTOP); }
  void resume() const { ::kill(pid_, SIGCONT); }
  void restart() {
    stop();
    start();
  }

  // Sends one command on a connection of its own; returns the reply's text
  // (integers in decimal, nil as "(nil)", arrays as their items joined by
  // ","). Throws on an error reply.
  std::string raw(const std::vector<std::string>& arguments, int database = 0) const {
    redisContext* context = ::redisConnect("127.0.0.1", port_);
    if (context == nullptr || context->err) throw std::runtime_error("raw connect failed");
    if (database != 0) freeReplyObject(::redisCommand(context, "SELECT %d", database));
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    for (const std::string& argument : arguments) {
      pointers.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    auto* reply = static_cast<redisReply*>(
        ::redisCommandArgv(context, static_cast<int>(arguments.size()), pointers.data(), lengths.data()));
    if (reply == nullptr) {
      ::redisFree(context);
      throw std::runtime_error("raw command failed");
    }
    std::string text = describe(*reply);
    const bool is_error = reply->type == REDIS_REPLY_ERROR;
    freeReplyObject(reply);
    ::redisFree(context);
    if (is_error) throw std::runtime_error(text);
    return text;
  }

  // How often the server ran `command` ("scan", "del", ...) since the last
  // reset_stats().
  int calls(const std::string& command) const {
    const std::string info = raw({"INFO", "commandstats"});
    const std::string marker = "cmdstat_" + command + ":calls=";
    const std::size_t at = info.find(marker);
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + marker.size());
  }
  void reset_stats() const { raw({"CONFIG", "RESETSTAT"}); }

 private:
  static std::string describe(const redisReply& reply) {
    switch (reply.type) {
      case REDIS_REPLY_INTEGER: return std::to_string(reply.integer);
      case REDIS_REPLY_NIL: return "(nil)";
      case REDIS_REPLY_ARRAY: {
        std::string joined;
        for (std::size_t idx = 0; idx < reply.elements; ++idx) {
          if (idx > 0) joined += ",";
          joined += describe(*reply.element[idx]);
        }
        return joined;
      }
      default: return std::string(reply.str, reply.len);
    }
  }

  static int free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
  }

  void start() {
    const std::string port = std::to_string(port_);
    const std::string socket = socket_path();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);  // its start-up warnings are not the test's
      ::dup2(quiet, STDOUT_FILENO);
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--unixsocket",
               socket.c_str(), "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir",
               directory_.c_str(), "--loglevel", "warning", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int attempt = 0; attempt < 500; ++attempt) {
      redisContext* context = ::redisConnect("127.0.0.1", port_);
      const bool is_up = context != nullptr && !context->err;
      if (context != nullptr) ::redisFree(context);
      if (is_up && std::filesystem::exists(socket)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("redis-server did not start");
  }

  std::string directory_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarnwick::cache::testing
