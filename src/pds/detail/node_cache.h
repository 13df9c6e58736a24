#pragma once

// A per-thread store of freed tree nodes of one size, reused by the next
// allocations of that size on the same thread.
//
// Deriving a value copies every node on the paths it changes, and dropping
// the value it came from frees as many: hundreds of nodes a transaction,
// each several hundred bytes or more. The general allocator keeps only a few
// freed blocks of a size per thread; past them, every free merges the block
// with its neighbours and every allocation searches its bins again. This
// store keeps up to kKeptBytes of freed blocks per size and thread, so a
// thread that applies transactions and drops their predecessors reuses its
// own blocks. Blocks are never shared between threads (a node freed on a
// reader thread stays there), so the store needs no lock. Blocks come from
// and go back to the huge-page pools of node_pages.h: what the store lacks,
// what it cannot keep, and what a thread holds when it ends.
//
// Under AddressSanitizer every node goes to the general allocator, so that
// a use after free is still caught.

#include <cstddef>
#include <new>

#include "pds/detail/address_sanitizer.h"
#include "pds/detail/node_pages.h"

namespace zetrel::pds::detail {

inline constexpr bool kCacheNodes = !kAddressSanitized;

template <std::size_t Size>
class NodeCache {
  static_assert(Size >= sizeof(void*));

 public:
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 19;
  static constexpr std::size_t kKept = kKeptBytes / Size;

  static void* take() {
    Store& s = store;
    if (!kCacheNodes) return ::operator new(Size);
    if (!s.head) return NodePages<Size>::take();
    Free* f = s.head;
    s.head = f->next;
    --s.count;
    return f;
  }

  static void give(void* p) noexcept {
    Store& s = store;
    if (!kCacheNodes) {
      ::operator delete(p);
      return;
    }
    if (s.closed || s.count == kKept) {
      NodePages<Size>::give(p);
      return;
    }
    if (!s.registered) {
      reaper.arm();  // constructs the thread's reaper, which empties the store at thread exit
      s.registered = true;
    }
    s.head = ::new (p) Free{s.head};
    ++s.count;
  }

  // Blocks the calling thread holds (tests).
  static std::size_t held() noexcept { return store.count; }

 private:
  struct Free {
    Free* next;
  };
  // Plain data, so that it stays usable while other thread-local objects
  // are destroyed (and may free nodes) at thread exit.
  struct Store {
    Free* head = nullptr;
    std::size_t count = 0;
    bool registered = false;
    bool closed = false;
  };
  struct Reaper {
    void arm() noexcept {}
    ~Reaper() {
      Store& s = store;
      s.closed = true;
      while (s.head) {
        Free* f = s.head;
        s.head = f->next;
        NodePages<Size>::give(f);
      }
      s.count = 0;
    }
  };

  static thread_local Store store;
  static thread_local Reaper reaper;
};

template <std::size_t Size>
thread_local typename NodeCache<Size>::Store NodeCache<Size>::store;
template <std::size_t Size>
thread_local typename NodeCache<Size>::Reaper NodeCache<Size>::reaper;

}  // namespace zetrel::pds::detail
