// The classes of `tarnwick.embeddings`: one per native embedder (the HTTP
// providers and a Python callable) and one per embedding decorator, all of
// the same frame: the object holds its native embedder behind a shared
// pointer and nothing that changes; `embed_query` and `embed_documents`
// release the interpreter lock and block on the native operation; results
// come back as lists of floats, failures as RuntimeError with the core
// error's text. extract.hpp turns any of these objects into the native
// embedder for other bindings.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "bridge.hpp"
#include "hidden_references.hpp"
#include "tarnwick/core/embeddings.hpp"

namespace tarnwick::providers::openai {
class OpenAIEmbeddings;
}
namespace tarnwick::providers::cohere {
class CohereEmbeddings;
}
namespace tarnwick::providers::gemini {
class GeminiEmbeddings;
}
namespace tarnwick::providers::bedrock {
class BedrockEmbeddings;
}
namespace tarnwick::providers::voyage {
class VoyageEmbeddings;
}
namespace tarnwick::providers::jina {
class JinaEmbeddings;
}

namespace tarnwick::py {
class ClassDef;
struct FunctionEntry;
}  // namespace tarnwick::py

namespace tarnwick::py::embeddings {

inline constexpr const char kModule[] = "tarnwick.embeddings";

// The two blocking calls every class shares: the lock is released while the
// native operation runs on this thread (within the shared runtime).
core::Embedding embed_query_blocking(std::shared_ptr<core::Embeddings> embedder, std::string_view text);
std::vector<core::Embedding> embed_documents_blocking(std::shared_ptr<core::Embeddings> embedder,
                                                      std::vector<std::string> texts);

// The frame of the six provider classes: the model name and dimensions the
// constructor was given, and the provider's own native embedder.
template <class Native>
struct ProviderEmbedder {
  std::string model;
  std::shared_ptr<Native> embedder;
  std::uint64_t dimension_count = 0;

  std::uint64_t dimensions() const { return dimension_count; }
  core::Embedding embed_query(std::string_view text) const { return embed_query_blocking(embedder, text); }
  std::vector<core::Embedding> embed_documents(std::vector<std::string> texts) const {
    return embed_documents_blocking(embedder, std::move(texts));
  }
  // The same operations run where they are called, without the lock: the
  // bodies of the awaitable twins (kAwaitable).
  core::Embedding embed_query_here(std::string_view text) const { return embedder->embed_query(text); }
  std::vector<core::Embedding> embed_documents_here(std::vector<std::string> texts) const {
    return embedder->embed_documents(texts);
  }
};

struct OpenAIEmbeddings : ProviderEmbedder<tarnwick::providers::openai::OpenAIEmbeddings> {
  static const ClassDef& definition();
  std::string repr() const;
};

struct CohereEmbeddings : ProviderEmbedder<tarnwick::providers::cohere::CohereEmbeddings> {
  static const ClassDef& definition();
  std::string repr() const;
};

struct GeminiEmbeddings : ProviderEmbedder<tarnwick::providers::gemini::GeminiEmbeddings> {
  static const ClassDef& definition();
  std::string repr() const;
};

struct BedrockEmbeddings : ProviderEmbedder<tarnwick::providers::bedrock::BedrockEmbeddings> {
  static const ClassDef& definition();
  std::string repr() const;
};

struct VoyageEmbeddings : ProviderEmbedder<tarnwick::providers::voyage::VoyageEmbeddings> {
  static const ClassDef& definition();
  std::string repr() const;
};

struct JinaEmbeddings : ProviderEmbedder<tarnwick::providers::jina::JinaEmbeddings> {
  static const ClassDef& definition();
  std::string repr() const;
};

// The native embedder over a Python callable that takes a list of str and
// returns a list of vectors, or a coroutine function doing so (awaited
// within an awaited call's work: callback.hpp). Its operations take the
// interpreter lock on whatever thread runs them and report every failure as
// a core error.
class FunctionEmbedder final : public core::Embeddings {
 public:
  FunctionEmbedder(std::string name, PyRef callable, std::uint64_t dimensions)
      : name_(std::move(name)), callable_(std::make_shared<PyRef>(std::move(callable))), dimensions_(dimensions) {}

