/*
 * Feeds a broadcast handle from a scripted stream and checks what a slow reader gets back. The
 * text of each delta is its position in the stream, so lost and kept items can be read straight
 * off the results. The lag test depends on its order: subscribe, let the stream run out, and only
 * then read.
 */
#include "tarnwick/agents/stream_fan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_chat_model.hpp"

namespace tarnwick::agents {
namespace {

using core::ChatStreamEvent;
using core::ChatStreamItem;
using testing::ScriptedChatModel;

std::unique_ptr<core::ChatEventStream> deltas(std::size_t count) {
  std::vector<ChatStreamItem> items;
  items.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    items.emplace_back(std::in_place_index<0>, ChatStreamEvent::Delta{std::to_string(index)});
  }
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_stream(std::move(items));
  // The scripted stream keeps no reference to its model.
  return model->stream({core::Message::from_text(core::Role::kUser, "hi")}, {});
}

void wait_for_the_pump(const BroadcastHandle& handle) {
  // A receiver count of 0 is taken as the sign that the stream has been sent in full. Passing the
  // deadline raises no failure here, so the caller carries on either way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (handle.receiver_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(BroadcastHandle, ARingRoundsUpAndRefusesWhatItCannotHold) {
  EXPECT_EQ(broadcast_ring_size(0), 1U);
  EXPECT_EQ(broadcast_ring_size(64), 64U);
  EXPECT_EQ(broadcast_ring_size(100), 128U);
  EXPECT_EQ(broadcast_ring_size(kMaxBroadcastCapacity), kMaxBroadcastCapacity);
  EXPECT_THROW(broadcast_ring_size(kMaxBroadcastCapacity + 1), core::Error);
}

TEST(BroadcastHandle, AReaderThatFellBehindIsToldExactlyWhatItMissed) {
  auto handle = BroadcastHandle::create(deltas(300), 100);
  EXPECT_EQ(handle->receiver_count(), 0U);
  // The reader must exist before the wait: with no subscriber the count is already 0 and the wait
  // would return at once.
  BroadcastSubscription reader = handle->subscribe();
  wait_for_the_pump(*handle);  // all 300 sent into a ring of 128, none read
  auto first = reader.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<BroadcastLag>(*first));
  EXPECT_EQ(std::get<BroadcastLag>(*first).skipped, 300U - 128U);
  std::vector<std::string> rest;
  // std::get throws on the wrong alternative, so a second lag notice in this loop would fail the
  // test.
  while (auto item = reader.next()) {
    rest.push_back(std::get<ChatStreamEvent::Delta>(std::get<ChatStreamEvent>(*item).value).text);
  }
  ASSERT_EQ(rest.size(), 128U);
  EXPECT_EQ(rest.front(), "172");
  EXPECT_EQ(rest.back(), "299");
  // After the end, a new subscriber ends at once.
  EXPECT_FALSE(handle->subscribe().next().has_value());
}

}  // namespace
}  // namespace tarnwick::agents
