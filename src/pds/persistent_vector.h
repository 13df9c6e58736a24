#pragma once

// A persistent (immutable, structurally shared) vector: O(1) copies, append
// and update in O(log32 n) that return a new version and share every
// untouched node with the old one, O(log32 n) random access, and iteration.
// The last (partial) leaf is kept apart as the tail, so appends usually touch
// one small node. A TransientVector batches appends and updates in place on
// nodes it owns alone. Versions may be read and dropped on any number of
// threads; a transient belongs to one thread.

#include <cstddef>
#include <iterator>
#include <utility>

#include "pds/detail/vector_node.h"

namespace zetrel::pds {

template <class T>
class TransientVector;

namespace detail {

template <class T>
class VectorBody {
 protected:
  using Nodes = VectorNodes<T>;

 public:
  VectorBody() = default;
  VectorBody(const VectorBody& o) : root_(o.root_), tail_(o.tail_), size_(o.size_), shift_(o.shift_) {
    retain(root_);
    retain(tail_);
  }
  VectorBody(VectorBody&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)),
        tail_(std::exchange(o.tail_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        shift_(std::exchange(o.shift_, 0)) {}
  VectorBody& operator=(VectorBody o) noexcept {
    std::swap(root_, o.root_);
    std::swap(tail_, o.tail_);
    std::swap(size_, o.size_);
    std::swap(shift_, o.shift_);
    return *this;
  }
  ~VectorBody() {
    Nodes::release(root_);
    Nodes::release(tail_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Precondition: i < size().
  const T& operator[](std::size_t i) const noexcept {
    const std::size_t tail_at = tail_offset();
    if (i >= tail_at) return Nodes::as_leaf(tail_)->items[i - tail_at];
    return Nodes::leaf_at(root_, shift_, i)->items[i & kVectorMask];
  }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const T& operator*() const noexcept { return *cur_; }
    const T* operator->() const noexcept { return cur_; }
    const_iterator& operator++() noexcept {
      ++index_;
      if (++cur_ == leaf_end_) load();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& o) const noexcept { return index_ == o.index_; }

   private:
    friend class VectorBody;
    const_iterator(const VectorBody* body, std::size_t index) : body_(body), index_(index) { load(); }
    void load() noexcept {
      if (index_ >= body_->size_) return;
      const std::size_t tail_at = body_->tail_offset();
      const auto* leaf = index_ >= tail_at ? Nodes::as_leaf(body_->tail_)
                                           : Nodes::leaf_at(body_->root_, body_->shift_, index_);
      const std::size_t start = index_ >= tail_at ? tail_at : (index_ & ~kVectorMask);
      cur_ = &leaf->items[index_ - start];
      leaf_end_ = &leaf->items[0] + leaf->count;
    }
    const VectorBody* body_ = nullptr;
    std::size_t index_ = 0;
    const T* cur_ = nullptr;
    const T* leaf_end_ = nullptr;
  };

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 protected:
  std::size_t tail_offset() const noexcept { return tail_ ? size_ - tail_->count : size_; }

  void push_back_mut(T value) {
    if (tail_ && tail_->count < kVectorWidth) {
      Nodes::make_unique(tail_);
    } else {
      if (tail_) push_tail();
      tail_ = new typename Nodes::Leaf;
    }
    auto* leaf = Nodes::as_leaf(tail_);
    leaf->items.construct(leaf->count, std::move(value));
    ++leaf->count;
    ++size_;
  }

  void set_mut(std::size_t i, T value) {
    const std::size_t tail_at = tail_offset();
    if (i >= tail_at) {
      Nodes::make_unique(tail_);
      Nodes::as_leaf(tail_)->items[i - tail_at] = std::move(value);
      return;
    }
    Nodes::unique_leaf_at(root_, shift_, i)->items[i & kVectorMask] = std::move(value);
  }

 private:
  // Moves the full tail into the trie.
  void push_tail() {
    const std::size_t index = size_ - kVectorWidth;  // element offset of the tail
    NodeHeader* leaf = std::exchange(tail_, nullptr);
    if (!root_) {
      root_ = leaf;
      shift_ = 0;
    } else if (shift_ == 0 || index == (kVectorWidth << shift_)) {
      auto* top = new typename Nodes::Inner;
      top->kids[0] = root_;
      top->kids[1] = Nodes::new_path(shift_, leaf);
      top->count = 2;
      root_ = top;
      shift_ += kVectorBits;
    } else {
      Nodes::push_leaf(root_, shift_, index, leaf);
    }
  }

  NodeHeader* root_ = nullptr;  // the full leaves, as a trie of height shift_ / 5
  NodeHeader* tail_ = nullptr;  // the last 1..32 elements
  std::size_t size_ = 0;
  unsigned shift_ = 0;
};

}  // namespace detail

template <class T>
class PersistentVector : public detail::VectorBody<T> {
 public:
  PersistentVector() = default;

  PersistentVector push_back(T value) const {
    PersistentVector next = *this;
    next.push_back_mut(std::move(value));
    return next;
  }
  // Precondition: i < size().
  PersistentVector set(std::size_t i, T value) const {
    PersistentVector next = *this;
    next.set_mut(i, std::move(value));
    return next;
  }
  TransientVector<T> transient() const { return TransientVector<T>(*this); }

 private:
  friend class TransientVector<T>;
  explicit PersistentVector(detail::VectorBody<T>&& body) : detail::VectorBody<T>(std::move(body)) {}
};

template <class T>
class TransientVector : public detail::VectorBody<T> {
 public:
  TransientVector() = default;
  explicit TransientVector(const PersistentVector<T>& from) : detail::VectorBody<T>(from) {}

  void push_back(T value) { this->push_back_mut(std::move(value)); }
  void set(std::size_t i, T value) { this->set_mut(i, std::move(value)); }

  PersistentVector<T> persistent() const& { return PersistentVector<T>(detail::VectorBody<T>(*this)); }
  PersistentVector<T> persistent() && { return PersistentVector<T>(detail::VectorBody<T>(std::move(*this))); }
};

}  // namespace zetrel::pds