  std::string_view name() const override { return name_; }
  std::size_t dimensions() const override { return dimensions_; }
  // Null once the collector has cleared the object that held this embedder
  // in a cycle: its calls then fail.
  PyObject* callable() const noexcept { return callable_->get(); }
  // Where the callable is kept, for the collector (HiddenReferences).
  PyRef* callable_slot() noexcept { return callable_.get(); }

 private:
  core::Embedding do_embed_query(std::string_view text) override;
  std::vector<core::Embedding> do_embed_documents(std::span<const std::string> texts) override;

  std::string name_;
  std::shared_ptr<PyRef> callable_;  // shared with the calls in progress
  std::uint64_t dimensions_;
};

struct FunctionEmbeddings {
  std::shared_ptr<FunctionEmbedder> embedder;
  HiddenReferences references;  // the callable

  static const ClassDef& definition();
  std::string name() const { return std::string(embedder->name()); }
  std::uint64_t dimensions() const { return embedder->dimensions(); }
  // Calls the callable on this thread with the lock held (released while a
  // coroutine it returned within an awaited call's work runs on that call's
  // loop); its exceptions, and the coroutine's, pass unchanged.
  core::Embedding embed_query(std::string_view text) const;
  std::vector<core::Embedding> embed_documents(std::span<const std::string> texts) const;
  // The awaitable twins' work: the calls above on a runtime thread, which
  // takes the lock for them (a coroutine the callable returns is awaited on
  // the awaiting loop); they fail as the calls above do.
  core::Embedding embed_query_awaited(std::string_view text) const;
  std::vector<core::Embedding> embed_documents_awaited(std::vector<std::string> texts) const;
  std::string repr() const;

  int traverse(visitproc visit, void* arg) const { return references.traverse(visit, arg); }
  void clear() { references.clear(); }
};

// The frame of the five decorator classes: a native decorator, asked for
// its dimensions at every read.
struct DecoratorEmbedder {
  std::shared_ptr<core::Embeddings> embedder;
  SourceObjects sources;  // the embedder objects it wraps

  int traverse(visitproc visit, void* arg) const { return sources.traverse(visit, arg); }
  void clear() { sources.clear(); }

  std::uint64_t dimensions() const { return embedder->dimensions(); }
  core::Embedding embed_query(std::string_view text) const { return embed_query_blocking(embedder, text); }
  std::vector<core::Embedding> embed_documents(std::vector<std::string> texts) const {
    return embed_documents_blocking(embedder, std::move(texts));
  }
  // The same operations run where they are called, without the lock: the
  // bodies of the awaitable twins (kAwaitable).
  core::Embedding embed_query_here(std::string_view text) const { return embedder->embed_query(text); }
  std::vector<core::Embedding> embed_documents_here(std::vector<std::string> texts) const {
    return embedder->embed_documents(texts);
  }
};

struct FallbackEmbeddings : DecoratorEmbedder {
  static const ClassDef& definition();
  std::string repr() const;
};

struct RaceEmbeddings : DecoratorEmbedder {
  static const ClassDef& definition();
  std::string repr() const;
};

struct TimeoutEmbeddings : DecoratorEmbedder {
  static const ClassDef& definition();
};

struct RetryingEmbeddings : DecoratorEmbedder {
  static const ClassDef& definition();
  std::string repr() const;
};

struct RateLimitedEmbeddings : DecoratorEmbedder {
  static const ClassDef& definition();
  std::string repr() const;
};

// The module functions.
extern const FunctionEntry kTeiEmbeddings;
extern const FunctionEntry kTogetherEmbeddings;
extern const FunctionEntry kEmbedDocumentsConcurrent;

}  // namespace tarnwick::py::embeddings
