// TokenBufferMemory: the memory under a token budget counted by a Python
// callable. Every member waits for the state lock with the interpreter lock
// released, in block_on (the entry policy kReleaseGil where the body
// converts nothing): the holder may be a slow counter, so the wait answers
// Ctrl-C, and a KeyboardInterrupt or SystemExit raised by the counter ends
// the call that runs it (see python_token_counter.hpp).
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "memory/memory.hpp"
#include "memory/shared_members.hpp"
#include "memory/python_token_counter.hpp"
#include "tarnwick/memory/memory_snapshot.hpp"

namespace tarnwick::py::memory {

namespace {

using NativeTokenBuffer = tarnwick::memory::TokenBufferMemory;

constexpr std::string_view kTokenBufferMemoryDoc =
    "Keep messages under `max_tokens`; evict oldest when over budget.\n\n"
    "Counting is delegated to the user-supplied `counter(message_dict) -> int`,\n"
    "so the binding needs no tokenizer. For a rough estimate,\n"
    "`lambda m: len(m[\"content\"]) // 4` will do.";

}  // namespace

// The callable's reference moves from `counter` into the PythonTokenCounter: `release` gives it up
// and `steal` takes it over, so its count neither rises nor falls on the way.
TokenBufferMemory TokenBufferMemory::create(std::uint64_t max_tokens, Object counter) {
  auto native_counter = std::make_shared<PythonTokenCounter>(PyRef::steal(counter.release()));
  // Has to be read before `native_counter` is moved into the state two lines down, since a
  // moved-from shared_ptr is null. From then on `counter_holder` and the state own the counter
  // that the slot was taken from.
  PyRef* slot = native_counter->callable_slot();
  std::shared_ptr<const void> counter_holder = native_counter;
  auto state = std::make_shared<GuardedMemory<NativeTokenBuffer>>(max_tokens, std::move(native_counter));
  // Needs both the counter's holder and the state, so it comes before the return moves the state
  // into the new object.
  HiddenReferences references = HiddenReferences::at(counter_holder, slot).behind(state);
  return TokenBufferMemory{std::move(state), std::move(references)};
}

// Hands over the guarded state, not the bare memory, as `messages` and `set_system` do: the
// locking belongs to the helper, and a `with_lock` around this call would ask for the same lock
// twice.
void TokenBufferMemory::append(Object message) const { append_message(*state, message.get()); }

Object TokenBufferMemory::messages() const { return messages_of(*state); }

void TokenBufferMemory::clear_history() const {
  // Waits for the lock without a `block_on` of its own, because the binding below enters this
  // member with kReleaseGil. Called with the interpreter lock held, it could wait forever on a
  // holder whose Python counter needs that same lock.
  state->with_lock([](NativeTokenBuffer& memory) { memory.clear(); });
}

void TokenBufferMemory::set_system(std::optional<Object> message) const { set_pin(*state, message); }

Bytes TokenBufferMemory::to_bytes() const {
  // Relies on kReleaseGil in the same way as `clear_history`, so the body must create no Python
  // object: the result is a plain Bytes value, converted after the call.
  return Bytes{state->with_lock([](const NativeTokenBuffer& memory) { return memory.to_bytes(); })};
}

void TokenBufferMemory::restore(Bytes bytes) const {
  // Parsed before the state lock is asked for: bytes that fail to parse throw with the memory
  // unchanged, and no other thread waits during the parsing.
  tarnwick::memory::MemorySnapshot snapshot = tarnwick::memory::MemorySnapshot::from_json(bytes.data);
  // The snapshot is captured by reference and moved from, so this body can run once, and this
  // frame must outlive it.
  block_on([&] { state->with_lock([&](NativeTokenBuffer& memory) { memory.restore(std::move(snapshot)); }); });
}

// Safe to call from inside the counter, where a second wait for the lock would be a wait for
// itself. A counter that prints its memory during an append therefore sees messages=0, even when
// the history holds five.
std::string TokenBufferMemory::repr() const {
  // Asked from the memory's own counter, the lock is this thread's: nothing to show.
  if (state->is_held_by_this_thread()) return "TokenBufferMemory(messages=0)";
  // The size is copied out under the lock and the text is built after the lock is given back.
  const std::size_t count =
      block_on([&] { return state->with_lock([](const NativeTokenBuffer& memory) { return memory.size(); }); });
  return fmt::format("TokenBufferMemory(messages={})", count);
}

const ClassDef& TokenBufferMemory::definition() {
  using Bind = Bind<TokenBufferMemory>;
  // A function-local static, built at the first call and returned by reference from then on. A
  // member entered with kReleaseGil may not touch Python objects in its body; `append`, `messages`
  // and `set_system` handle them, and `restore` releases the lock itself through `block_on`, so
  // these four are bound without it.
  static const ClassDef definition = Bind::class_def(kModule, "TokenBufferMemory", kTokenBufferMemoryDoc, {
      Bind::constructor<&TokenBufferMemory::create>("(max_tokens, counter)",
          "(max_tokens: int, counter: Callable[[Message], int])"),
      Bind::pickles_with_content<&TokenBufferMemory::to_bytes, &TokenBufferMemory::restore, kReleaseGil, kShared>(),
      Bind::method<&TokenBufferMemory::append>("append", "append($self, message)\n--\n\n",
          "(message: _AnyMessage) -> None",
          "Appends the message dict to the history, then drops the oldest history messages (the new one too, if it "
          "alone overflows) while the counter's total exceeds `max_tokens`; a system message replaces the pin "
          "instead. Returns None. Raises ValueError or TypeError for a malformed message and what the counter "
          "raises, leaving the memory as it was."),
      Bind::method<&TokenBufferMemory::messages>("messages", "messages($self)\n--\n\n",
          "() -> list[Message]",
          "The messages as a list of dicts: the system pin first, when there is one, then the history oldest "
          "first."),
      Bind::method<&TokenBufferMemory::clear_history, kReleaseGil>("clear", "clear($self)\n--\n\n",
          "() -> None",
          "Empties the history; the system pin stays. Returns None."),
      Bind::method<&TokenBufferMemory::set_system>("set_system", "set_system($self, message=None)\n--\n\n",
          "(message: _AnyMessage | None) -> None",
          "Makes the message dict the pin, whatever its role, or removes the pin for None; nothing is counted or "
          "dropped. Returns None; raises ValueError or TypeError for a malformed message."),
      Bind::method<&TokenBufferMemory::to_bytes, kReleaseGil>("to_bytes", "to_bytes($self)\n--\n\n",
          "() -> bytes",
          "The pin and the history as snapshot bytes (JSON), which `restore` takes back."),
      Bind::method<&TokenBufferMemory::restore>(
          "restore",
          "restore($self, bytes)\n--\n\nRestore from a `to_bytes()` blob into this instance. The counter bound at\n"
          "construction is reused, so persisted bytes need not know about it.",
          "(bytes: bytes) -> None"),
      Bind::repr<&TokenBufferMemory::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::memory
