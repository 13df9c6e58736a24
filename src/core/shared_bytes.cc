/*
 * Manages the reference-counted buffers behind SharedBytes and defines their byte order. A buffer
 * starts with one reference, which belongs to whoever created it; copies add one, and the release
 * that drops the last frees the memory. Size 0 is a null pointer throughout.
 */
#include "core/shared_bytes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zetrel::core {
namespace detail {

BytesRep* BytesRep::allocate(std::size_t size) {
  if (size == 0) return nullptr;
  // Header and bytes share one block, because data() points just past the header.
  void* memory = ::operator new(sizeof(BytesRep) + size);
  auto* rep = static_cast<BytesRep*>(memory);
  new (&rep->refs) std::atomic<std::uint32_t>(1);
  rep->size = size;
  return rep;
}

BytesRep* BytesRep::make(const void* data, std::size_t size) {
  BytesRep* rep = allocate(size);
  if (rep) std::memcpy(rep->data(), data, size);
  return rep;
}

void BytesRep::release(const BytesRep* rep) noexcept {
  if (!rep) return;
  auto* mutable_rep = const_cast<BytesRep*>(rep);
  // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
  // order makes other threads' earlier use of the buffer happen before the delete.
  if (mutable_rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    mutable_rep->refs.~atomic();
    ::operator delete(mutable_rep);
  }
}

}  // namespace detail

SharedBytes::SharedBytes(ByteSpan bytes) : rep_(detail::BytesRep::make(bytes.data(), bytes.size())) {}

SharedBytes::SharedBytes(std::string_view text)
    : rep_(detail::BytesRep::make(text.data(), text.size())) {}

SharedBytes& SharedBytes::operator=(const SharedBytes& other) noexcept {
  detail::BytesRep::retain(other.rep_);  // before the release: self-assignment stays safe
  detail::BytesRep::release(rep_);
  rep_ = other.rep_;
  return *this;
}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
  if (this != &other) {
    detail::BytesRep::release(rep_);
    rep_ = other.rep_;
    other.rep_ = nullptr;
  }
  return *this;
}

std::strong_ordering compare_bytes(ByteSpan a, ByteSpan b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c <=> 0;
  }
  // Reached when the common part is equal: "ab" sorts before "abc" because 2 < 3.
  return a.size() <=> b.size();
}

}  // namespace zetrel::core
