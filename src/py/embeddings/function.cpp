// FunctionEmbeddings: a Python callable as an embedder. The callable takes a
// list of str and returns a list of vectors (sequences of numbers). A
// coroutine function's call is awaited within the work of an awaited call,
// on that call's loop (binding/awaitable.hpp); elsewhere its coroutine is a
// result like any other, and not a list.
// The native embedder takes the interpreter lock on whatever thread runs
// it, so the callable may itself call blocking methods of the module from
// a runtime worker: the pool starts a spare for that nested wait (waiting
// for the interpreter lock itself starts none).
#include "tarnwick/runtime/forced_unwind.hpp"
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "binding/awaitable.hpp"
#include "binding/bind.hpp"
#include "embeddings/class_frame.hpp"
#include "binding/convert.hpp"
#include "binding/float_lists.hpp"
#include "callback.hpp"
#include "embeddings/embeddings.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::py::embeddings {

namespace {

constexpr const char kNotAList[] = "expected list[list[float]]";

// Calls `callable` with a new list of `texts` as str and returns its list;
// a result of another type raises TypeError. A thread that the exiting
// interpreter ends inside the call leaves the list alone.
template <class Texts>
Object call_with_texts(PyObject* callable, const Texts& texts) {
  if (callable == nullptr) throw PendingError(PyExc_RuntimeError, "embedder was cleared by the garbage collector");
  Object list = checked_object(PyList_New(static_cast<Py_ssize_t>(std::size(texts))));
  Py_ssize_t index = 0;
  for (const auto& text : texts) PyList_SetItem(list.get(), index++, to_python(std::string_view(text)));
  Object result;
  tarnwick::runtime::on_forced_unwind(
      [&] {
        result = checked_object(PyObject_CallFunctionObjArgs(callable, list.get(), nullptr));
        if (Object awaited = await_in_awaited_call(result.get())) result = std::move(awaited);
      },
      [&] {
        (void)list.release();
        (void)result.release();
      });
  if (!PyList_Check(result.get())) throw PendingError(PyExc_TypeError, kNotAList);
  return result;
}

core::Embedding first_vector(const Object& result) {
  PyObject* first = checked(PyList_GetItem(result.get(), 0));  // IndexError for an empty list
  const Object held = Object::borrow(first);
  return from_python<core::Embedding>(held.get());
}

// The callable's result as vectors: the first one alone, or all of them.
struct FirstVector : CallbackConversions {
  static constexpr bool kAwaitsInAwaitedCalls = true;
  static core::Embedding result(PyObject* value) {
    if (!PyList_Check(value)) throw CallbackRefusal{kNotAList};
    return first_vector(Object::borrow(value));
  }
};
struct AllVectors : CallbackConversions {
  static constexpr bool kAwaitsInAwaitedCalls = true;
  static std::vector<core::Embedding> result(PyObject* value) {
    if (!PyList_Check(value)) throw CallbackRefusal{kNotAList};
    if (PyList_CheckExact(value)) return read_float_lists(value);
    std::vector<core::Embedding> vectors;
    // The size is read on every step: a conversion may run Python code.
    for (Py_ssize_t index = 0; index < PyList_Size(value); ++index) {
      const Object item = Object::borrow(PyList_GetItem(value, index));
      vectors.push_back(from_python<core::Embedding>(item.get()));
    }
    return vectors;
  }
};

// Calls the embedder's callable with `texts` on this thread; every failure
// becomes the core error "{operation}: {message}".
template <class Conversions>
auto call_embedder(const char* operation, const std::shared_ptr<const PyRef>& callable,
                   std::span<const std::string> texts) {
  using Result = decltype(Conversions::result(nullptr));
  try {
    return Callback<Result(std::span<const std::string>), Conversions>(callable)(texts);
  } catch (const CallbackError& error) {
    if (error.stage() == CallbackStage::kCleared) {
      throw core::Error::other(
          fmt::format("{}: RuntimeError: embedder was cleared by the garbage collector", operation));
    }
    throw core::Error::other(fmt::format("{}: {}", operation, error.text()));
  }
}

FunctionEmbeddings create_function(Object func, std::uint64_t dimensions, std::string name) {
  auto embedder = std::make_shared<FunctionEmbedder>(std::move(name), PyRef::steal(func.release()), dimensions);
  HiddenReferences references = HiddenReferences::at(embedder, embedder->callable_slot());
  return FunctionEmbeddings{std::move(embedder), std::move(references)};
}

constexpr std::string_view kDoc =
    "Any Python callable as an embedder.\n\n"
    "`func` takes a list of str and returns a list of vectors, one list of floats per\n"
    "text. Components are kept as 32-bit floats. An object of this class is accepted\n"
    "wherever an embedder is; the callable then runs on whichever thread embeds,\n"
    "holding the GIL while it runs.";

}  // namespace

