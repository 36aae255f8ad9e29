// VectorStoreMemory: past messages recalled by embedding similarity. The
// members that embed block on the runtime with a share of the memory of
// their own; the others only touch the memory's short locks.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "binding/pickling.hpp"
#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "bridge.hpp"
#include "tarnwick/retrieval/saved_records.hpp"
#include "embeddings/extract.hpp"
#include "memory/memory.hpp"
#include "memory/message_dict.hpp"
#include "providers/messages.hpp"
#include "tarnwick/memory/memory_snapshot.hpp"

namespace tarnwick::py::memory {

namespace {

using NativeVectorStoreMemory = tarnwick::memory::VectorStoreMemory;

constexpr std::string_view kVectorStoreMemoryDoc =
    "Vector-store memory: embeds each turn and retrieves the top-K most relevant\n"
    "past messages by cosine similarity.\n\n"
    "`append()` is synchronous and only queues the message; `flush()`, or the\n"
    "automatic flush of `retrieve_for`, embeds the pending messages in a single\n"
    "batch call.";

// The "message" and "score" dicts of a retrieval, best first.
Object retrieved_to_py(const std::vector<tarnwick::memory::RetrievedMessage>& retrieved) {
  // PyList_New leaves the slots null until they are filled. An exception part-way is harmless,
  // since CPython can free a list that still has null slots. An empty retrieval gives an empty
  // list.
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(retrieved.size())));
  // A null list means CPython has already set its exception; PythonErrorSet passes that one on and
  // adds no other.
  if (!list) throw PythonErrorSet{};
  for (std::size_t rank = 0; rank < retrieved.size(); ++rank) {
    // The converter takes a span and returns a list, so each message goes in as a span of one and
    // comes back as item 0 of a one-element list.
    const Object messages = providers::message_to_py(std::span(&retrieved[rank].message, 1));
    // PyList_GetItem lends its reference, which belongs to `messages`. `borrow` takes a reference
    // of its own, so the message dict survives when that temporary list is freed at the end of the
    // round.
    Object dict = dict_of({{"message", Object::borrow(PyList_GetItem(messages.get(), 0))},
                           {"score", static_cast<double>(retrieved[rank].score)}});
    // PyList_SetItem takes over the reference it is given, hence `release`; keeping ownership here
    // as well would free the dict twice. The index is in range because the list was made with the
    // retrieval's size.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(rank), dict.release());
  }
  return list;
}

}  // namespace

VectorStoreMemory VectorStoreMemory::create(Object embeddings, std::uint64_t default_top_k) {
  // Gives two things: the native embedder, which the memory will use, and the Python source it was
  // taken from, which `sources` keeps with it.
  embeddings::ExtractedEmbeddings embedder = embeddings::extract_embeddings_with_source(embeddings.get());
  SourceObjects sources;
  // Reads `embedder.embedder`, so it must stand before the next line moves that pointer into the
  // memory.
  sources.add(std::move(embedder.source), embedder.embedder);
  auto native = std::make_shared<NativeVectorStoreMemory>(std::move(embedder.embedder), default_top_k);
  // Binds to the finished memory while `native` still points to it; the return moves the pointer
  // away.
  sources.bind(native);
  return VectorStoreMemory{std::move(native), std::move(sources)};
}

// The dict is converted before the memory is touched, so a malformed message throws with the queue
// and the pin as they were.
void VectorStoreMemory::append(Object message) const { native->append(message_from_dict(message.get())); }

void VectorStoreMemory::set_system(std::optional<Object> message) const {
  std::optional<core::Message> pin;
  // An absent argument and an explicit None both leave `pin` empty, and an empty pin removes the
  // present one. A malformed dict throws here, before the old pin is replaced.
  if (message && message->get() != Py_None) pin = message_from_dict(message->get());
  native->set_system(std::move(pin));
}

std::uint64_t VectorStoreMemory::flush() const {
  // The lambda copies the shared pointer and leaves `this` out, so the memory stays alive during
  // the embedding even if the Python object is dropped meanwhile.
  return block_on([held = native] { return held->flush(); });
}

Object VectorStoreMemory::retrieve_for(std::string query, std::uint64_t k) const {
  // The hits come back from `block_on` as native values and become Python dicts afterwards, with
  // the interpreter lock held again. `query` and `k` are captured by reference, so the work must
  // not outlive this call.
  return retrieved_to_py(block_on([&, held = native] { return held->retrieve_for(query, k); }));
}

Object VectorStoreMemory::build_context(std::string query, Object current, std::uint64_t k) const {
  // Reading the dict needs the interpreter lock, so it is converted before `block_on`. The lambda
  // then moves the message out, which means it can run once.
  core::Message converted = message_from_dict(current.get());
  return providers::message_to_py(
      block_on([&, held = native] { return held->build_context(query, std::move(converted), k); }));
}

