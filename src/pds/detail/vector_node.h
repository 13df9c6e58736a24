#pragma once

// Nodes of PersistentVector: a radix trie of fixed width with reference-counted
// nodes. Leaves hold up to kWidth elements; inner nodes hold up to kWidth
// children. `count` is the number of live slots. Uniqueness (a count of one
// reference) allows a node to be changed in place, as in the B+tree.

#include <cstddef>
#include <cstdint>

#include "pds/detail/btree.h"
#include "pds/detail/slots.h"

namespace zetrel::pds::detail {

inline constexpr unsigned kVectorBits = 5;
inline constexpr std::size_t kVectorWidth = std::size_t{1} << kVectorBits;
inline constexpr std::size_t kVectorMask = kVectorWidth - 1;

template <class T>
struct VectorNodes {
  struct Leaf : NodeHeader {
    Slots<T, kVectorWidth> items;
  };
  struct Inner : NodeHeader {
    Inner() { leaf = false; }
    NodeHeader* kids[kVectorWidth];
  };

  static Leaf* as_leaf(NodeHeader* n) noexcept { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const NodeHeader* n) noexcept { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(NodeHeader* n) noexcept { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const NodeHeader* n) noexcept { return static_cast<const Inner*>(n); }

  static void release(const NodeHeader* cn) noexcept {
    if (!cn) return;
    auto* n = const_cast<NodeHeader*>(cn);
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      as_leaf(n)->items.destroy_range(0, n->count);
      delete as_leaf(n);
    } else {
      for (std::size_t i = 0; i < n->count; ++i) release(as_inner(n)->kids[i]);
      delete as_inner(n);
    }
  }

  static NodeHeader* copy(const NodeHeader* n) {
    if (n->leaf) {
      Leaf* l = new Leaf;
      l->items.copy_from(as_leaf(n)->items, n->count);
      l->count = n->count;
      return l;
    }
    Inner* in = new Inner;
    share_kids(as_inner(n)->kids, in->kids, n->count);
    in->count = n->count;
    return in;
  }

  static void make_unique(NodeHeader*& slot) { ensure_unique<VectorNodes>(slot); }

  // A chain of single-child inner nodes above `leaf` reaching level `shift`.
  static NodeHeader* new_path(unsigned shift, NodeHeader* leaf) {
    if (shift == 0) return leaf;
    Inner* in = new Inner;
    in->kids[0] = new_path(shift - kVectorBits, leaf);
    in->count = 1;
    return in;
  }

  // Hangs the full `leaf` at element offset `index` below `slot` (level `shift`).
  static void push_leaf(NodeHeader*& slot, unsigned shift, std::size_t index, NodeHeader* leaf) {
    make_unique(slot);
    Inner* in = as_inner(slot);
    const std::size_t sub = (index >> shift) & kVectorMask;
    if (shift == kVectorBits) {
      in->kids[sub] = leaf;
      in->count = static_cast<std::uint16_t>(sub + 1);
    } else if (sub < in->count) {
      push_leaf(in->kids[sub], shift - kVectorBits, index, leaf);
    } else {
      in->kids[sub] = new_path(shift - kVectorBits, leaf);
      in->count = static_cast<std::uint16_t>(sub + 1);
    }
  }

  static const Leaf* leaf_at(const NodeHeader* root, unsigned shift, std::size_t index) noexcept {
    const NodeHeader* n = root;
    for (unsigned s = shift; s > 0; s -= kVectorBits) n = as_inner(n)->kids[(index >> s) & kVectorMask];
    return as_leaf(n);
  }

  // The leaf holding `index`, made unique along the whole path.
  static Leaf* unique_leaf_at(NodeHeader*& root, unsigned shift, std::size_t index) {
    NodeHeader** slot = &root;
    make_unique(*slot);
    for (unsigned s = shift; s > 0; s -= kVectorBits) {
      slot = &as_inner(*slot)->kids[(index >> s) & kVectorMask];
      make_unique(*slot);
    }
    return as_leaf(*slot);
  }
};

}  // namespace zetrel::pds::detail
