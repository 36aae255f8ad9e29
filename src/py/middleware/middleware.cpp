/*
 * Binds the middleware chain and the three built-in middlewares to Python. Each middleware object
 * makes its native counterpart once, in `create`, and offers it through `kMiddlewareRole`; `with_`
 * and `append` ask for that role through `middleware_of` and put the shared native handle into the
 * chain. The chain thus holds natives, not Python objects, and a middleware object may be dropped
 * after it was added. The prompt and the window size are also kept beside the handle, for the
 * reprs.
 */
#include "middleware/middleware.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string_view>
#include <utility>

#include "binding/instance.hpp"
#include "binding/role.hpp"
#include "tarnwick/text/boundaries.hpp"

namespace tarnwick::py::middleware {

namespace {

constexpr const char kModule[] = "tarnwick.middleware";
// Counted in code points of the prompt, before any escaping.
constexpr std::size_t kReprPromptCharacters = 40;

constexpr const char kNotAMiddleware[] =
    "expected a tarnwick middleware instance (LoggingMiddleware, MessageWindowMiddleware, SystemPromptMiddleware)";

// What a chain takes from each built-in middleware object: its native.
constexpr Role<std::shared_ptr<const native::Middleware>> kMiddlewareRole{"middleware", "Middleware"};

// The native middleware of a built-in middleware object; ValueError for
// anything else.
std::shared_ptr<const native::Middleware> middleware_of(PyObject* object) {
  // The role is the whole test: an object whose class definition has no `yields` for it gives an
  // empty optional. A MiddlewareChain has none, so a chain cannot be put into a chain.
  if (std::optional<std::shared_ptr<const native::Middleware>> middleware = yielded_in(kMiddlewareRole, object)) {
    return std::move(*middleware);
  }
  throw PendingError(PyExc_ValueError, kNotAMiddleware);
}

// `text` between double quotes, with backslash escapes for the quote, the
// backslash and every control character (C0, DEL and C1), so that the repr
// shows a prompt on one line whatever it holds.
std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t index = 0; index < text.size(); ++index) {
    // Made unsigned first because plain char may be signed: the byte 0xC3 would then be -61, fall
    // below 0x20 and be escaped as a control character.
    const unsigned char byte = static_cast<unsigned char>(text[index]);
    // Inside the switch, `continue` goes on to the next byte of the text, past the numeric tests
    // below. Without it a newline would be written twice, as its short escape and again in the
    // number form.
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) < 0xA0) {
      // U+0080 to U+009F: the two bytes C2 80 to C2 9F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++index]));
    } else {
      // Bytes from 0x80 up land here one at a time, so a multi-byte UTF-8 character comes out
      // whole.
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

}  // namespace

Self MiddlewareChain::with_(const Object& middleware) {
  // The lookup runs before the append, so a rejected object throws with the chain unchanged. The
  // empty Self stands for the object the method was called on, which the caller gets back; no
  // chain is copied.
  chain_.append(middleware_of(middleware.get()));
  return {};
}

void MiddlewareChain::append(const Object& middleware) { chain_.append(middleware_of(middleware.get())); }

// An empty chain shows as MiddlewareChain(), one with two entries as MiddlewareChain(logging,
// message_window). `join` keeps a view of the temporary vector, which lives until the whole
// expression ends.
std::string MiddlewareChain::repr() const { return fmt::format("MiddlewareChain({})", fmt::join(names(), ", ")); }

const ClassDef& MiddlewareChain::definition() {
  using Bind = py::Bind<MiddlewareChain>;
  // `with_` and `append` are bound with kExclusive because they change `chain_` in place; a new
  // member that alters the chain needs it too. The members without it just read.
  static const ClassDef definition = Bind::class_def(kModule, "MiddlewareChain", "", {
      Bind::stub_doc(
          "An ordered chain of middleware around a chat model's calls: `with_` and `append` add one (`with_` "
          "returns the chain, for chaining); `names` lists them in order. Hand it to `MiddlewareChat` with the "
          "model it wraps."),
      Bind::pickles_as_made(),
      Bind::constructor<&MiddlewareChain::create>("()",
          "()"),
      Bind::repr<&MiddlewareChain::repr>(),
      Bind::len<&MiddlewareChain::size>(),
      Bind::method<&MiddlewareChain::with_, kExclusive>(
          "with_",
          "with_($self, middleware)\n--\n\nAppend a middleware to the chain. Returns `self` so callers can chain\n"
          "`.with(...).with(...)` fluently.",
          "(middleware: Middleware) -> Self"),
      Bind::method<&MiddlewareChain::append, kExclusive>("append", "append($self, middleware)\n--\n\n",
          "(middleware: Middleware) -> None",
          "Adds the middleware at the end of the chain, as `with_` does, and returns None. Raises ValueError for an "
          "object that is not a middleware of this module."),
      Bind::method<&MiddlewareChain::names>("names", "names($self)\n--\n\n",
          "() -> list[str]",
          "The names of the chain's middleware, in order (\"logging\", \"system_prompt\", \"message_window\")."),
  });
  return definition;
}

