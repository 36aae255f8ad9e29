// The class tables of the frame's two shapes: a constructor and __repr__ of
// the class's own, then the members every class of the shape shares.
#pragma once

#include <string_view>

#include "binding/bind.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/extract.hpp"

namespace tarnwick::py::embeddings {

inline constexpr const char kEmbedQueryDoc[] = "embed_query($self, text)\n--\n\n";
inline constexpr const char kEmbedDocumentsDoc[] = "embed_documents($self, texts)\n--\n\n";
inline constexpr const char kAembedQueryDoc[] =
    "aembed_query($self, text)\n--\n\nAwaitable embed_query: the same vector, or the same exception, with the event\n"
    "loop free while it waits. Cancelling the task cancels the request.";
inline constexpr const char kAembedDocumentsDoc[] =
    "aembed_documents($self, texts)\n--\n\nAwaitable embed_documents: the same vectors, or the same exception, with\n"
    "the event loop free while it waits. Cancelling the task cancels the requests.";
// Their annotations in the type stubs.
inline constexpr const char kEmbedQueryTypes[] = "(text: str) -> list[float]";
inline constexpr const char kEmbedDocumentsTypes[] = "(texts: Sequence[str]) -> list[list[float]]";
inline constexpr const char kAembedQueryTypes[] = "(text: str) -> Coroutine[Any, Any, list[float]]";
inline constexpr const char kAembedDocumentsTypes[] = "(texts: Sequence[str]) -> Coroutine[Any, Any, list[list[float]]]";
inline constexpr const char kDimensionsDoc[] = "How many numbers each vector holds.";
// What the stubs say of a provider class's embedding methods, and of a
// decorator class's (each class gives its own).
inline constexpr const char kProviderEmbedQueryStubDoc[] =
    "Embeds `text` with the service's model and returns its vector of `dimensions` numbers. Raises RuntimeError "
    "when the request fails or the service refuses it.";
inline constexpr const char kProviderEmbedDocumentsStubDoc[] =
    "Embeds `texts` with the service's model and returns one vector per text, in order. Raises RuntimeError when "
    "a request fails or the service refuses it.";
struct DecoratorStubDocs {
  const char* embed_query;
  const char* embed_documents;
};

// A provider class: getters `name` and `dimensions`, both embedding methods;
// `kMoreRoles`: the roles it plays beside the embedder and plain embedder.
template <class T, const auto&... kMoreRoles>
ClassDef provider_class(const char* name, std::string_view doc, Entry constructor) {
  using Bind = Bind<T>;
  return Bind::class_def(kModule, name, doc, {
      Bind::pickles_as_made(true),
      constructor,
      Bind::template repr<&T::repr>(),
      Bind::template getter<&T::model>("name",
          "str", "The model's name."),
      Bind::template getter<&T::dimensions>("dimensions",
          "int", kDimensionsDoc),
      Bind::template method<&T::embed_query>("embed_query", kEmbedQueryDoc,
          kEmbedQueryTypes,
          kProviderEmbedQueryStubDoc),
      Bind::template method<&T::embed_documents>("embed_documents", kEmbedDocumentsDoc,
          kEmbedDocumentsTypes,
          kProviderEmbedDocumentsStubDoc),
      Bind::template method<&T::embed_query_here, kAwaitable>("aembed_query", kAembedQueryDoc,
          kAembedQueryTypes),
      Bind::template method<&T::embed_documents_here, kAwaitable>("aembed_documents", kAembedDocumentsDoc,
          kAembedDocumentsTypes),
      Bind::template yields<kEmbedderRole, &T::embedder>(),
      Bind::template yields<kPlainEmbedderRole, &T::embedder>(),
      Bind::template yields<kMoreRoles, &T::embedder>()...,
  });
}

// A decorator class: the getter `dimensions`, both embedding methods, which
// the stubs document with `kStubDocs`.
template <class T, const DecoratorStubDocs& kStubDocs>
ClassDef decorator_class(const char* name, std::string_view doc, Entry constructor, Entry repr) {
  using Bind = Bind<T>;
  return Bind::class_def(kModule, name, doc, {
      Bind::pickles_as_made(true),
      constructor,
      repr,
      Bind::template getter<&T::dimensions>("dimensions",
          "int", kDimensionsDoc),
      Bind::template method<&T::embed_query>("embed_query", kEmbedQueryDoc,
          kEmbedQueryTypes,
          kStubDocs.embed_query),
      Bind::template method<&T::embed_documents>("embed_documents", kEmbedDocumentsDoc,
          kEmbedDocumentsTypes,
          kStubDocs.embed_documents),
      Bind::template method<&T::embed_query_here, kAwaitable>("aembed_query", kAembedQueryDoc,
          kAembedQueryTypes),
      Bind::template method<&T::embed_documents_here, kAwaitable>("aembed_documents", kAembedDocumentsDoc,
          kAembedDocumentsTypes),
      Bind::template yields<kEmbedderRole, &T::embedder>(),
  });
}

}  // namespace tarnwick::py::embeddings
