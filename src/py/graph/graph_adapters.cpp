#include "graph_adapters.hpp"
#include "node_results.hpp"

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
using namespace node_results;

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
        merged = checked_object(PyList_New(kept + static_cast<Py_ssize_t>(value.size())));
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
