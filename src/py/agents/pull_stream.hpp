// The producer of a stream class over a native pull stream (an object whose
// next() returns the next item, or nullopt at its end): a task on the shared
// runtime that polls the source and sends each item into a bounded channel.
//
//   return AgentEventStream(spawn_pull_stream<Item>(64, [agent, conversation] { return agent->stream(...); }));
//
// The source is made on the task, so nothing runs on the caller's thread;
// it runs ahead of the reader by at most `capacity` items, then waits for
// room. The task ends at the source's end, at its first send after the
// reader is gone, or when the stream object that owns its token is dropped
// (the source's wait then stops at once); the source is destroyed before
// the channel closes, so its work is over when the reader sees the end.
// Never waits; any thread; touches no Python object.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "stream.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py::agents {

template <class Item, class MakeSource>
ProducedStream<Item> spawn_pull_stream(std::size_t capacity, MakeSource make_source, ProducerFor producer_for = {}) {
  auto [sender, receiver] = runtime::channel<Item>(capacity);
  // A root token of its own: the producer is cancelled with the stream that
  // owns it, not with the caller.
  const bool is_for_loop = producer_for.is_for_loop();
  auto producer = ProducerFor::spawn(is_for_loop, [sender = std::move(sender), make_source = std::move(make_source),
                                           producer_for = std::move(producer_for)]() mutable {
    producer_for.run([&] {
      runtime::Sender<Item> items = std::move(sender);
      auto source = make_source();
      while (std::optional<Item> item = source->next()) {
        if (!items.send(std::move(*item))) return;  // the reader is gone
      }
    });
  });
  return {std::move(receiver), producer.token(), is_for_loop};
}

}  // namespace tarnwick::py::agents
