// The binding layer's feature tour: a test-only class `Example` with every kind
// of entry (constructor with defaults, shared and exclusive methods, a method
// that releases the interpreter lock, static methods, getters, __repr__,
// __len__, __iter__, __next__, __add__, a role), a few companion classes for
// the type-object rules, pickling rows, and module functions that echo each built-in conversion.
// Registered only in tarnwick_testing, never in tarnwick.
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "binding/bind.hpp"
#include "binding/json.hpp"
#include "registrations.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::testing {

namespace {

using py::Bind;
using py::kExclusive;
using py::kReleaseGil;

// Exposes plain C++ structs and free functions to Python through static tables. Each struct's
// `definition()` ties pointers to its members to Python names and signature texts, and
// `register_example_class` adds four of those definitions to the module before walking
// `kFunctions`. A role lets `total_in_role` read a number from unrelated types without knowing
// their class. Failures leave the bound code as exceptions: `PendingError` names a Python type and
// a message, while `PythonErrorSet` says that Python already has one set.
constexpr const char kModule[] = "tarnwick_testing";

// What `total_in_role` reads: Example yields its total under a shared
// borrow, Plain a fixed number from the object alone.
constexpr py::Role<std::int64_t> kTotalRole{"total"};

// Returned by Example.token(); has no constructor and prose without a signature.
// It holds a Python object, so it shows it to the collector.
struct Token {
  std::string label;
  py::Object payload;

  static const py::ClassDef& definition();
  std::string repr() const { return "Token(" + label + ")"; }
  // Only `payload` is visited because the label holds no Python reference. The visitor's result
  // has to be returned, since a nonzero value tells the collector to stop. A list that contains a
  // token whose payload is that same list is a cycle found only through this visit.
  int traverse(visitproc visit, void* arg) const { return payload.visit(visit, arg); }
  // Assigning an empty Object drops the reference, which breaks a cycle through the payload.
  void clear() { payload = py::Object(); }
};

const py::ClassDef& Token::definition() {
  using Bind = Bind<Token>;
  // The function-local static is built on the first call and shared by later ones, so every caller
  // gets a reference to the same definition. The other `definition()` functions here work the same
  // way.
  static const py::ClassDef definition = Bind::class_def(kModule, "Token", "A label handed out by `Example.token`.", {
      Bind::repr<&Token::repr>(),
      Bind::getter<&Token::label>("label"),
      Bind::getter<&Token::payload>("payload"),
  });
  return definition;
}

// No constructor and no prose: the type has no docstring at all.
struct Opaque {
  static const py::ClassDef& definition();
};

const py::ClassDef& Opaque::definition() {
  static const py::ClassDef definition = Bind<Opaque>::class_def(kModule, "Opaque", "", {});
  return definition;
}

// A constructor without parameters and no prose: the docstring is the
// signature alone.
struct Plain {
  static const py::ClassDef& definition();
  static Plain create() { return {}; }
};

// Takes the raw object pointer and ignores it, so no Plain value is borrowed to answer.
// `total_in_role` on a Plain therefore gives 7.
std::int64_t plain_total(PyObject*) { return 7; }

const py::ClassDef& Plain::definition() {
  using Bind = Bind<Plain>;
  static const py::ClassDef definition = Bind::class_def(kModule, "Plain", "", {
      Bind::constructor<&Plain::create>("()"),
      Bind::yields<kTotalRole, &plain_total>(),
  });
  return definition;
}

// Registered nowhere: its type is created by the first object made of it.
// Iterating yields its value once.
struct Lazy {
  std::int64_t value = 0;
  bool is_spent = false;

