// DirectoryLoader, JupyterNotebookLoader and load_concurrent.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "binding/dict.hpp"
#include "binding/errors.hpp"
#include "bridge.hpp"
#include "documents/documents.hpp"
#include "loaders/html_loaders.hpp"
#include "loaders/loaders.hpp"
#include "overlapped.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py::loaders {

namespace {

// Loads many files at once and binds the directory, notebook and S3 loaders. DirectoryLoader::load
// is a pipeline: a producer walks the tree and spawns runs of files on the pool, the runs reach
// the calling thread in walk order to become dicts, and a second channel carries them back to the
// producer to be freed. load_concurrent instead gathers native loaders from a Python list, waits
// for every outcome, and only then raises or builds the result. In both, a failed file travels as
// a LoaderError value inside a LoadOutcome, so it does not stop the others.
constexpr std::string_view kDirectoryLoaderDoc =
    "Parallel directory loader using the default dispatcher (.txt / .md / .jsonl).";

constexpr std::string_view kNotebookDoc =
    "Jupyter notebook (`.ipynb`) loader. Per-cell by default \u2014 each cell\n"
    "becomes a Document with `cell_index`, `cell_type`, `language` metadata.\n"
    "Set `concat_into_one_doc=True` to emit a single Document per file.\n"
    "\n"
    "`include_outputs=True` appends each code cell's text outputs (stream,\n"
    "execute_result text/plain, error markers) \u2014 off by default to keep\n"
    "content lean (outputs are noisy: warnings, repr).\n"
    "\n"
    "`cell_types` filters which cell types to emit (default [\"code\", \"markdown\"];\n"
    "\"raw\" cells are skipped).\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import JupyterNotebookLoader\n"
    "docs = JupyterNotebookLoader(\"analysis.ipynb\").load()\n"
    "# docs[0].metadata[\"cell_type\"] == \"markdown\"\n"
    "# docs[1].metadata[\"cell_index\"] == 1\n"
    "```";

// Files per run of the directory loader, and runs loaded ahead of the
// conversion: a run is one task of the pool, and the runs loading (one per
// worker) and waiting (four) bound what is held in memory to a few hundred
// files' documents.
constexpr std::size_t kDirectoryFilesPerRun = 32;
// With 8 workers, for example, 8 runs loading or being sent and 4 waiting make 12 runs, or 384
// files at 32 each. The run being converted and those on their way back to be freed come on top.
constexpr std::size_t kDirectoryRunsAhead = 4;

using DirectoryRun = std::vector<native::files::LoadOutcome>;

// The runs of a directory load being loaded, oldest first. Each has ended
// before this goes, however the load ends: their tasks read the files.
class LoadingRuns {
 public:
  // Has to be spelled out, because declaring the deleted copy constructor suppresses the implicit
  // default one.
  LoadingRuns() = default;
  // Deleting the copy operations also leaves the class without moves, so the handles have one
  // owner whose destructor does the waiting.
  LoadingRuns(const LoadingRuns&) = delete;
  LoadingRuns& operator=(const LoadingRuns&) = delete;
  ~LoadingRuns() {
    // The scope puts a token that never cancels in force for the waits below. Otherwise a
    // cancelled load could cut a wait short and leave tasks reading files that are about to be
    // destroyed.
    const runtime::CancelScope uninterrupted(runtime::CancelToken::never());
    for (runtime::JoinHandle<DirectoryRun>& run : runs_) run.wait();
  }

  std::deque<runtime::JoinHandle<DirectoryRun>>& runs() noexcept { return runs_; }

