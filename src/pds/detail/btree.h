#pragma once

// The B+tree behind PersistentSortedMap and PersistentSortedSet.
//
// Layout. Entries live only in leaves, in ascending key order. An inner node
// holds `count` children and one separator key per child: every key in child
// i is >= keys[i] and < keys[i + 1]. keys[0] is a valid lower bound but is
// never consulted when searching (the first child takes everything below
// keys[1]). Every node but the root holds at least kMin entries or children.
//
// Sharing. Nodes are reference counted (atomically: values are read and
// dropped on many threads). A node whose count is 1 is reachable only through
// the one slot that points at it, so when every node on a root-to-leaf path is
// unique the path can be changed in place; otherwise the shared node is copied
// first (path copying). A transient owns its root, so a batch of changes
// copies each shared node at most once and then mutates the copies.
//
// Lent children. A batch that replaces a few children of a shared inner node,
// and does not split it, writes the new node with the children it keeps
// borrowed from the old one: the new node holds one reference to the old
// node (its `lender`) instead of one to each kept child, and references of
// its own only to the children marked in `own`. The lender, reachable
// through that reference, lives as long as the borrower, and with it the
// children it lends. A transaction that touches many nodes of a wide tree
// (references spread over a whole index) then takes a count per changed
// node instead of one per kept child, and the old node, once the value that
// held it goes, releases the lent children as it would have anyway. A
// borrower lends nothing: a node written from one takes its own references.
// So a live node keeps at most one old version of itself alive (with the
// children that version had replaced), and a stream of transactions takes
// and drops the counts of a node's kept children every other version
// instead of every time; longer chains would save more counts but keep one
// more old version alive per link. A borrower is never changed in place,
// even when unique: it is copied first, which makes the copy an ordinary
// node; every in-place change thus sees ordinary nodes.
//
// The comparator is three-way: cmp(a, b) < 0, == 0 or > 0.
//
// Separator hints. A comparator may summarise a key in a small `Hint` whose
// order never contradicts the key order: hint_compare(h(x), h(y)) is < 0 only
// when x < y, > 0 only when x > y, and 0 when the hints cannot tell. Inner
// nodes then keep each separator's hint beside it, so that a search through
// them compares hints held in the node and reads a separator key only on a
// tie. Keys that point elsewhere (pointers into a log) stay out of cache for
// most of a descent that way. Without hints (`NoHint`) nothing changes.

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "pds/detail/node_cache.h"
#include "pds/detail/slots.h"

namespace zetrel::pds::detail {

struct NodeHeader {
  std::atomic<std::uint32_t> refs{1};
  std::uint16_t count = 0;
  bool leaf = true;
};

inline void retain(const NodeHeader* n) noexcept {
  if (n) const_cast<NodeHeader*>(n)->refs.fetch_add(1, std::memory_order_relaxed);
}

// Copies `n` child pointers, taking a reference to each.
inline void share_kids(NodeHeader* const* src, NodeHeader** dst, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = src[i];
    retain(src[i]);
  }
}

// Makes the node in `slot` safe to change in place: unless the slot holds
// its only reference, replaces it by a copy made with Nodes::copy.
template <class Nodes>
void ensure_unique(NodeHeader*& slot) {
  if (slot->refs.load(std::memory_order_acquire) == 1) return;
  NodeHeader* fresh = Nodes::copy(slot);
  Nodes::release(slot);
  slot = fresh;
}

// Deepest tree: the root may hold 2 children, other inner nodes kMin >= 8;
// 16 levels hold far more entries than memory does.
inline constexpr int kMaxDepth = 16;

struct NoHint {
  bool operator==(const NoHint&) const = default;
};

// The hint type of a comparator: Cmp::Hint when it declares one.
template <class Cmp>
struct HintOf {
  using type = NoHint;
};
template <class Cmp>
  requires requires { typename Cmp::Hint; }
struct HintOf<Cmp> {
  using type = typename Cmp::Hint;
};

// `cmp` is the tree's three-way adapter; its `cmp` member the user's comparator.
template <class Hint, class Cmp, class Key>
Hint hint_of(const Cmp& cmp, const Key& k) {
  if constexpr (std::is_same_v<Hint, NoHint>) return Hint{};
  else return cmp.cmp.hint(k);
}

template <class Hint, class Cmp>
int hint_compare(const Cmp& cmp, const Hint& x, const Hint& y) {
  if constexpr (std::is_same_v<Hint, NoHint>) return 0;
  else return cmp.cmp.hint_compare(x, y);
}

// The search predicate of a change or lookup of key `k` (x >= k, or x > k
// when `strict`): on inner separators it consults the hints first.
template <class Key, class Hint, class Cmp>
struct KeyBound {
  const Cmp& cmp;
  // Small keys are held by value: a key may be a temporary made from an
  // entry (a compact reference converted to the pointer it stands for).
  std::conditional_t<std::is_trivially_copyable_v<Key> && sizeof(Key) <= 16, Key, const Key&> k;
  Hint kh;
  bool strict;
  bool operator()(const Key& x) const { return holds(cmp(x, k)); }
  bool operator()(const Hint& hx, const Key& x) const {
    const int c = hint_compare<Hint>(cmp, hx, kh);
    return holds(c != 0 ? c : cmp(x, k));
  }
  bool holds(int c) const { return strict ? c > 0 : c >= 0; }
};

template <class Entry, class Key, class KeyOf, std::size_t N, class Hint = NoHint>
struct BTree {
  static_assert(N >= 8 && N <= 1024);
  static constexpr std::size_t kMin = N / 4;

