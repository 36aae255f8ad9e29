#include "memory/python_token_counter.hpp"

#include "tarnwick/runtime/forced_unwind.hpp"

#include <array>
#include <string>
#include <string_view>

#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/text/boundaries.hpp"

namespace tarnwick::py::memory {

namespace {

// The keys and role names of the counter's dicts, interned once and kept for
// the life of the process.
struct CounterStrings {
  PyObject* role = intern("role");
  PyObject* content = intern("content");
  std::array<PyObject*, 4> roles = {intern("system"), intern("user"), intern("assistant"), intern("tool")};

  static PyObject* intern(const char* text) {
    PyObject* value = PyUnicode_InternFromString(text);
    if (value == nullptr) throw PythonErrorSet{};
    return value;
  }
};

const CounterStrings& strings() {
  static const CounterStrings* cached = new CounterStrings();  // never destroyed: used until exit
  return *cached;
}

// The rough count of a text no callable measured: its code points over 4.
std::uint64_t fallback_count(std::string_view text) {
  return text::count_code_points(text) / 4;
}

// A {"role", "content"} dict: `spare` when given (a dict of the last count
// that nobody else kept: no one can tell it from a new one), else a new one.
// A key that cannot be set is left out.
void fill_counter_dict(PyObject* dict, const core::Message& message, PyObject* content) {
  const CounterStrings& names = strings();
  if (PyDict_SetItem(dict, names.role, names.roles[static_cast<std::size_t>(message.role)]) != 0) PyErr_Clear();
  if (content == nullptr || PyDict_SetItem(dict, names.content, content) != 0) PyErr_Clear();
}

Object counter_dict(const core::Message& message, PyObject* content, PyRef& spare) {
  Object dict = Object::steal(spare.release());
  if (dict) {
    fill_counter_dict(dict.get(), message, content);
    if (PyDict_Size(dict.get()) == 2) return dict;
  }
  dict = Object::steal(PyDict_New());
  if (!dict) throw PythonErrorSet{};
  fill_counter_dict(dict.get(), message, content);
  return dict;
}

// Keeps `dict` for the next count when only this call holds it and it still
// has exactly its two keys.
void keep_if_unshared(Object& dict, PyRef& spare) {
  if (Py_REFCNT(dict.get()) == 1 && PyDict_Size(dict.get()) == 2) spare = PyRef::steal(dict.release());
}

// The text of a message, without a copy for the usual single text part.
std::string_view text_of(const core::Message& message, std::string& scratch) {
  if (message.content.size() == 1) {
    if (const std::string* text = message.content.front().text_if()) return *text;
  }
  scratch = message.text();
  return scratch;
}

bool holds_text(PyObject* value, std::string_view text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(utf8, static_cast<std::size_t>(size)) == text;
}

// A pass that misses this many messages of the last one stops looking for
// the others (a restored history: every message is new).
constexpr std::size_t kMissesBeforeGivingUp = 8;

}  // namespace

std::uint64_t PythonTokenCounter::count(const core::Message& message) {
  return callback_.session([&](CounterCallback::Session& call) {
    contents_.begin_pass();
    const std::uint64_t counted = count_locked(call, message);
    contents_.end_pass();
    spare_dict_ = PyRef();
    return counted;
  });
}

std::uint64_t PythonTokenCounter::total(const std::optional<core::Message>& system,
                                        const std::deque<core::Message>& history) {
  if (!system && history.empty()) return 0;
  return callback_.session([&](CounterCallback::Session& call) {
    contents_.begin_pass();
    std::uint64_t sum = 0;  // unsigned: wraps on overflow
    if (system) sum += count_locked(call, *system);
    for (const core::Message& message : history) sum += count_locked(call, message);
    contents_.end_pass();
    spare_dict_ = PyRef();
    return sum;
  });
}

void PythonTokenCounter::ContentCache::begin_pass() {
  current_.clear();
  next_idx_ = 0;
  misses_ = 0;
}

void PythonTokenCounter::ContentCache::end_pass() {
  previous_.swap(current_);
  current_.clear();
}

PyObject* PythonTokenCounter::ContentCache::content_of(const core::Message& message, std::string_view text) {
  // Passes walk the same messages in the same order, less those evicted at
  // the front and plus those appended at the back: look ahead from where
  // the last hit was. A hit is checked against the text, so a message at a
  // reused address gets a fresh str.
  PyRef found;
  if (misses_ < kMissesBeforeGivingUp) {
    std::size_t look_idx = next_idx_;
    while (look_idx < previous_.size() && previous_[look_idx].message != &message) ++look_idx;
    if (look_idx < previous_.size()) {
      next_idx_ = look_idx + 1;
      found = std::move(previous_[look_idx].text);
      if (found && !holds_text(found.get(), text)) found = PyRef();
    } else {
      ++misses_;
    }
  }
  if (!found) {
    found = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (!found) PyErr_Clear();
  }
  PyObject* content = found.get();
  current_.push_back(Cached{&message, std::move(found)});
  return content;
}

std::uint64_t PythonTokenCounter::count_locked(CounterCallback::Session& call, const core::Message& message) {
  std::string scratch;
  const std::string_view text = text_of(message, scratch);
  Object dict = counter_dict(message, contents_.content_of(message, text), spare_dict_);
  // The exiting interpreter may end this thread in the call: let go of the
  // dict without the lock then.
  CallbackOutcome<std::uint64_t> outcome =
      tarnwick::runtime::on_forced_unwind([&] { return call(dict); }, [&] { (void)dict.release(); });
  keep_if_unshared(dict, spare_dict_);
  return std::move(outcome).value_or_else([text] { return fallback_count(text); });
}

}  // namespace tarnwick::py::memory