 private:
  std::deque<runtime::JoinHandle<DirectoryRun>> runs_;
};

// Loads the files in runs, each run a task of the pool with as many loading
// at once as the pool has workers, and sends the runs in walk order. A run
// waits only for the runs before it rather than a whole batch for its
// slowest part, so a worker that the machine pre-empts holds up little.
// Runs that came back converted are freed here, between sends. Returns
// once a send fails: the load is ending.
void load_runs(const native::files::DirectoryFiles& files, runtime::Sender<DirectoryRun>& runs,
               runtime::Receiver<DirectoryRun>& converted) {
  // Caps the tasks outstanding at one per worker, so a large tree is not queued on the pool all at
  // once.
  const std::size_t most_loading = runtime::shared_runtime().worker_count();
  // Each way out of this function, exceptions included, passes through this object's destructor,
  // so no task still uses `files` after the return.
  LoadingRuns loading;
  std::size_t next = 0;
  for (;;) {
    // Tops the window up: the first pass fills it, and each later pass replaces the one run that
    // was taken off the front.
    while (loading.runs().size() < most_loading && next < files.size()) {
      // The last run may be short: 70 files give the ranges [0, 32), [32, 64) and [64, 70).
      const std::size_t end = std::min(files.size(), next + kDirectoryFilesPerRun);
      // The bounds are captured by value because `next` moves on straight after the spawn, while
      // the task may start later. `files` can be captured by reference because LoadingRuns waits
      // for the tasks.
      loading.runs().push_back(runtime::spawn_blocking([&files, begin = next, end] {
        DirectoryRun run;
        run.reserve(end - begin);
        for (std::size_t index = begin; index < end; ++index) run.push_back(files.load_file(index));
        return run;
      }));
      next = end;
    }
    // Nothing is loading and the loop above found nothing to add, so every run has been sent. A
    // tree without matching files ends here on the first pass.
    if (loading.runs().empty()) return;
    // try_recv does not wait, so this takes only the runs already returned. Each one is destroyed
    // as its temporary goes, which is the freeing itself.
    while (converted.try_recv().value) {
    }
    // Takes the oldest run even if a later one has finished first; this is what keeps the output
    // in walk order.
    DirectoryRun run = loading.runs().front().get();
    loading.runs().pop_front();
    if (!runs.send(std::move(run))) return;
  }
}

constexpr std::string_view kFileLoadersOnly =
    "load_concurrent only accepts file loaders: TextLoader, JsonLinesLoader, MarkdownLoader, CsvLoader, HtmlLoader, "
    "JsonLoader";

// Works in three stages: collect the native loaders under the lock, run them all with it released,
// then turn the outcomes into Python objects. Outcome i belongs to loader i throughout.
Object load_concurrent(List loaders, std::uint64_t max_concurrency, bool fail_fast) {
  std::vector<std::shared_ptr<const native::Loader>> natives;
  const Py_ssize_t count = PyList_Size(loaders.get());
  natives.reserve(static_cast<std::size_t>(count));
  // The size is read again on each turn, so a list that shrinks meanwhile is not indexed past its
  // end; `count` only sizes the reservation.
  for (Py_ssize_t index = 0; index < PyList_Size(loaders.get()); ++index) {
    std::optional<std::shared_ptr<const native::Loader>> loader =
        yielded_in(kFileLoaderRole, PyList_GetItem(loaders.get(), index));
    // An item that does not yield the file-loader role fails the whole call here, before anything
    // has been loaded.
    if (!loader) throw PendingError(PyExc_RuntimeError, std::string(kFileLoadersOnly));
    natives.push_back(std::move(*loader));
  }
  // The vector holds shared pointers, so the native loaders stay alive even if another thread
  // clears the Python list during the load.
  std::vector<native::files::LoadOutcome> outcomes =
      block_on([&] { return native::files::concurrent_load(std::move(natives), max_concurrency); });
  // Every loader has finished by now, so the error chosen depends on input order and not on
  // timing: if items 1 and 3 fail, item 1's error is raised even if item 3 failed sooner. Checking
  // first also avoids building dicts that would be thrown away.
  if (fail_fast) {
    for (const native::files::LoadOutcome& outcome : outcomes) {
      if (const auto* error = std::get_if<native::LoaderError>(&outcome)) {
        throw item_failure(*error);
      }
    }
  }
  // The new list starts with null slots, which its deallocation tolerates, so an exception halfway
  // through the filling can simply drop it.
  const Object result = Object::steal(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
  if (!result) throw PythonErrorSet{};
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    Object slot;
    if (auto* documents = std::get_if<native::Documents>(&outcomes[index])) {
      slot = documents::docs_to_py(std::move(*documents));
    } else {
      const auto& error = std::get<native::LoaderError>(outcomes[index]);
      const Object entry = Object::steal(error_item(error));
      if (!entry) throw PythonErrorSet{};
      // A failure is wrapped in a list of one so that each slot is a list, whether its loader
      // succeeded or not.
      slot = Object::steal(PyList_New(1));
      if (!slot) throw PythonErrorSet{};
      // PyList_SetItem takes over the reference it is given. `entry` is const and cannot give up
      // its own, so a copy is released into the list instead.
      PyList_SetItem(slot.get(), 0, Object(entry).release());
    }
    PyList_SetItem(result.get(), static_cast<Py_ssize_t>(index), slot.release());
  }
  return result;
}

}  // namespace