  static const py::ClassDef& definition();
  // The flag is set before the value is returned, so a second call gives nullopt. A Lazy made from
  // a total of 4 yields 4 and then ends, and nothing here resets it.
  std::optional<std::int64_t> next() {
    if (is_spent) return std::nullopt;
    is_spent = true;
    return value;
  }
};

const py::ClassDef& Lazy::definition() {
  using Bind = Bind<Lazy>;
  static const py::ClassDef definition = Bind::class_def(kModule, "Lazy", "Made on demand.", {
      Bind::iter(),
      Bind::next<&Lazy::next>(),
      Bind::refuses_pickle("stream"),
  });
  return definition;
}

// Its composed docstring holds a NUL byte, so its type can never be created.
struct BadDoc {
  static const py::ClassDef& definition();
  static BadDoc create() { return {}; }
};

const py::ClassDef& BadDoc::definition() {
  using Bind = Bind<BadDoc>;
  using namespace std::string_view_literals;
  // The `sv` suffix matters: it keeps the length of the whole literal, 12 bytes including the NUL.
  // A view made from a plain `const char*` would stop at "Broken", and the type would no longer
  // have the bad docstring it needs.
  static const py::ClassDef definition = Bind::class_def(kModule, "BadDoc", "Broken\0prose."sv, {
      Bind::constructor<&BadDoc::create>("()"),
  });
  return definition;
}

// A running total that advances by a step.
struct Example {
  // The factories fill these fields by position, as in `Example{start, step}`, so their order
  // matters. Declaring a constructor or a private data member would stop the struct being an
  // aggregate and break those initialisers.
  std::int64_t total = 0;
  std::int64_t step = 1;

  static const py::ClassDef& definition();

  static Example create(std::int64_t start, std::int64_t step) { return Example{start, step}; }
  static Example from_total(std::int64_t total) { return Example{total, 1}; }
  static Example zero() { return Example{}; }

  std::int64_t get_total() const { return total; }
  std::int64_t add(std::int64_t a, std::int64_t b) const { return a + b; }

  // Changes the total in place, so it is bound with `kExclusive`. With total 3 and step 2,
  // `advance(4)` leaves 11. The empty `Self` returned carries no data; it stands for the receiver,
  // which Python gets back for chaining.
  py::Self advance(std::int64_t times) {
    total += step * times;
    return {};
  }
  void reset() { total = 0; }
  void absorb(const Example& other) { total += other.total; }
  // The step comes from the receiver and the other's step is dropped: (10, step 2) merged with (5,
  // step 3) gives (15, step 2). Neither operand changes.
  Example merged(const Example& other) const { return Example{total + other.total, step}; }
  std::optional<std::int64_t> peek(std::optional<py::Shared<Example>> other) const {
    if (!other) return std::nullopt;
    // The first dereference opens the optional and the arrow goes through the shared borrow to the
    // Example. The borrow lives in the parameter, so it still holds while the total is read.
    return (*other)->total;
  }

  // Call back into Python while the receiver is borrowed.
  py::Object call_shared(const py::Object& callback) const { return call(callback); }
  // Same call as `call_shared`, but bound with `kExclusive`, so the callback runs while this
  // object is held exclusively. Both bindings leave out `kReleaseGil`, because calling into Python
  // needs the interpreter lock.
  py::Object call_exclusive(const py::Object& callback) { return call(callback); }

