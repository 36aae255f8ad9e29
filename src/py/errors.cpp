/*
 * Turns the C++ exception in flight into the Python exception that call_boundary leaves set when
 * it returns nullptr. raise_current_exception rethrows it and picks the Python class by C++ type,
 * with the lazily created panic class as the last resort.
 */
#include "errors.hpp"

#include "tarnwick/core/error.hpp"

namespace tarnwick::py {

namespace {
constexpr const char kPanicDoc[] =
    "A panic in tarnwick's native code.\n\n"
    "Like SystemExit, this exception derives from BaseException rather than\n"
    "Exception, so it usually propagates to the top and ends the interpreter.";
constexpr const char kPanicWithoutText[] = "native code panicked without a message";
}  // namespace

PyObject* panic_exception_class() {
  // Created once per process and never released: classes outlive every module.
  static PyObject* panic_class =
      PyErr_NewExceptionWithDoc("tarnwick.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
  return panic_class;
}

void raise_current_exception() noexcept {
  try {
    // PendingError derives from std::exception, so its handler has to stand before that one or its
    // chosen class would be lost to the panic class.
    throw;
  } catch (const PythonErrorSet&) {
    // Returning nullptr with nothing set would break CPython's calling convention.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const PendingError& error) {
    PyErr_SetString(error.exception_class(), error.what());
  } catch (const core::Error& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (const std::exception& error) {
    PyObject* panic_class = panic_exception_class();
    // A failed class creation has already set its own Python exception, which is passed on.
    if (panic_class == nullptr) return;
    PyErr_SetString(panic_class, error.what()[0] != '\0' ? error.what() : kPanicWithoutText);
  } catch (...) {
    PyObject* panic_class = panic_exception_class();
    if (panic_class != nullptr) PyErr_SetString(panic_class, kPanicWithoutText);
  }
}

}  // namespace tarnwick::py
