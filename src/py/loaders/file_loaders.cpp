/*
 * Implements loading for the file-based loaders and, for six of them, the Python class definition
 * and constructor function. A create function turns the Python arguments into a const native
 * loader held by shared_ptr, and load runs that native loader. Apart from CSV, load passes it to
 * load_documents, which returns the result for Python. CsvLoader::load instead drives a row reader
 * itself and fills a CsvDocumentList, bringing in a second thread only when the first run of rows
 * does not finish the file.
 */
#include <memory>
#include <utility>

#include "binding/errors.hpp"
#include "binding/lock.hpp"
#include "documents/documents.hpp"
#include "loaders/csv_documents.hpp"
#include "loaders/html_loaders.hpp"
#include "loaders/loaders.hpp"
#include "overlapped.hpp"

namespace tarnwick::py::loaders {

namespace {

constexpr std::string_view kJsonLoaderDoc =
    "Single-file JSON loader. `pointer` (dot-separated, supports numeric array\n"
    "indices) drills into a nested location. `content_field` selects a string\n"
    "field from each record; if omitted, content = serialized JSON.";

// The doubled backslash leaves the two characters \t in the docstring. A user who copies the
// argument into Python code then passes one tab, which is the single byte CsvLoader::create asks
// for.
constexpr std::string_view kCsvLoaderDoc =
    "CSV / TSV / pipe-delimited loader. `content_column` selects the value to\n"
    "embed; other columns become metadata. Pass `delimiter=\"\\t\"` for TSV.";

// The form feed is written with a doubled backslash so that the help text shows \f as two
// characters instead of containing the control character.
constexpr std::string_view kPdfLoaderDoc =
    "PDF text loader. With `per_page=True` (the default) it yields one Document\n"
    "per page, with the metadata `page` counted from 1; with `per_page=False`\n"
    "it returns a single Document whose pages are joined with form-feed (\\f)\n"
    "separators.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import PdfLoader\n"
    "docs = PdfLoader(\"report.pdf\").load()\n"
    "```";

// Rows per run that the reader hands over, and runs read ahead of the
// conversion: enough to keep both threads busy, few enough that a run's
// memory stays in the cache.
constexpr std::size_t kCsvRowsPerRun = 2048;
constexpr std::size_t kCsvRunsAhead = 4;

constexpr std::string_view kDelimiterText = "delimiter must be a single byte (e.g. ',', '\\t', '|')";

}  // namespace

Object TextLoader::load() const { return load_documents(native); }
Object MarkdownLoader::load() const { return load_documents(native); }
Object JsonLoader::load() const { return load_documents(native); }
Object JsonLinesLoader::load() const { return load_documents(native); }
// Works in two stages: the first run of up to 2048 rows is read and converted in turn, and later
// runs are read and converted side by side. Runs must reach `list` in file order, which holds
// because one producer reads them one after another and one consumer appends them.
Object CsvLoader::load() const {
  // A local owner keeps the native loader alive until this call ends. It is declared before the
  // reader built from it, so it is also destroyed after it.
  const std::shared_ptr<const native::files::CsvLoader> held = native;
  // The header and the first run of rows are read at once: a small file is
  // whole then, and costs no second thread.
  auto [reader, first_rows] = block_on([&] {
    // The reader sits behind a unique_ptr, so returning the pair moves only the pointer and the
    // reader keeps its address.
    auto opened = std::make_unique<native::files::CsvRowReader>(*held);
    native::files::CsvRows rows = opened->empty_rows();
    // The result of read is not needed here: a file without data rows gives an empty run, for
    // which append adds nothing.
    opened->read(rows, kCsvRowsPerRun);
    return std::pair(std::move(opened), std::move(rows));
  });
  // `list` keeps a reference to `shape`, so the shape is declared first and thereby destroyed
  // last.
  const native::files::CsvDocumentShape shape(reader->headers(), held->content_column());
  CsvDocumentList list(shape, reader->source());
  list.append(first_rows);
  if (reader->is_done()) return std::move(list).take();

  // The rest is read on another thread while the rows read before become
  // dicts here; runs of rows go back to the reader once converted, so that
  // their memory is written again rather than faulted in afresh.
  auto [spare_sender, spares] = runtime::unbounded_channel<native::files::CsvRows>();
  // The first run is given away only after append has read it. It lies in the channel before the
  // producer starts, so the producer's first read can already reuse its memory.
  spare_sender.send(std::move(first_rows));
  // Both functions capture locals of this call by reference, the producer the reader and the
  // consumer the list and the spare channel. The producer must therefore have ended by the time
  // this call returns or throws.
  convert_as_produced<native::files::CsvRows>(
      kCsvRunsAhead,
      [&reader, spares = std::move(spares)](runtime::Sender<native::files::CsvRows>& runs) mutable {
        for (;;) {
          // try_recv does not wait. If the conversion has returned no run yet, a new one is made
          // on the next line, so reading never stalls for want of a spare; the number of runs in
          // use settles at what the two sides need.
          runtime::Received<native::files::CsvRows> spare = spares.try_recv();
          native::files::CsvRows rows = spare.value ? std::move(*spare.value) : reader->empty_rows();
          // The order of the two tests matters: when read returns false the run is not sent, so
          // the consumer gets no leftover content of a reused run. A send that fails ends the loop
          // as well, leaving the rest of the file unread.
          if (!reader->read(rows, kCsvRowsPerRun) || !runs.send(std::move(rows))) return;
        }
      },
      [&](native::files::CsvRows&& rows) {
        list.append(rows);
        // The dicts hold str objects with their own copy of the text, so nothing in the list
        // points into `rows` and the reader may overwrite it.
        spare_sender.send(std::move(rows));
      });
  // take moves the list out and leaves `list` without one, so it must come after the last append.
  return std::move(list).take();
}
Object PdfLoader::load() const { return load_documents(native); }
Object JupyterNotebookLoader::load() const { return load_documents(native); }
Object S3Loader::load() const { return load_documents(native); }

const ClassDef& TextLoader::definition() {
  using Bind = py::Bind<TextLoader>;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The other definitions in this file follow the same pattern.
  static const ClassDef definition = Bind::class_def(kModule, "TextLoader", "", {
      Bind::stub_doc(
          "Loads a text file as one document; `load()` reads it afresh each time, `aload()` is its awaitable twin."),
      Bind::pickles_as_made(),
      Bind::constructor<&TextLoader::create>("(path)",
          "(path: str)"),
      Bind::method<&TextLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the file and returns it as one document dict: its text, with the path as `id` and as the "
          "`source` metadata. Raises RuntimeError when the file cannot be read."),
      Bind::method<&aload<TextLoader>>("aload", kAloadDoc,
          kAloadTypes),
      Bind::yields<kFileLoaderRole, &TextLoader::native>(),
  });
  return definition;
}