const FunctionEntry kLoadConcurrent = function<&load_concurrent>(
    "load_concurrent",
    "load_concurrent(loaders, max_concurrency=4, fail_fast=False)\n--\n\n"
    "Loads every loader of `loaders` concurrently: each `load()` runs on the\n"
    "runtime's blocking-thread pool, so that the asynchronous runtime stays free,\n"
    "at most `max_concurrency` at a time (0 counts as 1).\n"
    "\n"
    "output[i] is aligned to input[i]: a list of documents on success, or the\n"
    "one-element list [{\"error\": text}] if that loader failed; the rest of the\n"
    "batch still completes. With `fail_fast=True` the first error in input order\n"
    "is raised instead, once every loader has run.\n"
    "\n"
    "Accepts the file loaders only: TextLoader, JsonLinesLoader, MarkdownLoader,\n"
    "CsvLoader, HtmlLoader, JsonLoader. Network and API-key loaders are not\n"
    "accepted yet.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import TextLoader, load_concurrent\n"
    "loaders = [TextLoader(p) for p in paths]\n"
    "for path, slot in zip(paths, load_concurrent(loaders, max_concurrency=8)):\n"
    "    if slot and \"error\" in slot[0]:\n"
    "        print(path, slot[0][\"error\"])\n"
    "    else:\n"
    "        print(path, len(slot))\n"
    "```",
    "(loaders: list[FileLoader], max_concurrency: int, fail_fast: Literal[False]) -> list[list[Document] | "
    "list[ErrorItem]]\n"
    "(loaders: list[FileLoader], max_concurrency: int, fail_fast: Required[Literal[True]]) -> list[list[Document]]\n"
    "(loaders: list[FileLoader], max_concurrency: Required[int], fail_fast: Required[Literal[True]]) -> "
    "list[list[Document]]\n"
    "(loaders: list[FileLoader], max_concurrency: int, fail_fast: bool) -> list[list[Document] | list[ErrorItem]]");

