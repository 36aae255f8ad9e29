// The functions of `tarnwick.tracing`: the trace export set-up.
#pragma once

#include "binding/bind.hpp"

namespace tarnwick::py::tracing {

extern const FunctionEntry kInitOtlp;
extern const FunctionEntry kInitStdout;
extern const FunctionEntry kInitLangsmith;
extern const FunctionEntry kInitOtlpHttp;
extern const FunctionEntry kShutdown;

}  // namespace tarnwick::py::tracing
