#pragma once

// Forward iteration over a B+tree. The cursor keeps the root-to-leaf path so
// that moving to the next leaf needs no parent pointers (nodes are shared
// between trees and cannot have one parent). Within a leaf, advancing is a
// pointer increment; the cursor compares equal by the entry it points at.
//
// A cursor does not own the tree: the tree (or a value holding it) must
// outlive it.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "pds/detail/btree.h"

namespace zetrel::pds::detail {

template <class Tree, class Entry>
class BTreeCursor {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const Entry*;
  using reference = const Entry&;

  BTreeCursor() = default;  // the end position
  // Only the first depth_ path entries are ever read, so only they are
  // copied: seeks hand cursors around by value.
  BTreeCursor(const BTreeCursor& o) noexcept : cur_(o.cur_), leaf_end_(o.leaf_end_), depth_(o.depth_) {
    copy_path(o);
  }
  BTreeCursor& operator=(const BTreeCursor& o) noexcept {
    cur_ = o.cur_;
    leaf_end_ = o.leaf_end_;
    depth_ = o.depth_;
    copy_path(o);
    return *this;
  }

  const Entry& operator*() const noexcept { return *cur_; }
  const Entry* operator->() const noexcept { return cur_; }
  BTreeCursor& operator++() noexcept {
    if (++cur_ == leaf_end_) next_leaf();
    return *this;
  }
  BTreeCursor operator++(int) noexcept {
    BTreeCursor old = *this;
    ++*this;
    return old;
  }
  bool operator==(const BTreeCursor& o) const noexcept { return cur_ == o.cur_; }
  bool at_end() const noexcept { return cur_ == nullptr; }

  // This position as the end of a range: a cursor that compares equal to
  // any cursor at the same entry but keeps no path, so that copying it costs
  // three words. It is only compared with; advancing it ends the walk.
  BTreeCursor end_mark() const noexcept {
    BTreeCursor c;
    c.cur_ = cur_;
    c.leaf_end_ = cur_ ? cur_ + 1 : nullptr;
    return c;
  }

  static BTreeCursor first(const NodeHeader* root) noexcept {
    auto all = [](const auto&) { return true; };
    return seek(root, all);
  }

  // Moves forward, within the current leaf, to the first entry whose key
  // satisfies the monotone `pred`, when that entry is known to lie there: the
  // current entry fails `pred` and the leaf's last entry satisfies it. Then
  // the result equals seek(root, pred) at the cost of one leaf search.
  // Returns false, leaving the cursor as it was, otherwise.
  template <class Pred>
  bool advance_in_leaf(Pred& pred) {
    if (cur_ == nullptr || pred(Tree::key_of(*cur_)) || !pred(Tree::key_of(*(leaf_end_ - 1)))) return false;
    const Entry* lo = cur_ + 1;
    const Entry* hi = leaf_end_ - 1;
    while (lo < hi) {
      const Entry* mid = lo + (hi - lo) / 2;
      if (pred(Tree::key_of(*mid))) hi = mid; else lo = mid + 1;
    }
    cur_ = lo;
    return true;
  }

  // Moves forward to the first entry whose key satisfies the monotone
  // `pred`, when the current entry fails it (the answer lies ahead). The
  // search climbs the path only while the answer may lie past the node
  // reached -- a node whose last separator satisfies `pred` holds the answer
  // in its subtree, or has it as the first entry after it -- and descends
  // from there, so an answer a few leaves ahead costs the search of one inner
  // node and a leaf instead of a descent from the root. The result equals
  // seek(root, pred). Returns false, leaving the cursor as it was, when the
  // cursor is at the end or its entry satisfies `pred`.
  template <class Pred>
  bool advance(Pred& pred) {
    if (cur_ == nullptr || pred(Tree::key_of(*cur_))) return false;
    if (pred(Tree::key_of(*(leaf_end_ - 1)))) return advance_in_leaf(pred);
    if (depth_ == 0) {  // a one-leaf tree: nothing ahead satisfies `pred`
      cur_ = nullptr;
      leaf_end_ = nullptr;
      return true;
    }
    auto separator = [&](const typename Tree::Inner* in, std::size_t k) {
      if constexpr (requires { pred(in->hints[k], in->keys[k]); })
        return pred(in->hints[k], in->keys[k]);
      else
        return pred(in->keys[k]);
    };
    // keys[0] is never consulted: a node of one child climbs on.
    int i = depth_ - 1;
    while (i > 0) {
      const auto* in = Tree::as_inner(path_[i]);
      if (in->count > 1 && separator(in, in->count - 1u)) break;
      --i;
    }
    const auto* in = Tree::as_inner(path_[i]);
    const std::size_t j =
        Tree::first_true(pos_[i] + 1u, in->count, [&](std::size_t k) { return separator(in, k); }) - 1;
    depth_ = i;
    push(in, j);
    const NodeHeader* n = in->kids[j];
    while (!n->leaf) {
      const std::size_t c = Tree::inner_child(Tree::as_inner(n), pred);
      push(n, c);
      n = Tree::as_inner(n)->kids[c];
    }
    const auto* l = Tree::as_leaf(n);
    const std::size_t pos = Tree::leaf_first(l, pred);
    enter_leaf(l, pos);
    if (pos == l->count) next_leaf();
    return true;
  }

  // The first entry whose key satisfies the monotone `pred`, or the end.
  template <class Pred>
  static BTreeCursor seek(const NodeHeader* root, Pred& pred) {
    BTreeCursor c;
    if (!root) return c;
    const NodeHeader* n = root;
    while (!n->leaf) {
      const std::size_t i = Tree::inner_child(Tree::as_inner(n), pred);
      c.push(n, i);
      n = Tree::as_inner(n)->kids[i];
    }
    const auto* l = Tree::as_leaf(n);
    const std::size_t pos = Tree::leaf_first(l, pred);
    c.enter_leaf(l, pos);
    if (pos == l->count) c.next_leaf();
    return c;
  }

 private:
  void copy_path(const BTreeCursor& o) noexcept {
    for (int i = 0; i < depth_; ++i) {
      path_[i] = o.path_[i];
      pos_[i] = o.pos_[i];
    }
  }

  void push(const NodeHeader* n, std::size_t i) noexcept {
    path_[depth_] = n;
    pos_[depth_] = static_cast<std::uint16_t>(i);
    ++depth_;
  }

  void enter_leaf(const typename Tree::Leaf* l, std::size_t pos) noexcept {
    const Entry* base = &l->items[0];
    cur_ = base + pos;
    leaf_end_ = base + l->count;
  }

  // Moves to the first entry of the next leaf, or to the end.
  void next_leaf() noexcept {
    while (depth_ > 0) {
      const auto* in = Tree::as_inner(path_[depth_ - 1]);
      if (pos_[depth_ - 1] + 1u < in->count) {
        ++pos_[depth_ - 1];
        const NodeHeader* n = in->kids[pos_[depth_ - 1]];
        while (!n->leaf) {
          push(n, 0);
          n = Tree::as_inner(n)->kids[0];
        }
        enter_leaf(Tree::as_leaf(n), 0);
        return;
      }
      --depth_;
    }
    cur_ = nullptr;
    leaf_end_ = nullptr;
  }

  const Entry* cur_ = nullptr;
  const Entry* leaf_end_ = nullptr;
  int depth_ = 0;  // inner nodes on the path
  // Entries at and above depth_ are unset.
  const NodeHeader* path_[kMaxDepth];
  std::uint16_t pos_[kMaxDepth];
};

}  // namespace zetrel::pds::detail
