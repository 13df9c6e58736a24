#pragma once

// The memory behind tree nodes: blocks of one size carved from 2 MiB chunks
// that are aligned to and advised as huge pages.
//
// Searches and batch changes read nodes scattered over the whole heap of a
// large tree: a transaction's references land in leaves and leaf parents all
// over an index, and the nodes a query walks are rarely neighbours. With
// 4 KiB pages most of those reads also miss the address translation cache;
// in huge pages (where the system grants them on request) a few hundred
// entries cover every node of a large database. The per-thread NodeCache
// stands in front and takes most of the traffic; these pools serve what it
// lacks and take what it cannot keep.
//
// A freed block goes on its size's free list, shared by every thread, and is
// handed out again before any new memory, the most recently freed (the
// likeliest in cache) first; chunks are never returned to the system, as
// freed nodes are soon needed again by the next values. A size's
// last chunk is filled in as blocks are handed out, but a huge page is
// resident as a whole once touched: each size in use holds up to one chunk
// more than its blocks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "pds/detail/huge_map.h"

namespace zetrel::pds::detail {

inline constexpr std::size_t kNodeChunkBytes = std::size_t{2} << 20;

// Bytes of blocks handed out by the pools of every size and not given back.
inline std::atomic<std::size_t> node_page_bytes_in_use{0};

template <std::size_t Size>
class NodePages {
 public:
  // Blocks keep the alignment of operator new.
  static constexpr std::size_t kBlock =
      (Size + __STDCPP_DEFAULT_NEW_ALIGNMENT__ - 1) & ~std::size_t{__STDCPP_DEFAULT_NEW_ALIGNMENT__ - 1};
  static_assert(kBlock <= kNodeChunkBytes);

  // A block of Size bytes; throws std::bad_alloc when no chunk can be mapped.
  static void* take() {
    Pool& p = pool();
    void* out;
    {
      std::lock_guard lock(p.mu);
      if (p.free) {
        out = p.free;
        p.free = p.free->next;
      } else {
        if (p.left < kBlock) refill(p);
        out = p.next;
        p.next += kBlock;
        p.left -= kBlock;
      }
    }
    node_page_bytes_in_use.fetch_add(kBlock, std::memory_order_relaxed);
    return out;
  }

  // Returns a block from take() of this size.
  static void give(void* block) noexcept {
    Pool& p = pool();
    node_page_bytes_in_use.fetch_sub(kBlock, std::memory_order_relaxed);
    std::lock_guard lock(p.mu);
    p.free = ::new (block) Free{p.free};
  }

 private:
  struct Free {
    Free* next;
  };
  struct Pool {
    std::mutex mu;
    Free* free = nullptr;  // guarded by mu
    char* next = nullptr;  // guarded by mu: the unused rest of the current chunk
    std::size_t left = 0;  // guarded by mu
  };

  // Never destroyed: threads and static objects free nodes until the end.
  static Pool& pool() {
    static Pool* p = new Pool;
    return *p;
  }

  // Maps a new chunk, the rest of the current one left unused.
  static void refill(Pool& p) {
    p.next = static_cast<char*>(map_huge_aligned(kNodeChunkBytes, kNodeChunkBytes));
    p.left = kNodeChunkBytes;
  }
};

}  // namespace zetrel::pds::detail