// A pickle's content: the pin and the embedded messages, then the queue, each
// in the memories' snapshot format; the vectors' widths (JSON) and the
// vectors packed.
std::tuple<Bytes, Bytes, Bytes, Bytes> VectorStoreMemory::content() const {
  // Builds native strings throughout, with no Python object. Two vectors of widths 3 and 2 give
  // the widths text [3,2] and one packed string of five components; without the widths nothing
  // would tell where one vector ends.
  return block_on([native = native] {
    // One `save` supplies the messages, the vectors and the queue together, so the vectors match
    // the embedded messages even if another thread changes the memory meanwhile.
    tarnwick::memory::VectorStoreMemory::Saved saved = native->save();
    core::Json widths = core::Json::array();
    std::string packed;
    for (const core::Embedding& vector : saved.vectors) {
      widths.push_back(vector.size());
      tarnwick::retrieval::pack_vector(packed, vector);
    }
    const tarnwick::memory::MemorySnapshot embedded{.system = std::move(saved.pin), .history = std::move(saved.embedded)};
    // The pin travels with the embedded messages alone; `restore` takes it from there and ignores
    // the pending snapshot's system field.
    const tarnwick::memory::MemorySnapshot pending{.system = std::nullopt, .history = std::move(saved.pending)};
    return std::tuple{Bytes{embedded.to_json()}, Bytes{pending.to_json()}, Bytes{core::to_json_text(widths)},
                      Bytes{std::move(packed)}};
  });
}

void VectorStoreMemory::restore(std::tuple<Bytes, Bytes, Bytes, Bytes> content) const {
  // Reads the tuple in the order `content` wrote it: embedded, pending, widths, vectors. All of it
  // is unpacked into `saved` before the memory is touched, so content that fails to parse leaves
  // the memory as it was.
  restore_released([&, native = native] {
    tarnwick::memory::MemorySnapshot embedded = tarnwick::memory::MemorySnapshot::from_json(std::get<0>(content).data);
    tarnwick::memory::MemorySnapshot pending = tarnwick::memory::MemorySnapshot::from_json(std::get<1>(content).data);
    tarnwick::memory::VectorStoreMemory::Saved saved;
    // Carried from one `unpack_vector` call to the next: with widths 3 and 2, the second vector
    // starts where the third component ended. The widths must therefore be walked in their saved
    // order.
    std::size_t offset = 0;
    for (const core::Json& width : core::parse_json(std::get<2>(content).data)) {
      saved.vectors.push_back(
          tarnwick::retrieval::unpack_vector(std::get<3>(content).data, offset, width.get<std::size_t>()));
    }
    // Has to follow the loop, since `offset` marks the end of what the widths account for once the
    // last vector is out.
    tarnwick::retrieval::require_unpacked(std::get<3>(content).data, offset);
    saved.embedded = std::move(embedded.history);
    saved.pin = std::move(embedded.system);
    saved.pending = std::move(pending.history);
    native->restore(std::move(saved));
  });
}

std::string VectorStoreMemory::repr() const {
  // The two lengths come from separate calls, so with a flush on another thread they need not
  // describe the same moment.
  return fmt::format("VectorStoreMemory(embedded={}, pending={})", native->embedded_len(), native->pending_len());
}

const ClassDef& VectorStoreMemory::definition() {
  using Bind = Bind<VectorStoreMemory>;
  // Built once, at the first call. No member is bound with kReleaseGil: `flush`, `retrieve_for`
  // and `build_context` go through `block_on` in their own bodies, after any message dict has been
  // read. The Python name `clear` is bound to `clear_all`, which drops the pin too, unlike the
  // token buffer's `clear`.
  static const ClassDef definition = Bind::class_def(kModule, "VectorStoreMemory", kVectorStoreMemoryDoc, {
      Bind::constructor<&VectorStoreMemory::create>("(embeddings, default_top_k=4)",
          "(embeddings: Embedder, default_top_k: int)"),
      Bind::pickles_with_content<&VectorStoreMemory::content, &VectorStoreMemory::restore>(),
      Bind::method<&VectorStoreMemory::append>("append", "append($self, message)\n--\n\n"
                    "Queues a message dict for embedding (nothing is embedded until `flush`); a system\n"
                    "message replaces the pinned one instead. Returns None; raises ValueError or\n"
                    "TypeError for a malformed message.",
          "(message: _AnyMessage) -> None"),
      Bind::method<&VectorStoreMemory::set_system>("set_system", "set_system($self, message=None)\n--\n\n"
                        "Pins `message` (whatever its role) at the head of every context; None removes\n"
                        "the pin. Returns None; raises ValueError or TypeError for a malformed message.",
          "(message: _AnyMessage | None) -> None"),
      Bind::method<&VectorStoreMemory::embedded_len>("embedded_len", "embedded_len($self)\n--\n\n"
                          "The number of messages embedded so far, the ones that retrieval can find.",
          "() -> int"),
      Bind::method<&VectorStoreMemory::pending_len>("pending_len", "pending_len($self)\n--\n\n"
                         "The number of appended messages still waiting for `flush`.",
          "() -> int"),
      Bind::method<&VectorStoreMemory::clear_all>("clear", "clear($self)\n--\n\n"
                   "Forgets everything: the embedded messages, the pending ones and the pin. Returns None.",
          "() -> None"),
      Bind::method<&VectorStoreMemory::flush>(
          "flush", "flush($self)\n--\n\nEmbed any pending messages now (in one batch). Returns the number of\n"
                   "embedded messages.",
          "() -> int"),
      Bind::method<&VectorStoreMemory::retrieve_for>(
          "retrieve_for",
          "retrieve_for($self, query, k=0)\n--\n\nTop-K most-relevant past messages. `k=0` uses `default_top_k`.\n"
          "Returns a list of dicts {\"message\": {...}, \"score\": float}, best first.",
          "(query: str, k: int) -> list[MemoryHit]"),
      Bind::method<&VectorStoreMemory::build_context>(
          "build_context",
          "build_context($self, query, current, k=0)\n--\n\n"
          "Build the next-turn message list: `[system?, ...top_k, current]`.",
          "(query: str, current: _AnyMessage, k: int) -> list[Message]"),
      Bind::repr<&VectorStoreMemory::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::memory
