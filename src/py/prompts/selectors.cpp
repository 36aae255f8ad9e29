// The example selectors of `tarnwick.prompts`.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/json.hpp"
#include "bridge.hpp"
#include "callback.hpp"
#include "embeddings/extract.hpp"
#include "prompts/prompts.hpp"

namespace tarnwick::py::prompts {

namespace {

// Converts the whole pool up front, so an entry that is not a dict is reported when a selector is
// made and not when it is used. The entries are JSON copies: changing the Python list or its dicts
// afterwards has no effect on a selector. Pool order is kept, and an empty list gives an empty
// pool.
std::vector<core::BoxedJson> read_pool(const List& pool) {
  std::vector<core::BoxedJson> entries;
  // The size is asked for again on each pass, so a list that shrinks during the loop is not
  // indexed past its new end.
  for (Py_ssize_t index = 0; index < PyList_Size(pool.get()); ++index) {
    // PyList_GetItem lends its reference, hence borrow here where result_dicts uses steal for
    // objects it has just made.
    const Object item = Object::borrow(PyList_GetItem(pool.get(), index));
    if (!PyDict_Check(item.get())) throw PendingError(PyExc_ValueError, "each pool entry must be a dict");
    entries.emplace_back(py_dict_to_json_object(item.get()));
  }
  return entries;
}

// Builds a new list in the order the native selector chose. Nothing chosen gives an empty list,
// not None.
Object result_dicts(const std::vector<core::BoxedJson>& chosen) {
  PyObject* list = PyList_New(0);
  if (list == nullptr) throw PythonErrorSet{};
  // Ownership is taken before the loop, so an exception while converting an entry also releases
  // the half-filled list.
  const Object held = Object::steal(list);
  for (const core::BoxedJson& entry : chosen) {
    const Object dict = Object::steal(prompt_json_object_to_dict(*entry));
    // PyList_Append takes a reference of its own, unlike PyList_SetItem, so the dict handle still
    // releases its reference at the end of each pass.
    if (PyList_Append(list, dict.get()) != 0) throw PythonErrorSet{};
  }
  return held;
}

// A Python counter's cost of a text: whatever goes wrong costs 0, and a
// raising counter costs what the default counter would. Ctrl-C and
// sys.exit() are not the counter's failures but the program's wish to stop:
// they end the selection and reach its caller (a Python counter is called
// on the selecting thread, with the lock held throughout).
using CounterCallback = Callback<std::uint64_t(std::string_view), CountConversions>;

}  // namespace

// ---- LengthBasedExampleSelector ---------------------------------------------------

LengthBasedExampleSelector LengthBasedExampleSelector::create(const List& pool, std::uint64_t max_tokens,
                                                              std::optional<std::vector<std::string>> fields,
                                                              Object counter) {
  LengthBasedExampleSelector result;
  // The pool is read first, so a bad entry ends construction before the counter is taken over.
  result.selector_.pool = read_pool(pool);
  result.selector_.max_tokens = max_tokens;
  // None keeps the native selector's own field list. An empty sequence counts as a value and
  // replaces that list with an empty one.
  if (fields) result.selector_.fields = std::move(*fields);
  // None leaves counter_ null, which bind_counter reads as the default count. Otherwise release
  // and steal hand over the one reference that the argument held, with no extra count to drop.
  if (!counter.is_none()) result.counter_ = std::make_shared<PyRef>(PyRef::steal(counter.release()));
  // Must follow the assignment of counter_, because bind_counter decides by it which function to
  // install.
  result.bind_counter();
  return result;
}

// Both members are moved before the body runs, so the native counter is set again from the
// counter_ this object now owns. The source is left with a null counter_.
LengthBasedExampleSelector::LengthBasedExampleSelector(LengthBasedExampleSelector&& other) noexcept
    : selector_(std::move(other.selector_)), counter_(std::move(other.counter_)) {
  bind_counter();
}

void LengthBasedExampleSelector::bind_counter() {
  if (!counter_) {
    selector_.counter = native::default_token_count;
    return;
  }
  // The callback is given the same shared PyRef that counter_ points to, not a separate reference
  // to the callable. That is what lets clear() reach it from outside the lambda.
  selector_.counter = [counter = CounterCallback(counter_)](std::string_view text) {
    return counter.outcome(text).value_or_else([text] { return native::default_token_count(text); });
  };
}

void LengthBasedExampleSelector::clear() {
  // A cleared counter fails each call, which then costs the default count.
  if (counter_) *counter_ = PyRef();
}

Object LengthBasedExampleSelector::select() const { return result_dicts(selector_.select()); }

// The budget given here applies to this call alone: the method is const and leaves the stored
// max_tokens for the next select().
Object LengthBasedExampleSelector::select_with_budget(std::uint64_t max_tokens) const {
  return result_dicts(selector_.select_with_budget(max_tokens));
}

std::string LengthBasedExampleSelector::repr() const {
  return fmt::format("LengthBasedExampleSelector(pool_size={}, max_tokens={})", selector_.pool.size(),
                     selector_.max_tokens);
}

// The default fields named in this text are not set in create, which leaves the native list alone
// when `fields` is None. A change of the native default has to be repeated here.
constexpr std::string_view kLengthBasedDoc =
    "Chooses worked examples from the front of a pool while their estimated token\n"
    "cost fits a budget.\n\n"
    "An example's text is the string values of `fields` (default \"input\" and\n"
    "\"output\") joined by spaces; its cost is `counter(text)` (default: UTF-8 bytes\n"
    "divided by 4). The first example that would exceed the budget ends the\n"
    "selection.\n\n"
    "    selector = LengthBasedExampleSelector(pool, max_tokens=200)\n"
    "    few = FewShotChatPromptTemplate(example_prompt, selector.select(), input_prompt)";

const ClassDef& LengthBasedExampleSelector::definition() {
  using B = Bind<LengthBasedExampleSelector>;
  // Built on the first call and shared by later ones. The constructor's two strings, one with
  // defaults and one with types, must list the parameters in the order of create.
  static const ClassDef definition = B::class_def(kModule, "LengthBasedExampleSelector", kLengthBasedDoc, {
      B::pickles_as_made(),
      B::constructor<&LengthBasedExampleSelector::create>("(pool, max_tokens, fields=None, counter=None)",
          "(pool: list[dict[str, Any]], max_tokens: int, fields: Sequence[str] | None, counter: Callable[[str], "
          "int] | None)"),
      B::method<&LengthBasedExampleSelector::select>(
          "select", "select($self)\n--\n\nThe examples that fit the budget given at construction, in pool order.",
          "() -> list[dict[str, Any]]"),
      B::method<&LengthBasedExampleSelector::select_with_budget>(
          "select_with_budget",
          "select_with_budget($self, max_tokens)\n--\n\nThe examples that fit `max_tokens`, in pool order.",
          "(max_tokens: int) -> list[dict[str, Any]]"),
      B::method<&LengthBasedExampleSelector::pool_size>("pool_size",
                                                       "pool_size($self)\n--\n\nThe number of pool entries.",
          "() -> int"),
      B::repr<&LengthBasedExampleSelector::repr>(),
  });
  return definition;
}

// ---- SemanticSimilarityExampleSelector --------------------------------------------

SemanticSimilarityExampleSelector SemanticSimilarityExampleSelector::create(const List& pool,
                                                                            const Object& embeddings,
                                                                            std::string key_field) {
  // The pool is checked before the embeddings object is looked at, so with both arguments wrong
  // the pool's error is the one raised.
  std::vector<core::BoxedJson> entries = read_pool(pool);
  embeddings::ExtractedEmbeddings extracted = embeddings::extract_embeddings_with_source(embeddings.get());
  SemanticSimilarityExampleSelector result;
  // Has to come before the selector is made: it reads extracted.embedder, which the next statement
  // moves away.
  result.sources_.add(std::move(extracted.source), extracted.embedder);
  result.selector_ = std::make_shared<native::SemanticSimilarityExampleSelector>(
      std::move(entries), std::move(key_field), std::move(extracted.embedder));
  // Needs the finished selector, so it cannot be joined with the add above.
  result.sources_.bind(result.selector_);
  return result;
}

Object SemanticSimilarityExampleSelector::select(std::string query, std::uint64_t k) const {
  // A local share of the native selector keeps it alive until the wait ends, whatever happens to
  // this object while other Python threads run.
  const std::shared_ptr<native::SemanticSimilarityExampleSelector> selector = selector_;
  // The lock is released inside block_on, so the lambda may touch only native data: the query is
  // already a std::string and the result is JSON. Capturing by reference works because block_on
  // returns after the work has finished. The dicts are made afterwards, with the lock held again.
  const std::vector<core::BoxedJson> chosen = block_on([&] { return selector->select(query, k); });
  return result_dicts(chosen);
}

void SemanticSimilarityExampleSelector::warmup() const {
  // Holds its own share during the wait, as select does.
  const std::shared_ptr<native::SemanticSimilarityExampleSelector> selector = selector_;
  block_on([&] { selector->warmup(); });
}

// The entries were moved into the native selector at construction, so the count is asked of it.
std::string SemanticSimilarityExampleSelector::repr() const {
  return fmt::format("SemanticSimilarityExampleSelector(pool_size={})", selector_->pool_size());
}

constexpr std::string_view kSemanticDoc =
    "Chooses the worked examples most similar to a query.\n\n"
    "The string under `key_field` of every pool entry is embedded once (at the\n"
    "first `select`, or ahead of time by `warmup`); each query is embedded and\n"
    "compared by cosine similarity.\n\n"
    "    from tarnwick.embeddings import OpenAIEmbeddings\n"
    "    selector = SemanticSimilarityExampleSelector(pool, OpenAIEmbeddings(api_key=key))\n"
    "    examples = selector.select(\"How do I reset my password?\", 3)";

const ClassDef& SemanticSimilarityExampleSelector::definition() {
  using B = Bind<SemanticSimilarityExampleSelector>;
  // The default for key_field is written only in the signature string; the C++ parameter of create
  // has none.
  static const ClassDef definition = B::class_def(kModule, "SemanticSimilarityExampleSelector", kSemanticDoc, {
      B::pickles_as_made(),
      B::constructor<&SemanticSimilarityExampleSelector::create>("(pool, embeddings, key_field=\"input\")",
          "(pool: list[dict[str, Any]], embeddings: Embedder, key_field: str)"),
      B::method<&SemanticSimilarityExampleSelector::select>(
          "select",
          "select($self, query, k)\n--\n\nThe k pool examples most similar to `query`, most similar first, as a "
          "list of\ndicts with the pool entries' contents; an empty list when the pool is empty or\nk is 0.",
          "(query: str, k: int) -> list[dict[str, Any]]"),
      B::method<&SemanticSimilarityExampleSelector::warmup>(
          "warmup",
          "warmup($self)\n--\n\nComputes the pool embeddings ahead of time, removing the delay of the first\n"
          "`select`; calling it again does nothing.",
          "() -> None"),
      B::method<&SemanticSimilarityExampleSelector::pool_size>(
          "pool_size", "pool_size($self)\n--\n\nThe number of pool entries.",
          "() -> int"),
      B::repr<&SemanticSimilarityExampleSelector::repr>(),
  });
  return definition;
}

}  // namespace tarnwick::py::prompts
