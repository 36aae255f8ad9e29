// HtmlLoader, HtmlToMarkdownTransformer and html_to_markdown.
#include "loaders/html_loaders.hpp"

#include <fmt/format.h>

#include <utility>

#include "binding/errors.hpp"
#include "binding/lock.hpp"
#include "documents/documents.hpp"

namespace tarnwick::py::loaders {

namespace {

// Binds HTML reading and HTML-to-Markdown conversion to Python. HtmlLoader::create admits exactly
// one source, a path or a string, and load later hands the stored native loader to load_documents.
// The transformer turns dicts into native documents under the interpreter lock, rewrites them with
// the lock released, and builds new dicts once it is held again. The one-shot function takes a
// bare string and lets its size decide whether the lock is released at all.
constexpr std::string_view kHtmlLoaderDoc =
    "HTML loader \u2014 strips script/style/comments + (by default) nav/header/\n"
    "footer/aside, decodes common entities, returns plaintext. Pass either\n"
    "`path=` for file-backed input or `html=` for an in-memory string. Set\n"
    "`strip_boilerplate=False` to keep nav/header/footer.";

constexpr std::string_view kTransformerDoc =
    "Document transformer: HTML content \u2192 Markdown content. Pair after\n"
    "`WebLoader` / `SitemapLoader` so downstream splitters/embedders see\n"
    "clean markdown instead of raw HTML. Markdown is more token-efficient\n"
    "and preserves structural signal (headings, lists, links, code) that\n"
    "matters for RAG quality.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import HtmlToMarkdownTransformer, SitemapLoader\n"
    "pages = SitemapLoader(\"https://docs.example.com/sitemap.xml\").load()\n"
    "docs = HtmlToMarkdownTransformer().transform(pages)\n"
    "# every docs[i][\"content\"] is Markdown now; the metadata is preserved\n"
    "```";

// Above this size the conversion lets other Python threads run meanwhile;
// below it, releasing and taking the lock back costs more than it frees.
constexpr std::size_t kUnlockedConversionBytes = 64 * 1024;

// The string is taken by value, so the conversion reads memory of its own and not a Python
// object's while other threads run. The size counts bytes: 65535 are converted with the lock held,
// 65536 go through block_on.
std::string convert_html(std::string html, bool strip_boilerplate) {
  if (html.size() < kUnlockedConversionBytes) return native::web::html_to_markdown(html, strip_boilerplate);
  return block_on([&] { return native::web::html_to_markdown(html, strip_boilerplate); });
}

}  // namespace

Object HtmlLoader::load() const { return load_documents(native); }

const ClassDef& HtmlLoader::definition() {
  using Bind = py::Bind<HtmlLoader>;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The yields entry offers the native loader under kFileLoaderRole, the role
  // load_concurrent asks each list item for; without it an HtmlLoader would be refused there.
  static const ClassDef definition = Bind::class_def(kModule, "HtmlLoader", kHtmlLoaderDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&HtmlLoader::create>("(path=None, html=None, strip_boilerplate=True)",
          "(path: str | None, html: str | None, strip_boilerplate: bool)"),
      Bind::method<&HtmlLoader::load>("load", "load($self)\n--\n\n",
          kLoadTypes,
          "Reads the HTML (the file at `path`, or the `html` string) and returns one document dict of its plain "
          "text, with the page's title as metadata. Raises RuntimeError when the file cannot be read."),
      Bind::method<&aload<HtmlLoader>>("aload", kAloadDoc,
          kAloadTypes),
      Bind::yields<kFileLoaderRole, &HtmlLoader::native>(),
  });
  return definition;
}

HtmlLoader HtmlLoader::create(std::optional<std::string> path, std::optional<std::string> html,
                              bool strip_boilerplate) {
  // These checks test whether an argument was given, not whether it has content: html="" counts as
  // a source and passes, while leaving out both raises ValueError.
  if (!path && !html) throw PendingError(PyExc_ValueError, "must pass either `path` or `html`");
  if (path && html) throw PendingError(PyExc_ValueError, "pass exactly one of `path` or `html`, not both");
  // The outer braces initialise HtmlLoader and the inner ones its LoaderObject base. The
  // transformer's create needs only one pair because that struct holds its pointer directly.
  return {{std::make_shared<const native::files::HtmlLoader>(std::move(path), std::move(html), strip_boilerplate)}};
}

const ClassDef& HtmlToMarkdownTransformer::definition() {
  using Bind = py::Bind<HtmlToMarkdownTransformer>;
  static const ClassDef definition = Bind::class_def(kModule, "HtmlToMarkdownTransformer", kTransformerDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&HtmlToMarkdownTransformer::create>("(strip_boilerplate=True, keep_metadata=True)",
          "(strip_boilerplate: bool, keep_metadata: bool)"),
      Bind::method<&HtmlToMarkdownTransformer::transform>("transform", "transform($self, docs)\n--\n\n",
          "(docs: _Documents) -> list[Document]",
          "Returns the documents (dicts) with their HTML content rewritten as Markdown, in order: ids kept, "
          "scores dropped, the metadata kept (emptied without `keep_metadata`) and the page title set as "
          "`title`. Raises ValueError or TypeError for a malformed document."),
      Bind::repr<&HtmlToMarkdownTransformer::repr>(),
  });
  return definition;
}

HtmlToMarkdownTransformer HtmlToMarkdownTransformer::create(bool strip_boilerplate, bool keep_metadata) {
  return {std::make_shared<const native::web::HtmlToMarkdownTransformer>(strip_boilerplate, keep_metadata)};
}

Object HtmlToMarkdownTransformer::transform(const List& docs) const {
  // Reading the dicts needs the lock, so it comes before block_on; a malformed document therefore
  // raises before any conversion starts.
  std::vector<core::Document> documents = documents::docs_from_py(docs);
  // A reference of this call's own keeps the native transformer alive if another thread drops the
  // Python object while the lock is released.
  const std::shared_ptr<const native::web::HtmlToMarkdownTransformer> held = native;
  return documents::docs_to_py(block_on([&] { return held->transform(std::move(documents)); }));
}

std::string HtmlToMarkdownTransformer::repr() const {
  return fmt::format("HtmlToMarkdownTransformer(strip_boilerplate={}, keep_metadata={})", native->strip_boilerplate(),
                     native->keep_metadata());
}

// The header's extern declaration gives this constant external linkage; a namespace-scope const is
// otherwise local to its source file.
const FunctionEntry kHtmlToMarkdown = function<&convert_html>(
    "html_to_markdown",
    "html_to_markdown(html, strip_boilerplate=True)\n--\n\n"
    "Convert an HTML string to clean Markdown. Pure-function counterpart to\n"
    "`HtmlToMarkdownTransformer` for one-shot use.\n"
    "\n"
    "```python\n"
    "from tarnwick.loaders import html_to_markdown\n"
    "md = html_to_markdown(\"<h1>Title</h1><p>body</p>\")\n"
    "# md == \"# Title\\n\\nbody\"\n"
    "```",
    "(html: str, strip_boilerplate: bool) -> str");

}  // namespace tarnwick::py::loaders
