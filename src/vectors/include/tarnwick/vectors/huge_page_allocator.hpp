// An allocator for large arrays of vectors that every search scans whole.
//
// With 4 KiB pages a 15 MB scan misses the TLB on nearly every page; backing
// the array with 2 MiB pages (transparent huge pages, asked for with
// madvise where the system leaves it to the program, as NumPy does for its
// large arrays) takes about a fifth off a scan that streams from the cache.
// Small arrays come from the ordinary heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>

namespace tarnwick::vectors {

template <class T>
class HugePageAllocator {
 public:
  using value_type = T;

  // Arrays from this size on are aligned to a huge page and advised.
  static constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kHugeFrom) return static_cast<T*>(::operator new(bytes));
    // Whole huge pages, so that the last one is backed too.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = ::operator new(rounded, std::align_val_t{kHugePage});
    // Only a hint: without it the array works the same, on small pages.
    (void)madvise(memory, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(memory);
  }

  void deallocate(T* memory, std::size_t count) noexcept {
    if (count * sizeof(T) < kHugeFrom) {
      ::operator delete(memory);
    } else {
      ::operator delete(memory, std::align_val_t{kHugePage});
    }
  }

  // resize(n) leaves new numbers unset, for a caller that writes them all
  // next (a block filled whole); resize(n, value) sets them.
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Arguments>
  void construct(U* place, Arguments&&... arguments) {
    ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tarnwick::vectors
