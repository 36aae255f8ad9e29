// SummaryBufferMemory: recent messages and a running summary written by a
// chat model when the caller compacts.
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

using NativeSummaryBuffer = tarnwick::memory::SummaryBufferMemory;
using SummaryBufferState = GuardedMemory<NativeSummaryBuffer>;

// The class docstring shown in Python. Its example uses the same limits, 20 and 10, as the
// constructor's default arguments in definition(), so change them together.
constexpr std::string_view kSummaryBufferMemoryDoc =
    "Rolling buffer + LLM-distilled running summary of evicted turns.\n\n"
    "    memory = SummaryBufferMemory(max_recent_messages=20, summarize_chunk=10)\n"
    "    memory.append({\"role\": \"user\", \"content\": \"...\"})\n"
    "    if memory.needs_compact():\n"
    "        memory.compact(model)\n"
    "    reply = model.invoke(memory.messages())\n\n"
    "Summarisation is decoupled from `append` so that the synchronous memory API\n"
    "stays non-blocking. Call `compact(model)` before invoking your model when\n"
    "`needs_compact()` is true, or simply every time: it does nothing while the\n"
    "buffer is under its cap.";

// Compacts a copy of the memory with no lock held and writes the outcome
// back with what was appended meanwhile; true when a summary was made and
// written back.
template <class Compaction>
bool compact_with(const std::shared_ptr<SummaryBufferState>& state, PyObject* model, Compaction compaction) {
  // Done before block_on because it reads a Python object and so needs the interpreter lock. An
  // object refused as a model throws here, before the memory is touched, and the shared_ptr keeps
  // the native model alive while the interpreter lock is released.
  std::shared_ptr<core::ChatModel> chat_model = providers::extract_chat_model(model);
  // `held` is a copy of the shared_ptr, not a reference to the Python object's field, so the
  // memory lives until the write-back even if that object goes away during the model call.
  return block_on([&, held = state] {
    // The first of two separate lock holds. The lock is free again before the model is called, so
    // other threads can append or read during a slow reply.
    tarnwick::memory::CompactionStart start =
        held->with_lock([](const NativeSummaryBuffer& memory) { return memory.begin_compaction(); });
    // Only the limits may be read through this reference. The recent buffer and the summary can
    // change in another thread at this point.
    const NativeSummaryBuffer& limits = held->unguarded();  // set at construction, never changed
    // The slow step, run on the snapshot alone. If it throws, the second lock hold is never
    // reached, so nothing is written back. The snapshot is moved out of `start`, yet `start`
    // itself must live on because finish_compaction needs it.
    NativeSummaryBuffer::Outcome outcome =
        compaction(std::move(start.snapshot), *chat_model, limits.max_recent_messages(), limits.summarize_chunk());
    const bool is_written =
        held->with_lock([&](NativeSummaryBuffer& memory) {
          return memory.finish_compaction(start, std::move(outcome.snapshot));
        });
    // Both parts must hold: finish_compaction is called even when nothing was summarised, and its
    // true alone does not make the result true.
    return outcome.summarized && is_written;
  });
}

}  // namespace

SummaryBufferMemory SummaryBufferMemory::create(std::uint64_t max_recent_messages, std::uint64_t summarize_chunk) {
  // Both limits are plain 64-bit integers, so swapping them would still compile. The order is the
  // recent cap first, then the chunk.
  return SummaryBufferMemory{std::make_shared<SummaryBufferState>(max_recent_messages, summarize_chunk)};
}

SummaryBufferMemory SummaryBufferMemory::from_bytes(std::uint64_t max_recent_messages, std::uint64_t summarize_chunk,
                                                    Bytes bytes) {
  // Parsed first, so bytes that are not a snapshot throw before a memory is built.
  tarnwick::memory::MemorySnapshot snapshot = tarnwick::memory::MemorySnapshot::from_json(bytes.data);
  SummaryBufferMemory created = create(max_recent_messages, summarize_chunk);
  // This method is bound without kReleaseGil, while with_lock requires the interpreter lock
  // released. Filling the still local object directly avoids needing either.
  created.state->unguarded().restore_snapshot(std::move(snapshot));
  return created;
}

