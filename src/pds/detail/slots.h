#pragma once

// Fixed-capacity inline storage for node entries. Slots [0, count) hold live
// objects; the owner tracks `count`. Trivially copyable types move with
// memmove; others are moved one by one.

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace zetrel::pds::detail {

template <class T, std::size_t N>
class Slots {
 public:
  T& operator[](std::size_t i) noexcept { return *std::launder(reinterpret_cast<T*>(raw_ + i * sizeof(T))); }
  const T& operator[](std::size_t i) const noexcept {
    return *std::launder(reinterpret_cast<const T*>(raw_ + i * sizeof(T)));
  }
  T* ptr(std::size_t i) noexcept { return reinterpret_cast<T*>(raw_ + i * sizeof(T)); }

  template <class... Args>
  void construct(std::size_t i, Args&&... args) {
    ::new (static_cast<void*>(ptr(i))) T(std::forward<Args>(args)...);
  }
  void destroy(std::size_t i) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) (*this)[i].~T();
  }
  void destroy_range(std::size_t from, std::size_t to) noexcept {
    for (std::size_t i = from; i < to; ++i) destroy(i);
  }

  // Opens a hole at `pos` in [0, count): slots [pos, count) move one right.
  // The hole is left unconstructed.
  void open(std::size_t pos, std::size_t count) noexcept {
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memmove(static_cast<void*>(ptr(pos + 1)), static_cast<const void*>(ptr(pos)), (count - pos) * sizeof(T));
    } else {
      for (std::size_t i = count; i > pos; --i) {
        construct(i, std::move((*this)[i - 1]));
        destroy(i - 1);
      }
    }
  }

  // Destroys slot `pos` and closes the hole: slots (pos, count) move left.
  void close(std::size_t pos, std::size_t count) noexcept {
    destroy(pos);
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memmove(static_cast<void*>(ptr(pos)), static_cast<const void*>(ptr(pos + 1)), (count - pos - 1) * sizeof(T));
    } else {
      for (std::size_t i = pos + 1; i < count; ++i) {
        construct(i - 1, std::move((*this)[i]));
        destroy(i);
      }
    }
  }

  // Moves `n` live slots starting at `from` of `src` into unconstructed slots
  // starting at `to` here; the source slots end unconstructed.
  void take(Slots& src, std::size_t from, std::size_t to, std::size_t n) noexcept {
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memmove(static_cast<void*>(ptr(to)), static_cast<const void*>(src.ptr(from)), n * sizeof(T));
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        construct(to + i, std::move(src[from + i]));
        src.destroy(from + i);
      }
    }
  }

  // Copies `n` live slots of `src` into unconstructed slots [0, n) here.
  void copy_from(const Slots& src, std::size_t n) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memcpy(static_cast<void*>(ptr(0)), static_cast<const void*>(src.raw_), n * sizeof(T));
    } else {
      for (std::size_t i = 0; i < n; ++i) construct(i, src[i]);
    }
  }

 private:
  alignas(T) unsigned char raw_[N * sizeof(T)];
};

}  // namespace zetrel::pds::detail
