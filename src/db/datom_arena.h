#pragma once

// Where every log datom lives, and the 4-byte references index leaves keep.
//
// The datoms of all logs sit in blocks of one address range that the process
// reserves once (address space only; pages are committed as blocks are handed
// out and returned to the system when a block is freed). A datom's address is
// then the range's base plus 32 times a 32-bit number, so an index leaf can
// file a datom as that number: half the bytes of a pointer, decoded by one
// shift and add, with no table to consult. The range covers 2^32 datoms
// (128 GiB) when the system grants that much address space, less otherwise;
// a block beyond it is refused with std::bad_alloc.

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "core/datom.h"

namespace zetrel::db {

namespace detail {
// Set once, before the first block is handed out; never changes after.
inline std::uintptr_t datom_arena_base = 0;
inline constexpr unsigned kDatomRefShift = std::countr_zero(sizeof(core::Datom));
static_assert(sizeof(core::Datom) == std::size_t{1} << kDatomRefShift);
}  // namespace detail

// Bytes in one block: the datoms of one log chunk.
inline constexpr std::size_t kDatomBlockBytes = std::size_t{64} << 10;

// A block of kDatomBlockBytes, aligned to its size, zero-filled pages.
// Throws std::bad_alloc when the range is used up or cannot be committed.
void* take_datom_block();
// Returns a block from take_datom_block (its pages go back to the system).
void give_datom_block(void* block) noexcept;
// Bytes of blocks handed out and not yet returned.
std::size_t datom_block_bytes_in_use() noexcept;
// The largest number of datoms the range can hold.
std::size_t datom_arena_capacity() noexcept;

// A datom of some log, filed by its position in the arena.
class DatomRef {
 public:
  DatomRef() = default;
  // `d` must live in a block of the arena.
  DatomRef(const core::Datom* d) noexcept  // NOLINT(google-explicit-constructor): a drop-in for the pointer
      : slot_(static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(d) - detail::datom_arena_base) >>
                                         detail::kDatomRefShift)) {
    assert(get() == d);
  }

  const core::Datom* get() const noexcept {
    return reinterpret_cast<const core::Datom*>(detail::datom_arena_base +
                                                (static_cast<std::uintptr_t>(slot_) << detail::kDatomRefShift));
  }
  operator const core::Datom*() const noexcept { return get(); }  // NOLINT(google-explicit-constructor)
  const core::Datom* operator->() const noexcept { return get(); }
  const core::Datom& operator*() const noexcept { return *get(); }
  // Compared through the pointer conversion, so that a reference and a
  // pointer compare without ambiguity.

 private:
  std::uint32_t slot_ = 0;
};

static_assert(sizeof(DatomRef) == 4);

}  // namespace zetrel::db
