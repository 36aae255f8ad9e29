// BufferMemory: the count-bounded memory.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "memory/memory.hpp"
#include "memory/shared_members.hpp"
#include "providers/extract.hpp"
#include "tarnwick/memory/memory_snapshot.hpp"

namespace tarnwick::py::memory {

namespace {

using NativeBuffer = tarnwick::memory::BufferMemory;

constexpr std::string_view kBufferMemoryDoc =
    "Keep the last `max_messages` non-system messages in a sliding window.\n"
    "System messages set via `append({\"role\":\"system\",...})` or `set_system(...)`\n"
    "are pinned and always returned first. Drop a system message in to update\n"
    "the pin.";

// A window of zero is raised to one, so `BufferMemory(0)` behaves as `BufferMemory(1)`, while 20
// stays 20. Both ways of making a memory go through here and so share the rule.
std::shared_ptr<GuardedMemory<NativeBuffer>> new_state(std::uint64_t max_messages) {
  return std::make_shared<GuardedMemory<NativeBuffer>>(max_messages == 0 ? 1 : max_messages);
}

}  // namespace

BufferMemory BufferMemory::create(std::uint64_t max_messages) { return BufferMemory{new_state(max_messages)}; }

BufferMemory BufferMemory::from_bytes(std::uint64_t max_messages, Bytes bytes) {
  // Parsed before the memory is made, so a malformed blob raises and no object results.
  tarnwick::memory::MemorySnapshot snapshot = tarnwick::memory::MemorySnapshot::from_json(bytes.data);
  BufferMemory created{new_state(max_messages)};
  // No lock is needed: the state was made just above and no other thread can reach it yet.
  created.state->unguarded().restore(std::move(snapshot));
  return created;
}

// Const although the conversation changes: the object holds only a pointer to the guarded state,
// and copies of that pointer see the same messages.
void BufferMemory::append(Object message) const { append_message(*state, message.get()); }

Object BufferMemory::messages() const { return messages_of(*state); }

void BufferMemory::clear() const {
  // Bound with kReleaseGil, so the body must not touch Python objects; the memory's own lock is
  // what keeps other threads out.
  state->with_lock([](NativeBuffer& memory) { memory.clear(); });
}

void BufferMemory::set_system(std::optional<Object> message) const { set_pin(*state, message); }

Bytes BufferMemory::to_bytes() const {
  // Serialized entirely under the lock, so the bytes show one moment of the conversation and no
  // half-made change.
  return Bytes{state->with_lock([](const NativeBuffer& memory) { return memory.to_bytes(); })};
}

void BufferMemory::restore(Bytes bytes) const {
  // Parsing comes before locking. A malformed blob throws with the current conversation untouched,
  // and other threads wait only for the replacement itself.
  tarnwick::memory::MemorySnapshot snapshot = tarnwick::memory::MemorySnapshot::from_json(bytes.data);
  state->with_lock([&](NativeBuffer& memory) { memory.restore(std::move(snapshot)); });
}

void BufferMemory::summarize_and_compact(Object model, std::uint64_t summarize_count) const {
  // Done before `block_on`, because reading the Python model object needs the interpreter lock.
  std::shared_ptr<core::ChatModel> chat_model = providers::extract_chat_model(model.get());
  // `held` is a second owner of the state, so the work does not depend on this object's own
  // pointer to it.
  block_on([&, held = state] {
    // Works in three steps: copy the state out under the lock, summarize with the lock free, then
    // install the result under the lock. The model call may be slow, and holding the lock through
    // it would block every append and read. The conversation can therefore change between the
    // first and the last step.
    tarnwick::memory::CompactionStart start =
        held->with_lock([](const NativeBuffer& memory) { return memory.begin_compaction(); });
    std::optional<tarnwick::memory::MemorySnapshot> outcome =
        NativeBuffer::summarize_and_compact(std::move(start.snapshot), *chat_model, summarize_count);
    // Without an outcome the memory is left exactly as it was.
    if (!outcome) return;
    // `start.snapshot` was given away with std::move above, so only the other fields of `start`
    // may be relied on here.
    held->with_lock([&](NativeBuffer& memory) { memory.finish_compaction(start, std::move(*outcome)); });
  });
}

std::string BufferMemory::repr() const {
  // The lock is taken inside `block_on`, so waiting for a busy memory does not hold up the
  // interpreter. Three messages print as BufferMemory(messages=3).
  const std::size_t count =
      block_on([&] { return state->with_lock([](const NativeBuffer& memory) { return memory.size(); }); });
  return fmt::format("BufferMemory(messages={})", count);
}

const ClassDef& BufferMemory::definition() {
  using Bind = Bind<BufferMemory>;
  // Methods bound with kReleaseGil handle only native data. `append`, `messages` and `set_system`
  // take or make Python objects and so are bound without it, and `summarize_and_compact` does its
  // waiting through `block_on`. A new method has to be placed by the same rule.
  static const ClassDef definition = Bind::class_def(kModule, "BufferMemory", kBufferMemoryDoc, {
      Bind::constructor<&BufferMemory::create>("(max_messages=20)",
          "(max_messages: int)"),
      Bind::pickles_with_content<&BufferMemory::to_bytes, &BufferMemory::restore, kReleaseGil>(),
      Bind::method<&BufferMemory::append>(
          "append", "append($self, message)\n--\n\nAppend one message dict (`{\"role\": \"...\", \"content\": \"...\"}`).",
          "(message: _AnyMessage) -> None"),
      Bind::method<&BufferMemory::messages>(
          "messages", "messages($self)\n--\n\nSnapshot the conversation. System pin first (if any), then history.",
          "() -> list[Message]"),
      Bind::method<&BufferMemory::clear, kReleaseGil>("clear", "clear($self)\n--\n\nDrop all non-pinned messages.",
          "() -> None"),
      Bind::method<&BufferMemory::set_system>(
          "set_system",
          "set_system($self, message=None)\n--\n\nReplace the pinned system message; pass `None` to remove it.",
          "(message: _AnyMessage | None) -> None"),
      Bind::method<&BufferMemory::to_bytes, kReleaseGil>(
          "to_bytes",
          "to_bytes($self)\n--\n\nSerialize the current state to bytes (JSON). Pair with the matching\n"
          "`from_bytes` classmethod to restore.",
          "() -> bytes"),
      Bind::method<&BufferMemory::restore, kReleaseGil>(
          "restore",
          "restore($self, bytes)\n--\n\nRestore from a previous `to_bytes()` blob. The current `max_messages`\n"
          "cap on this instance is preserved; a snapshot larger than the cap will\n"
          "drop oldest messages until it fits.",
          "(bytes: bytes) -> None"),
      Bind::static_method<&BufferMemory::from_bytes>(
          "from_bytes",
          "from_bytes(max_messages, bytes)\n--\n\nConstruct a new `BufferMemory(max_messages=...)` populated from a\n"
          "previous `to_bytes()` blob.",
          "(max_messages: int, bytes: bytes) -> BufferMemory"),
      Bind::method<&BufferMemory::summarize_and_compact>(
          "summarize_and_compact",
          "summarize_and_compact($self, model, summarize_count)\n--\n\n"
          "Summarize the oldest `summarize_count` messages via `model` and replace\n"
          "them with a single synthetic system message (folding any prior system\n"
          "pin into the new summary). No-op if history is shorter than the count.",
          "(model: ChatModel, summarize_count: int) -> None"),
      Bind::repr<&BufferMemory::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::memory
