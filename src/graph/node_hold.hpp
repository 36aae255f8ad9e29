// What a loop that calls nodes one after another on its own thread keeps
// across them (BorrowingNode::hold), and the one rule for taking it ahead.
// Private to the graph component; used on the loop's thread alone.
#pragma once

#include <memory>

#include "tarnwick/graph/node.hpp"

namespace tarnwick::graph {

struct KeptHold {
  std::shared_ptr<void> hold;
  // The state is the one lent to the last call given the hold, with that
  // call's update merged: nothing else changed it since.
  bool continues = false;

  void reset() noexcept {
    hold.reset();
    continues = false;
  }
};

// Takes `node`'s hold ahead, or keeps the one held, when the node offers
// one; lets go of it otherwise. Returns whether the hold was kept from the
// call before. A hold that cannot be made leaves none: the node's own call
// meets the same failure and reports it.
// `borrowing` is as_borrowing of the node, or null.
template <class S>
bool keep_node_hold(KeptHold& kept, const BorrowingNode<S>* borrowing) {
  if (borrowing == nullptr || !borrowing->hold) {
    kept.reset();
    return false;
  }
  if (kept.hold) return true;
  try {
    kept.hold = borrowing->hold();
  } catch (...) {
    // Reported by the call, as said above.
  }
  return false;
}

template <class S>
bool keep_node_hold(KeptHold& kept, const GraphNode<S>& node) {
  return keep_node_hold(kept, as_borrowing(node));
}

}  // namespace tarnwick::graph
