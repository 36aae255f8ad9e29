// run_eval of `tarnwick.evaluators`: a Python callable evaluated over a
// golden dataset by the evaluation harness, the report returned as a dict.
#pragma once

#include "binding/bind.hpp"

namespace tarnwick::py::evaluators {

extern const FunctionEntry kRunEval;
extern const FunctionEntry kArunEval;

}  // namespace tarnwick::py::evaluators
