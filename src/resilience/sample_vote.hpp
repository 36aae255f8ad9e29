// How the self-consistency model turns its samples into one answer, apart
// from how the samples are run.
#pragma once

#include <vector>

#include "tarnwick/core/model.hpp"
#include "tarnwick/resilience/self_consistency.hpp"
#include "tarnwick/runtime/outcome.hpp"

namespace tarnwick::resilience {

// `outcomes` in sample order. The successful responses vote through `voter`
// (once); the chosen one comes back with each usage count summed over all of
// them. With no success, rethrows the first failure unchanged, or, for an
// empty list, throws core::Error::other "SelfConsistencyChatModel: all
// samples failed".
core::ChatResponse choose_sample(std::vector<runtime::Outcome<core::ChatResponse>> outcomes, const VoteFn& voter);

}  // namespace tarnwick::resilience
