#include "registrations.hpp"

namespace tarnwick::testing {

bool register_example_class(PyObject* module) { return true; }

}  // namespace tarnwick::testing
