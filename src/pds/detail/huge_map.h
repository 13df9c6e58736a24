#pragma once

// Anonymous memory mapped at an aligned address and advised as huge pages,
// for the allocators that keep large blocks of their own (tree nodes, index
// build blocks, task frames): where the system grants huge pages, reads all
// over such a block stop missing the address translation cache.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace zetrel::pds::detail {

// `bytes` of memory aligned to `align` (a power of two): a mapping `align`
// larger, cut down to the aligned part. Throws std::bad_alloc when the system
// refuses; the block goes back with munmap(block, bytes).
inline void* map_huge_aligned(std::size_t bytes, std::size_t align) {
  void* m = ::mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto from = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t aligned = (from + align - 1) & ~std::uintptr_t{align - 1};
  if (aligned > from) ::munmap(m, aligned - from);
  const std::uintptr_t end = aligned + bytes;
  if (from + bytes + align > end) ::munmap(reinterpret_cast<void*>(end), from + bytes + align - end);
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace zetrel::pds::detail