// Bound without kReleaseGil, since the dict is converted first; append_message releases the
// interpreter lock itself through block_on.
void SummaryBufferMemory::append(Object message) const { append_message(*state, message.get()); }

Object SummaryBufferMemory::messages() const { return messages_of(*state); }

void SummaryBufferMemory::clear() const {
  // Calls with_lock without block_on, so it depends on kReleaseGil in its binding below. The same
  // goes for the other methods here that take the state lock directly.
  state->with_lock([](NativeSummaryBuffer& memory) { memory.clear(); });
}

// A malformed message throws during conversion, so the old pin stays in place.
void SummaryBufferMemory::set_system(std::optional<Object> message) const { set_pin(*state, message); }

std::optional<std::string> SummaryBufferMemory::running_summary() const {
  // The lambda returns by value, so the text is copied while the lock is still held and later
  // changes cannot reach it.
  return state->with_lock([](const NativeSummaryBuffer& memory) { return memory.running_summary(); });
}

std::uint64_t SummaryBufferMemory::recent_len() const {
  return state->with_lock([](const NativeSummaryBuffer& memory) { return memory.recent_len(); });
}

bool SummaryBufferMemory::needs_compact() const {
  // The answer may be out of date once the lock is released. That does no harm to a following
  // compact, which works from a snapshot of its own.
  return state->with_lock([](const NativeSummaryBuffer& memory) { return memory.needs_compact(); });
}

bool SummaryBufferMemory::compact(Object model) const {
  // compact and compact_all share the whole locking sequence and differ only in the native
  // function passed here.
  return compact_with(state, model.get(), &NativeSummaryBuffer::compact);
}

bool SummaryBufferMemory::compact_all(Object model) const {
  return compact_with(state, model.get(), &NativeSummaryBuffer::compact_all);
}

Bytes SummaryBufferMemory::to_bytes() const {
  // The bytes are built within one lock hold, so they show the memory at a single moment.
  return Bytes{state->with_lock([](const NativeSummaryBuffer& memory) { return memory.to_bytes(); })};
}

void SummaryBufferMemory::restore(Bytes bytes) const {
  // A parse error leaves the current content untouched, and the lock is held only for the
  // replacement.
  tarnwick::memory::MemorySnapshot snapshot = tarnwick::memory::MemorySnapshot::from_json(bytes.data);
  state->with_lock([&](NativeSummaryBuffer& memory) { memory.restore_snapshot(std::move(snapshot)); });
}

std::string SummaryBufferMemory::repr() const {
  // Both values come from one lock hold, so they belong together. Three recent messages without a
  // summary print as "SummaryBufferMemory(recent=3, summary=no)"; the summary's text is not shown.
  const auto [recent, has_summary] = block_on([&] {
    return state->with_lock([](const NativeSummaryBuffer& memory) {
      return std::pair(memory.recent_len(), memory.running_summary().has_value());
    });
  });
  return fmt::format("SummaryBufferMemory(recent={}, summary={})", recent, has_summary ? "yes" : "no");
}