// The native loader is const behind a shared_ptr, so load and whoever receives it through
// Bind::yields can share one instance without a copy.
TextLoader TextLoader::create(std::string path) {
  return {{std::make_shared<const native::files::TextLoader>(std::move(path))}};
}

const ClassDef& MarkdownLoader::definition() {
  using Bind = py::Bind<MarkdownLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "MarkdownLoader", "", {
      Bind::stub_doc(
          "Loads a Markdown file as one document; `load()` reads it afresh each time, `aload()` is its awaitable "
          "twin."),
      Bind::pickles_as_made(),
      Bind::constructor<&MarkdownLoader::create>("(path)",
          "(path: str)"),
      Bind::method<&MarkdownLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the file and returns it as one document dict: its text unchanged, with the path as `id` and as "
          "the `source` metadata and `format` \"markdown\". Raises RuntimeError when the file cannot be read."),
      Bind::method<&aload<MarkdownLoader>>("aload", kAloadDoc,
          kAloadTypes),
      Bind::yields<kFileLoaderRole, &MarkdownLoader::native>(),
  });
  return definition;
}

MarkdownLoader MarkdownLoader::create(std::string path) {
  return {{std::make_shared<const native::files::MarkdownLoader>(std::move(path))}};
}

// The constructor's two strings list the parameters of create in its order, once with defaults and
// once with types. A parameter added to or moved in create has to change in both, and likewise in
// the other definitions.
const ClassDef& JsonLoader::definition() {
  using Bind = py::Bind<JsonLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "JsonLoader", kJsonLoaderDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&JsonLoader::create>("(path, pointer=None, content_field=None)",
          "(path: str, pointer: str | None, content_field: str | None)"),
      Bind::method<&JsonLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the file and returns the value `pointer` selects as document dicts: one per element of an "
          "array (ids \"{path}#{i}\"), none for null, one for any other value, the content `content_field` of "
          "each or its JSON text. Raises RuntimeError when the file cannot be read or is not JSON."),
      Bind::method<&aload<JsonLoader>>("aload", kAloadDoc,
          kAloadTypes),
      Bind::yields<kFileLoaderRole, &JsonLoader::native>(),
  });
  return definition;
}