core::Embedding FunctionEmbedder::do_embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  return call_embedder<FirstVector>("embed_query", callable_, texts);
}

std::vector<core::Embedding> FunctionEmbedder::do_embed_documents(std::span<const std::string> texts) {
  return call_embedder<AllVectors>("embed_documents", callable_, texts);
}

core::Embedding FunctionEmbeddings::embed_query(std::string_view text) const {
  const std::string_view texts[] = {text};
  return first_vector(call_with_texts(embedder->callable(), texts));
}

std::vector<core::Embedding> FunctionEmbeddings::embed_documents(std::span<const std::string> texts) const {
  return AllVectors::result(call_with_texts(embedder->callable(), texts).get());
}

// The twins run the synchronous call on a runtime thread: what it raises,
// the function's own exception above all, reaches the awaiting task as it is
// (with_python carries it there).
core::Embedding FunctionEmbeddings::embed_query_awaited(std::string_view text) const {
  return with_python([&] { return embed_query(text); });
}

std::vector<core::Embedding> FunctionEmbeddings::embed_documents_awaited(std::vector<std::string> texts) const {
  return with_python([&] { return embed_documents(texts); });
}

std::string FunctionEmbeddings::repr() const {
  return fmt::format("FunctionEmbeddings(name='{}', dimensions={})", embedder->name(), embedder->dimensions());
}

const ClassDef& FunctionEmbeddings::definition() {
  using Bind = Bind<FunctionEmbeddings>;
  static const ClassDef definition = Bind::class_def(kModule, "FunctionEmbeddings", kDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&create_function>("(func, dimensions, name=\"custom\")",
          "(func: Callable[[list[str]], Sequence[Sequence[float]]], dimensions: int, name: str)"),
      Bind::repr<&FunctionEmbeddings::repr>(),
      Bind::getter<&FunctionEmbeddings::name>("name",
          "str",
          "The name given to the embedder."),
      Bind::getter<&FunctionEmbeddings::dimensions>("dimensions",
          "int",
          "How many numbers each vector holds."),
      Bind::method<&FunctionEmbeddings::embed_query>(
          "embed_query", "embed_query($self, text)\n--\n\n"
                         "Calls `func` with `[text]` on this thread and returns the first vector it gives,\n"
                         "rounded to single precision. An exception of `func` passes through unchanged;\n"
                         "a result that is not a list raises TypeError, an empty list IndexError.",
          kEmbedQueryTypes),
      Bind::method<&FunctionEmbeddings::embed_query_awaited, kAwaitable>(
          "aembed_query", "aembed_query($self, text)\n--\n\n"
                          "Awaitable embedding of one text: calls `func` with `[text]` on a runtime thread\n"
                          "(a coroutine it returns runs on the awaiting loop) and gives the first vector.\n"
                          "Fails as embed_query does: an exception of `func` passes through unchanged; a\n"
                          "result that is not a list raises TypeError, an empty list IndexError.\n"
                          "Cancelling the task cancels the call.",
          kAembedQueryTypes),
      Bind::method<&FunctionEmbeddings::embed_documents_awaited, kAwaitable>(
          "aembed_documents", "aembed_documents($self, texts)\n--\n\n"
                              "Awaitable embedding of many texts: calls `func` with `texts` on a runtime\n"
                              "thread (a coroutine it returns runs on the awaiting loop) and gives its\n"
                              "vectors. An exception of `func` passes through unchanged; a result that is\n"
                              "not a list raises TypeError. Cancelling the task cancels the call.",
          kAembedDocumentsTypes),
      Bind::yields<kEmbedderRole, &FunctionEmbeddings::embedder>(),
      Bind::yields<kPlainEmbedderRole, &FunctionEmbeddings::embedder>(),
      Bind::yields<kChunkingEmbedderRole, &FunctionEmbeddings::embedder>(),
  });
  return definition;
}

}  // namespace tarnwick::py::embeddings
