#include "tarnwick/runtime/runtime.hpp"

#include <cxxabi.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "pool.hpp"
#include "tarnwick/runtime/thread_name.hpp"

namespace tarnwick::runtime {

namespace {

constexpr const char kThreadName[] = "tarnwick-rt";

thread_local Runtime::Pool* current_pool = nullptr;
thread_local std::size_t blocking_depth = 0;

std::atomic<Runtime*> shared_instance{nullptr};
std::mutex build_mutex;

// Threads started by the constructor, joined if the build fails.
thread_local std::vector<std::thread>* build_threads = nullptr;

}  // namespace

Runtime::Pool::Pool(std::size_t worker_count) : worker_count_(worker_count) {
  std::vector<std::thread> started;
  build_threads = &started;
  std::unique_lock lock(mutex_);
  try {
    for (std::size_t worker_idx = 0; worker_idx < worker_count_; ++worker_idx) start_thread_locked();
  } catch (const std::system_error& error) {
    is_stopping_ = true;
    work_available_.notify_all();
    lock.unlock();
    for (auto& thread : started) thread.join();
    build_threads = nullptr;
    throw RuntimeBuildError(error.what());
  }
  build_threads = nullptr;
  for (auto& thread : started) thread.detach();
}

std::size_t Runtime::Pool::thread_count() const noexcept {
  std::lock_guard lock(mutex_);
  return threads_;
}

Runtime::Pool* Runtime::Pool::current() noexcept { return current_pool; }

void Runtime::Pool::start_thread_locked() {
  std::thread thread([this] { work(); });
  ++threads_;
  if (build_threads != nullptr) {
    build_threads->push_back(std::move(thread));
  } else {
    thread.detach();
  }
}

void Runtime::Pool::wake_for_work_locked() noexcept {
  if (queue_.empty() || running_ >= worker_count_) return;
  if (idle_ > 0) {
    work_available_.notify_one();
    return;
  }
  if (threads_ >= worker_count_ + kMaxSpareThreads) return;
  try {
    start_thread_locked();
  } catch (const std::system_error&) {
    // No spare now: the queued work runs when a worker comes free.
  }
}

void Runtime::Pool::submit(std::shared_ptr<detail::Task> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  wake_for_work_locked();
}

void Runtime::Pool::enter_blocking() noexcept {
  std::lock_guard lock(mutex_);
  --running_;
  wake_for_work_locked();
}

void Runtime::Pool::leave_blocking() noexcept {
  std::lock_guard lock(mutex_);
  ++running_;
}

void Runtime::Pool::work() {
  set_current_thread_name(kThreadName);
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (is_stopping_) break;
    if (!queue_.empty() && running_ < worker_count_) {
      std::shared_ptr<detail::Task> task = std::move(queue_.front());
      queue_.pop_front();
      // A waiting worker may have run it already.
      if (!task->claim()) continue;
      ++running_;
      wake_for_work_locked();
      lock.unlock();
      try {
        task->run();
      } catch (abi::__forced_unwind&) {
        // The thread is being torn down (pthread_exit at interpreter exit).
        lock.lock();
        --running_;
        --threads_;
        throw;
      }
      task.reset();
      lock.lock();
      --running_;
      continue;
    }
    ++idle_;
    const bool is_woken = work_available_.wait_for(lock, kSpareIdleTime) == std::cv_status::no_timeout;
    --idle_;
    if (!is_woken && threads_ > worker_count_ && (queue_.empty() || running_ >= worker_count_)) break;
  }
  --threads_;
}

Runtime::Runtime(std::size_t worker_count) : pool_(new Pool(worker_count)) {}

std::size_t Runtime::worker_count() const noexcept { return pool_->worker_count(); }

std::size_t Runtime::thread_count() const noexcept { return pool_->thread_count(); }

void Runtime::submit(std::shared_ptr<detail::Task> task) { pool_->submit(std::move(task)); }

Runtime& shared_runtime() {
  Runtime* runtime = shared_instance.load(std::memory_order_acquire);
  if (runtime != nullptr) return *runtime;
  std::lock_guard lock(build_mutex);
  runtime = shared_instance.load(std::memory_order_relaxed);
  if (runtime == nullptr) {
    // Lives until the process ends: tasks may outlive every other object.
    runtime = new Runtime(worker_count_for(available_parallelism()));
    shared_instance.store(runtime, std::memory_order_release);
  }
  return *runtime;
}

bool is_shared_runtime_built() noexcept { return shared_instance.load(std::memory_order_acquire) != nullptr; }

bool on_runtime_thread() noexcept { return current_pool != nullptr; }

std::size_t worker_count_for(std::optional<std::size_t> available_parallelism) noexcept {
  if (!available_parallelism) return 4;
  return *available_parallelism < 2 ? 2 : *available_parallelism;
}

BlockingRegion::BlockingRegion() noexcept : is_counted_(false) {
  if (current_pool == nullptr) return;
  // Only the outermost region of a thread changes the pool's counts.
  is_counted_ = blocking_depth++ == 0;
  if (is_counted_) current_pool->enter_blocking();
}

BlockingRegion::~BlockingRegion() {
  if (current_pool == nullptr) return;
  --blocking_depth;
  if (is_counted_) current_pool->leave_blocking();
}

namespace detail {

void submit(std::shared_ptr<Task> task) { shared_runtime().submit(std::move(task)); }

}  // namespace detail

}  // namespace tarnwick::runtime
