// Probes of the blocking bridge for the Python tests and benchmarks: each is
// a module function of tarnwick_testing that drives one seam of src/py/bridge
// or src/py/errors.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "binding/convert.hpp"
#include "bridge.hpp"
#include "binding/errors.hpp"
#include "registrations.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/runtime/sleep.hpp"
#include "tarnwick/runtime/task_set.hpp"

namespace tarnwick::testing {

namespace {

using py::block_on;
using py::call_boundary;
using py::PendingError;
using py::PyRef;
using py::PythonErrorSet;

PyObject* text_object(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Calls `callable` with no arguments from native code; returns the str() of
// its result, or the rendered exception.
std::string call_and_render(const PyRef& callable) {
  return py::with_python([&] {
    PyObject* result = PyObject_CallNoArgs(callable.get());
    if (result == nullptr) return py::take_exception_text();
    PyObject* text = PyObject_Str(result);
    Py_DECREF(result);
    if (text == nullptr) return py::take_exception_text();
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    std::string rendered = bytes != nullptr ? std::string(bytes, size) : py::take_exception_text();
    Py_DECREF(text);
    return rendered;
  });
}

// block_natively(milliseconds): sleeps natively with the lock released.
PyObject* block_natively(PyObject*, PyObject* args) {
  return call_boundary([&]() -> PyObject* {
    long milliseconds = 0;
    if (!PyArg_ParseTuple(args, "l", &milliseconds)) return nullptr;
    block_on([&] { runtime::sleep_for(std::chrono::milliseconds(milliseconds)); });
    Py_RETURN_NONE;
  });
}

// block_on_noop(): the bridge's round trip with work that is done at once.
PyObject* block_on_noop(PyObject*, PyObject*) {
  return call_boundary([&]() -> PyObject* { return PyLong_FromLong(block_on([] { return 1L; })); });
}

// spawn_round_trip(): one trivial task spawned on the runtime and waited for.
PyObject* spawn_round_trip(PyObject*, PyObject*) {
  return call_boundary([&]() -> PyObject* {
    return PyLong_FromLong(block_on([] { return runtime::spawn([] { return 1L; }).get(); }));
  });
}

// spawn_and_join(count): spawns `count` trivial tasks, then joins them all.
PyObject* spawn_and_join(PyObject*, PyObject* args) {
  return call_boundary([&]() -> PyObject* {
    Py_ssize_t count = 0;
    if (!PyArg_ParseTuple(args, "n", &count)) return nullptr;
    const long long sum = block_on([count] {
      std::vector<runtime::JoinHandle<long long>> handles;
      handles.reserve(static_cast<std::size_t>(count));
      for (Py_ssize_t task_idx = 0; task_idx < count; ++task_idx) {
        handles.push_back(runtime::spawn([task_idx] { return static_cast<long long>(task_idx); }));
      }
      long long total = 0;
      for (auto& handle : handles) total += handle.get();
      return total;
    });
    return PyLong_FromLongLong(sum);
  });
}

// call_on_runtime_thread(callable): calls it from a runtime task; returns the
// str() of its result or its rendered exception.
PyObject* call_on_runtime_thread(PyObject*, PyObject* callable) {
  return call_boundary([&]() -> PyObject* {
    auto shared_callable = std::make_shared<PyRef>(PyRef::borrow(callable));
    const std::string text = block_on([shared_callable] {
      return runtime::spawn([shared_callable] { return call_and_render(*shared_callable); }).get();
    });
    return text_object(text);
  });
}

// call_on_this_thread(callable): calls it from the native work of block_on,
// on the calling thread, which takes the lock back for the call.
PyObject* call_on_this_thread(PyObject*, PyObject* callable) {
  return call_boundary([&]() -> PyObject* {
    PyRef held = PyRef::borrow(callable);
    const std::string text = block_on([&held] { return call_and_render(held); });
    return text_object(text);
  });
}

// call_from_many_tasks(callable, count): calls it from `count` concurrent
// runtime tasks; returns the list of results in task order.
PyObject* call_from_many_tasks(PyObject*, PyObject* args) {
  return call_boundary([&]() -> PyObject* {
    PyObject* callable = nullptr;
    Py_ssize_t count = 0;
    if (!PyArg_ParseTuple(args, "On", &callable, &count)) return nullptr;
    auto shared_callable = std::make_shared<PyRef>(PyRef::borrow(callable));
    const std::vector<std::string> texts = block_on([shared_callable, count] {
      std::vector<runtime::JoinHandle<std::string>> handles;
      for (Py_ssize_t task_idx = 0; task_idx < count; ++task_idx) {
        handles.push_back(runtime::spawn([shared_callable] { return call_and_render(*shared_callable); }));
      }
      std::vector<std::string> results;
      for (auto& handle : handles) results.push_back(handle.get());
      return results;
    });
    return py::to_python(texts);
  });
}

// spawn_detached_callers(callable, count, delay_ms): starts `count` detached
// tasks that sleep, then call `callable`; returns at once.
PyObject* spawn_detached_callers(PyObject*, PyObject* args) {
  return call_boundary([&]() -> PyObject* {
    PyObject* callable = nullptr;
    Py_ssize_t count = 0;
    long delay_ms = 0;
    if (!PyArg_ParseTuple(args, "Onl", &callable, &count, &delay_ms)) return nullptr;
    if (!py::prepare_bridge()) return nullptr;
    auto shared_callable = std::make_shared<PyRef>(PyRef::borrow(callable));
    for (Py_ssize_t task_idx = 0; task_idx < count; ++task_idx) {
      runtime::spawn_detached([shared_callable, delay_ms] {
        runtime::sleep_for(std::chrono::milliseconds(delay_ms));
        try {
          call_and_render(*shared_callable);
        } catch (const py::InterpreterExiting&) {
          // The interpreter went first: nothing to call any more.
        }
      });
    }
    Py_RETURN_NONE;
  });
}

// lock_count(): this thread's count, as seen inside an entry.
PyObject* lock_count(PyObject*, PyObject*) {
  return call_boundary([&]() -> PyObject* { return PyLong_FromLong(py::lock_count()); });
}

// lock_takes_waiting(): threads inside a take of the lock through the module.
PyObject* lock_takes_waiting(PyObject*, PyObject*) {
  return call_boundary([&]() -> PyObject* { return PyLong_FromLong(py::lock_takes_waiting()); });
}

// lock_count_while_released(): the count inside block_on's native work.
PyObject* lock_count_while_released(PyObject*, PyObject*) {
  return call_boundary([&]() -> PyObject* { return PyLong_FromLong(block_on([] { return py::lock_count(); })); });
}

// drop_on_native_thread(obj): a native thread without the lock drops a
// reference to `obj`; returns how many releases were queued just after.
PyObject* drop_on_native_thread(PyObject*, PyObject* object) {
  return call_boundary([&]() -> PyObject* {
    PyRef reference = PyRef::borrow(object);
    const std::size_t queued = block_on([&reference] {
      std::thread dropper([taken = std::move(reference)]() mutable { PyRef gone = std::move(taken); });
      dropper.join();
      return py::deferred_release_count();
    });
    return PyLong_FromSize_t(queued);
  });
}

// raise_pending(class_name, message | None): raises a pending error of a
// built-in class; None for no message.
PyObject* raise_pending(PyObject*, PyObject* args) {
  return call_boundary([&]() -> PyObject* {
    const char* class_name = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "sz", &class_name, &message)) return nullptr;
    const std::string name = class_name;
    PyObject* exception_class = name == "ValueError"      ? PyExc_ValueError
                                : name == "TypeError"     ? PyExc_TypeError
                                : name == "KeyError"      ? PyExc_KeyError
                                : name == "IOError"       ? PyExc_OSError
                                : name == "StopIteration" ? PyExc_StopIteration
                                : name == "OverflowError" ? PyExc_OverflowError
                                                          : PyExc_RuntimeError;
    if (message == nullptr) throw PendingError::without_message(exception_class);
    throw PendingError(exception_class, message);
  });
}

// fail_in_block_on(kind, text): fails inside the bridge's native work with a
// core error ("core"), a core error reported as ValueError ("core-value"), a
// cancellation ("cancelled"), a pending error ("pending") or a panic ("panic"
// with a text, "silent-panic" without).
PyObject* fail_in_block_on(PyObject*, PyObject* args) {
  return call_boundary([&]() -> PyObject* {
    const char* kind_text = nullptr;
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &kind_text, &text)) return nullptr;
    const std::string kind = kind_text;
    const std::string message = text;
    auto fail = [&]() -> int {
      if (kind == "core" || kind == "core-value") throw core::Error(core::ErrorKind::kProvider, message);
      if (kind == "cancelled") throw runtime::Cancelled();
      if (kind == "pending") throw PendingError(PyExc_KeyError, message);
      if (kind == "silent-panic") throw 42;
      throw std::runtime_error(message);
    };
    if (kind == "core-value") block_on(fail, PyExc_ValueError);
    else block_on(fail);
    Py_RETURN_NONE;
  });
}

