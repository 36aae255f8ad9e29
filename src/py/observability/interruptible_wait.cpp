#include "interruptible_wait.hpp"

#include "binding/object.hpp"

namespace tarnwick::py {

bool is_main_python_thread() {
  // threading knows the main thread even after a fork from another thread;
  // the answer is read each time for that reason.
  const Object threading = Object::steal(PyImport_ImportModule("threading"));
  if (!threading) throw PythonErrorSet{};
  const Object main_thread = Object::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main_thread) throw PythonErrorSet{};
  const Object ident = Object::steal(PyObject_GetAttrString(main_thread.get(), "ident"));
  if (!ident) throw PythonErrorSet{};
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) throw PythonErrorSet{};
  return main_ident == PyThread_get_thread_ident();
}

}  // namespace tarnwick::py
