// The functions of `tarnwick.tokenizers`: token counts of texts and
// conversations, and trimming a conversation to a token budget. They read
// their own simple message dicts ({"role": str, "content": str}) and run on
// the calling thread with the interpreter lock held.
#pragma once

#include "binding/bind.hpp"

namespace tarnwick::py::tokenizers {

extern const FunctionEntry kCountTokens;
extern const FunctionEntry kCountMessageTokens;
extern const FunctionEntry kTrimMessages;

}  // namespace tarnwick::py::tokenizers