  // Sleeps without the interpreter lock, keeping the receiver borrowed.
  std::int64_t wait(double seconds) const {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Read after the sleep and still without the interpreter lock, so it is the receiver's borrow
    // that guards the total from a concurrent change, not the lock.
    return total;
  }
  void wait_exclusive(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

  Token token(std::string label, py::Object payload) const { return Token{std::move(label), std::move(payload)}; }
  // Copies the total as it is now; later changes to this Example don't reach the Lazy.
  Lazy lazy() const { return Lazy{total}; }

  // Covers three routes for an error: a core error, a Python exception chosen by type, and a
  // standard exception that is neither. Any kind other than the three named, including an empty
  // text, takes the last route.
  std::int64_t fail(std::string_view kind) const {
    if (kind == "core") throw core::Error(core::ErrorKind::kOther, "other error: example failure");
    if (kind == "value") throw py::PendingError(PyExc_ValueError, "bad value");
    if (kind == "type") throw py::PendingError(PyExc_TypeError, "bad type");
    throw std::runtime_error("example panic");
  }

  // Echoes every parameter, to check names, defaults and conversions.
  nlohmann::json describe(std::string name, std::int32_t count, double ratio, bool flag, std::string label,
                          std::optional<std::vector<std::string>> tags, std::optional<std::uint32_t> limit,
                          py::Object extra) const {
    // `tags` and `limit` start as null so that both keys are present even when the arguments are
    // absent; the lines below overwrite them only when a value was given. `extra` is an arbitrary
    // Python object that JSON can't hold, so it is reduced to a word.
    nlohmann::json described = {
        {"name", name}, {"count", count}, {"ratio", ratio}, {"flag", flag}, {"label", label},
        {"tags", nullptr}, {"limit", nullptr}, {"extra", extra.is_none() ? "None" : "object"},
    };
    if (tags) described["tags"] = *tags;
    if (limit) described["limit"] = *limit;
    return described;
  }

  std::string repr() const { return "Example(total=" + std::to_string(total) + ", step=" + std::to_string(step) + ")"; }
  std::size_t size() const { return static_cast<std::size_t>(total); }
  std::int64_t next() {
    // Ends iteration by raising StopIteration itself, whereas `Lazy::next` returns nullopt. The
    // check comes before the subtraction, so with total 5 and step 2 the values are 5, 3 and 1;
    // the total is then -1 and the next call stops.
    if (total <= 0) throw py::PendingError(PyExc_StopIteration, "example exhausted");
    const std::int64_t current = total;
    total -= step;
    return current;
  }
  Example plus(const Example& other) const { return Example{total + other.total, step}; }

 private:
  static py::Object call(const py::Object& callback) {
    // The call returns a new reference, which `steal` takes over without adding another. On null
    // the callback's own exception is already set, so `PythonErrorSet` carries no message and must
    // not replace it.
    PyObject* result = PyObject_CallNoArgs(callback.get());
    if (result == nullptr) throw py::PythonErrorSet{};
    return py::Object::steal(result);
  }
};

// The arrow is deliberately outside ASCII: in UTF-8 it takes three bytes, so the text's byte
// length differs from its character count.
constexpr std::string_view kExampleDoc =
    "A running total that advances by a step.\n\nUsed only to test the binding layer → every entry kind.";

const py::ClassDef& Example::definition() {
  using Bind = Bind<Example>;
  // The flags must match what each method does: those that change the receiver carry `kExclusive`,
  // and only the two sleeping methods, which touch no Python objects, carry `kReleaseGil`.
  // Parameter defaults such as `b=1` exist only in the signature texts, not in the C++
  // declarations. A getter can name a member function, as for `total`, or a field, as for `step`.
  static const py::ClassDef definition = Bind::class_def(kModule, "Example", kExampleDoc, {
      Bind::constructor<&Example::create>("(start=0, step=1)"),
      Bind::repr<&Example::repr>(),
      Bind::len<&Example::size>(),
      Bind::iter(),
      Bind::next<&Example::next>(),
      Bind::add<&Example::plus>(),
      Bind::method<&Example::add>("add", "add($self, a, b=1)\n--\n\nReturns a + b."),
      Bind::method<&Example::advance, kExclusive>("advance", "advance($self, times=1)\n--\n\nAdds the step `times` times; returns the object."),
      Bind::method<&Example::reset, kExclusive>("reset", "reset($self)\n--\n\n"),
      Bind::method<&Example::absorb, kExclusive>("absorb", "absorb($self, other)\n--\n\nAdds another total to this one."),
      Bind::method<&Example::merged>("merged", "merged($self, other)\n--\n\nA new Example holding both totals."),
      Bind::method<&Example::peek>("peek", "peek($self, other=None)\n--\n\nThe other's total, or None."),
      Bind::method<&Example::call_shared>("call_shared", "call_shared($self, callback)\n--\n\nCalls back while shared."),
      Bind::method<&Example::call_exclusive, kExclusive>("call_exclusive", "call_exclusive($self, callback)\n--\n\nCalls back while exclusive."),
      Bind::method<&Example::wait, kReleaseGil>("wait", "wait($self, seconds)\n--\n\nSleeps without the lock."),
      Bind::method<&Example::wait_exclusive, kReleaseGil | kExclusive>("wait_exclusive", "wait_exclusive($self, seconds)\n--\n\nSleeps without the lock, held exclusively."),
      Bind::method<&Example::token>("token", "token($self, label=\"token\", payload=None)\n--\n\nA new Token."),
      Bind::method<&Example::lazy>("lazy", "lazy($self)\n--\n\nA Lazy holding the total."),
      Bind::method<&Example::fail>("fail", "fail($self, kind)\n--\n\nFails in the way named."),
      Bind::method<&Example::describe>("describe", "describe($self, name, count=3, ratio=0.5, flag=False, label=\"x\", tags=None, limit=..., extra=None)\n--\n\nEchoes its arguments."),
      Bind::static_method<&Example::from_total>("from_total", "from_total(total)\n--\n\nAn Example with step 1."),
      Bind::static_method<&Example::zero>("zero", "zero()\n--\n\nAn empty Example."),
      Bind::getter<&Example::get_total>("total"),
      Bind::getter<&Example::step>("step"),
      Bind::yields<kTotalRole, &Example::get_total>(),
      Bind::pickles_as_made(),
  });
  return definition;
}

// ---- module functions: one echo per built-in conversion ----------------------

template <class T>
T echo(T value) {
  // The body does nothing because the test lies in the conversions around it: the argument becomes
  // a T on the way in and a Python value again on the way out.
  return value;
}

std::int64_t total_of(const Example& example) { return example.total; }
void register_bad_doc(const py::Object& module) {
  if (!py::add_class(module.get(), BadDoc::definition())) throw py::PythonErrorSet{};
}
// Reaches the broken type by converting a value, where `register_bad_doc` reaches it by adding the
// class to a module.
py::Object make_bad_doc() { return py::Object::steal(py::into_py(BadDoc{})); }
std::string no_arguments() { return "none"; }

// Borrows through explicit slots, as hand-written extractors do.
std::int64_t bump(const py::Object& object) {
  // The slot owns the borrow, and the reference returned on the next line is good only while the
  // slot is filled. The exclusive borrow must be reset before the shared one is taken, or the two
  // would overlap on the same object. A total of 4 becomes 5, and 5 is returned.
  std::optional<py::Exclusive<Example>> exclusive;
  py::borrow_arg_mut<Example>(object.get(), exclusive).total += 1;
  exclusive.reset();
  std::optional<py::Shared<Example>> shared;
  return py::borrow_arg<Example>(object.get(), shared).total;
}
std::optional<std::int64_t> total_in_role(const py::Object& object) { return py::yielded_in(kTotalRole, object.get()); }
std::string join3(std::string a, std::string b, std::string c) { return a + b + c; }
// Malformed text makes nlohmann throw its own `parse_error`, which is not one of the binding's
// exception types.
nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text); }

