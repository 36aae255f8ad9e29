// The functions of `tarnwick.parsers`: the text parsers, the format
// instructions that ask a model for what they read, and the partial JSON
// repair, which run on the calling thread with the interpreter lock held;
// and the output fixer (output_fixer.cpp), which waits for a chat model with
// the lock released.
#pragma once

#include "binding/bind.hpp"

namespace tarnwick::py::parsers {

extern const FunctionEntry kParseXmlTags;
extern const FunctionEntry kParseNestedXml;
extern const FunctionEntry kParseCommaList;
extern const FunctionEntry kParseNumberedList;
extern const FunctionEntry kParseMarkdownList;
extern const FunctionEntry kParseBoolean;
extern const FunctionEntry kParseReactStep;
extern const FunctionEntry kCommaListFormatInstructions;
extern const FunctionEntry kNumberedListFormatInstructions;
extern const FunctionEntry kMarkdownListFormatInstructions;
extern const FunctionEntry kBooleanFormatInstructions;
extern const FunctionEntry kXmlFormatInstructions;
extern const FunctionEntry kReactFormatInstructions;
extern const FunctionEntry kFixWithLlm;
extern const FunctionEntry kParseJsonWithRetry;
extern const FunctionEntry kParsePartialJson;
extern const FunctionEntry kRepairPartialJson;
extern const FunctionEntry kParseMarkdownTables;

}  // namespace tarnwick::py::parsers
