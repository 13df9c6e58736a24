/*
 * Appending leaves the original log value as it was: the new value shares its chunks and fills the
 * last chunk's free slots, or a copy's, before opening fresh ones. Each chunk's claimed_ count
 * settles which value gets those slots.
 */
#include "db/datom_log.h"

#include <new>

namespace zetrel::db {

DatomChunk::~DatomChunk() {
  const std::uint32_t n = claimed_.load(std::memory_order_acquire);
  // Datoms are built in place, so they must be destroyed by hand before the block goes back.
  for (std::uint32_t i = 0; i < n; ++i) slot(i)->~Datom();
  give_datom_block(raw_);
}

DatomLog DatomLog::append(std::span<const core::Datom> datoms, std::vector<const core::Datom*>* placed) const {
  DatomLog next = *this;
  if (datoms.empty()) return next;
  if (placed) placed->reserve(placed->size() + datoms.size());
  auto chunks = next.chunks_.transient();
  std::size_t at = 0;
  while (at < datoms.size()) {
    const std::size_t used = next.size_ % DatomChunk::kCapacity;
    const std::size_t want = std::min(DatomChunk::kCapacity - used, datoms.size() - at);
    DatomChunk* target = nullptr;
    if (used == 0) {
      auto fresh = std::make_shared<DatomChunk>();
      fresh->claimed_.store(static_cast<std::uint32_t>(want), std::memory_order_relaxed);
      target = fresh.get();
      chunks.push_back(std::move(fresh));
    } else {
      const std::size_t last = chunks.size() - 1;
      DatomChunk* tail = chunks[last].get();
      std::uint32_t expected = static_cast<std::uint32_t>(used);
      // With used 10 and want 5, success moves claimed_ from 10 to 15 and reserves slots 10 to 14;
      // if it already reads 12, the exchange fails.
      if (tail->claimed_.compare_exchange_strong(expected, static_cast<std::uint32_t>(used + want),
                                                 std::memory_order_acq_rel)) {
        target = tail;
      } else {
        // Another value already extended this chunk: continue in a copy.
        auto copy = std::make_shared<DatomChunk>();
        for (std::size_t i = 0; i < used; ++i) ::new (copy->slot(i)) core::Datom(tail->at(i));
        copy->claimed_.store(static_cast<std::uint32_t>(used + want), std::memory_order_relaxed);
        // Must precede the set below, which replaces this entry.
        copy->origin_ = chunks[last];
        target = copy.get();
        chunks.set(last, std::move(copy));
      }
    }
    for (std::size_t i = 0; i < want; ++i) {
      core::Datom* d = ::new (target->slot(used + i)) core::Datom(datoms[at + i]);
      if (placed) placed->push_back(d);
    }
    at += want;
    // If datoms remain, the chunk is full and used becomes 0 next round.
    next.size_ += want;
  }
  next.chunks_ = std::move(chunks).persistent();
  return next;
}

}  // namespace zetrel::db
