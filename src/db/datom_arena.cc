#include "db/datom_arena.h"

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ZETREL_LSAN_ROOTS 1
#endif
#endif

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace zetrel::db {
namespace {

// Address space is committed a huge page (this many blocks) at a time.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kCommitBlocks = kHugePage / kDatomBlockBytes;

class Arena {
 public:
  static Arena& get() {
    static Arena* arena = new Arena;  // outlives every log, including those of static objects
    return *arena;
  }

  void* take() {
    std::lock_guard lock(mu_);
    std::size_t block;
    if (!free_.empty()) {
      block = free_.back();
      free_.pop_back();
    } else {
      if (next_ == blocks_) throw std::bad_alloc();
      if (next_ == committed_) {
        const std::size_t more = std::min(kCommitBlocks, blocks_ - committed_);
        if (::mprotect(at(committed_), more * kDatomBlockBytes, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
        committed_ += more;
      }
      block = next_++;
    }
    in_use_.fetch_add(kDatomBlockBytes, std::memory_order_relaxed);
    return at(block);
  }

  void give(void* p) noexcept {
    // The pages go back to the system now; the block reads as zeros when it
    // is handed out again.
    ::madvise(p, kDatomBlockBytes, MADV_DONTNEED);
    const std::size_t block = (reinterpret_cast<std::uintptr_t>(p) - detail::datom_arena_base) / kDatomBlockBytes;
    in_use_.fetch_sub(kDatomBlockBytes, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    free_.push_back(block);
  }

  std::size_t in_use() const noexcept { return in_use_.load(std::memory_order_relaxed); }
  std::size_t capacity() const noexcept { return blocks_ * kDatomBlockBytes / sizeof(core::Datom); }

 private:
  Arena() {
    // Reserve the whole range a 32-bit datom number can reach, or as much of
    // it as the system grants. PROT_NONE reserves addresses without
    // committing memory, so even a strict overcommit policy allows it.
    for (std::size_t bytes = (std::size_t{1} << 32) * sizeof(core::Datom); bytes >= (std::size_t{64} << 20);
         bytes /= 2) {
      void* p = ::mmap(nullptr, bytes + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) continue;
      const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
      const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
      // Huge pages where the system grants them: a seek's comparisons read
      // datoms all over the log, and with small pages most of those reads
      // would also miss the address translation cache once the log is a few
      // megabytes. Blocks are committed a huge page at a time, in order.
      ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#ifdef ZETREL_LSAN_ROOTS
      // The leak checker scans the allocator's memory, not this range: the
      // values datoms own (texts, bytes) would look unreachable without it.
      __lsan_register_root_region(reinterpret_cast<void*>(aligned), bytes);
#endif
      detail::datom_arena_base = aligned;
      blocks_ = bytes / kDatomBlockBytes;
      return;
    }
    // No range at all: every take() refuses.
  }

  void* at(std::size_t block) const noexcept {
    return reinterpret_cast<void*>(detail::datom_arena_base + block * kDatomBlockBytes);
  }

  std::mutex mu_;
  std::size_t blocks_ = 0;     // blocks in the reserved range
  std::size_t committed_ = 0;  // blocks [0, committed_) are readable and writable
  std::size_t next_ = 0;       // blocks [0, next_) have been handed out at least once
  std::vector<std::size_t> free_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace

void* take_datom_block() { return Arena::get().take(); }
void give_datom_block(void* block) noexcept { Arena::get().give(block); }
std::size_t datom_block_bytes_in_use() noexcept { return Arena::get().in_use(); }
std::size_t datom_arena_capacity() noexcept { return Arena::get().capacity(); }

}  // namespace zetrel::db
