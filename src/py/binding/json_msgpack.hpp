// The Python object of a JSON value's MessagePack form (msgpack_form.hpp),
// made straight from its bytes: the object that json_to_py would make of
// the value json_from_msgpack reads, without the JSON value between (its
// texts copied once, from the bytes into their str objects, rather than
// twice). For readers of many stored values at once (a thread's history).
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

namespace tarnwick::py {

// A new reference. Throws core::MsgpackError for what json_from_msgpack
// refuses, and PythonErrorSet for a failure of the interpreter's
// (RecursionError at its recursion limit, as json_to_py raises it, or
// MemoryError); where both apply, which one comes is not fixed.
PyObject* msgpack_json_to_py(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::py