Object DirectoryLoader::load() const {
  // The tree is walked, and its files loaded in runs on the pool, while
  // the documents of the runs before become dicts here. As ever, every file
  // is loaded and the first failure in walk order is raised; no document
  // after it is converted.
  documents::DocumentList list;
  // The failure is stored and not thrown from the callback, so that the remaining runs are still
  // received and sent back. If file 5 fails, files 0 to 4 have been converted, the rest of its run
  // is skipped, and each later run stops at its first outcome.
  std::optional<native::LoaderError> failure;
  // Converted runs go back to the walking thread to be freed: freeing a
  // run's texts and metadata would otherwise cost the calling thread, which
  // builds every dict and so sets the pace of the load.
  auto [converted_sender, converted] = runtime::unbounded_channel<DirectoryRun>();
  // The return channel is unbounded so that the calling thread does not block when giving a run
  // back. With a bounded one, the producer could be waiting to send a run while this thread waits
  // to return one, and neither would move.
  convert_as_produced<DirectoryRun>(
      kDirectoryRunsAhead,
      [held = native, converted = std::move(converted)](runtime::Sender<DirectoryRun>& runs) mutable {
        // Lives in the producer's own frame and so outlasts load_runs, whose tasks refer to it.
        const native::files::DirectoryFiles files(*held);
        load_runs(files, runs, converted);
      },
      [&](DirectoryRun&& outcomes) {
        for (native::files::LoadOutcome& outcome : outcomes) {
          if (failure) break;
          if (auto* error = std::get_if<native::LoaderError>(&outcome)) {
            failure = std::move(*error);
          } else {
            // The documents are passed as an lvalue and stay in the run, which leaves their memory
            // to be released on the producer's side.
            list.append(std::get<native::Documents>(outcome));
          }
        }
        // Sent back after a failure too, so skipped runs are freed in the same place as converted
        // ones.
        converted_sender.send(std::move(outcomes));
      });
  if (failure) throw std::move(*failure);
  return std::move(list).take();
}

