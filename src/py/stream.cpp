/*
 * Holds the throw that StreamSlot's reads reach once is_poisoned_ is set.
 */
#include "stream.hpp"

namespace tarnwick::py::stream_internal {

void throw_poisoned() { throw Panic("a stream was left unusable by an earlier panic while it waited"); }

}  // namespace tarnwick::py::stream_internal
