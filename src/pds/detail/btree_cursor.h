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
#include <type_traits>
#include <utility>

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
  using Leaf = typename Tree::Leaf;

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
    auto separator = [&](const typename Tree::Inner* in, std::size_t k) { return separator_holds(pred, in, k); };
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

  // A cursor's root-to-leaf path without its place in the leaf, for seeks
  // whose leaves are found first and searched later: advance() moves it, as
  // BTreeCursor::advance moves a cursor -- up only as far as needed, then
  // down by the inner nodes' separators -- to the leaf that holds the first
  // entry whose key satisfies `pred`, or to the one before it when that
  // entry begins the next leaf (or is the end), and returns that leaf. It
  // reads no leaf, not even the one it returns, so that the leaf can be
  // requested and searched once it has arrived. The answer must not lie
  // before the path's leaf: the path is of the first leaf, or of a cursor
  // whose entry fails `pred`, or was left by an advance to an earlier
  // answer. A path taken from a cursor at the end, or in a one-leaf tree, is
  // empty and finds nothing.
  class Path {
   public:
    Path() = default;
    explicit Path(const BTreeCursor& c) noexcept : depth_(c.cur_ ? c.depth_ : 0) {
      for (int i = 0; i < depth_; ++i) {
        path_[i] = c.path_[i];
        pos_[i] = c.pos_[i];
      }
    }
    // Only the first depth_ entries are ever read, so only they are copied.
    Path(const Path& o) noexcept : depth_(o.depth_) { copy_from(o); }
    Path& operator=(const Path& o) noexcept {
      depth_ = o.depth_;
      copy_from(o);
      return *this;
    }
    bool empty() const noexcept { return depth_ == 0; }

    template <class Pred>
    const Leaf* advance(Pred& pred) {
      if (depth_ == 0) return nullptr;
      int i = depth_ - 1;
      while (i > 0) {
        const auto* in = Tree::as_inner(path_[i]);
        if (in->count > 1 && separator_holds(pred, in, in->count - 1u)) break;
        --i;
      }
      const auto* in = Tree::as_inner(path_[i]);
      std::size_t j =
          Tree::first_true(pos_[i] + 1u, in->count, [&](std::size_t k) { return separator_holds(pred, in, k); }) - 1;
      // The leaves lie depth_ levels below the root: counting the levels
      // leaves the leaf's own header unread.
      for (;;) {
        pos_[i] = static_cast<std::uint16_t>(j);
        const NodeHeader* n = in->kids[j];
        if (++i == depth_) return Tree::as_leaf(n);
        in = Tree::as_inner(n);
        path_[i] = n;
        j = Tree::inner_child(in, pred);
      }
    }

   private:
    friend BTreeCursor;
    void copy_from(const Path& o) noexcept {
      for (int i = 0; i < depth_; ++i) {
        path_[i] = o.path_[i];
        pos_[i] = o.pos_[i];
      }
    }

    const NodeHeader* path_[kMaxDepth];
    std::uint16_t pos_[kMaxDepth];
    int depth_ = 0;
  };

  // Requests the cache lines of a leaf: all of them, for its count is not
  // known until its first line arrives.
  static void request_entries(const Leaf* l) noexcept {
    const char* from = reinterpret_cast<const char*>(l);
    for (std::size_t b = 0; b < sizeof(Leaf); b += 64) __builtin_prefetch(from + b);
    __builtin_prefetch(from + sizeof(Leaf) - 1);
  }

  // A search of one leaf done in steps, so that what each step reads has
  // been requested before: after request_entries, once the leaf's lines
  // have had the time to arrive, request_probes sets the stretch [lo, hi) to
  // the whole leaf and asks for the targets of the keys (when keys point
  // elsewhere, as datoms in a log) that the search's first round compares;
  // once those have arrived, request_stretch makes that round, narrowing the
  // stretch as first_true does, and asks for the targets of the stretch
  // left and of the entries just after it (where a seek's run goes on).
  // first_true over the stretch then gives what leaf_first gives.
  struct LeafSearch {
    const Leaf* leaf = nullptr;
    std::size_t lo = 0, hi = 0;
  };

  static void request_probes(LeafSearch& s) noexcept {
    if (!s.leaf || s.leaf->count == 0) return;
    s.lo = 0;
    s.hi = s.leaf->count;
    if (s.hi - s.lo > Tree::kHalvedFrom) {
      for (std::size_t j = 1; j < Tree::kRoundWays; ++j) request_targets(s.leaf, Tree::round_position(s.lo, s.hi, j), 1);
    } else {
      request_targets(s.leaf, s.lo, s.hi - s.lo);
    }
  }

  template <class Pred>
  static void request_stretch(LeafSearch& s, Pred& pred) {
    if (!s.leaf || s.hi == 0) return;
    auto at = [&](std::size_t i) { return pred(Tree::key_of(s.leaf->items[i])); };
    if (!Tree::first_true_round(s.lo, s.hi, at)) return;  // requested whole by request_probes
    const std::size_t count = s.leaf->count;
    const std::size_t to = s.hi + 2 < count ? s.hi + 2 : count;
    if (s.lo < to) request_targets(s.leaf, s.lo, to - s.lo);
  }

  // Requests the targets of `n` keys of a leaf from position `from`, each
  // cache line once for targets that lie side by side (as entries filed in
  // log order do).
  static void request_targets(const Leaf* l, std::size_t from, std::size_t n) noexcept {
    using Key = std::remove_cvref_t<decltype(Tree::key_of(std::declval<const Entry&>()))>;
    if constexpr (std::is_pointer_v<Key>) {
      using Target = std::remove_pointer_t<Key>;
      std::uintptr_t last = 0;
      for (std::size_t i = from; i < from + n; ++i) {
        const auto* p = reinterpret_cast<const char*>(Tree::key_of(l->items[i]));
        const std::uintptr_t first_line = reinterpret_cast<std::uintptr_t>(p) >> 6;
        const std::uintptr_t last_line = reinterpret_cast<std::uintptr_t>(p + sizeof(Target) - 1) >> 6;
        if (first_line != last) __builtin_prefetch(p);
        if (last_line != first_line) __builtin_prefetch(p + sizeof(Target) - 1);
        last = last_line;
      }
    }
  }

  // The cursor at entry `pos` of `leaf`, the leaf `path` ends at, or at the
  // first entry after the leaf when `pos` is its count: what seek() makes of
  // the leaf it reaches and the position leaf_first finds there.
  static BTreeCursor at(const Path& path, const Leaf* leaf, std::size_t pos) noexcept {
    BTreeCursor c;
    c.depth_ = path.depth_;
    for (int i = 0; i < c.depth_; ++i) {
      c.path_[i] = path.path_[i];
      c.pos_[i] = path.pos_[i];
    }
    c.enter_leaf(leaf, pos);
    if (pos == leaf->count) c.next_leaf();
    return c;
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
  // Whether separator k of `in` satisfies `pred`, by its hint first when
  // `pred` takes one.
  template <class Pred>
  static bool separator_holds(Pred& pred, const typename Tree::Inner* in, std::size_t k) {
    if constexpr (requires { pred(in->hints[k], in->keys[k]); })
      return pred(in->hints[k], in->keys[k]);
    else
      return pred(in->keys[k]);
  }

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
