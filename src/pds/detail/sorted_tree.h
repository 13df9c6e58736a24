#pragma once

// The shared body of PersistentSortedMap and PersistentSortedSet: a root,
// an entry count and a three-way comparator, with value semantics (copying
// shares the root) and the transient that batches changes.

#include <compare>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "pds/detail/btree.h"
#include "pds/detail/btree_cursor.h"

namespace zetrel::pds::detail {

// Adapts a three-way comparator returning std::*_ordering or an integer.
template <class Cmp>
struct ThreeWay {
  Cmp cmp;
  template <class A, class B>
  int operator()(const A& a, const B& b) const {
    const auto r = cmp(a, b);
    if constexpr (std::is_integral_v<decltype(r)>) {
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    } else {
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
  }
};

template <class Entry, class Key, class KeyOf, class Cmp, std::size_t N>
class SortedTree {
 public:
  using Tree = BTree<Entry, Key, KeyOf, N, typename HintOf<Cmp>::type>;
  using const_iterator = BTreeCursor<Tree, Entry>;
  using iterator = const_iterator;
  using Landing = typename Tree::Landing;  // what an entry of a sorted batch found

  explicit SortedTree(Cmp cmp = Cmp()) : cmp_{std::move(cmp)} {}
  SortedTree(const SortedTree& o) : root_(o.root_), size_(o.size_), cmp_(o.cmp_) { retain(root_); }
  SortedTree(SortedTree&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)), cmp_(o.cmp_) {}
  SortedTree& operator=(const SortedTree& o) {
    if (this != &o) {
      retain(o.root_);
      Tree::release(root_);
      root_ = o.root_;
      size_ = o.size_;
      cmp_ = o.cmp_;
    }
    return *this;
  }
  SortedTree& operator=(SortedTree&& o) noexcept {
    if (this != &o) {
      Tree::release(root_);
      root_ = std::exchange(o.root_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cmp_ = o.cmp_;
    }
    return *this;
  }
  ~SortedTree() { Tree::release(root_); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Cmp& comparator() const noexcept { return cmp_.cmp; }

  const_iterator begin() const noexcept { return const_iterator::first(root_); }
  const_iterator end() const noexcept { return const_iterator(); }

  const Entry* find_entry(const Key& k) const { return Tree::find(root_, k, cmp_); }
  bool contains(const Key& k) const { return find_entry(k) != nullptr; }

  const_iterator lower_bound(const Key& k) const {
    auto pred = [&](const Key& x) { return cmp_(x, k) >= 0; };
    return const_iterator::seek(root_, pred);
  }
  const_iterator upper_bound(const Key& k) const {
    auto pred = [&](const Key& x) { return cmp_(x, k) > 0; };
    return const_iterator::seek(root_, pred);
  }
  // The first entry whose key satisfies `pred`, which must be monotone over
  // the key order (false for a leading run of keys, true for the rest).
  template <class Pred>
  const_iterator find_first(Pred pred) const {
    return const_iterator::seek(root_, pred);
  }

  // True when the tree is well formed (order, separators, fill, depth).
  bool check_invariants() const {
    int depth = 0;
    const long long n = Tree::check(root_, cmp_, true, depth);
    return n >= 0 && static_cast<std::size_t>(n) == size_;
  }
  // True when both share the very same root node (structural identity).
  bool same_root(const SortedTree& o) const noexcept { return root_ == o.root_; }

 protected:
  static SortedTree adopt(NodeHeader* root, std::size_t size, Cmp cmp) {
    SortedTree t(std::move(cmp));
    t.root_ = root;
    t.size_ = size;
    return t;
  }

  bool insert_mut(Entry e, bool replace) {
    const bool added = Tree::insert(root_, std::move(e), cmp_, replace);
    size_ += added ? 1 : 0;
    return added;
  }
  std::size_t insert_sorted_mut(std::span<const Entry> entries, typename Tree::Landing* landings) {
    const std::size_t added = Tree::insert_sorted(root_, entries, cmp_, landings);
    size_ += added;
    return added;
  }
  bool erase_mut(const Key& k) {
    const bool removed = Tree::erase(root_, k, cmp_);
    size_ -= removed ? 1 : 0;
    return removed;
  }

  NodeHeader* root_ = nullptr;
  std::size_t size_ = 0;
  ThreeWay<Cmp> cmp_;
};

}  // namespace zetrel::pds::detail
