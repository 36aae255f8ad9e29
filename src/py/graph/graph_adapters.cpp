#include "graph_adapters.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "binding/awaitable.hpp"
#include "binding/convert.hpp"
#include "binding/instance.hpp"
#include "binding/json.hpp"
#include "callback.hpp"
#include "graph.hpp"
#include "send_state.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::py {

namespace {

using graph::Json;

// The keys a node's result is read by, made once: interned, so that the
// lookups compare pointers. REQUIRES: the lock.
struct ResultKeys {
  PyObject* update;
  PyObject* goto_nodes;
  PyObject* sends;
  PyObject* send_goto;
  PyObject* send_update;
};

const ResultKeys& result_keys() {
  // Kept for the life of the process, like the module's type objects.
  static const ResultKeys keys{interned_str("__update__"), interned_str("__goto__"), interned_str("__sends__"),
                               interned_str("goto"), interned_str("update")};
  return keys;
}

PyObject* checked(PyObject* object) {
  if (object == nullptr) throw PythonErrorSet{};
  return object;
}

// The value under `key`, or null when absent. A containment test that
// raises counts as absent.
PyObject* find_item(PyObject* dict, PyObject* key) {
  if (!PyDict_CheckExact(dict)) {
    const int contained = PySequence_Contains(dict, key);
    if (contained != 1) {
      if (contained < 0) PyErr_Clear();
      return nullptr;
    }
  }
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

// UTF-8 of a str item, or nullopt (error cleared) for a str that has none.
std::optional<std::string> str_text(PyObject* item) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(item, &length);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(length));
}

// The str items of a list in order; other items are skipped.
template <class Add>
void for_each_str_item(PyObject* list, Add&& add) {
  // The size is read on every step: the list is the caller's and may change.
  for (Py_ssize_t index = 0; index < PyList_Size(list); ++index) {
    const Object item = Object::borrow(PyList_GetItem(list, index));
    if (!PyUnicode_Check(item.get())) continue;
    if (std::optional<std::string> name = str_text(item.get())) add(std::move(*name));
  }
}

void read_goto(PyObject* goto_value, graph::NodeOutput& output) {
  if (PyUnicode_Check(goto_value)) {
    output.add_goto(FromPython<std::string>::convert(goto_value));
  } else if (PyList_Check(goto_value)) {
    for_each_str_item(goto_value, [&](std::string name) { output.add_goto(std::move(name)); });
  } else {
    throw CallbackRefusal{"__goto__ must be a str or list[str]"};
  }
}

// A Send anywhere but in the "__sends__" list would be stored as its text
// (in an update) or skipped (in a router's or "__goto__"'s list): the run
// would report success having sent nothing.
constexpr std::string_view kHowToSend = "to send, return {\"__sends__\": [Send(node, update), ...]} from a node";
const std::string kMisplacedSend = fmt::format("a Send was returned outside \"__sends__\"; {}", kHowToSend);
const std::string kRouterSend = fmt::format("a router cannot send; {}", kHowToSend);

// Whether a Send is `value` or sits inside its lists, tuples and dict values.
// Called after the value converted, so it is known to end (the conversion
// refuses nesting that contains itself); the depth bound covers a value that
// a str() changed since.
bool holds_send(PyObject* value, int depth = 0) {
  if (value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
      PyBool_Check(value) || depth > 2000) {
    return false;
  }
  if (PyList_Check(value)) {
    for (Py_ssize_t index = 0; index < PyList_Size(value); ++index) {
      const Object item = Object::borrow(PyList_GetItem(value, index));
      if (holds_send(item.get(), depth + 1)) return true;
    }
    return false;
  }
  if (PyTuple_Check(value)) {
    for (Py_ssize_t index = 0; index < PyTuple_Size(value); ++index) {
      if (holds_send(PyTuple_GetItem(value, index), depth + 1)) return true;
    }
    return false;
  }
  if (PyDict_Check(value)) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
      if (holds_send(item, depth + 1)) return true;
    }
    return false;
  }
  return is_instance<Send>(value);
}