// panic_class(): the panic exception class.
PyObject* panic_class(PyObject*, PyObject*) {
  PyObject* panic = py::panic_exception_class();
  Py_XINCREF(panic);
  return panic;
}

// collect_signature_items(iterator): the native walk, back as a list of pairs.
PyObject* collect_signature_items(PyObject*, PyObject* iterator) {
  return call_boundary([&]() -> PyObject* {
    std::vector<std::tuple<std::string, py::Object>> pairs;
    for (auto& [name, parameter] : py::collect_signature_items(iterator)) {
      pairs.emplace_back(std::move(name), py::Object::steal(parameter.release()));
    }
    return py::to_python(std::move(pairs));
  });
}

// py_json_loads(module, text).
PyObject* py_json_loads(PyObject*, PyObject* args) {
  return call_boundary([&]() -> PyObject* {
    PyObject* module = nullptr;
    PyObject* text_argument = nullptr;
    // No "s#": built against 3.13's headers or later, the stable ABI's
    // PyArg_ParseTuple refuses a length format on a 3.11 or 3.12 interpreter.
    if (!PyArg_ParseTuple(args, "OU", &module, &text_argument)) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(text_argument, &size);
    if (text == nullptr) return nullptr;
    PyObject* result = py::py_json_loads(module, std::string(text, static_cast<std::size_t>(size)));
    if (result == nullptr) throw PythonErrorSet();
    return result;
  });
}