  // Nodes come from and go back to the thread's NodeCache.
  template <class Node>
  struct Cached {
    static void* operator new(std::size_t) {
      static_assert(alignof(Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
      return NodeCache<sizeof(Node)>::take();
    }
    static void operator delete(void* p) noexcept { NodeCache<sizeof(Node)>::give(p); }
  };
  struct Leaf : NodeHeader, Cached<Leaf> {
    Slots<Entry, N> items;
  };
  struct Inner : NodeHeader, Cached<Inner> {
    Inner() { leaf = false; }
    const Inner* lender = nullptr;  // see "Lent children" above
    std::bitset<N> own;             // with a lender: the children this node holds a reference to
    Slots<Key, N> keys;
    Hint hints[N];  // hints[i] summarises keys[i]
    NodeHeader* kids[N];
  };

  static Leaf* as_leaf(NodeHeader* n) noexcept { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const NodeHeader* n) noexcept { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(NodeHeader* n) noexcept { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const NodeHeader* n) noexcept { return static_cast<const Inner*>(n); }

  // An entry's key: a reference into the entry, or (for entries that encode
  // their key, such as compact references) the key by value.
  using KeyRef = decltype(KeyOf{}(std::declval<const Entry&>()));
  using KeyVal = std::conditional_t<std::is_reference_v<KeyRef>, const Key&, Key>;
  static KeyRef key_of(const Entry& e) noexcept { return KeyOf{}(e); }

  // The smallest key below a node (its first entry or separator).
  static KeyVal first_key(const NodeHeader* n) noexcept {
    return n->leaf ? key_of(as_leaf(n)->items[0]) : as_inner(n)->keys[0];
  }

  // ---- lifetime ----------------------------------------------------------

  static void release(const NodeHeader* cn) noexcept {
    if (!cn) return;
    auto* n = const_cast<NodeHeader*>(cn);
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      l->items.destroy_range(0, l->count);
      delete l;
    } else {
      Inner* in = as_inner(n);
      if (in->lender) {
        for (std::size_t i = 0; i < in->count; ++i)
          if (in->own[i]) release(in->kids[i]);
        release(in->lender);
      } else {
        // Every child's count changes: request them all before the first
        // atomic update waits for its line.
        for (std::size_t i = 0; i < in->count; ++i) __builtin_prefetch(in->kids[i], 1);
        for (std::size_t i = 0; i < in->count; ++i) release(in->kids[i]);
      }
      in->keys.destroy_range(0, in->count);
      delete in;
    }
  }

  // Whether the caller's reference to `n` is its only one and `n` may be
  // changed in place: borrowers never are (see "Lent children").
  static bool unique(const NodeHeader* n) noexcept {
    return n->refs.load(std::memory_order_acquire) == 1 && (n->leaf || !as_inner(n)->lender);
  }

  static NodeHeader* copy(const NodeHeader* n) {
    if (n->leaf) {
      const Leaf* src = as_leaf(n);
      Leaf* l = new Leaf;
      l->items.copy_from(src->items, src->count);
      l->count = src->count;
      return l;
    }
    const Inner* src = as_inner(n);
    Inner* in = new Inner;
    in->keys.copy_from(src->keys, src->count);
    std::copy(src->hints, src->hints + src->count, in->hints);
    share_kids(src->kids, in->kids, src->count);
    in->count = src->count;
    return in;
  }

  // A copy of a borrower takes a reference to every child: it is an ordinary node.
  static void make_unique(NodeHeader*& slot) {
    if (unique(slot)) return;
    NodeHeader* fresh = copy(slot);
    release(slot);
    slot = fresh;
  }

  // ---- search ------------------------------------------------------------

  // First position in [0, count) whose key satisfies `pred` (monotone:
  // false ... false true ... true), or count.
  template <class Pred>
  static std::size_t leaf_first(const Leaf* l, Pred& pred) {
    return first_true(0, l->count, [&](std::size_t i) { return pred(key_of(l->items[i])); });
  }

  // leaf_first for a change: when the keys are pointers (into a log) that a
  // comparison follows, all of the leaf's targets are requested at once
  // before the search asks for a few of them one after another. A batch of
  // changes lands in leaves that are rarely in cache; seeks, which often hit
  // warm leaves, do without.
  template <class Pred>
  static std::size_t leaf_first_for_change(const Leaf* l, Pred& pred) {
    if constexpr (std::is_pointer_v<Key> && !std::is_same_v<Hint, NoHint>) {
      for (std::size_t i = 0; i < l->count; ++i) request(key_of(l->items[i]));
    }
    return leaf_first(l, pred);
  }

  // The last child whose separator fails `pred`. For a key k and
  // pred = (x > k) it is the only child that can hold k. For pred = (x >= k)
  // the first key >= k is in it or is the first key of the next child.
  // A predicate that also takes (hint, key) is asked with the hints.
  template <class Pred>
  static std::size_t inner_child(const Inner* in, Pred& pred) {
    if constexpr (std::is_invocable_r_v<bool, Pred&, const Hint&, const Key&>)
      return first_true(1, in->count, [&](std::size_t i) { return pred(in->hints[i], in->keys[i]); }) - 1;
    else
      return first_true(1, in->count, [&](std::size_t i) { return pred(in->keys[i]); }) - 1;
  }

  // inner_child when the separators before `from` (>= 1) are known to fail.
  template <class Pred>
  static std::size_t inner_child_from(const Inner* in, Pred& pred, std::size_t from) {
    return first_true(from, in->count, [&](std::size_t i) { return pred(in->hints[i], in->keys[i]); }) - 1;
  }

  template <class Cmp>
  static KeyBound<Key, Hint, Cmp> bound(const Cmp& cmp, const Key& k, bool strict) {
    return {cmp, k, hint_of<Hint>(cmp, k), strict};
  }

  // The first position in [lo, hi) at which `at` holds (monotone: false ...
  // false true ... true), or hi. While the range is wide, each round asks at
  // seven evenly spaced positions at once and keeps the stretch between the
  // last that fails and the first that holds: the seven loads do not wait for
  // one another, so a node not in cache costs about one memory wait per
  // round instead of one per halving. The last few positions are halved.
  template <class At>
  static std::size_t first_true(std::size_t lo, std::size_t hi, At at) {
    while (first_true_round(lo, hi, at)) {
    }
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (at(mid)) hi = mid; else lo = mid + 1;
    }
    return lo;
  }

  // One of first_true's wide rounds over [lo, hi), narrowing it to the
  // stretch that holds the answer; false, leaving it as it is, when the
  // stretch is narrow enough to be halved. A round asks at
  // round_position(lo, hi, j) for j in [1, 8).
  static constexpr std::size_t kRoundWays = 8;
  static constexpr std::size_t kHalvedFrom = 16;
  static std::size_t round_position(std::size_t lo, std::size_t hi, std::size_t j) noexcept {
    return lo + j * ((hi - lo) / kRoundWays);
  }
  template <class At>
  static bool first_true_round(std::size_t& lo, std::size_t& hi, At& at) {
    if (hi - lo <= kHalvedFrom) return false;
    const std::size_t step = (hi - lo) / kRoundWays;
    std::size_t failing = 0;
    for (std::size_t j = 1; j < kRoundWays; ++j) failing += at(lo + j * step) ? 0 : 1;
    const std::size_t next_hi = failing == kRoundWays - 1 ? hi : lo + (failing + 1) * step;
    lo = failing == 0 ? lo : lo + failing * step + 1;
    hi = next_hi;
    return true;
  }

