/*
 * Pins the kind and the exact display text of the errors that the graph code raises. One table
 * covers the graph's own variants, and a second test covers a core error wrapped in a graph error.
 * Other tests compare these texts word for word, so a change in wording breaks them too.
 */
#include "tarnwick/graph/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::graph {
namespace {

TEST(GraphError, DisplaysEachVariantsText) {
  struct Case {
    GraphError error;
    GraphErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {GraphError::unknown_node("x"), GraphErrorKind::kUnknownNode, "unknown node `x`"},
      {GraphError::cycle_detected(), GraphErrorKind::kCycleDetected, "cycle detected in graph"},
      {GraphError::entry_not_set(), GraphErrorKind::kEntryNotSet, "entry point not set"},
      {GraphError::node_panicked("boom"), GraphErrorKind::kNodePanicked, "node `boom` panicked"},
      {GraphError::interrupted("b"), GraphErrorKind::kInterrupted, "interrupted at node `b`"},
      {GraphError::cancelled(), GraphErrorKind::kCancelled, "cancelled"},
      {GraphError::checkpoint("poisoned"), GraphErrorKind::kCheckpoint, "checkpoint error: poisoned"},
      {GraphError::serialization("bad"), GraphErrorKind::kSerialization, "serialization: bad"},
      {GraphError::compact_encoding("e"), GraphErrorKind::kCompactEncoding, "compact encoding: e"},
      {GraphError::state_encode("e"), GraphErrorKind::kStateEncode, "msgpack encode: e"},
      {GraphError::state_decode("e"), GraphErrorKind::kStateDecode, "msgpack decode: e"},
      {GraphError::other("recursion limit (3) reached"), GraphErrorKind::kOther, "recursion limit (3) reached"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.graph_kind(), c.kind) << c.display;
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
    EXPECT_STREQ(c.error.what(), c.display);
  }
}

// Wrapping adds only the graph kind. The core kind, the retry delay of 1500 ms and the text come
// through as they were, with no prefix.
TEST(GraphError, CarriesACoreErrorUnchanged) {
  const core::Error inner = core::Error::rate_limited(1500);
  const GraphError wrapped = GraphError::core(inner);
  EXPECT_EQ(wrapped.graph_kind(), GraphErrorKind::kCore);
  EXPECT_EQ(wrapped.kind(), core::ErrorKind::kRateLimited);
  EXPECT_EQ(wrapped.retry_after_ms(), 1500u);
  EXPECT_STREQ(wrapped.what(), "rate limited (retry after 1500ms)");
  // Caught as the core error at the Python boundary.
  try {
    // Caught by reference to the base type, so the error is not sliced and what() still gives the
    // full text.
    throw wrapped;
  } catch (const core::Error& caught) {
    EXPECT_STREQ(caught.what(), "rate limited (retry after 1500ms)");
  }
}

}  // namespace
}  // namespace tarnwick::graph
