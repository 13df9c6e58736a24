#include "query/frame_pool.h"

#include <array>
#include <new>

namespace zetrel::query::detail {

namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 64;         // frames up to 4 KiB
constexpr std::size_t kKeptPerClass = 64;    // enough for the nesting of a deep recursion's hot part

struct FreeFrame {
  FreeFrame* next;
};

// One thread's free lists; what they hold is returned when the thread ends.
class FramePool {
 public:
  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeFrame* f = lists_[c]) {
        lists_[c] = f->next;
        ::operator delete(f, (c + 1) * kGranule);
      }
    }
  }

  void* take(std::size_t size) {
    const std::size_t c = (size - 1) / kGranule;
    if (FreeFrame* f = lists_[c]) {
      lists_[c] = f->next;
      --counts_[c];
      return f;
    }
    return ::operator new((c + 1) * kGranule);
  }

  void give(void* frame, std::size_t size) noexcept {
    const std::size_t c = (size - 1) / kGranule;
    if (counts_[c] == kKeptPerClass) {
      ::operator delete(frame, (c + 1) * kGranule);
      return;
    }
    lists_[c] = new (frame) FreeFrame{lists_[c]};
    ++counts_[c];
  }

 private:
  std::array<FreeFrame*, kClasses> lists_{};
  std::array<std::size_t, kClasses> counts_{};
};

thread_local FramePool pool;

}  // namespace

void* allocate_frame(std::size_t size) {
  if (size == 0 || size > kClasses * kGranule) return ::operator new(size);
  return pool.take(size);
}

void free_frame(void* frame, std::size_t size) noexcept {
  if (size == 0 || size > kClasses * kGranule) {
    ::operator delete(frame, size);
    return;
  }
  pool.give(frame, size);
}

}  // namespace zetrel::query::detail