const ClassDef& DirectoryLoader::definition() {
  using Bind = py::Bind<DirectoryLoader>;
  // There is no yields entry for kFileLoaderRole here, nor for the notebook and S3 loaders below,
  // so load_concurrent turns these classes away.
  static const ClassDef definition = Bind::class_def(kModule, "DirectoryLoader", kDirectoryLoaderDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&DirectoryLoader::create>(
          "(root, glob=\"**/*\", follow_symlinks=False, max_file_bytes=1073741824)",
          "(root: str, glob: str, follow_symlinks: bool, max_file_bytes: int)"),
      Bind::method<&DirectoryLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Walks `root` for the files `glob` matches, loads each with the loader its extension picks (files of "
          "other extensions give nothing) and returns all their document dicts in walk order. Raises RuntimeError "
          "with the first failure in walk order, for a root that is not a directory or a pattern that does not "
          "compile."),
      Bind::method<&aload<DirectoryLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// The Python signature carries the default as text, which the compiler cannot compare with the
// native constant. This stops the build if the constant moves away from 1073741824 (1024 * 1024 *
// 1024 bytes), so both have to change together.
static_assert(native::files::DirectoryLoader::kDefaultMaxFileBytes == 1073741824, "the default the signature shows");

// Only stores the arguments: a root that is not a directory or a pattern that does not compile
// shows up in load, not here.
DirectoryLoader DirectoryLoader::create(std::string root, std::string glob, bool follow_symlinks,
                                       std::uint64_t max_file_bytes) {
  return {{std::make_shared<const native::files::DirectoryLoader>(std::move(root), std::move(glob), follow_symlinks,
                                                           max_file_bytes)}};
}

const ClassDef& JupyterNotebookLoader::definition() {
  using Bind = py::Bind<JupyterNotebookLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "JupyterNotebookLoader", kNotebookDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&JupyterNotebookLoader::create>(
          "(path, include_outputs=False, cell_types=None, concat_into_one_doc=False)",
          "(path: str, include_outputs: bool, cell_types: Sequence[str] | None, concat_into_one_doc: bool)"),
      Bind::method<&JupyterNotebookLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the notebook and returns its cells of `cell_types` as document dicts, one per cell "
          "(\"{path}#cell-{index}\"), with outputs when `include_outputs`, or one for the whole notebook with "
          "`concat_into_one_doc`. Raises RuntimeError when the file cannot be read or is not a notebook."),
      Bind::method<&aload<JupyterNotebookLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

JupyterNotebookLoader JupyterNotebookLoader::create(std::string path, bool include_outputs,
                                                    std::optional<std::vector<std::string>> cell_types,
                                                    bool concat_into_one_doc) {
  // None, which is also the default, selects code and markdown cells. An empty list is a value of
  // its own and is passed on as it is.
  std::vector<std::string> types = cell_types ? std::move(*cell_types) : std::vector<std::string>{"code", "markdown"};
  return {{std::make_shared<const native::files::JupyterNotebookLoader>(std::move(path), include_outputs, std::move(types),
                                                                 concat_into_one_doc)}};
}

const ClassDef& S3Loader::definition() {
  using Bind = py::Bind<S3Loader>;
  // The defaults exist only in the signature text, since create receives every argument already
  // filled in. The size limit of 10485760 is 10 * 1024 * 1024 bytes.
  static const ClassDef definition = Bind::class_def(kModule, "S3Loader", "", {
      Bind::stub_doc(
          "Loads the objects of an S3 bucket (under `prefix`, with the given extensions, less `exclude_paths`) as "
          "documents, one per object, with requests signed by AWS Signature Version 4; `base_url` points it at "
          "another S3-compatible service."),
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::constructor<&S3Loader::create>(
          "(access_key_id, secret_access_key, region, bucket, session_token=None, prefix=None, extensions=None, "
          "exclude_paths=None, max_files=500, max_file_size_bytes=10485760, base_url=None, timeout_s=30)",
          "(access_key_id: str, secret_access_key: str, region: str, bucket: str, session_token: str | None, "
          "prefix: str | None, extensions: Sequence[str] | None, exclude_paths: Sequence[str] | None, max_files: "
          "int, max_file_size_bytes: int, base_url: str | None, timeout_s: int)"),
      Bind::method<&S3Loader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Lists the bucket's objects that the prefix, extensions and exclusions select and returns one document "
          "dict per object whose body is UTF-8 text (ids \"s3://{bucket}/{key}\"), at most `max_files`. An object "
          "that fails or is too large is skipped; raises RuntimeError when the listing fails."),
      Bind::method<&aload<S3Loader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

// The timeout is checked before any argument is moved, and clamped at the end: 30 stays 30, 0
// raises ValueError, and 2^64 - 1 comes down to 2^40, because the signed count in
// std::chrono::seconds cannot represent the larger number.
S3Loader S3Loader::create(std::string access_key_id, std::string secret_access_key, std::string region,
                          std::string bucket, std::optional<std::string> session_token,
                          std::optional<std::string> prefix, std::optional<std::vector<std::string>> extensions,
                          std::optional<std::vector<std::string>> exclude_paths, std::uint64_t max_files,
                          std::uint64_t max_file_size_bytes, std::optional<std::string> base_url,
                          std::uint64_t timeout_s) {
  // A client without a bound would wait for ever on a silent endpoint.
  if (timeout_s == 0) throw PendingError(PyExc_ValueError, "timeout_s must be at least 1");
  native::services::S3Settings settings;
  settings.credentials = aws::AwsCredentials{std::move(access_key_id), std::move(secret_access_key),
                                             std::move(session_token)};
  settings.region = std::move(region);
  settings.bucket = std::move(bucket);
  settings.prefix = std::move(prefix);
  // Extensions go through the native loader's own normalisation one by one, whereas exclude_paths
  // below is handed over as given. When either argument is None, the setting keeps its initial
  // value.
  if (extensions) {
    for (std::string& extension : *extensions) {
      settings.extensions.push_back(native::services::S3Loader::normalized_extension(std::move(extension)));
    }
  }
  if (exclude_paths) settings.exclude_paths = std::move(*exclude_paths);
  settings.max_files = max_files;
  settings.max_file_size_bytes = max_file_size_bytes;
  settings.base_url = std::move(base_url);
  // Seconds beyond what a duration holds are as good as no bound.
  settings.timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_s, std::uint64_t{1} << 40));
  // The settings move into a const loader, so nothing can alter them afterwards and concurrent
  // loads can read them without a lock.
  return {{std::make_shared<const native::services::S3Loader>(std::move(settings))}};
}

}  // namespace tarnwick::py::loaders
