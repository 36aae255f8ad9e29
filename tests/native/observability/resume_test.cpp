/*
 * Tests a registry that matches a waiter with a later resume by id. register_id() makes an id
 * pending and returns a future; resume() delivers a value to it, while cancel() or dropping the
 * registry ends the wait with nothing. A resume or a cancel also frees the id for another
 * registration.
 */
#include "tarnwick/observability/resume.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tarnwick/core/error.hpp"

namespace tarnwick::observability {
namespace {

// Turns a core::Error into its text. Other exceptions pass through and fail the test, and a call
// that throws nothing gives a marker that matches no expected message.
std::string error_text(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const core::Error& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(ResumeRegistry, AResumeFromAnotherThreadReachesTheWaiter) {
  ResumeRegistry registry;
  ResumeFuture future = registry.register_id("t");
  EXPECT_EQ(registry.pending_count(), 1u);
  // The thread works on a copy of the registry, which has to share its state with the original for
  // the value to arrive.
  std::thread resumer([registry]() mutable { registry.resume("t", core::Json{{"approve", true}}); });
  const std::optional<core::BoxedJson> value = future.await_resume();
  resumer.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->get(), (core::Json{{"approve", true}}));
  EXPECT_EQ(registry.pending_count(), 0u);
}

TEST(ResumeRegistry, EachIdIsPendingOnceAtATime) {
  ResumeRegistry registry;
  ResumeFuture first = registry.register_id("t");
  EXPECT_EQ(error_text([&] { registry.register_id("t"); }), "other: thread `t` is already pending a resume");
  registry.resume("t", core::Json(1));
  // The first resume freed the id at once, before anyone awaited it, so this one finds nothing and
  // the future still yields 1.
  EXPECT_EQ(error_text([&] { registry.resume("t", core::Json(2)); }), "other: no pending resume for `t`");
  EXPECT_EQ(first.await_resume()->get(), core::Json(1));
  ResumeFuture again = registry.register_id("t");
  EXPECT_TRUE(registry.cancel("t"));
  EXPECT_FALSE(registry.cancel("t"));
  EXPECT_EQ(again.await_resume(), std::nullopt);
  EXPECT_EQ(error_text([&] { registry.resume("never", core::Json(2)); }), "other: no pending resume for `never`");
}

TEST(ResumeRegistry, AResumeWhoseWaiterWentStillSucceeds) {
  ResumeRegistry registry;
  std::optional<ResumeFuture> future = registry.register_id("t");
  future.reset();
  // Dropping the future does not free its id; only the resume below does.
  EXPECT_EQ(registry.pending_count(), 1u);
  EXPECT_NO_THROW(registry.resume("t", core::Json("late")));
  EXPECT_EQ(registry.pending_count(), 0u);
}

TEST(ResumeRegistry, DroppingTheRegistryReleasesItsWaiters) {
  std::optional<ResumeRegistry> registry(std::in_place);
  ResumeFuture future = registry->register_id("t");
  std::thread dropper([&] { registry.reset(); });
  // Gives nullopt whether the registry goes before or during the wait.
  EXPECT_EQ(future.await_resume(), std::nullopt);
  dropper.join();
}

TEST(ResumeRegistry, PendingIdsListsEachIdOnce) {
  ResumeRegistry registry;
  EXPECT_TRUE(registry.pending_ids().empty());
  ResumeFuture a = registry.register_id("a"), b = registry.register_id("b"), c = registry.register_id("c");
  std::vector<std::string> ids = registry.pending_ids();
  // Sorted so that the check does not depend on the order in which the ids are listed.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ResumeRegistry, APoisonedRegistryRefusesAndReportsNothingPending) {
  ResumeRegistry registry;
  ResumeFuture future = registry.register_id("t");
  registry.TEST_poison();
  EXPECT_EQ(error_text([&] { registry.register_id("u"); }), "other: resume registry poisoned");
  EXPECT_EQ(error_text([&] { registry.resume("t", core::Json(1)); }), "other: resume registry poisoned");
  // Cancel and the queries do not throw when poisoned; they answer as if "t" had never been
  // registered.
  EXPECT_FALSE(registry.cancel("t"));
  EXPECT_TRUE(registry.pending_ids().empty());
  EXPECT_EQ(registry.pending_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::observability