  template <class Cmp>
  static const Entry* find(const NodeHeader* n, const Key& k, const Cmp& cmp) {
    if (!n) return nullptr;
    auto pred = [&](const Key& x) { return cmp(x, k) >= 0; };
    auto above = bound(cmp, k, true);
    while (!n->leaf) n = as_inner(n)->kids[inner_child(as_inner(n), above)];
    const Leaf* l = as_leaf(n);
    const std::size_t pos = leaf_first(l, pred);
    if (pos < l->count && cmp(key_of(l->items[pos]), k) == 0) return &l->items[pos];
    return nullptr;
  }

  // The entry with key k, reached through nodes made unique on the way (the
  // nodes an insertion of k changes, so they are copied even when k is
  // absent), or nullptr. The entry may then be changed in place, its key
  // only to an equal one.
  template <class Cmp>
  static Entry* find_unique(NodeHeader*& root, const Key& k, const Cmp& cmp) {
    if (!root) return nullptr;
    auto above = bound(cmp, k, true);
    NodeHeader** slot = &root;
    for (make_unique(*slot); !(*slot)->leaf; make_unique(*slot)) {
      Inner* in = as_inner(*slot);
      slot = &in->kids[inner_child(in, above)];
    }
    Leaf* l = as_leaf(*slot);
    auto pred = [&](const Key& x) { return cmp(x, k) >= 0; };
    const std::size_t pos = leaf_first(l, pred);
    return pos < l->count && cmp(key_of(l->items[pos]), k) == 0 ? &l->items[pos] : nullptr;
  }

  // ---- insertion ---------------------------------------------------------

  // Inserts into the subtree in `slot` (made unique on the way). Returns the
  // new right sibling when the node split, else nullptr. `inserted` is false
  // when an equal key was present (then replaced when `replace`).
  template <class Cmp>
  static NodeHeader* insert_rec(NodeHeader*& slot, Entry&& e, const Cmp& cmp, bool replace, bool& inserted) {
    make_unique(slot);
    const Key& k = key_of(e);
    auto pred = [&](const Key& x) { return cmp(x, k) >= 0; };
    if (slot->leaf) {
      Leaf* l = as_leaf(slot);
      const std::size_t pos = leaf_first_for_change(l, pred);
      if (pos < l->count && cmp(key_of(l->items[pos]), k) == 0) {
        inserted = false;
        if (replace) l->items[pos] = std::move(e);
        return nullptr;
      }
      inserted = true;
      if (l->count < N) {
        l->items.open(pos, l->count);
        l->items.construct(pos, std::move(e));
        ++l->count;
        return nullptr;
      }
      Leaf* right = new Leaf;
      // Appending past the end leaves the left leaf three quarters full
      // (right gets kMin entries), so ascending inserts (new entities, new
      // transactions) leave well-filled leaves behind instead of half-full ones.
      const std::size_t half = pos == N ? N - kMin : N / 2;
      right->items.take(l->items, half, 0, N - half);
      right->count = static_cast<std::uint16_t>(N - half);
      l->count = static_cast<std::uint16_t>(half);
      const bool into_left = pos <= half;
      Leaf* target = into_left ? l : right;
      const std::size_t at = into_left ? pos : pos - half;
      target->items.open(at, target->count);
      target->items.construct(at, std::move(e));
      ++target->count;
      return right;
    }
    Inner* in = as_inner(slot);
    auto above = bound(cmp, k, true);
    const std::size_t i = inner_child(in, above);
    NodeHeader* split = insert_rec(in->kids[i], std::move(e), cmp, replace, inserted);
    if (!split) return nullptr;
    return inner_insert(in, i + 1, split, cmp);
  }

  // Puts child `kid` (with separator first_key(kid)) at position `pos`;
  // returns the new right sibling if `in` had to split.
  template <class Cmp>
  static NodeHeader* inner_insert(Inner* in, std::size_t pos, NodeHeader* kid, const Cmp& cmp) {
    if (in->count < N) {
      place_kid(in, pos, kid, cmp);
      return nullptr;
    }
    Inner* right = new Inner;
    const std::size_t half = pos == N ? N - kMin : N / 2;  // as for leaves
    right->keys.take(in->keys, half, 0, N - half);
    std::copy(in->hints + half, in->hints + N, right->hints);
    std::copy(in->kids + half, in->kids + N, right->kids);
    right->count = static_cast<std::uint16_t>(N - half);
    in->count = static_cast<std::uint16_t>(half);
    if (pos <= half) place_kid(in, pos, kid, cmp); else place_kid(right, pos - half, kid, cmp);
    return right;
  }

  template <class Cmp>
  static void place_kid(Inner* in, std::size_t pos, NodeHeader* kid, const Cmp& cmp) {
    in->keys.open(pos, in->count);
    in->keys.construct(pos, first_key(kid));
    std::copy_backward(in->hints + pos, in->hints + in->count, in->hints + in->count + 1);
    in->hints[pos] = hint_of<Hint>(cmp, in->keys[pos]);
    std::copy_backward(in->kids + pos, in->kids + in->count, in->kids + in->count + 1);
    in->kids[pos] = kid;
    ++in->count;
  }

  template <class Cmp>
  static bool insert(NodeHeader*& root, Entry e, const Cmp& cmp, bool replace) {
    if (!root) {
      Leaf* l = new Leaf;
      l->items.construct(0, std::move(e));
      l->count = 1;
      root = l;
      return true;
    }
    bool inserted = false;
    NodeHeader* split = insert_rec(root, std::move(e), cmp, replace, inserted);
    if (split) {
      Inner* top = new Inner;
      top->keys.construct(0, first_key(root));
      top->keys.construct(1, first_key(split));
      top->hints[0] = hint_of<Hint>(cmp, top->keys[0]);
      top->hints[1] = hint_of<Hint>(cmp, top->keys[1]);
      top->kids[0] = root;
      top->kids[1] = split;
      top->count = 2;
      root = top;
    }
    return inserted;
  }