const ClassDef& SummaryBufferMemory::definition() {
  using Bind = Bind<SummaryBufferMemory>;
  // Built once, on the first call, and then shared by reference. A method that takes the state
  // lock directly needs kReleaseGil here; one that handles Python objects must be bound without it
  // and use block_on inside.
  static const ClassDef definition = Bind::class_def(kModule, "SummaryBufferMemory", kSummaryBufferMemoryDoc, {
      Bind::constructor<&SummaryBufferMemory::create>("(max_recent_messages=20, summarize_chunk=10)",
          "(max_recent_messages: int, summarize_chunk: int)"),
      Bind::pickles_with_content<&SummaryBufferMemory::to_bytes, &SummaryBufferMemory::restore, kReleaseGil>(),
      Bind::method<&SummaryBufferMemory::append>("append", "append($self, message)\n--\n\n",
          "(message: _AnyMessage) -> None",
          "Appends the message dict to the recent buffer (a system message replaces the pin instead); nothing is "
          "summarised or dropped until `compact`. Returns None; raises ValueError or TypeError for a malformed "
          "message."),
      Bind::method<&SummaryBufferMemory::messages>("messages", "messages($self)\n--\n\n",
          "() -> list[Message]",
          "The messages as a list of dicts: the pin, then the running summary as a system message \"Summary of "
          "earlier turns:\\n...\" when there is one, then the recent buffer oldest first."),
      Bind::method<&SummaryBufferMemory::clear, kReleaseGil>("clear", "clear($self)\n--\n\n",
          "() -> None",
          "Empties the recent buffer and removes the running summary; the pin stays. Returns None."),
      Bind::method<&SummaryBufferMemory::set_system>("set_system", "set_system($self, message=None)\n--\n\n",
          "(message: _AnyMessage | None) -> None",
          "Makes the message dict the pin, whatever its role, or removes the pin for None. Returns None; raises "
          "ValueError or TypeError for a malformed message."),
      Bind::method<&SummaryBufferMemory::running_summary, kReleaseGil>(
          "running_summary", "running_summary($self)\n--\n\nThe current running summary, or None.",
          "() -> str | None"),
      Bind::method<&SummaryBufferMemory::recent_len, kReleaseGil>("recent_len", "recent_len($self)\n--\n\n",
          "() -> int",
          "How many messages the recent buffer holds (the pin and the summary not counted)."),
      Bind::method<&SummaryBufferMemory::needs_compact, kReleaseGil>("needs_compact", "needs_compact($self)\n--\n\n",
          "() -> bool",
          "Whether the recent buffer holds more than `max_recent_messages`, so that `compact` would summarise."),
      Bind::method<&SummaryBufferMemory::compact>(
          "compact",
          "compact($self, model)\n--\n\nSummarize the oldest `summarize_chunk` messages into the running\n"
          "summary IFF the buffer exceeds `max_recent_messages`. Returns True if\n"
          "compaction ran, False if it was a no-op.",
          "(model: ChatModel) -> bool"),
      Bind::method<&SummaryBufferMemory::compact_all>(
          "compact_all",
          "compact_all($self, model)\n--\n\nForce-summarize the ENTIRE recent buffer into the running summary.\n"
          "Useful at session boundaries.",
          "(model: ChatModel) -> bool"),
      Bind::method<&SummaryBufferMemory::to_bytes, kReleaseGil>("to_bytes", "to_bytes($self)\n--\n\n",
          "() -> bytes",
          "The memory as snapshot bytes (JSON): the pin and the running summary as one system message, then the "
          "recent buffer. `restore` and `from_bytes` take them back, and so does BufferMemory."),
      Bind::method<&SummaryBufferMemory::restore, kReleaseGil>("restore", "restore($self, bytes)\n--\n\n",
          "(bytes: bytes) -> None",
          "Replaces the pin, the running summary and the recent buffer with those of snapshot bytes from "
          "`to_bytes`; nothing is summarised or dropped. Returns None; raises RuntimeError for bytes that are not "
          "such a snapshot."),
      Bind::static_method<&SummaryBufferMemory::from_bytes>(
          "from_bytes", "from_bytes(max_recent_messages, summarize_chunk, bytes)\n--\n\n",
          "(max_recent_messages: int, summarize_chunk: int, bytes: bytes) -> SummaryBufferMemory",
          "A new memory with these limits holding the snapshot bytes of `to_bytes` (as `restore` reads them). "
          "Raises RuntimeError for bytes that are not such a snapshot."),
      Bind::repr<&SummaryBufferMemory::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::memory
