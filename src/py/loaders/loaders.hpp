// The classes and functions of `tarnwick.loaders`. Each loader object holds
// its native loader, fixed by the constructor (which only converts and
// stores its arguments), behind a shared pointer; `load` runs the native
// load on the calling thread with the interpreter lock released and returns
// the documents as dicts, or raises RuntimeError with the loader's text.
// Native loaders change nothing when they load, so one object serves many
// threads, and load_concurrent shares them rather than copying.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/awaitable.hpp"
#include "binding/bind.hpp"
#include "binding/lock.hpp"
#include "binding/object.hpp"
#include "binding/role.hpp"
#include "documents/documents.hpp"
#include "tarnwick/loaders/files/directory.hpp"
#include "tarnwick/loaders/files/files.hpp"
#include "tarnwick/loaders/loader.hpp"
#include "tarnwick/loaders/files/notebook.hpp"
#include "tarnwick/loaders/files/pdf.hpp"
#include "tarnwick/loaders/services/s3.hpp"

namespace tarnwick::py {
class ClassDef;
}  // namespace tarnwick::py

namespace tarnwick::py::loaders {

namespace native = tarnwick::loaders;

inline constexpr const char kModule[] = "tarnwick.loaders";

// The loaders load_concurrent takes, the ones that read one file: TextLoader,
// JsonLinesLoader, MarkdownLoader, CsvLoader, HtmlLoader and JsonLoader.
inline constexpr Role<std::shared_ptr<const native::Loader>> kFileLoaderRole{"file loader", "FileLoader"};

// One bound class per loader: the native loader and nothing else.
template <class NativeLoader>
struct LoaderObject {
  std::shared_ptr<const NativeLoader> native;
};

// The awaitable twin of every loader's load: the same native load on the
// runtime, the documents (or the loader's error) handed to the awaiting loop.
template <class T>
Object aload(const T& loader) {
  return awaitable([held = loader.native] { return held->load(); },
                   [](std::vector<core::Document>&& documents) { return documents::docs_to_py(documents).release(); });
}

inline constexpr const char kAloadDoc[] =
    "aload($self)\n--\n\n"
    "Awaitable load: the same list of document dicts, or the same RuntimeError, with the\n"
    "event loop free while it loads. Cancelling the task cancels the load.";
// Their annotations in the type stubs.
inline constexpr const char kLoadTypes[] = "() -> list[Document]";
inline constexpr const char kAloadTypes[] = "() -> Coroutine[Any, Any, list[Document]]";

// Runs `loader`'s load with the lock released and converts its documents.
// The pointer is copied first, so the loader outlives a Python object that
// another thread drops while this one loads.
template <class NativeLoader>
Object load_documents(const std::shared_ptr<const NativeLoader>& loader) {
  const std::shared_ptr<const NativeLoader> held = loader;
  return documents::docs_to_py(block_on([&] { return held->load(); }));
}

// `timeout_s` as a loader's whole-request timeout. Zero would mean no bound
// at all to our client, and a silent service would hold the load for ever.
std::chrono::seconds whole_seconds_timeout(std::uint64_t timeout_s);

struct TextLoader : LoaderObject<native::files::TextLoader> {
  static const ClassDef& definition();
  Object load() const;
  static TextLoader create(std::string path);
};

struct MarkdownLoader : LoaderObject<native::files::MarkdownLoader> {
  static const ClassDef& definition();
  Object load() const;
  static MarkdownLoader create(std::string path);
};

struct JsonLoader : LoaderObject<native::files::JsonLoader> {
  static const ClassDef& definition();
  Object load() const;
  static JsonLoader create(std::string path, std::optional<std::string> pointer,
                           std::optional<std::string> content_field);
};

struct JsonLinesLoader : LoaderObject<native::files::JsonLinesLoader> {
  static const ClassDef& definition();
  Object load() const;
  static JsonLinesLoader create(std::string path, std::string content_field);
};

struct CsvLoader : LoaderObject<native::files::CsvLoader> {
  static const ClassDef& definition();
  Object load() const;
  static CsvLoader create(std::string path, std::optional<std::string> content_column, std::string delimiter,
                          std::optional<std::uint64_t> max_rows);
};

struct PdfLoader : LoaderObject<native::files::PdfLoader> {
  static const ClassDef& definition();
  Object load() const;
  static PdfLoader create(std::string path, bool per_page);
};

struct DirectoryLoader : LoaderObject<native::files::DirectoryLoader> {
  static const ClassDef& definition();
  Object load() const;
  static DirectoryLoader create(std::string root, std::string glob, bool follow_symlinks, std::uint64_t max_file_bytes);
};

struct JupyterNotebookLoader : LoaderObject<native::files::JupyterNotebookLoader> {
  static const ClassDef& definition();
  Object load() const;
  static JupyterNotebookLoader create(std::string path, bool include_outputs,
                                      std::optional<std::vector<std::string>> cell_types, bool concat_into_one_doc);
};

struct S3Loader : LoaderObject<native::services::S3Loader> {
  static const ClassDef& definition();
  Object load() const;
  static S3Loader create(std::string access_key_id, std::string secret_access_key, std::string region,
                         std::string bucket, std::optional<std::string> session_token,
                         std::optional<std::string> prefix, std::optional<std::vector<std::string>> extensions,
                         std::optional<std::vector<std::string>> exclude_paths, std::uint64_t max_files,
                         std::uint64_t max_file_size_bytes, std::optional<std::string> base_url,
                         std::uint64_t timeout_s);
};

// load_concurrent(loaders, max_concurrency=4, fail_fast=False)
extern const FunctionEntry kLoadConcurrent;

}  // namespace tarnwick::py::loaders