  // ---- batched insertion -------------------------------------------------
  //
  // Inserts a run of entries with strictly ascending keys in one left-to-right
  // pass: the result equals inserting them one by one (an equal key present
  // is replaced), but each node on the way is visited once for all the
  // entries below it, and a shared node is never copied and then changed:
  // its replacement is written from the old node and the entries directly.
  // Only trivially copyable entries (index pointers) take this path, so
  // entries move between nodes and scratch buffers as bytes.

  // What one entry of a batch found where it went: an equal key (which it
  // replaced), or else the old entries on either side of it, as far as the
  // leaf it went into holds them.
  struct Landing {
    bool present = false;
    bool has_before = false;
    bool has_after = false;
    Entry before{};
    Entry after{};
  };

  // Where one entry of a batch goes in the old tree: the child taken at each
  // inner level, the leaf, and the first old entry of the leaf at or above
  // it (`pos`, `equal` when its key is the entry's). [lo, hi) is the stretch
  // of the leaf still to be searched while the position is being found.
  struct Spot {
    const Leaf* leaf;
    std::uint16_t pos, lo, hi;
    bool equal;
    std::uint16_t path[kMaxDepth];
  };

  // The entries [from, to) of a batch that go below child `child`, and the
  // nodes [pieces_from, pieces_to) of the level's `pieces` that replace it.
  struct Group {
    std::size_t child, from, to;
    std::size_t pieces_from = 0, pieces_to = 0;
  };

  // Scratch shared by one batch: the spots of its entries, merged leaf
  // entries, and per tree level the groups and children being gathered for
  // a node and the nodes a call leaves behind.
  struct PutScratch {
    const Entry* first = nullptr;  // entries[0]: spots[e - first] belongs to entry e
    std::unique_ptr<Spot[]> spots;  // written by locate before anything reads them
    std::vector<Entry> items;
    struct Level {
      std::vector<Group> groups;
      std::vector<NodeHeader*> pieces;
      std::vector<Key> keys;
      std::vector<Hint> hints;
      std::vector<NodeHeader*> kids;
      std::vector<NodeHeader*> out;
    };
    Level levels[kMaxDepth + 1];
  };

  // The size of the next node cut from `left` entries (or children). Up to a
  // node's width, all of them; past it, as many equal nodes as needed, or,
  // when the new entries all come after the old ones (ascending inserts),
  // nodes three quarters full, as one-by-one appends leave them.
  static std::size_t next_piece(std::size_t left, bool append) noexcept {
    if (left <= N) return left;
    if (append) return N - kMin;  // leaves more than N - (N - kMin) = kMin behind
    const std::size_t pieces = (left + N - 1) / N;
    return (left + pieces - 1) / pieces;
  }

  // Returns the number of new keys; landings[i], when given, tells what
  // entries[i] found.
  template <class Cmp>
  static std::size_t insert_sorted(NodeHeader*& root, std::span<const Entry> entries, const Cmp& cmp, Landing* landings) {
    static_assert(std::is_trivially_copyable_v<Entry>);
    if (entries.empty()) return 0;
    PutScratch scratch;
    bool owned = true;
    if (!root) root = new Leaf;
    else owned = unique(root);
    scratch.first = entries.data();
    scratch.spots.reset(new Spot[entries.size()]);
    locate(root, entries, cmp, scratch.spots.get());
    std::size_t added = 0;
    put_rec(root, owned, entries.data(), entries.data() + entries.size(), cmp, landings, scratch, 0, added);
    if (!owned) release(root);  // the reference this tree held; the old root lives on in its other owners
    std::vector<NodeHeader*> level = std::move(scratch.levels[0].out);
    while (level.size() > 1) {  // the root split: grow the tree
      std::vector<NodeHeader*> up;
      for (std::size_t at = 0; at < level.size();) {
        const std::size_t take = next_piece(level.size() - at, false);
        up.push_back(inner_over(std::span(level).subspan(at, take), cmp));
        at += take;
      }
      level = std::move(up);
    }
    root = level[0];
    return added;
  }

