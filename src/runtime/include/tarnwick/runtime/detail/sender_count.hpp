// The sending side's handle of a multi-producer primitive (channel,
// broadcast): copies count one more sender, and the last one to go tells the
// state, which then closes for its receivers. Not part of the public
// interface.
#pragma once

#include <memory>
#include <utility>

namespace tarnwick::runtime::detail {

// `State` provides add_sender() and remove_sender(), noexcept.
template <class State>
class SenderCount {
 public:
  // Takes over a sender already counted by the state (its first one).
  explicit SenderCount(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  SenderCount(const SenderCount& other) noexcept : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  SenderCount& operator=(const SenderCount& other) noexcept {
    if (this != &other) {
      if (other.state_) other.state_->add_sender();
      if (state_) state_->remove_sender();
      state_ = other.state_;
    }
    return *this;
  }
  SenderCount(SenderCount&& other) noexcept : state_(std::move(other.state_)) {}
  SenderCount& operator=(SenderCount&& other) noexcept {
    if (this != &other) {
      if (state_) state_->remove_sender();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderCount() {
    if (state_) state_->remove_sender();
  }

  State* operator->() const noexcept { return state_.get(); }
  const std::shared_ptr<State>& shared() const noexcept { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::runtime::detail