// Each text begins with a signature, and the `--` line after it is the CPython marker that
// separates a signature from the prose. Rows with nothing after the marker have a signature and no
// prose.
constexpr py::FunctionEntry kFunctions[] = {
    py::function<&echo<bool>>("echo_bool", "echo_bool(value)\n--\n\n"),
    py::function<&echo<std::int8_t>>("echo_i8", "echo_i8(value)\n--\n\n"),
    py::function<&echo<std::int16_t>>("echo_i16", "echo_i16(value)\n--\n\n"),
    py::function<&echo<std::int32_t>>("echo_i32", "echo_i32(value)\n--\n\n"),
    py::function<&echo<std::int64_t>>("echo_i64", "echo_i64(value)\n--\n\n"),
    py::function<&echo<std::uint8_t>>("echo_u8", "echo_u8(value)\n--\n\n"),
    py::function<&echo<std::uint16_t>>("echo_u16", "echo_u16(value)\n--\n\n"),
    py::function<&echo<std::uint32_t>>("echo_u32", "echo_u32(value)\n--\n\n"),
    py::function<&echo<std::uint64_t>>("echo_u64", "echo_u64(value)\n--\n\n"),
    py::function<&echo<double>>("echo_f64", "echo_f64(value)\n--\n\n"),
    py::function<&echo<float>>("echo_f32", "echo_f32(value)\n--\n\n"),
    py::function<&echo<std::string>>("echo_str", "echo_str(value)\n--\n\n"),
    py::function<&echo<py::Bytes>>("echo_bytes", "echo_bytes(value)\n--\n\n"),
    py::function<&echo<std::optional<std::string>>>("echo_optional_str", "echo_optional_str(value=None)\n--\n\n"),
    py::function<&echo<std::vector<std::string>>>("echo_str_list", "echo_str_list(value)\n--\n\n"),
    py::function<&echo<std::vector<std::int64_t>>>("echo_int_list", "echo_int_list(value)\n--\n\n"),
    py::function<&echo<std::vector<float>>>("echo_f32_list", "echo_f32_list(value)\n--\n\n"),
    py::function<&echo<std::vector<double>>>("echo_f64_list", "echo_f64_list(value)\n--\n\n"),
    py::function<&echo<std::vector<std::vector<float>>>>("echo_f32_rows", "echo_f32_rows(value)\n--\n\n"),
    py::function<&echo<std::map<std::string, std::int64_t>>>("echo_int_dict", "echo_int_dict(value)\n--\n\n"),
    py::function<&echo<std::tuple<std::string, std::int64_t>>>("echo_pair", "echo_pair(value)\n--\n\n"),
    py::function<&echo<nlohmann::json>>("echo_json", "echo_json(value)\n--\n\n"),
    py::function<&echo<py::Object>>("echo_object", "echo_object(value)\n--\n\n"),
    py::function<&echo<py::Dict>>("echo_dict", "echo_dict(value)\n--\n\n"),
    py::function<&echo<py::List>>("echo_list", "echo_list(value)\n--\n\n"),
    py::function<&total_of>("total_of", "total_of(example)\n--\n\nThe total of an Example."),
    py::function<&register_bad_doc>("register_bad_doc", "register_bad_doc(module)\n--\n\n"),
    py::function<&make_bad_doc>("make_bad_doc", "make_bad_doc()\n--\n\n"),
    py::function<&no_arguments>("no_arguments", "no_arguments()\n--\n\n"),
    py::function<&bump>("bump", "bump(example)\n--\n\nAdds one to an Example's total."),
    py::function<&total_in_role>("total_in_role", "total_in_role(value)\n--\n\nWhat the value yields as a total, or None."),
    py::function<&join3>("join3", "join3(a, b, c)\n--\n\nJoins three texts."),
    py::function<&parse_json>("parse_json", "parse_json(text)\n--\n\nA JSON text as Python values."),
};

}  // namespace

bool register_example_class(PyObject* module) {
  // Stops at the first failure and leaves earlier additions in the module. Lazy and BadDoc must
  // stay out of this list: Lazy is there to show a type created on first use, and BadDoc would
  // make the whole registration fail.
  if (!py::add_class(module, Example::definition()) || !py::add_class(module, Token::definition()) ||
      !py::add_class(module, Opaque::definition()) || !py::add_class(module, Plain::definition())) {
    return false;
  }
  for (const py::FunctionEntry& entry : kFunctions) {
    if (!py::add_function(module, entry)) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
