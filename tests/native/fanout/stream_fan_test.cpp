/*
 * Feeds scripted streams of numbered deltas to the two stream fans and reads them back. A
 * BroadcastHandle gives a stream to its subscribers through a ring of bounded size, and a reader
 * that falls behind gets a BroadcastLag with the number it missed. A MultiplexStream merges the
 * streams of several models into one and labels each event with its model. Because the deltas are
 * numbered, order and gaps show directly in the text received.
 */
#include "tarnwick/fanout/stream_fan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_chat_model.hpp"

namespace tarnwick::fanout {
namespace {

using core::ChatStreamEvent;
using core::ChatStreamItem;
using testing::ScriptedChatModel;

std::shared_ptr<BroadcastHandle> broadcast_of_deltas(std::size_t count, std::uint64_t capacity) {
  std::vector<ChatStreamItem> items;
  items.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    // Index 0 of the item variant is the stream event; the tests put a core::Error in the same
    // type for a failure within a stream.
    items.emplace_back(std::in_place_index<0>, ChatStreamEvent::Delta{std::to_string(index)});
  }
  auto model = std::make_shared<ScriptedChatModel>();
  model->push_stream(std::move(items));
  auto stream = model->stream({core::Message::from_text(core::Role::kUser, "hi")}, {});
  return BroadcastHandle::create(model, std::move(stream), capacity);
}

void wait_for_the_pump(const BroadcastHandle& handle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The count falls to 0 when the pump has finished, even though the subscription is still alive.
  // Subscribe before calling this: with no subscriber yet the count is already 0 and it returns at
  // once. After 20 seconds it gives up and leaves the failure to the caller's checks.
  while (handle.receiver_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(BroadcastHandle, ARingRoundsUpAndRefusesWhatItCannotHold) {
  EXPECT_EQ(broadcast_ring_size(0), 1U);
  EXPECT_EQ(broadcast_ring_size(64), 64U);
  // Sizes go up to the next power of two, so 100 becomes 128, while 64 is one already and stays.
  EXPECT_EQ(broadcast_ring_size(100), 128U);
  EXPECT_EQ(broadcast_ring_size(kMaxBroadcastCapacity), kMaxBroadcastCapacity);
  EXPECT_THROW(broadcast_ring_size(kMaxBroadcastCapacity + 1), core::Error);
}

TEST(BroadcastHandle, AReaderThatFellBehindIsToldExactlyWhatItMissed) {
  auto handle = broadcast_of_deltas(300, 100);
  EXPECT_EQ(handle->receiver_count(), 0U);
  // The lag and the deltas below add up to all 300, so nothing was sent before this subscription.
  BroadcastSubscription reader = handle->subscribe();
  wait_for_the_pump(*handle);  // all 300 sent into a ring of 128, none read
  auto first = reader.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<BroadcastLag>(*first));
  // The ring keeps the newest 128 of 300, so deltas 0 to 171 are lost and reading goes on at
  // "172".
  EXPECT_EQ(std::get<BroadcastLag>(*first).skipped, 300U - 128U);
  std::vector<std::string> rest;
  while (auto item = reader.next()) {
    // std::get throws on a second lag report, so this loop also checks that the loss is told only
    // once.
    rest.push_back(std::get<ChatStreamEvent::Delta>(std::get<ChatStreamEvent>(*item).value).text);
  }
  ASSERT_EQ(rest.size(), 128U);
  EXPECT_EQ(rest.front(), "172");
  EXPECT_EQ(rest.back(), "299");
  // After the end, a new subscriber ends at once.
  EXPECT_FALSE(handle->subscribe().next().has_value());
}

// The prefix tells the deltas of different models apart once they are merged.
std::vector<ChatStreamItem> delta_items(std::size_t count, const std::string& prefix) {
  std::vector<ChatStreamItem> items;
  items.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    items.emplace_back(std::in_place_index<0>, ChatStreamEvent::Delta{prefix + std::to_string(index)});
  }
  return items;
}

TEST(MultiplexStream, EachModelKeepsItsOrderAndErrorsCarryTheLabel) {
  auto first = std::make_shared<ScriptedChatModel>();
  std::vector<ChatStreamItem> items = delta_items(3, "a");
  // Placed between a0 and a1: an error item must not end the stream, so a1 and a2 are still
  // expected after it.
  items.insert(items.begin() + 1, ChatStreamItem(core::Error::provider("hiccup")));
  first->push_stream(std::move(items));
  auto second = std::make_shared<ScriptedChatModel>();
  second->push_stream(delta_items(3, "b"));
  auto refusing = std::make_shared<ScriptedChatModel>();
  // This model fails when its stream is opened, not while it is read, which is why its message
  // says "stream init".
  refusing->push_stream_error(core::Error::timeout());
  MultiplexStream merged({{"one", first}, {"two", second}, {"three", refusing}},
                         {core::Message::from_text(core::Role::kUser, "hi")}, {});
  // Events of different models may interleave in any order, so they are grouped by label and order
  // is checked only within a model.
  std::map<std::string, std::vector<std::string>> seen;
  while (auto item = merged.next()) {
    if (const auto* error = std::get_if<core::Error>(&*item)) {
      seen["errors"].push_back(error->what());
      continue;
    }
    const auto& tagged = std::get<MultiplexEvent>(*item);
    seen[tagged.model_label].push_back(std::get<ChatStreamEvent::Delta>(tagged.event.value).text);
  }
  EXPECT_EQ(seen["one"], (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(seen["two"], (std::vector<std::string>{"b0", "b1", "b2"}));
  // The two errors come from different models, so which arrives first is not fixed.
  std::sort(seen["errors"].begin(), seen["errors"].end());
  EXPECT_EQ(seen["errors"], (std::vector<std::string>{"other: [one] provider error: hiccup",
                                                      "other: [three] stream init: request timed out"}));
  // The end stays the end when asked again.
  EXPECT_FALSE(merged.next().has_value());
}

TEST(MultiplexStream, ASlowReaderHoldsThePumpBack) {
  auto model = std::make_shared<ScriptedChatModel>();
  // Declared before `merged` so that it outlives the stream whose reading updates it.
  std::atomic<std::size_t> read{0};
  model->set_before_stream_item([&read](std::size_t) { read.fetch_add(1); });
  model->push_stream(delta_items(100, "x"));
  MultiplexStream merged({{"only", model}}, {core::Message::from_text(core::Role::kUser, "hi")}, {});
  ASSERT_TRUE(merged.next().has_value());
  // Gives the pump time to run ahead; without a bounded queue it could read all 100 items in this
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One item taken, eight in the queue, one in the pump's hand.
  EXPECT_LE(read.load(), 10U);
  // Starts at 1 for the item taken before the pause. Holding the pump back must delay items, not
  // drop them.
  std::size_t count = 1;
  while (merged.next()) ++count;
  EXPECT_EQ(count, 100U);
}

}  // namespace
}  // namespace tarnwick::fanout
