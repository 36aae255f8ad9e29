// Reading a batch of vectors given as Python lists of floats (what
// `list(map(float, ...))` and `ndarray.tolist()` give) on the data-parallel
// helpers, while the calling thread holds the interpreter lock.
//
// A row that is an exact list of exact floats runs no Python code when read:
// its values are plain loads from objects that nothing can change while the
// caller holds the lock and waits, so the helpers read such rows without the
// lock, touching no reference count. A batch of tens of thousands of vectors
// is then read in a fraction of the time, and the lock is held for that
// fraction only (a thread that searches meanwhile waits for it).
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

namespace tarnwick::py {

// Reads the first `count` items of the list `rows` into `vectors[0, count)`
// for as long as they are exact lists of exact floats, each value narrowed as
// the float conversion narrows it, and returns how many were read: `count`,
// or the position of the first item that is anything else (its vector and
// those after it are left empty for the caller's item-by-item conversion,
// which gives the same values for the rows read here, as they run no Python
// code). REQUIRES: the lock; `rows` a list of at least `count` items;
// `vectors[0, count)` empty.
std::size_t read_float_lists(PyObject* rows, std::size_t count, std::vector<std::vector<float>>& vectors);

}  // namespace tarnwick::py
