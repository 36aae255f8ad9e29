// Concurrent loading of file loaders. Each slot's outcome is made inside its
// own task, so a failure is always charged to the loader that had it; the
// permit is taken before the task starts, so a long list never costs a
// thread (or an open file) per loader.
#include <algorithm>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/loaders/files/directory.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::loaders::files {

namespace {

LoadOutcome load_one(const Loader& loader) {
  try {
    return loader.load();
  } catch (const LoaderError& error) {
    return error;
  } catch (const runtime::Cancelled&) {
    throw;
  } catch (...) {
    return LoaderError::message(
        fmt::format("loader task panicked: {}", core::describe_exception(std::current_exception())));
  }
}

}  // namespace

std::vector<LoadOutcome> concurrent_load(std::vector<std::shared_ptr<const Loader>> loaders,
                                         std::uint64_t max_concurrency) {
  std::vector<LoadOutcome> outcomes;
  if (loaders.empty()) return outcomes;
  runtime::Semaphore limit(std::clamp<std::uint64_t>(max_concurrency, 1, runtime::Semaphore::kMaxPermits));
  std::vector<runtime::JoinHandle<LoadOutcome>> tasks;
  tasks.reserve(loaders.size());
  for (std::shared_ptr<const Loader>& loader : loaders) {
    runtime::SemaphorePermit permit = limit.acquire();
    tasks.push_back(runtime::spawn_blocking(
        [loader = std::move(loader), permit = std::make_shared<runtime::SemaphorePermit>(std::move(permit))]() mutable {
          LoadOutcome outcome = load_one(*loader);
          // The permit goes back as soon as the load has returned.
          permit.reset();
          loader.reset();
          return outcome;
        }));
  }
  outcomes.reserve(tasks.size());
  for (runtime::JoinHandle<LoadOutcome>& task : tasks) {
    runtime::Outcome<LoadOutcome> joined = task.outcome();
    if (joined.has_value()) {
      outcomes.push_back(std::move(joined).value());
    } else {
      outcomes.push_back(LoaderError::message(
          fmt::format("loader task panicked: {}", core::describe_exception(joined.error()))));
    }
  }
  return outcomes;
}

}  // namespace tarnwick::loaders::files