  // Finds the spot of every entry in the (unchanged) tree below `root`:
  // first the routes through the inner nodes, then the searches in the
  // leaves, interleaved so that the cache misses of different leaves overlap.
  template <class Cmp>
  static void locate(const NodeHeader* root, std::span<const Entry> entries, const Cmp& cmp, Spot* spots) {
    const std::size_t n = entries.size();
    std::size_t height = 0;  // inner levels: a route stops at the leaf without reading it
    for (const NodeHeader* x = root; !x->leaf; x = as_inner(x)->kids[0]) ++height;
    // The routes through the inner nodes. Entries are sorted, so each route
    // runs at or after the one before it: at every level the previous
    // route's child is bounded above by a fence (the separator after it, or
    // its parent's fence when it is the last child; none on the right
    // edge), and an entry below the fences of the top `kept` levels takes
    // the same children there. It searches again only from the first level
    // whose fence it passes, in that node from the child after the previous
    // one. Fences tighten with depth, so the kept levels are found from the
    // bottom up, a fence inherited from the parent skipped unasked.
    struct Fence {
      const Inner* in = nullptr;  // nullptr: unbounded
      std::size_t at = 0;
      bool inherited = true;
    };
    const Inner* nodes[kMaxDepth];
    Fence fences[kMaxDepth];
    for (std::size_t k = 0; k < n; ++k) {
      auto above = bound(cmp, key_of(entries[k]), true);
      const auto below_fence = [&](const Fence& f) { return !f.in || above(f.in->hints[f.at], f.in->keys[f.at]); };
      std::size_t kept = 0;  // levels whose child stays
      if (k > 0) {
        // A passed fence that the level below inherited is passed here too.
        kept = height;
        bool passed_inherited = false;
        while (kept > 0 && (passed_inherited || !below_fence(fences[kept - 1]))) {
          passed_inherited = fences[kept - 1].inherited;
          --kept;
        }
        if (kept == height) {
          spots[k].leaf = spots[k - 1].leaf;
          std::copy(spots[k - 1].path, spots[k - 1].path + height, spots[k].path);
          continue;
        }
        std::copy(spots[k - 1].path, spots[k - 1].path + kept, spots[k].path);
      }
      const NodeHeader* x = kept == 0 ? root : nodes[kept - 1]->kids[spots[k].path[kept - 1]];
      for (std::size_t d = kept; d < height; ++d) {
        const Inner* in = as_inner(x);
        // The previous route's child at this level is known to be passed
        // when the level is the first searched again.
        const std::size_t from = k > 0 && d == kept ? spots[k - 1].path[d] + 2u : 1u;
        const std::size_t c = inner_child_from(in, above, from);
        spots[k].path[d] = static_cast<std::uint16_t>(c);
        nodes[d] = in;
        if (c + 1 < in->count) {
          fences[d] = {in, c + 1, false};
          // Sorted entries that spread over many leaves go through the
          // children of this node in order: the next child's hints are
          // likely searched next.
          if (d + 2 == height) {
            const char* hints = reinterpret_cast<const char*>(as_inner(in->kids[c + 1])->hints);
            for (std::size_t b = 0; b < N * sizeof(Hint); b += 64) __builtin_prefetch(hints + b);
          }
        } else {
          fences[d] = d > 0 ? Fence{fences[d - 1].in, fences[d - 1].at, true} : Fence{};
        }
        x = in->kids[c];
      }
      spots[k].leaf = as_leaf(x);
    }
    // Leaf searches. The first entry of each leaf is searched in the old
    // leaf by binary search, kWays searches interleaved: each step compares
    // with the target the search requested on its previous step, and
    // requests the next, so the waits of different leaves overlap. Leaves
    // are requested kAhead searches before theirs starts. The other entries
    // of a leaf then search from the position of the one before them.
    constexpr std::size_t kWays = 16, kAhead = 8;
    const auto starts_leaf = [&](std::size_t k) { return k == 0 || spots[k - 1].leaf != spots[k].leaf; };
    const auto next_start = [&](std::size_t k) {
      while (k < n && !starts_leaf(k)) ++k;
      return k;
    };
    std::size_t requested = 0;   // the next first entry whose leaf is to be requested
    std::size_t leaves_requested = 0, started = 0;
    const auto request_leaves = [&] {
      for (; requested < n && leaves_requested < started + kAhead; requested = next_start(requested + 1)) {
        const char* bytes = reinterpret_cast<const char*>(spots[requested].leaf);
        for (std::size_t b = 0; b < sizeof(Leaf); b += 64) __builtin_prefetch(bytes + b);
        ++leaves_requested;
      }
    };
    // A search's state: [lo, hi) holds the answer; pos is the probe whose
    // target was requested (lo == hi: done).
    const auto probe = [&](Spot& sp) {
      sp.pos = static_cast<std::uint16_t>((sp.lo + sp.hi) / 2u);
      request_target(sp.leaf, sp.pos);
    };
    const auto step = [&](std::size_t k) {
      Spot& sp = spots[k];
      if (cmp(key_of(sp.leaf->items[sp.pos]), key_of(entries[k])) >= 0) sp.hi = sp.pos;
      else sp.lo = static_cast<std::uint16_t>(sp.pos + 1u);
      if (sp.lo < sp.hi) {
        probe(sp);
        return false;
      }
      sp.pos = sp.lo;
      return true;
    };
    std::size_t ways[kWays];
    std::size_t active = 0;
    std::size_t admit = 0;  // the next first entry to start searching
    const auto start_search = [&]() {
      while (admit < n && active < kWays) {
        const std::size_t k = admit;
        admit = next_start(admit + 1);
        ++started;
        request_leaves();
        Spot& sp = spots[k];
        sp.lo = 0;
        sp.hi = sp.leaf->count;
        if (sp.lo == sp.hi) {
          sp.pos = 0;
          continue;
        }
        probe(sp);
        ways[active++] = k;
      }
    };
    admit = next_start(0);
    start_search();
    while (active > 0) {
      for (std::size_t w = 0; w < active;) {
        if (step(ways[w])) {
          ways[w] = ways[--active];
          start_search();
        } else {
          ++w;
        }
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      Spot& sp = spots[k];
      const Leaf* l = sp.leaf;
      const Key& key = key_of(entries[k]);
      if (!starts_leaf(k)) {
        const Spot& prev = spots[k - 1];
        const std::size_t from = prev.pos + (prev.equal ? 1u : 0u);
        sp.pos = static_cast<std::uint16_t>(
            from == l->count || cmp(key_of(l->items[l->count - 1u]), key) < 0
                ? l->count
                : first_true(from, l->count, [&](std::size_t i) { return cmp(key_of(l->items[i]), key) >= 0; }));
      }
      sp.equal = sp.pos < l->count && cmp(key_of(l->items[sp.pos]), key) == 0;
    }
  }

  // Requests the target of a pointer key (what a comparison reads), both
  // of its ends: a target need not sit within one cache line.
  static void request_target(const Leaf* l, std::size_t i) noexcept {
    if constexpr (std::is_pointer_v<Key>) request(key_of(l->items[i]));
  }
  template <class T>
  static void request(const T* p) noexcept {
    __builtin_prefetch(p);
    __builtin_prefetch(reinterpret_cast<const char*>(p) + sizeof(T) - 1);
  }

  // Puts entries [lo, hi), which all belong below `n`, into the subtree of
  // `n`, and leaves the nodes that replace n, in order, in the level's `out`.
  // When `owned`, the caller's reference is n's only one and passes here: n
  // is reused (as the first node left) or freed. Otherwise n is left as it
  // is, and the caller keeps its reference.
  template <class Cmp>
  static void put_rec(NodeHeader* n, bool owned, const Entry* lo, const Entry* hi, const Cmp& cmp, Landing* landings,
                      PutScratch& scratch, std::size_t depth, std::size_t& added) {
    if (n->leaf) put_leaf(as_leaf(n), owned, lo, hi, landings, scratch, depth, added);
    else put_inner(as_inner(n), owned, lo, hi, cmp, landings, scratch, depth, added);
  }

  static void put_leaf(Leaf* l, bool owned, const Entry* lo, const Entry* hi, Landing* landings, PutScratch& scratch,
                       std::size_t depth, std::size_t& added) {
    const std::size_t count = l->count;
    const Spot* spots = scratch.spots.get() + (lo - scratch.first);
    const bool append = spots[0].pos == count;
    std::size_t fresh = 0;
    for (std::size_t k = 0, n = static_cast<std::size_t>(hi - lo); k < n; ++k) fresh += spots[k].equal ? 0 : 1;
    added += fresh;
    const std::size_t total = count + fresh;
    std::vector<NodeHeader*>& out = scratch.levels[depth].out;
    out.clear();
    if (out.capacity() == 0) out.reserve(4);
    // The merge goes straight into the new leaf when one holds it and the
    // old one stays (it is shared); else through the scratch buffer.
    Leaf* direct = total <= N && !owned ? new Leaf : nullptr;
    std::vector<Entry>& buf = scratch.items;
    buf.resize(direct ? 0 : total);
    Entry* to_item = direct ? direct->items.ptr(0) : buf.data();
    const auto take_old = [&](std::size_t from, std::size_t to) {
      std::memcpy(static_cast<void*>(to_item), &l->items[0] + from, (to - from) * sizeof(Entry));
      to_item += to - from;
    };
    std::size_t at = 0;  // the first old entry not yet taken
    for (const Entry* e = lo; e < hi; ++e) {
      const Spot& sp = spots[e - lo];
      take_old(at, sp.pos);
      if (landings) {
        Landing& to = landings[e - lo];
        to = Landing{sp.equal, !sp.equal && sp.pos > 0, !sp.equal && sp.pos < count, {}, {}};
        if (to.has_before) to.before = l->items[sp.pos - 1u];
        if (to.has_after) to.after = l->items[sp.pos];
      }
      std::memcpy(static_cast<void*>(to_item++), e, sizeof(Entry));
      at = sp.pos + (sp.equal ? 1u : 0u);
    }
    take_old(at, count);
    if (direct) {
      direct->count = static_cast<std::uint16_t>(total);
      out.push_back(direct);
      return;
    }
    for (std::size_t from = 0; from < total;) {
      const std::size_t take = next_piece(total - from, append);
      Leaf* dst = out.empty() && owned ? l : new Leaf;
      std::memcpy(static_cast<void*>(dst->items.ptr(0)), buf.data() + from, take * sizeof(Entry));
      dst->count = static_cast<std::uint16_t>(take);
      out.push_back(dst);
      from += take;
    }
  }

  template <class Cmp>
  static void put_inner(Inner* in, bool owned, const Entry* lo, const Entry* hi, const Cmp& cmp, Landing* landings,
                        PutScratch& scratch, std::size_t depth, std::size_t& added) {
    typename PutScratch::Level& lv = scratch.levels[depth];
    if (lv.groups.capacity() == 0) {  // once per level and batch
      lv.groups.reserve(N);
      lv.pieces.reserve(N);
      lv.out.reserve(4);
    }
    const std::size_t count = in->count;
    const bool lends = !owned && !in->lender;
    const auto keep = [&](std::size_t from, std::size_t to) {
      for (std::size_t j = from; j < to; ++j) {
        lv.keys.push_back(in->keys[j]);
        lv.hints.push_back(in->hints[j]);
        lv.kids.push_back(in->kids[j]);
        if (!owned) retain(in->kids[j]);
      }
    };
    // The entries' routes give the groups; every node this pass is going to
    // touch is requested before the first is changed: the children it
    // changes, and, when this node is shared and lends nothing, all the
    // others, whose reference counts the new node takes.
    const Spot* spots = scratch.spots.get() + (lo - scratch.first);
    std::vector<Group>& groups = lv.groups;
    groups.clear();
    for (std::size_t k = 0, n = static_cast<std::size_t>(hi - lo); k < n;) {
      const std::size_t c = spots[k].path[depth];
      std::size_t j = k + 1;
      while (j < n && spots[j].path[depth] == c) ++j;
      groups.push_back({c, k, j});
      k = j;
    }
    if (!owned && !lends) {
      for (std::size_t j = 0; j < count; ++j) __builtin_prefetch(in->kids[j], 1);
    } else {
      for (const Group& gr : groups) __builtin_prefetch(in->kids[gr.child], 1);
    }
    // The changed children first: the counts of the others are taken after,
    // when their lines have had the time to arrive.
    std::vector<NodeHeader*>& pieces = lv.pieces;
    pieces.clear();
    for (Group& gr : groups) {
      NodeHeader* kid = in->kids[gr.child];
      const bool kid_owned = owned && unique(kid);
      put_rec(kid, kid_owned, lo + gr.from, lo + gr.to, cmp, landings ? landings + gr.from : nullptr, scratch,
              depth + 1, added);
      if (owned && !kid_owned) release(kid);  // this node's reference; the kid's other owners keep it
      const std::vector<NodeHeader*>& left = scratch.levels[depth + 1].out;
      gr.pieces_from = pieces.size();
      pieces.insert(pieces.end(), left.begin(), left.end());
      gr.pieces_to = pieces.size();
    }
    // A shared node whose replacement fits in one node (the usual case: a
    // few children changed, none split into more than the room left) is
    // written straight into the new node, the kept stretches of children
    // copied as blocks; only a node that splits, or one changed in place,
    // is gathered in the level's buffers first. The new node borrows the
    // children it keeps from the old one, unless that is a borrower itself.
    std::size_t total = count;
    for (const Group& gr : groups) total += gr.pieces_to - gr.pieces_from - 1;
    std::vector<NodeHeader*>& out = lv.out;
    out.clear();
    if (!owned && total <= N) {
      Inner* dst = new Inner;
      std::size_t w = 0;  // slots of dst written
      const auto keep_into = [&](std::size_t from, std::size_t to) {
        const std::size_t n = to - from;
        std::memcpy(static_cast<void*>(dst->keys.ptr(w)), static_cast<const void*>(in->keys.ptr(from)),
                    n * sizeof(Key));
        std::copy(in->hints + from, in->hints + to, dst->hints + w);
        std::copy(in->kids + from, in->kids + to, dst->kids + w);
        w += n;
      };
      std::size_t next = 0;  // the first child not yet gathered
      for (const Group& gr : groups) {
        const std::size_t c = gr.child;
        keep_into(next, c);
        for (std::size_t p = gr.pieces_from; p < gr.pieces_to; ++p, ++w) {
          const bool first = p == gr.pieces_from;
          dst->keys.construct(w, first ? in->keys[c] : first_key(pieces[p]));
          dst->hints[w] = first ? in->hints[c] : hint_of<Hint>(cmp, dst->keys[w]);
          dst->kids[w] = pieces[p];
          if (lends) dst->own.set(w);
        }
        next = c + 1;
      }
      keep_into(next, count);
      dst->count = static_cast<std::uint16_t>(w);
      out.push_back(dst);
      if (lends) {
        lend(in, dst);
        return;
      }
      // The kept children's counts, in one pass over lines requested above.
      next = 0;
      for (const Group& gr : groups) {
        for (std::size_t j = next; j < gr.child; ++j) retain(in->kids[j]);
        next = gr.child + 1;
      }
      for (std::size_t j = next; j < count; ++j) retain(in->kids[j]);
      return;
    }
    if (lv.kids.capacity() == 0) {  // room for a node and a few splits
      lv.keys.reserve(2 * N);
      lv.hints.reserve(2 * N);
      lv.kids.reserve(2 * N);
    }
    lv.keys.clear();
    lv.hints.clear();
    lv.kids.clear();
    // A shared node that splits is replaced by ordinary nodes: the halves of
    // a node that fills up are mostly left alone from then on (the edge of a
    // growing index moves on), and as borrowers they would keep the old node
    // alive for good.
    if (lends)
      for (std::size_t j = 0; j < count; ++j) __builtin_prefetch(in->kids[j], 1);
    std::size_t next = 0;  // the first child not yet gathered
    bool split_last = false;
    for (const Group& gr : groups) {
      const std::size_t c = gr.child;
      keep(next, c);
      for (std::size_t p = gr.pieces_from; p < gr.pieces_to; ++p) {
        const bool first = p == gr.pieces_from;
        lv.keys.push_back(first ? in->keys[c] : first_key(pieces[p]));
        lv.hints.push_back(first ? in->hints[c] : hint_of<Hint>(cmp, lv.keys.back()));
        lv.kids.push_back(pieces[p]);
      }
      split_last = c + 1 == count && gr.pieces_to - gr.pieces_from > 1;
      next = c + 1;
    }
    keep(next, count);
    for (std::size_t from = 0; from < total;) {
      const std::size_t take = next_piece(total - from, split_last);
      Inner* dst = out.empty() && owned ? in : new Inner;
      std::memcpy(static_cast<void*>(dst->keys.ptr(0)), lv.keys.data() + from, take * sizeof(Key));
      std::copy(lv.hints.begin() + from, lv.hints.begin() + from + take, dst->hints);
      std::copy(lv.kids.begin() + from, lv.kids.begin() + from + take, dst->kids);
      dst->count = static_cast<std::uint16_t>(take);
      out.push_back(dst);
      from += take;
    }
  }

  // Makes `dst`, new and written from `in` with the children marked in its
  // `own` as its own, a borrower of the others from `in`.
  static void lend(const Inner* in, Inner* dst) noexcept {
    if (dst->own.count() == dst->count) return;  // nothing borrowed: an ordinary node
    retain(in);
    dst->lender = in;
  }

  // ---- removal -----------------------------------------------------------

  template <class Cmp>
  static void erase_rec(NodeHeader*& slot, const Key& k, const Cmp& cmp) {
    make_unique(slot);
    auto pred = [&](const Key& x) { return cmp(x, k) >= 0; };
    if (slot->leaf) {
      Leaf* l = as_leaf(slot);
      const std::size_t pos = leaf_first_for_change(l, pred);
      l->items.close(pos, l->count);
      --l->count;
      return;
    }
    Inner* in = as_inner(slot);
    auto above = bound(cmp, k, true);
    const std::size_t i = inner_child(in, above);
    erase_rec(in->kids[i], k, cmp);
    if (in->kids[i]->count < kMin && in->count > 1) rebalance(in, i, cmp);
  }

  // Child i of `in` fell below kMin: merge it with a neighbour, or share the
  // neighbour's entries evenly when both do not fit in one node.
  template <class Cmp>
  static void rebalance(Inner* in, std::size_t i, const Cmp& cmp) {
    const std::size_t l = i > 0 ? i - 1 : i;
    const std::size_t r = l + 1;
    make_unique(in->kids[l]);
    make_unique(in->kids[r]);
    NodeHeader* left = in->kids[l];
    NodeHeader* right = in->kids[r];
    const std::size_t total = left->count + right->count;
    if (left->leaf) {
      Leaf* a = as_leaf(left);
      Leaf* b = as_leaf(right);
      if (total <= N) {
        a->items.take(b->items, 0, a->count, b->count);
        a->count = static_cast<std::uint16_t>(total);
        b->count = 0;
        remove_kid(in, r);
        return;
      }
      shift_leaf(a, b, total / 2);
      in->keys[r] = key_of(b->items[0]);
      in->hints[r] = hint_of<Hint>(cmp, in->keys[r]);
      return;
    }
    Inner* a = as_inner(left);
    Inner* b = as_inner(right);
    b->keys[0] = in->keys[r];  // the parent's separator is b's true lower bound
    b->hints[0] = in->hints[r];
    if (total <= N) {
      a->keys.take(b->keys, 0, a->count, b->count);
      std::copy(b->hints, b->hints + b->count, a->hints + a->count);
      std::copy(b->kids, b->kids + b->count, a->kids + a->count);
      a->count = static_cast<std::uint16_t>(total);
      b->count = 0;
      remove_kid(in, r);
      return;
    }
    shift_inner(a, b, total / 2);
    in->keys[r] = b->keys[0];
    in->hints[r] = b->hints[0];
  }

  // Moves entries across the boundary so that `a` ends with `want` entries.
  static void shift_leaf(Leaf* a, Leaf* b, std::size_t want) {
    if (a->count < want) {
      const std::size_t n = want - a->count;
      a->items.take(b->items, 0, a->count, n);
      b->items.take(b->items, n, 0, b->count - n);
      b->count = static_cast<std::uint16_t>(b->count - n);
    } else {
      const std::size_t n = a->count - want;
      for (std::size_t j = b->count; j-- > 0;) b->items.take(b->items, j, j + n, 1);
      b->items.take(a->items, want, 0, n);
      b->count = static_cast<std::uint16_t>(b->count + n);
    }
    a->count = static_cast<std::uint16_t>(want);
  }

  static void shift_inner(Inner* a, Inner* b, std::size_t want) {
    if (a->count < want) {
      const std::size_t n = want - a->count;
      a->keys.take(b->keys, 0, a->count, n);
      std::copy(b->hints, b->hints + n, a->hints + a->count);
      std::copy(b->kids, b->kids + n, a->kids + a->count);
      b->keys.take(b->keys, n, 0, b->count - n);
      std::copy(b->hints + n, b->hints + b->count, b->hints);
      std::copy(b->kids + n, b->kids + b->count, b->kids);
      b->count = static_cast<std::uint16_t>(b->count - n);
    } else {
      const std::size_t n = a->count - want;
      for (std::size_t j = b->count; j-- > 0;) b->keys.take(b->keys, j, j + n, 1);
      std::copy_backward(b->hints, b->hints + b->count, b->hints + b->count + n);
      std::copy_backward(b->kids, b->kids + b->count, b->kids + b->count + n);
      b->keys.take(a->keys, want, 0, n);
      std::copy(a->hints + want, a->hints + a->count, b->hints);
      std::copy(a->kids + want, a->kids + a->count, b->kids);
      b->count = static_cast<std::uint16_t>(b->count + n);
    }
    a->count = static_cast<std::uint16_t>(want);
  }

  // Drops child `pos` (already emptied into its neighbour) from `in`.
  static void remove_kid(Inner* in, std::size_t pos) {
    release(in->kids[pos]);
    in->keys.close(pos, in->count);
    std::copy(in->hints + pos + 1, in->hints + in->count, in->hints + pos);
    std::copy(in->kids + pos + 1, in->kids + in->count, in->kids + pos);
    --in->count;
  }

  template <class Cmp>
  static bool erase(NodeHeader*& root, const Key& k, const Cmp& cmp) {
    if (!find(root, k, cmp)) return false;  // absent: change nothing, copy nothing
    erase_rec(root, k, cmp);
    if (root->count == 0) {
      release(root);
      root = nullptr;
    } else if (!root->leaf && root->count == 1) {
      NodeHeader* only = as_inner(root)->kids[0];
      retain(only);
      release(root);
      root = only;
    }
    return true;
  }

  // ---- bulk loading ------------------------------------------------------

  // A new inner node over `kids` (at most N, in key order), taking over the
  // references the caller holds to them.
  template <class Cmp>
  static Inner* inner_over(std::span<NodeHeader* const> kids, const Cmp& cmp) {
    Inner* in = new Inner;
    for (std::size_t q = 0; q < kids.size(); ++q) {
      in->kids[q] = kids[q];
      in->keys.construct(q, first_key(kids[q]));
      in->hints[q] = hint_of<Hint>(cmp, in->keys[q]);
    }
    in->count = static_cast<std::uint16_t>(kids.size());
    return in;
  }

  // Builds a tree from entries in strictly ascending key order, bottom-up,
  // with every node as full as the count allows (sizes differ by at most 1).
  // The entries (or what an entry is made from) are moved from.
  template <class Cmp, class Src>
  static NodeHeader* from_sorted(std::span<Src> entries, const Cmp& cmp) {
    if (entries.empty()) return nullptr;
    std::vector<NodeHeader*> level;
    const std::size_t n = entries.size();
    const std::size_t leaves = (n + N - 1) / N;
    level.reserve(leaves);
    std::size_t at = 0;
    for (std::size_t j = 0; j < leaves; ++j) {
      const std::size_t take = n / leaves + (j < n % leaves ? 1 : 0);
      Leaf* l = new Leaf;
      for (std::size_t q = 0; q < take; ++q) l->items.construct(q, std::move(entries[at + q]));
      l->count = static_cast<std::uint16_t>(take);
      at += take;
      level.push_back(l);
    }
    while (level.size() > 1) {
      const std::size_t m = level.size();
      const std::size_t parents = (m + N - 1) / N;
      std::vector<NodeHeader*> up;
      up.reserve(parents);
      std::size_t pos = 0;
      for (std::size_t j = 0; j < parents; ++j) {
        const std::size_t take = m / parents + (j < m % parents ? 1 : 0);
        up.push_back(inner_over(std::span(level).subspan(pos, take), cmp));
        pos += take;
      }
      level = std::move(up);
    }
    return level[0];
  }

  // ---- checking (tests) --------------------------------------------------

  // Verifies order, separators and fill; returns the number of entries or -1.
  template <class Cmp>
  static long long check(const NodeHeader* n, const Cmp& cmp, bool is_root, int& depth) {
    if (!n) { depth = 0; return 0; }
    if (!is_root && n->count < kMin) return -1;
    if (n->count == 0 || n->count > N) return -1;
    if (n->leaf) {
      const Leaf* l = as_leaf(n);
      for (std::size_t i = 1; i < l->count; ++i)
        if (cmp(key_of(l->items[i - 1]), key_of(l->items[i])) >= 0) return -1;
      depth = 1;
      return l->count;
    }
    const Inner* in = as_inner(n);
    if (is_root && in->count < 2) return -1;
    // A borrower borrows something, from an ordinary node.
    if (in->lender && (in->lender->lender || in->own.count() >= in->count)) return -1;
    long long total = 0;
    int child_depth = -1;
    for (std::size_t i = 0; i < in->count; ++i) {
      int d = 0;
      const long long c = check(in->kids[i], cmp, false, d);
      if (c < 0 || (child_depth >= 0 && d != child_depth)) return -1;
      child_depth = d;
      if (i > 0 && cmp(min_key(in->kids[i]), in->keys[i]) < 0) return -1;
      if (i > 0 && !(in->hints[i] == hint_of<Hint>(cmp, in->keys[i]))) return -1;
      if (i + 1 < in->count && cmp(last_key(in->kids[i]), in->keys[i + 1]) >= 0) return -1;
      total += c;
    }
    depth = child_depth + 1;
    return total;
  }

  static KeyVal min_key(const NodeHeader* n) noexcept {
    while (!n->leaf) n = as_inner(n)->kids[0];
    return key_of(as_leaf(n)->items[0]);
  }

  static KeyVal last_key(const NodeHeader* n) noexcept {
    while (!n->leaf) n = as_inner(n)->kids[n->count - 1];
    return key_of(as_leaf(n)->items[n->count - 1]);
  }
};

}  // namespace zetrel::pds::detail
