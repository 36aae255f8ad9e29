// The decorator classes: each wraps embedders of this module (taken through
// extract_embeddings) in a native decorator of the resilience component.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/bind.hpp"
#include "embeddings/class_frame.hpp"
#include "embeddings/embeddings.hpp"
#include "embeddings/extract.hpp"
#include "tarnwick/resilience/duration.hpp"
#include "tarnwick/resilience/fallback.hpp"
#include "tarnwick/resilience/race.hpp"
#include "tarnwick/resilience/rate_limit.hpp"
#include "tarnwick/resilience/retry.hpp"
#include "tarnwick/resilience/timeout.hpp"

namespace tarnwick::py::embeddings {

namespace {

// The providers' native embedders in list order, all of the first one's
// width. `class_name` and `mismatch` word the ValueErrors.
std::vector<std::shared_ptr<core::Embeddings>> same_width_providers(const List& providers, const char* class_name,
                                                                    const char* mismatch,
                                                                    SourceObjects& sources) {
  // This test must come before the width comparison, which calls front() and would be undefined on
  // an empty vector.
  if (PyList_Size(providers.get()) == 0) {
    throw PendingError(PyExc_ValueError, fmt::format("{}: providers list must be non-empty", class_name));
  }
  std::vector<std::shared_ptr<core::Embeddings>> embedders;
  // The size is read on every step: the list is the caller's.
  for (Py_ssize_t index = 0; index < PyList_Size(providers.get()); ++index) {
    // PyList_GetItem returns a reference that the list still owns, hence borrow. The loop
    // condition has just compared the index with the current size, so it is in range.
    const Object item = Object::borrow(PyList_GetItem(providers.get(), index));
    ExtractedEmbeddings extracted = extract_embeddings_with_source(item.get());
    // The pointer is copied here and moved on the next line. In the opposite order this vector
    // would receive an emptied pointer, and reading the widths below would dereference null.
    embedders.push_back(extracted.embedder);
    sources.add(std::move(extracted.source), std::move(extracted.embedder));
  }
  // Widths are compared only after the whole list has been extracted, so a failed extraction of a
  // later item is reported ahead of a mismatch between earlier ones.
  const std::size_t first_width = embedders.front()->dimensions();
  // Provider 0 is the reference, so a single provider passes without a comparison. For widths
  // 1536, 1536 and 768 the loop stops at position 2, and the message says that provider #2 has dim
  // 768 but #0 has dim 1536.
  for (std::size_t position = 1; position < embedders.size(); ++position) {
    const std::size_t width = embedders[position]->dimensions();
    if (width != first_width) {
      throw PendingError(PyExc_ValueError,
                         fmt::format("{}: provider #{} has dim {} but #0 has dim {}. {}", class_name, position, width,
                                     first_width, mismatch));
    }
  }
  // The vector keeps the caller's order and any repeats, which is what gives a fallback its order
  // of attempts.
  return embedders;
}

// A decorator object over `native`, which holds the embedders of `sources`.
template <class T>
T decorator(std::shared_ptr<core::Embeddings> native, SourceObjects sources) {
  T object;
  // Binding needs the native pointer while it is still set, so it comes before the move into the
  // object two lines below.
  sources.bind(native);
  // The object's traverse and clear work through this member, so it is how the garbage collector
  // gets to the wrapped embedder objects.
  object.sources = std::move(sources);
  object.embedder = std::move(native);
  return object;
}

// One embedder object as the sources of a decorator.
SourceObjects sources_of(ExtractedEmbeddings& extracted) {
  SourceObjects sources;
  // The source is moved out but the embedder is only copied. Callers pass extracted.embedder and
  // sources_of(extracted) as parts of one argument list, whose evaluation order C++ leaves open;
  // the copy makes either order work. A second call on the same extraction would find the source
  // already moved from.
  sources.add(std::move(extracted.source), extracted.embedder);
  return sources;
}

// The list is checked and unpacked in one pass that fills both the native embedders and the
// sources. If it throws, no decorator has been built yet and the local sources are released on the
// way out.
RaceEmbeddings create_race(List providers) {
  SourceObjects sources;
  auto embedders = same_width_providers(
      providers, "RaceEmbeddings", "Mixed dimensions + race semantics would silently corrupt your vector index.",
      sources);
  // Two classes share this name: the template argument is the bound struct that Python holds, and
  // the one qualified with resilience is the native decorator that it stores.
  return decorator<RaceEmbeddings>(std::make_shared<resilience::RaceEmbeddings>(std::move(embedders)),
                                   std::move(sources));
}

// Mixed widths are refused even though only one provider answers a call, because successive calls
// may be answered by different providers and their vectors would then differ in length.
FallbackEmbeddings create_fallback(List providers, bool fall_through_on_all) {
  SourceObjects sources;
  auto embedders = same_width_providers(
      providers, "FallbackEmbeddings",
      "Mixed dimensions would corrupt your vector index \u2014 use same-family models.", sources);
  return decorator<FallbackEmbeddings>(
      std::make_shared<resilience::FallbackEmbeddings>(std::move(embedders), fall_through_on_all),
      std::move(sources));
}

// A timeout of 0 is accepted and passed on like any other value; the class's documentation tells
// what such a deadline still lets through.
TimeoutEmbeddings create_timeout(Object inner, std::uint64_t timeout_ms) {
  ExtractedEmbeddings extracted = extract_embeddings_with_source(inner.get());
  return decorator<TimeoutEmbeddings>(
      std::make_shared<resilience::TimeoutEmbeddings>(extracted.embedder, resilience::duration_from_ms(timeout_ms)),
      sources_of(extracted));
}

RetryingEmbeddings create_retrying(Object inner, std::uint64_t max_retries, std::uint64_t min_delay_ms,
                                   std::uint64_t max_delay_ms, double factor, bool jitter) {
  ExtractedEmbeddings extracted = extract_embeddings_with_source(inner.get());
  // Designated initializers must follow the order in which the policy declares its fields, so a
  // new field has to be placed accordingly. The factor arrives as a Python double and is narrowed
  // to a float: 2.0 is kept exactly, while 2.1 is rounded.
  const resilience::RetryPolicy policy{
      .max_times = static_cast<std::size_t>(max_retries),
      .min_delay = resilience::duration_from_ms(min_delay_ms),
      .max_delay = resilience::duration_from_ms(max_delay_ms),
      .factor = core::nearest_float(factor),
      .jitter = jitter,
  };
  return decorator<RetryingEmbeddings>(std::make_shared<resilience::RetryingEmbeddings>(policy, extracted.embedder),
                                       sources_of(extracted));
}

// An absent burst travels on as an empty optional instead of being replaced here, so the native
// limiter can tell it from a number the caller chose.
RateLimitedEmbeddings create_rate_limited(Object inner, std::uint32_t requests_per_minute,
                                          std::optional<std::uint32_t> burst) {
  ExtractedEmbeddings extracted = extract_embeddings_with_source(inner.get());
  return decorator<RateLimitedEmbeddings>(
      std::make_shared<resilience::RateLimitedEmbeddings>(extracted.embedder, requests_per_minute, burst),
      sources_of(extracted));
}

// The price grows with the list: with three providers, one embed_query starts three calls, even
// though two of the results are thrown away.
constexpr std::string_view kRaceDoc =
    "Races several embedding providers concurrently: every call goes to all of them\n"
    "at once, the first success wins and the others are aborted. A provider whose\n"
    "work cannot be cancelled (a FunctionEmbeddings callable) does not hold the race:\n"
    "it finishes in the background and its result is dropped.\n\n"
    "Unlike FallbackEmbeddings (sequential, cheapest), this is concurrent and fastest,\n"
    "at the price of asking every provider on every call. All providers must agree\n"
    "on dimensions().";

// For example, if the first provider rejects a bad request, the default raises that error without
// asking the second. With fall_through_on_all=True the second is asked as well.
constexpr std::string_view kFallbackDoc =
    "Walks an ordered list of embedding providers: a transient failure (rate limit,\n"
    "timeout, server error) routes the call to the next provider, and the last\n"
    "provider's error propagates. With fall_through_on_all=True every failure does.\n\n"
    "All providers must agree on dimensions(); the constructor raises ValueError on\n"
    "a mismatch.";

// The nesting order matters. With the timeout inside the retry, six attempts of 5 seconds can take
// 30 seconds plus the waits between them; with the timeout outside, one deadline covers all the
// attempts and waits together.
constexpr std::string_view kTimeoutDoc =
    "Wraps any embeddings provider with a per-call deadline.\n\n"
    "A call that does not finish within `timeout_ms` raises RuntimeError carrying the\n"
    "core timeout error (\"request timed out\"), and the inner operation is dropped.\n"
    "Work that cannot be cancelled (a FunctionEmbeddings callable) still raises at the\n"
    "deadline; it finishes in the background and its result is dropped. With\n"
    "timeout_ms=0 only a call that needs no waiting (a Python callable, a cache hit)\n"
    "answers.\n"
    "The embeddings counterpart of TimeoutChat. It composes with the other embedding\n"
    "wrappers: RetryingEmbeddings(TimeoutEmbeddings(inner, 5000)) gives every attempt\n"
    "its own 5-second deadline.\n\n"
    "    emb = TimeoutEmbeddings(OpenAIEmbeddings(key, \"text-embedding-3-small\", 1536), timeout_ms=2000)\n"
    "    vector = emb.embed_query(\"hello\")";

// The retry count excludes the first attempt, so max_retries=5 allows up to six calls of the inner
// embedder.
constexpr std::string_view kRetryingDoc =
    "Retries an embeddings provider with exponential back-off on transient errors\n"
    "(rate limits, time-outs, 5xx replies). Terminal errors (bad requests, parse\n"
    "failures) fail at once.\n\n"
    "    emb = RetryingEmbeddings(OpenAIEmbeddings(key, \"text-embedding-3-small\", 1536),\n"
    "                             max_retries=5, min_delay_ms=200, max_delay_ms=30_000)";

// In the example, 3000 requests a minute is 50 tokens a second, so a burst of 100 that has been
// used up takes about two seconds to refill.
constexpr std::string_view kRateLimitedDoc =
    "Paces an embeddings provider with a token bucket: `requests_per_minute` caps the\n"
    "steady rate and `burst` allows short spikes (default: the rate; 1 for strict\n"
    "pacing). One token per call, not per text: an embed_documents batch of 100 texts\n"
    "costs one token.\n\n"
    "    emb = RateLimitedEmbeddings(OpenAIEmbeddings(key, \"text-embedding-3-small\", 1536),\n"
    "                                requests_per_minute=3000, burst=100)";

// What the stubs say the embedding methods of each decorator do.
constexpr DecoratorStubDocs kFallbackStubDocs{
    "Embeds `text` with the providers in order and returns the first vector: a failure that may pass "
    "(rate limit, time-out, server error; any failure with `fall_through_on_all`) moves on to the next. "
    "Raises RuntimeError with the failure that ends the walk.",
    "Embeds `texts` with the providers in order and returns the first answer, one vector per text: a "
    "failure that may pass (any failure with `fall_through_on_all`) moves on to the next. Raises "
    "RuntimeError with the failure that ends the walk."};

// The initializers are positional: the embed_query text first, then the embed_documents text. Both
// are plain strings, so swapping them would still compile and would put each text on the wrong
// method.
constexpr DecoratorStubDocs kRaceStubDocs{
    "Embeds `text` with every provider at once and returns the first vector to arrive; the others are "
    "cancelled. Raises RuntimeError listing each provider's failure when all fail.",
    "Embeds `texts` with every provider at once and returns the first answer to arrive, one vector per text; "
    "the others are cancelled. Raises RuntimeError listing each provider's failure when all fail."};

// These objects live at namespace scope because decorator_class takes them as reference template
// arguments, which need static storage.
constexpr DecoratorStubDocs kTimeoutStubDocs{
    "Embeds `text` with the inner embedder and returns its vector, if it comes within `timeout_ms`. "
    "Raises RuntimeError \"request timed out\" at the deadline and with the inner embedder's error.",
    "Embeds `texts` with the inner embedder and returns one vector per text, if they come within "
    "`timeout_ms`. Raises RuntimeError \"request timed out\" at the deadline and with the inner "
    "embedder's error."};

constexpr DecoratorStubDocs kRetryingStubDocs{
    "Embeds `text` with the inner embedder and returns its vector, retrying a failure that may pass up "
    "to `max_retries` times with exponential back-off. Raises RuntimeError with the last failure, or at once "
    "with one that may not pass.",
    "Embeds `texts` with the inner embedder and returns one vector per text, retrying a failure that may "
    "pass up to `max_retries` times with exponential back-off. Raises RuntimeError with the last failure, or "
    "at once with one that may not pass."};

constexpr DecoratorStubDocs kRateLimitedStubDocs{
    "Waits for a token of the bucket, then embeds `text` with the inner embedder and returns its "
    "vector. Raises RuntimeError with the inner embedder's error.",
    "Waits for one token of the bucket (one per call, whatever the number of texts), then embeds `texts` "
    "with the inner embedder and returns one vector per text. Raises RuntimeError with the inner embedder's "
    "error."};

// Taking the shared base lets one helper serve four classes. The width is asked of the native
// decorator at each call, giving for example "RaceEmbeddings(dim=1536)".
std::string dim_repr(const char* class_name, const DecoratorEmbedder& object) {
  return fmt::format("{}(dim={})", class_name, object.dimensions());
}

// The argument is unused, but the binding needs a function that takes the object.
// TimeoutEmbeddings declares no repr member, so this free function is registered in its place.
std::string timeout_repr(const TimeoutEmbeddings&) { return "TimeoutEmbeddings()"; }

}  // namespace

// The class name is written out by hand in each of these methods and again in the matching
// definition below, so a rename has to change both.
std::string FallbackEmbeddings::repr() const { return dim_repr("FallbackEmbeddings", *this); }
std::string RaceEmbeddings::repr() const { return dim_repr("RaceEmbeddings", *this); }
std::string RetryingEmbeddings::repr() const { return dim_repr("RetryingEmbeddings", *this); }
std::string RateLimitedEmbeddings::repr() const { return dim_repr("RateLimitedEmbeddings", *this); }

const ClassDef& FallbackEmbeddings::definition() {
  using Bind = Bind<FallbackEmbeddings>;
  // The table is built on the first call and kept for the life of the process, so the returned
  // reference stays valid. The default for fall_through_on_all stands only in the signature text,
  // since create_fallback declares none; the names there follow the order of its parameters.
  static const ClassDef definition = decorator_class<FallbackEmbeddings, kFallbackStubDocs>(
      "FallbackEmbeddings", kFallbackDoc, Bind::constructor<&create_fallback>("(providers, fall_through_on_all=False)",
          "(providers: list[Embedder], fall_through_on_all: bool)"),
      Bind::repr<&FallbackEmbeddings::repr>());
  return definition;
}

const ClassDef& RaceEmbeddings::definition() {
  using Bind = Bind<RaceEmbeddings>;
  // The stub texts are a template argument while the class documentation is an ordinary one, so a
  // mix-up with another decorator's texts would compile unnoticed.
  static const ClassDef definition = decorator_class<RaceEmbeddings, kRaceStubDocs>(
      "RaceEmbeddings", kRaceDoc, Bind::constructor<&create_race>("(providers)",
          "(providers: list[Embedder])"), Bind::repr<&RaceEmbeddings::repr>());
  return definition;
}

const ClassDef& TimeoutEmbeddings::definition() {
  using Bind = Bind<TimeoutEmbeddings>;
  // The signature gives timeout_ms no default, so a caller has to choose the deadline.
  static const ClassDef definition = decorator_class<TimeoutEmbeddings, kTimeoutStubDocs>(
      "TimeoutEmbeddings", kTimeoutDoc, Bind::constructor<&create_timeout>("(inner, timeout_ms)",
          "(inner: Embedder, timeout_ms: int)"),
      Bind::repr<&timeout_repr>());
  return definition;
}

const ClassDef& RetryingEmbeddings::definition() {
  using Bind = Bind<RetryingEmbeddings>;
  // With plain exponential back-off these defaults wait 200, 400, 800, 1600 and 3200 ms before
  // jitter, so five retries stay under the 30000 ms cap. A caller who raises max_retries to 9
  // would meet it, as the ninth wait would be 51200 ms.
  static const ClassDef definition = decorator_class<RetryingEmbeddings, kRetryingStubDocs>(
      "RetryingEmbeddings", kRetryingDoc,
      Bind::constructor<&create_retrying>(
          "(inner, max_retries=5, min_delay_ms=200, max_delay_ms=30000, factor=2.0, jitter=True)",
          "(inner: Embedder, max_retries: int, min_delay_ms: int, max_delay_ms: int, factor: float, jitter: bool)"),
      Bind::repr<&RetryingEmbeddings::repr>());
  return definition;
}

const ClassDef& RateLimitedEmbeddings::definition() {
  using Bind = Bind<RateLimitedEmbeddings>;
  // The None default for burst pairs with the std::optional parameter of create_rate_limited; a
  // plain integer there could not carry it.
  static const ClassDef definition = decorator_class<RateLimitedEmbeddings, kRateLimitedStubDocs>(
      "RateLimitedEmbeddings", kRateLimitedDoc,
      Bind::constructor<&create_rate_limited>("(inner, requests_per_minute, burst=None)",
          "(inner: Embedder, requests_per_minute: int, burst: int | None)"),
      Bind::repr<&RateLimitedEmbeddings::repr>());
  return definition;
}

}  // namespace tarnwick::py::embeddings
