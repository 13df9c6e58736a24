#pragma once

// The append-only log of a database value (`recorded`): every datom the value
// was built from, in application order.
//
// Datoms are stored once, in fixed-size chunks, and never move: the index
// maps file them by their 4-byte number in the datom arena (db/datom_arena.h),
// so a datom costs its 32 bytes plus four bytes per index that files it, with
// no per-datom allocation or reference count. A log is a persistent vector
// of shared chunks; deriving a value shares every chunk. Appending writes into the free slots of the last
// chunk when this log is the one that last extended it (a chunk hands each
// slot out once, through an atomic claim counter); a second value appending
// to the same old log finds the slots taken and copies its partial last chunk
// instead. The copy keeps the original chunk alive, because index nodes
// shared with the old value still point into it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/datom.h"
#include "db/datom_arena.h"
#include "pds/persistent_vector.h"

namespace zetrel::db {

class DatomChunk {
 public:
  static constexpr std::size_t kCapacity = kDatomBlockBytes / sizeof(core::Datom);

  DatomChunk() : raw_(static_cast<unsigned char*>(take_datom_block())) {}
  DatomChunk(const DatomChunk&) = delete;
  DatomChunk& operator=(const DatomChunk&) = delete;
  ~DatomChunk();

  const core::Datom& at(std::size_t i) const noexcept {
    return *std::launder(reinterpret_cast<const core::Datom*>(raw_ + i * sizeof(core::Datom)));
  }

 private:
  friend class DatomLog;
  core::Datom* slot(std::size_t i) noexcept { return reinterpret_cast<core::Datom*>(raw_ + i * sizeof(core::Datom)); }

  // Slots [0, claimed) are handed out (and constructed by their claimer
  // before any value that contains them is published).
  std::atomic<std::uint32_t> claimed_{0};
  std::shared_ptr<const DatomChunk> origin_;
  // One block of the datom arena (aligned to its size, so no datom straddles
  // two cache lines).
  unsigned char* const raw_;
};

class DatomLog {
 public:
  using ChunkPtr = std::shared_ptr<DatomChunk>;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Precondition: i < size().
  const core::Datom& operator[](std::size_t i) const noexcept {
    return chunks_[i / DatomChunk::kCapacity]->at(i % DatomChunk::kCapacity);
  }

  // A log with copies of `datoms` appended. When `placed` is given, it
  // receives the address of every appended datom, in order; the addresses
  // stay valid while any log or index holding them lives.
  DatomLog append(std::span<const core::Datom> datoms, std::vector<const core::Datom*>* placed = nullptr) const;

  // Calls f(const Datom&) for every datom in order.
  template <class F>
  void for_each(F&& f) const {
    std::size_t left = size_;
    for (const ChunkPtr& chunk : chunks_) {
      const std::size_t n = left < DatomChunk::kCapacity ? left : DatomChunk::kCapacity;
      for (std::size_t i = 0; i < n; ++i) f(chunk->at(i));
      left -= n;
    }
  }

  // Bytes held by the chunks this log references (capacity, not just use).
  std::size_t chunk_bytes() const noexcept { return chunks_.size() * (sizeof(DatomChunk) + kDatomBlockBytes); }

 private:
  pds::PersistentVector<ChunkPtr> chunks_;
  std::size_t size_ = 0;
};

}  // namespace zetrel::db