// None arrives as an empty optional and is passed on as such, so the native loader can tell an
// omitted `pointer` or `content_field` from an empty string.
JsonLoader JsonLoader::create(std::string path, std::optional<std::string> pointer,
                              std::optional<std::string> content_field) {
  return {{std::make_shared<const native::files::JsonLoader>(std::move(path), std::move(pointer), std::move(content_field))}};
}

const ClassDef& JsonLinesLoader::definition() {
  using Bind = py::Bind<JsonLinesLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "JsonLinesLoader", "", {
      Bind::stub_doc(
          "Loads a JSON Lines file, one document per line, its text taken from the field `content_field`; `load()` "
          "reads the file afresh each time, `aload()` is its awaitable twin."),
      Bind::pickles_as_made(),
      Bind::constructor<&JsonLinesLoader::create>("(path, content_field=\"content\")",
          "(path: str, content_field: str)"),
      Bind::method<&JsonLinesLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the file and returns one document dict per non-blank line (ids \"{path}#{line}\", from 0), "
          "its content the line's field `content_field`. Raises RuntimeError when the file cannot be read or a line "
          "is not such a JSON object."),
      Bind::method<&aload<JsonLinesLoader>>("aload", kAloadDoc,
          kAloadTypes),
      Bind::yields<kFileLoaderRole, &JsonLinesLoader::native>(),
  });
  return definition;
}

// `content_field` is a plain string here, unlike in JsonLoader: leaving it out gives "content"
// from the signature, and there is no None case to pass on.
JsonLinesLoader JsonLinesLoader::create(std::string path, std::string content_field) {
  return {{std::make_shared<const native::files::JsonLinesLoader>(std::move(path), std::move(content_field))}};
}

const ClassDef& CsvLoader::definition() {
  using Bind = py::Bind<CsvLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "CsvLoader", kCsvLoaderDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&CsvLoader::create>("(path, content_column=None, delimiter=\",\", max_rows=None)",
          "(path: str, content_column: str | None, delimiter: str, max_rows: int | None)"),
      Bind::method<&CsvLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the file and returns one document dict per data row (ids \"{path}#{row}\", from 0, at most "
          "`max_rows`): the content the `content_column` field, else \"header=value\" lines of every column, the "
          "other columns, `source` and `row` as metadata. Raises RuntimeError when the file cannot be read, a row "
          "does not parse or the content column is missing."),
      Bind::method<&aload<CsvLoader>>("aload", kAloadDoc,
          kAloadTypes),
      Bind::yields<kFileLoaderRole, &CsvLoader::native>(),
  });
  return definition;
}

CsvLoader CsvLoader::create(std::string path, std::optional<std::string> content_column, std::string delimiter,
                            std::optional<std::uint64_t> max_rows) {
  // Tested when the object is made, so a wrong delimiter raises ValueError there and not at the
  // first load. The size counts bytes, not characters: "," passes, "" and "||" do not, nor does a
  // character that UTF-8 encodes in two bytes. The test must precede delimiter.front(), which is
  // undefined for an empty string.
  if (delimiter.size() != 1) throw PendingError(PyExc_ValueError, std::string(kDelimiterText));
  return {{std::make_shared<const native::files::CsvLoader>(std::move(path), std::move(content_column), delimiter.front(),
                                                     max_rows)}};
}

// Unlike the definitions above, this one has no Bind::yields entry, so it does not offer its
// native loader under kFileLoaderRole.
const ClassDef& PdfLoader::definition() {
  using Bind = py::Bind<PdfLoader>;
  static const ClassDef definition = Bind::class_def(kModule, "PdfLoader", kPdfLoaderDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&PdfLoader::create>("(path, per_page=True)",
          "(path: str, per_page: bool)"),
      Bind::method<&PdfLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the PDF and returns its text as document dicts: one per page with the metadata `page` (from 1), "
          "or with `per_page=False` one whose pages are joined by form feeds. A page without extractable text is "
          "marked in the metadata. Raises RuntimeError \"pdf load: ...\" when the file cannot be read or parsed, "
          "or exceeds the loader's size and time bounds."),
      Bind::method<&aload<PdfLoader>>("aload", kAloadDoc,
          kAloadTypes),
  });
  return definition;
}

PdfLoader PdfLoader::create(std::string path, bool per_page) {
  return {{std::make_shared<const native::files::PdfLoader>(std::move(path), per_page)}};
}

}  // namespace tarnwick::py::loaders