// Whether a Send is inside a value converted since the general count was
// `count_before`: one that held only exact built-in types holds none, and
// is not walked again.
bool held_send(PyObject* value, std::uint64_t count_before) {
  return py_to_json_general_count() != count_before && holds_send(value);
}

}  // namespace

graph::Json state_to_json(PyObject* state) {
  const std::uint64_t count_before = py_to_json_general_count();
  graph::Json converted = py_dict_to_json_object(state);
  if (held_send(state, count_before)) {
    throw PendingError(PyExc_ValueError, fmt::format("a state cannot hold a Send; {}", kHowToSend));
  }
  return converted;
}

namespace {

graph::Send read_send(PyObject* item, const ResultKeys& keys) {
  if (is_instance<Send>(item)) {
    const Shared<Send> send = extract_ref<Send>(item);
    return graph::Send{send->goto_node, py_to_json(send->update.get())};
  }
  if (!PyDict_Check(item)) throw CallbackRefusal{"__sends__ items must be Send or dict"};
  PyObject* goto_value = PyDict_GetItemWithError(item, keys.send_goto);
  if (goto_value == nullptr) {
    if (PyErr_Occurred()) throw PythonErrorSet{};
    throw CallbackRefusal{"__sends__ dict missing 'goto'"};
  }
  const Object held_goto = Object::borrow(goto_value);
  std::string goto_node = FromPython<std::string>::convert(held_goto.get());
  PyObject* update_value = PyDict_GetItemWithError(item, keys.send_update);
  if (update_value == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
  const Object held_update = Object::borrow(update_value);
  return graph::Send{std::move(goto_node), update_value == nullptr ? Json() : py_to_json(held_update.get())};
}

// The form of a Send's update, or null when it cannot be made (a value
// nested past the recursion limit): the Send's node then converts the JSON
// value itself, and it is that activation which fails, as without forms.
std::shared_ptr<const void> form_of(const std::shared_ptr<SentUpdates>& updates, const Json& update) {
  try {
    return std::shared_ptr<const void>(updates, &updates->add(update));
  } catch (const PythonErrorSet&) {
    PyErr_Clear();
  } catch (const PendingError&) {
  }
  return nullptr;
}

// Each Send with an update object carries it as its node will read it too
// (SentUpdates): made here, under the lock the node's call holds anyway,
// rather than from the update's JSON value at the Send's activation, after
// the run's checkpoint has taken that value itself instead of a copy.
void read_sends(PyObject* sends_value, graph::NodeOutput& output, const ResultKeys& keys) {
  if (!PyList_Check(sends_value)) throw CallbackRefusal{"__sends__ must be a list"};
  const auto size = static_cast<std::size_t>(PyList_Size(sends_value));
  output.sends.reserve(size);
  std::shared_ptr<SentUpdates> updates;
  for (Py_ssize_t index = 0; index < PyList_Size(sends_value); ++index) {
    const Object item = Object::borrow(PyList_GetItem(sends_value, index));
    // Given its form where it lies: a fan-out reads a Send per activation.
    graph::Send& send = output.sends.emplace_back(read_send(item.get(), keys));
    if (send.update.is_object()) {
      if (!updates) {
        updates = std::make_shared<SentUpdates>();
        updates->keys.reserve(size);
        updates->values.reserve(size);
      }
      send.update_form = form_of(updates, send.update);
    }
  }
}

// Whether `dict` is known to hold none of the three keys of a structured
// result from one walk over its keys, rather than three lookups: a small
// exact dict whose keys are all exact str. A key equal to one of the three
// is told by its length first.
bool surely_plain_result(PyObject* dict, const ResultKeys& keys) {
  constexpr Py_ssize_t kMostWalked = 8;
  if (!PyDict_CheckExact(dict)) return false;
  const Py_ssize_t size = PyDict_Size(dict);
  if (size > kMostWalked) return false;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // As many steps as the dict has keys: no step more to learn there is none.
  for (Py_ssize_t index = 0; index < size && PyDict_Next(dict, &position, &key, &value); ++index) {
    if (key == keys.update || key == keys.goto_nodes || key == keys.sends || !PyUnicode_CheckExact(key)) return false;
    switch (PyUnicode_GetLength(key)) {
      case 8:  // "__goto__"
        if (PyUnicode_Compare(key, keys.goto_nodes) == 0) return false;
        break;
      case 9:  // "__sends__"
        if (PyUnicode_Compare(key, keys.sends) == 0) return false;
        break;
      case 10:  // "__update__"
        if (PyUnicode_Compare(key, keys.update) == 0) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// A result dict that is the update itself.
graph::NodeOutput read_plain_result(PyObject* dict) {
  const std::uint64_t count_before = py_to_json_general_count();
  Json update = py_dict_to_json_object(dict);
  if (held_send(dict, count_before)) throw CallbackRefusal{kMisplacedSend};
  return graph::NodeOutput::with_update(std::move(update));
}

// The result dict of a node: a structured result when it holds any of the
// three keys, the update itself otherwise.
graph::NodeOutput read_dict_result(PyObject* dict, const ResultKeys& keys) {
  if (surely_plain_result(dict, keys)) return read_plain_result(dict);
  // Held while read: converting one value may run code that changes the dict.
  const Object update_value = Object::borrow(find_item(dict, keys.update));
  const Object goto_value = Object::borrow(find_item(dict, keys.goto_nodes));
  const Object sends_value = Object::borrow(find_item(dict, keys.sends));
  if (!update_value && !goto_value && !sends_value) return read_plain_result(dict);

  graph::NodeOutput output = graph::NodeOutput::with_update(Json::object());
  if (update_value) {
    const std::uint64_t count_before = py_to_json_general_count();
    Json update = py_to_json(update_value.get());
    if (held_send(update_value.get(), count_before)) throw CallbackRefusal{kMisplacedSend};
    if (!update.is_null()) output.update = std::move(update);
  }
  if (goto_value) {
    if (holds_send(goto_value.get())) throw CallbackRefusal{kMisplacedSend};
    read_goto(goto_value.get(), output);
  }
  if (sends_value) read_sends(sends_value.get(), output, keys);
  return output;
}

graph::NodeOutput read_result(PyObject* result, const ResultKeys& keys) {
  if (result == Py_None) return graph::NodeOutput::with_update(Json::object());
  if (PyDict_Check(result)) return read_dict_result(result, keys);
  Json update = Json::object();
  const std::uint64_t count_before = py_to_json_general_count();
  update["value"] = py_to_json(result);
  if (held_send(result, count_before)) throw CallbackRefusal{kMisplacedSend};
  return graph::NodeOutput::with_update(std::move(update));
}

// The state a Send's node sees: the superstep's state with the Send's
// update merged in by the graph's reducer.
struct StateWithUpdate {
  const Json& state;
  const Json& update;
  // The slot that the superstep's activations share (its state's dict, a
  // PyRef, once one of them made it), or null for a state of this call alone.
  std::shared_ptr<void>* kept = nullptr;
  // The update's form, read instead of `update` (then null), with `kept`.
  const SentUpdates::Entry* form = nullptr;
};

// What a chain of Python nodes keeps from one node to the next (the
// engine's hold, see BorrowingNode): the interpreter lock, and the state as a
// dict of the chain's own, never handed out, from which each node gets a
// copy instead of a conversion of the whole state. Dropped with the lock
// still held: the dict goes first.
struct ChainHold {
  PythonLock lock;
  Object state;  // json_to_py of the state lent to the last node, its update merged; null: none
};

// The state lent to a node while its chain is held.
struct HeldState {
  ChainHold& chain;
  const Json& state;
  bool continues;  // `state` is the chain's dict's state (see BorrowingNode::read_held)
};

// The chain's dict after the engine merges `update` into the state by the
// JSON reducer's rule (an array onto a list appends, anything else
// replaces). A key the dict lacks would come last rather than in key order,
// and a value that fails to convert leaves it half-merged: either way the
// dict is let go, and the next node's is made from the state. REQUIRES: the lock.
void merge_into_chain(ChainHold& chain, const Json& update) {
  if (!chain.state || !update.is_object()) return;  // no merge, or one that leaves the state alone
  try {
    for (auto member = update.begin(); member != update.end(); ++member) {
      const Object key = Object::steal(key_text_to_py(member.key()));
      PyObject* existing = PyDict_GetItemWithError(chain.state.get(), key.get());
      if (existing == nullptr) {
        PyErr_Clear();
        chain.state = Object();
        return;
      }
      const Json& value = member.value();
      Object merged;
      // The dict's lists are the state's arrays: both arrays, the reducer appends.
      if (PyList_CheckExact(existing) && value.is_array()) {
        const Py_ssize_t kept = PyList_Size(existing);
        merged = Object::steal(checked(PyList_New(kept + static_cast<Py_ssize_t>(value.size()))));
        for (Py_ssize_t index = 0; index < kept; ++index) {
          PyList_SetItem(merged.get(), index, Py_NewRef(PyList_GetItem(existing, index)));
        }
        Py_ssize_t index = kept;
        for (const Json& item : value) PyList_SetItem(merged.get(), index++, json_to_py(item));
      } else {
        merged = Object::steal(json_to_py(value));
      }
      if (PyDict_SetItem(chain.state.get(), key.get(), merged.get()) != 0) throw PythonErrorSet{};
    }
  } catch (const PythonErrorSet&) {
    PyErr_Clear();
    chain.state = Object();
  }
}

// A node's argument, the state as a dict; a node's result read under the
// lock, an awaitable run to completion first.
struct NodeConversions : CallbackConversions {
  using CallbackConversions::argument;
  // The dict of the merged state, made straight from its two parts. The
  // reducer leaves a state alone when either part is not an object.
  static PyObject* argument(const StateWithUpdate& input) {
    if (input.form != nullptr && input.state.is_object()) return dict_of_shared_state(input.state, *input.form, *input.kept);
    if (!input.state.is_object() || !input.update.is_object()) return json_to_py(input.state);
    if (input.kept == nullptr) return json_overlay_to_py(input.state, input.update, graph::json_state_appends);
    return dict_of_shared_state(input.state, input.update, *input.kept);
  }
  // A copy of the chain's dict, made first when the chain has none for
  // this state. The first node of a chain gets a conversion, as any node
  // would, and the chain no dict yet: a graph of one node pays nothing for
  // a dict that no node would copy.
  static PyObject* argument(const HeldState& input) {
    if (!input.continues || !input.state.is_object()) {
      input.chain.state = Object();
      return json_to_py(input.state);
    }
    if (!input.chain.state) input.chain.state = Object::steal(json_to_py(input.state));
    return copy_json_form(input.chain.state.get());
  }

  static graph::NodeOutput result(PyObject* value) {
    const ResultKeys& keys = result_keys();
    if (!is_awaitable(value)) return read_result(value, keys);
    const Object awaited = run_to_completion(Object::borrow(value));
    return read_result(awaited.get(), keys);
  }
};

// A coroutine function's node in an awaited run: called, awaited and read
// on the run's loop (await_on_loop), its state made a dict there too, with
// the failures the node's call on this thread would have had.
class NodeOnLoop final : public LoopCoroutine {
 public:
  NodeOnLoop(const PyRef& function, const Json& state) : function_(function), state_(state) {}

  Object start() override {
    const Object function = Object::steal(function_.clone().release());
    if (!function) throw CallbackError(CallbackStage::kCleared, std::string());
    Object argument;
    try {
      argument = Object::steal(detail::converted(NodeConversions::argument(state_)));
    } catch (...) {
      detail::fail_converting(CallbackStage::kArguments, {});
    }
    Object result = Object::steal(PyObject_CallFunctionObjArgs(function.get(), argument.get(), nullptr));
    if (!result) detail::fail_call(false);
    return result;
  }

  void finish(PyObject* result) override {
    try {
      if (result == nullptr) throw PythonErrorSet();
      output = read_result(result, result_keys());
    } catch (...) {
      detail::fail_converting(CallbackStage::kResult, {});
    }
  }

  graph::NodeOutput output;

 private:
  const PyRef& function_;
  const Json& state_;
};

// Whether `callable` is an `async def` function, or a method of one: calling
// it runs none of its code, only makes the coroutine, so the call may go to
// the loop's thread whatever the function does. Anything else (a partial, an
// object whose __call__ is async) is called where the engine calls it.
// REQUIRES: the lock.
bool is_coroutine_function(PyObject* callable) {
  const Object inspect = Object::steal(PyImport_ImportModule("inspect"));
  if (!inspect) {
    PyErr_Clear();
    return false;
  }
  const auto test = [&](const char* name, PyObject* value) {
    const Object answer = Object::steal(PyObject_CallMethod(inspect.get(), name, "O", value));
    const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth < 0) PyErr_Clear();
    return truth == 1;
  };
  Object function = Object::borrow(callable);
  if (test("ismethod", callable)) function = Object::steal(PyObject_GetAttrString(callable, "__func__"));
  if (!function || !test("isfunction", function.get())) {
    PyErr_Clear();
    return false;
  }
  const Object code = Object::steal(PyObject_GetAttrString(function.get(), "__code__"));
  const Object flags = code ? Object::steal(PyObject_GetAttrString(code.get(), "co_flags")) : Object();
  const Object coroutine_flag = Object::steal(PyObject_GetAttrString(inspect.get(), "CO_COROUTINE"));
  if (!flags || !coroutine_flag) {
    PyErr_Clear();
    return false;
  }
  const long value = PyLong_AsLong(flags.get());
  const long flag = PyLong_AsLong(coroutine_flag.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return (value & flag) != 0;
}

// A router's result: the names of the next nodes. None names none besides
// an empty list; anything but a str or a list is refused. An async router is
// awaited within an awaited run, on its loop (callback.hpp); elsewhere its
// coroutine is refused like any other value.
struct RouterConversions : CallbackConversions {
  static constexpr bool kAwaitsInAwaitedCalls = true;
  static std::vector<std::string> result(PyObject* value) {
    std::vector<std::string> names;
    if (value == Py_None) return names;
    if (PyUnicode_Check(value)) {
      names.push_back(FromPython<std::string>::convert(value));
    } else if (PyList_Check(value)) {
      if (holds_send(value)) throw CallbackRefusal{kRouterSend};
      for_each_str_item(value, [&](std::string name) { names.push_back(std::move(name)); });
    } else if (is_instance<Send>(value)) {
      throw CallbackRefusal{kRouterSend};
    } else {
      // An async router's coroutine outside an awaited run is dropped
      // unawaited: close it quietly.
      if (PyObject_HasAttrString(value, "__await__") && PyObject_HasAttrString(value, "close")) {
        Object::steal(PyObject_CallMethod(value, "close", nullptr));
      }
      PyErr_Clear();
      throw CallbackRefusal{"router must return a str, a list of str or None"};
    }
    return names;
  }
};

// A plain result dict of a Send's node, kept as it is until the engine
// folds it: merged straight into the state, its lists' items converted into
// the state's arrays, rather than made a JSON value first.
class DictUpdate final : public graph::NodeUpdate {
 public:
  explicit DictUpdate(PyRef dict) : dict_(std::move(dict)) {}

  // Names the node whose result it is, in the words of a failure. The
  // node (a PythonNode, which the graph's definition keeps) outlives the
  // run that folds the update.
  void name_node(const std::string& node) { node_ = &node; }

  void merge_into(Json& state, std::shared_ptr<void>* memo) override {
    read([&] {
      const std::uint64_t count_before = py_to_json_general_count();
      // The memo keeps the state's members found under the result's keys.
      if (memo != nullptr && !*memo) *memo = std::make_shared<MergedKeys>();
      MergedKeys* keys = memo != nullptr ? static_cast<MergedKeys*>(memo->get()) : nullptr;
      merge_py_dict_into_json(dict_.get(), state, graph::json_state_appends, keys);
      if (held_send(dict_.get(), count_before)) throw CallbackRefusal{kMisplacedSend};
    });
  }

  Json to_json() override {
    Json update;
    read([&] { update = std::move(read_plain_result(dict_.get()).update); });
    return update;
  }

 private:
  // Runs `body` holding the lock: the loop's own, kept across the nodes
  // it runs, as a rule. A failure is the node's, in the words its call
  // would have used had it read the result itself.
  template <class Body>
  void read(Body&& body) {
    const auto converting = [&] {
      try {
        body();
      } catch (...) {
        detail::fail_converting(CallbackStage::kResult, {});
      }
    };
    try {
      if (lock_count() > 0) {
        converting();
      } else {
        with_python(converting);
      }
    } catch (const CallbackError& error) {
      throw graph::GraphError::other(fmt::format("node `{}` failed: {}", *node_, error.text()));
    }
  }

  const std::string* node_ = nullptr;
  PyRef dict_;
};

// A Send's node's result where the engine folds it right after the call:
// a plain result dict kept as it is (a DictUpdate, which the node then
// names), any other read as a node's.
struct HeldSentConversions : NodeConversions {
  static graph::NodeOutput result(PyObject* value) {
    const bool is_plain = !is_awaitable(value) && surely_plain_result(value, result_keys());
    // One output, returned as it is: a node's output is moved often
    // enough on its way to the fold.
    graph::NodeOutput output = is_plain ? graph::NodeOutput() : NodeConversions::result(value);
    if (is_plain) output.own_update = std::make_shared<DictUpdate>(PyRef::borrow(value));
    return output;
  }
};

using NodeCallback = Callback<graph::NodeOutput(const Json&), NodeConversions>;
using SentNodeCallback = Callback<graph::NodeOutput(const StateWithUpdate&), NodeConversions>;
using HeldSentNodeCallback = Callback<graph::NodeOutput(const StateWithUpdate&), HeldSentConversions>;
using HeldNodeCallback = Callback<graph::NodeOutput(const HeldState&), NodeConversions>;
using RouterCallback = Callback<std::vector<std::string>(const Json&), RouterConversions>;

// The node function object: the name and the callable, shared by every copy
// of the function and every activation.
struct PythonNode {
  std::string name;
  std::shared_ptr<const PyRef> function;
  // An `async def` function: in an awaited run, called on the run's loop.
  bool is_coroutine_function;
  NodeCallback callable;
  SentNodeCallback sent_callable;  // the same callable, for a Send's merged state
  HeldSentNodeCallback held_sent_callable;  // the same, where the result is folded right after
  HeldNodeCallback held_callable;  // the same callable, in a held chain

  graph::NodeOutput operator()(const Json& state) const {
    return named_failure([&] {
      if (is_coroutine_function) {
        NodeOnLoop on_loop(*function, state);
        if (await_on_loop(on_loop)) return std::move(on_loop.output);
      }
      return callable(state);
    });
  }

  // Whether the node is called on the loop of the awaited run whose work
  // this thread runs: it then takes no lock here, nor holds one for the
  // next node.
  bool goes_to_loop() const noexcept { return is_coroutine_function && can_await_on_loop(); }
  // REQUIRES: the chain's lock is this thread's.
  graph::NodeOutput operator()(const Json& state, ChainHold& chain, bool continues) const {
    return named_failure([&] {
      graph::NodeOutput output;
      try {
        output = held_callable(HeldState{chain, state, continues});
      } catch (const CallbackError&) {
        chain.state = Object();
        throw;
      }
      merge_into_chain(chain, output.update);
      return output;
    });
  }
  graph::NodeOutput operator()(const Json& state, const Json& update) const {
    return sent(StateWithUpdate{state, update});
  }
  graph::NodeOutput operator()(const Json& state, const Json& update, std::shared_ptr<void>& kept) const {
    return sent(StateWithUpdate{state, update, &kept});
  }
  graph::NodeOutput operator()(const Json& state, const SentUpdates::Entry& form, std::shared_ptr<void>& kept) const {
    static const Json kNoUpdate;
    return sent(StateWithUpdate{state, kNoUpdate, &kept, &form});
  }

 private:
  graph::NodeOutput sent(const StateWithUpdate& input) const {
    return named_failure([&] {
      // Called under the loop's hold, the engine folds the result right
      // after, on this thread, keeping the lock meanwhile: a plain result
      // dict can wait for it as it is (see graph::NodeUpdate).
      // Only held_sent_callable makes an own update. One output, returned
      // as it is (see HeldSentConversions).
      graph::NodeOutput output = lock_count() == 0 ? sent_callable(input) : held_sent_callable(input);
      if (output.own_update) static_cast<DictUpdate&>(*output.own_update).name_node(name);
      return output;
    });
  }

  template <class Call>
  graph::NodeOutput named_failure(Call&& call) const {
    // A lock held across nodes was taken before the exit began; the
    // node's own call would have refused by now.
    if (is_interpreter_exiting()) throw InterpreterExiting();
    try {
      return call();
    } catch (const CallbackError& error) {
      throw graph::GraphError::other(fmt::format("node `{}` failed: {}", name, error.text()));
    }
  }
};

}  // namespace

graph::GraphNode<Json> py_node_adapter(std::string name, std::shared_ptr<const PyRef> callable) {
  // The state only becomes a dict of the callable's own: the engine may lend
  // it, and lend a Send's update beside it rather than merge the two.
  const bool is_async = is_coroutine_function(callable->get());
  auto node = std::make_shared<const PythonNode>(
      PythonNode{std::move(name), callable, is_async, NodeCallback(callable), SentNodeCallback(callable),
                 HeldSentNodeCallback(callable), HeldNodeCallback(callable)});
  // A chain of Python nodes keeps the interpreter lock from one node to the
  // next, rather than handing it over and taking it back between them, and
  // the state as a dict, rather than converting the whole state for each.
  return graph::BorrowingNode<Json>{
      [node](const Json& state) { return (*node)(state); },
      [node](const Json& state, const Json& update) { return (*node)(state, update); },
      [node] {
        // A node that goes to the loop is given the state without a hold.
        if (node->goes_to_loop()) return std::shared_ptr<void>();
        return std::static_pointer_cast<void>(std::make_shared<ChainHold>());
      },
      [node](const Json& state, void* hold, bool continues) {
        return (*node)(state, *static_cast<ChainHold*>(hold), continues);
      },
      [node](const Json& state, const Json& update, std::shared_ptr<void>& kept) {
        return (*node)(state, update, kept);
      },
      // The forms are made by Python nodes alone (read_sends).
      [node](const Json& state, const void* form, std::shared_ptr<void>& kept) {
        return (*node)(state, *static_cast<const SentUpdates::Entry*>(form), kept);
      }};
}

graph::EdgeRouter<Json> py_router_adapter(std::shared_ptr<const PyRef> callable) {
  return [router = RouterCallback(std::move(callable))](const Json& state) {
    try {
      return router(state);
    } catch (const CallbackError& error) {
      // The engine names the router's node in the run's failure.
      throw graph::GraphError::other(error.text());
    }
  };
}

}  // namespace tarnwick::py
