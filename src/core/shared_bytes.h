#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.h"

namespace zetrel::core {

namespace detail {
// Header of an immutable, reference-counted byte buffer; the bytes follow it.
struct BytesRep {
  std::atomic<std::uint32_t> refs;
  std::size_t size;
  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }

  // A buffer holding a copy of `size` bytes; nullptr when `size` is 0.
  static BytesRep* make(const void* data, std::size_t size);
  // A buffer of `size` uninitialised bytes for the caller to fill before
  // sharing it; nullptr when `size` is 0.
  static BytesRep* allocate(std::size_t size);
  static void retain(const BytesRep* rep) noexcept {
    if (rep) const_cast<BytesRep*>(rep)->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const BytesRep* rep) noexcept;
};
}  // namespace detail

// Immutable shared bytes (text or binary). Copies share one buffer; the empty
// value holds no buffer at all.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  explicit SharedBytes(ByteSpan bytes);
  explicit SharedBytes(std::string_view text);
  SharedBytes(const SharedBytes& other) noexcept : rep_(other.rep_) { detail::BytesRep::retain(rep_); }
  SharedBytes(SharedBytes&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedBytes& operator=(const SharedBytes& other) noexcept;
  SharedBytes& operator=(SharedBytes&& other) noexcept;
  ~SharedBytes() { detail::BytesRep::release(rep_); }

  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  const std::uint8_t* data() const noexcept { return rep_ ? rep_->data() : nullptr; }
  ByteSpan span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size()};
  }
  // True when both share one buffer (cheap identity test, not equality).
  bool same_buffer(const SharedBytes& other) const noexcept { return rep_ == other.rep_; }

  // Takes over a buffer reference (used by Value, which stores the raw rep).
  static SharedBytes adopt(const detail::BytesRep* rep) noexcept {
    SharedBytes b;
    b.rep_ = rep;
    return b;
  }
  const detail::BytesRep* release_rep() noexcept {
    auto* r = rep_;
    rep_ = nullptr;
    return r;
  }
  const detail::BytesRep* rep() const noexcept { return rep_; }

 private:
  const detail::BytesRep* rep_ = nullptr;
};

// Lexicographic unsigned byte order; a proper prefix sorts first.
std::strong_ordering compare_bytes(ByteSpan a, ByteSpan b) noexcept;

}  // namespace zetrel::core