LoggingMiddleware LoggingMiddleware::create() {
  LoggingMiddleware object;
  object.handle_ = std::make_shared<const native::LoggingMiddleware>();
  return object;
}

const ClassDef& LoggingMiddleware::definition() {
  using Bind = py::Bind<LoggingMiddleware>;
  // The `yields` entry is what lets `middleware_of` accept this class. Without it the object could
  // still be made, but adding it to a chain would raise ValueError.
  static const ClassDef definition = Bind::class_def(kModule, "LoggingMiddleware", "", {
      Bind::stub_doc(
          "Middleware that writes one trace event before each call (the message and tool counts) and one after "
          "(the model, token counts and finish reason). It changes nothing."),
      Bind::pickles_as_made(),
      Bind::constructor<&LoggingMiddleware::create>("()",
          "()"),
      Bind::repr<&LoggingMiddleware::repr>(),
      Bind::yields<kMiddlewareRole, &LoggingMiddleware::handle>(),
  });
  return definition;
}

SystemPromptMiddleware SystemPromptMiddleware::create(std::string prompt) {
  SystemPromptMiddleware object;
  // Copies the prompt, because the next line moves it into the object. In the other order the
  // native middleware would be built from a moved-from string.
  object.handle_ = std::make_shared<const native::SystemPromptMiddleware>(prompt);
  object.prompt_ = std::move(prompt);
  return object;
}

std::string SystemPromptMiddleware::repr() const {
  // Cut first and escaped second, so no escape is split and the limit counts the prompt's own
  // characters: forty newlines show as eighty characters between the quotes.
  return "SystemPromptMiddleware(" + quoted_literal(text::first_code_points(prompt_, kReprPromptCharacters)) + ")";
}

const ClassDef& SystemPromptMiddleware::definition() {
  using Bind = py::Bind<SystemPromptMiddleware>;
  static const ClassDef definition = Bind::class_def(kModule, "SystemPromptMiddleware", "", {
      Bind::stub_doc(
          "Middleware that puts a system message with `prompt` at the front of a conversation that has none; a "
          "conversation with a system message is left as it is."),
      Bind::pickles_as_made(),
      Bind::constructor<&SystemPromptMiddleware::create>("(prompt)",
          "(prompt: str)"),
      Bind::repr<&SystemPromptMiddleware::repr>(),
      Bind::yields<kMiddlewareRole, &SystemPromptMiddleware::handle>(),
  });
  return definition;
}

// The same number goes to the native middleware and to the repr, with no range check here.
MessageWindowMiddleware MessageWindowMiddleware::create(std::size_t keep_last) {
  MessageWindowMiddleware object;
  object.keep_last_ = keep_last;
  object.handle_ = std::make_shared<const native::MessageWindowMiddleware>(keep_last);
  return object;
}

const ClassDef& MessageWindowMiddleware::definition() {
  using Bind = py::Bind<MessageWindowMiddleware>;
  static const ClassDef definition = Bind::class_def(kModule, "MessageWindowMiddleware", "", {
      Bind::stub_doc(
          "Middleware that cuts each conversation down to its system messages (moved to the front) and its last "
          "`keep_last` other messages; tool results stay with the assistant message that asked for them, so a "
          "window may hold more."),
      Bind::pickles_as_made(),
      Bind::constructor<&MessageWindowMiddleware::create>("(keep_last)",
          "(keep_last: int)"),
      Bind::repr<&MessageWindowMiddleware::repr>(),
      Bind::yields<kMiddlewareRole, &MessageWindowMiddleware::handle>(),
  });
  return definition;
}

}  // namespace tarnwick::py::middleware