// runtime_threads(): (is the runtime built, its worker count or 0, threads).
PyObject* runtime_threads(PyObject*, PyObject*) {
  return call_boundary([&]() -> PyObject* {
    if (!runtime::is_shared_runtime_built()) return Py_BuildValue("(Onn)", Py_False, Py_ssize_t{0}, Py_ssize_t{0});
    auto& shared = runtime::shared_runtime();
    return Py_BuildValue("(Onn)", Py_True, static_cast<Py_ssize_t>(shared.worker_count()),
                         static_cast<Py_ssize_t>(shared.thread_count()));
  });
}

PyCFunction as_function(PyObject* (*function)(PyObject*, PyObject*)) { return function; }

PyMethodDef probe_definitions[] = {
    {"block_natively", as_function(block_natively), METH_VARARGS, nullptr},
    {"block_on_noop", as_function(block_on_noop), METH_NOARGS, nullptr},
    {"spawn_round_trip", as_function(spawn_round_trip), METH_NOARGS, nullptr},
    {"spawn_and_join", as_function(spawn_and_join), METH_VARARGS, nullptr},
    {"call_on_runtime_thread", as_function(call_on_runtime_thread), METH_O, nullptr},
    {"call_on_this_thread", as_function(call_on_this_thread), METH_O, nullptr},
    {"call_from_many_tasks", as_function(call_from_many_tasks), METH_VARARGS, nullptr},
    {"spawn_detached_callers", as_function(spawn_detached_callers), METH_VARARGS, nullptr},
    {"lock_count", as_function(lock_count), METH_NOARGS, nullptr},
    {"lock_count_while_released", as_function(lock_count_while_released), METH_NOARGS, nullptr},
    {"lock_takes_waiting", as_function(lock_takes_waiting), METH_NOARGS, nullptr},
    {"drop_on_native_thread", as_function(drop_on_native_thread), METH_O, nullptr},
    {"raise_pending", as_function(raise_pending), METH_VARARGS, nullptr},
    {"fail_in_block_on", as_function(fail_in_block_on), METH_VARARGS, nullptr},
    {"panic_class", as_function(panic_class), METH_NOARGS, nullptr},
    {"collect_signature_items", as_function(collect_signature_items), METH_O, nullptr},
    {"py_json_loads", as_function(py_json_loads), METH_VARARGS, nullptr},
    {"runtime_threads", as_function(runtime_threads), METH_NOARGS, nullptr},
};

}  // namespace

bool register_bridge_probes(PyObject* module) {
  for (auto& definition : probe_definitions) {
    PyObject* function = PyCMethod_New(&definition, module, nullptr, nullptr);
    if (function == nullptr) return false;
    const bool added = PyModule_AddObjectRef(module, definition.ml_name, function) == 0;
    Py_DECREF(function);
    if (!added) return false;
  }
  return true;
}

}  // namespace tarnwick::testing
