// The queue behind a channel: values in FIFO order in one circular block
// that grows by doubling. Not part of the public interface.
//
// Written here rather than taken from std::deque, which allocates a block
// for every few values pushed and frees it once they are popped: in a
// channel the producer's thread allocates and the consumer's frees, so
// every few values cost the consumer the lock of another thread's heap
// arena, which a descheduled producer may hold for a whole time slice (an
// asyncio loop reading hundreds of streams stalled on it). Here the block
// stays with the queue: it is allocated a few times while the queue first
// grows and freed once, with the queue, or when a burst that grew it far
// has drained.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tarnwick::runtime::detail {

template <class T>
class Ring {
 public:
  Ring() noexcept = default;
  Ring(Ring&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Ring& operator=(Ring&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { release(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  // Appends `value`, growing the block when it is full. Should growing
  // throw, the queue is as it was.
  void push_back(T&& value) {
    if (size_ == capacity_) grow();
    ::new (static_cast<void*>(slot(size_))) T(std::move(value));
    ++size_;
  }

  // REQUIRES: !empty().
  T& front() noexcept { return *slot(0); }

  // REQUIRES: !empty().
  void pop_front() noexcept {
    std::destroy_at(slot(0));
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      // A block grown far by a burst goes once the burst has drained.
      if (capacity_ > kKeptCapacity) release();
    }
  }

  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 4;
  // Kept when the queue drains: what a bounded channel of usual capacity
  // fills up to.
  static constexpr std::size_t kKeptCapacity = 256;

  // The storage of the `index`th value from the front. Capacities are powers
  // of two.
  T* slot(std::size_t index) const noexcept { return slots_ + ((head_ + index) & (capacity_ - 1)); }

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : 2 * capacity_;
    T* const slots = std::allocator<T>().allocate(capacity);
    std::size_t moved = 0;
    try {
      for (; moved < size_; ++moved) ::new (static_cast<void*>(slots + moved)) T(std::move_if_noexcept(*slot(moved)));
    } catch (...) {
      std::destroy_n(slots, moved);
      std::allocator<T>().deallocate(slots, capacity);
      throw;
    }
    const std::size_t size = size_;
    release();
    slots_ = slots;
    capacity_ = capacity;
    size_ = size;
  }

  // Destroys every value and frees the block.
  void release() noexcept {
    for (std::size_t index = 0; index < size_; ++index) std::destroy_at(slot(index));
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = 0;
    head_ = 0;
    size_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;      // the front's slot
  std::size_t size_ = 0;
};

}  // namespace tarnwick::runtime::detail
