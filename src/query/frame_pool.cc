#include "query/frame_pool.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "pds/detail/huge_map.h"

namespace zetrel::query::detail {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;  // one huge page
constexpr std::size_t kLargest = 64 << 10;                 // larger frames go to the general allocator
// What an emptied stack keeps for the next run: 128 MiB, the frames of a
// recursion some 60,000 calls deep, so that repeating such a run does not
// fault its stack in anew.
constexpr std::size_t kKeptChunks = 64;
constexpr std::size_t kAlign = 16;

// The bytes a frame of `size` takes on the stack: the frame, then its
// footer.
constexpr std::size_t stack_bytes(std::size_t size) noexcept { return (size + kAlign - 1) / kAlign * kAlign + kAlign; }

// After each frame: its stack bytes, so that the stack can step down over
// it, and whether it was freed while frames above it were live.
struct Footer {
  std::uint64_t bytes;
  std::atomic<std::uint32_t> freed;
};
static_assert(sizeof(Footer) <= kAlign);

// A chunk begins with the link to the chunk below it and the top that chunk
// had when this one was pushed.
struct Chunk {
  Chunk* below;
  char* below_top;
};
constexpr std::size_t kChunkHeader = (sizeof(Chunk) + kAlign - 1) / kAlign * kAlign;

Chunk* map_chunk() { return static_cast<Chunk*>(pds::detail::map_huge_aligned(kChunkBytes, kChunkBytes)); }
void unmap_chunk(Chunk* c) noexcept { ::munmap(c, kChunkBytes); }

// One thread's frames, as a stack of chunks: task frames nest, so they are
// freed almost always in the reverse order of their allocation, and a deep
// recursion's frames then lie side by side in the order it reaches and
// leaves them, rather than wherever the general allocator finds room.
//
// A frame freed while frames above it are live (or by another thread) is
// only marked; the stack steps down over it once the frames above are gone.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() {
    // Live frames at thread exit would belong to tasks that outlive their
    // thread: their chunks are left mapped rather than pulled from under them.
    if (chunk_ && chunk_->below == nullptr && top_ == base()) {
      unmap_chunk(chunk_);
    }
    while (Chunk* c = kept_) {
      kept_ = c->below;
      unmap_chunk(c);
    }
  }

  void* take(std::size_t size) {
    const std::size_t bytes = stack_bytes(size);
    if (!chunk_ || top_ + bytes > end()) push_chunk();
    char* frame = top_;
    top_ += bytes;
    Footer* f = new (top_ - kAlign) Footer;
    f->bytes = bytes;
    f->freed.store(0, std::memory_order_relaxed);
    return frame;
  }

  void give(void* frame, std::size_t size) noexcept {
    char* const p = static_cast<char*>(frame);
    const std::size_t bytes = stack_bytes(size);
    if (p + bytes != top_) {
      reinterpret_cast<Footer*>(p + bytes - kAlign)->freed.store(1, std::memory_order_release);
      return;
    }
    top_ = p;
    for (;;) {
      if (top_ == base()) {
        if (!chunk_->below) {
          trim();
          return;
        }
        pop_chunk();
        continue;
      }
      auto* f = reinterpret_cast<Footer*>(top_ - kAlign);
      if (f->freed.load(std::memory_order_acquire) == 0) return;
      top_ -= f->bytes;
    }
  }

 private:
  char* base() const noexcept { return reinterpret_cast<char*>(chunk_) + kChunkHeader; }
  char* end() const noexcept { return reinterpret_cast<char*>(chunk_) + kChunkBytes; }

  void push_chunk() {
    Chunk* c = kept_;
    if (c) {
      kept_ = c->below;
      --kept_count_;
    } else {
      c = map_chunk();
    }
    c->below = chunk_;
    c->below_top = top_;
    chunk_ = c;
    top_ = base();
  }
  void pop_chunk() noexcept {
    Chunk* c = chunk_;
    chunk_ = c->below;
    top_ = c->below_top;
    c->below = kept_;
    kept_ = c;
    ++kept_count_;
  }
  // The stack is empty: a deep run's chunks past the few kept go back.
  void trim() noexcept {
    while (kept_count_ > kKeptChunks) {
      Chunk* c = kept_;
      kept_ = c->below;
      --kept_count_;
      unmap_chunk(c);
    }
  }

  Chunk* chunk_ = nullptr;  // the chunk holding the top
  char* top_ = nullptr;
  Chunk* kept_ = nullptr;  // empty chunks for the next pushes
  std::size_t kept_count_ = 0;
};

thread_local FrameStack stack;

}  // namespace

void* allocate_frame(std::size_t size) {
  if (!kStackFrames || size == 0 || size > kLargest) return ::operator new(size);
  return stack.take(size);
}

void free_frame(void* frame, std::size_t size) noexcept {
  if (!kStackFrames || size == 0 || size > kLargest) {
    ::operator delete(frame, size);
    return;
  }
  stack.give(frame, size);
}

}  // namespace zetrel::query::detail
