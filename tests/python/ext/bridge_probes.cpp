#include "registrations.hpp"

namespace tarnwick::testing {

bool register_bridge_probes(PyObject* module) { return true; }

}  // namespace tarnwick::testing
