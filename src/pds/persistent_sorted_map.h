#pragma once

// Persistent (immutable, structurally shared) sorted set and map.
//
//   PersistentSortedSet<K, Cmp>   sorted unique keys
//   PersistentSortedMap<K, V, Cmp> sorted unique keys with a value each
//
// Every update returns a new version and leaves the receiver unchanged; the
// versions share all nodes that the update did not touch, so an update costs
// O(log n) time and memory. Copies are O(1). A transient batches many updates:
// it copies each shared node at most once and changes its own copies in
// place; `persistent()` hands the result back as an ordinary value. Versions
// may be read and dropped on any number of threads; a transient belongs to one
// thread.
//
// Cmp is a three-way comparator: cmp(a, b) returns a std::*_ordering or an
// integer (< 0, 0, > 0). It may carry state (copied into every version).
// N is the node width.

#include <compare>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "pds/detail/sorted_tree.h"

namespace zetrel::pds {

namespace detail {
struct KeyIsEntry {
  template <class K>
  const K& operator()(const K& k) const noexcept { return k; }
};
// For entries that encode their key and convert to it (compact references).
template <class K>
struct KeyByConversion {
  template <class E>
  K operator()(const E& e) const noexcept { return static_cast<K>(e); }
};
template <class K, class E>
using SetKeyOf = std::conditional_t<std::is_same_v<K, E>, KeyIsEntry, KeyByConversion<K>>;
struct KeyOfPair {
  template <class P>
  const typename P::first_type& operator()(const P& p) const noexcept { return p.first; }
};
}  // namespace detail

inline constexpr std::size_t kDefaultNodeWidth = 64;

template <class K, class Cmp, std::size_t N, class E>
class TransientSortedSet;

// E is what a leaf stores for a key: K itself, or a compact type that
// converts to K and is constructible from it.
template <class K, class Cmp = std::compare_three_way, std::size_t N = kDefaultNodeWidth, class E = K>
class PersistentSortedSet : public detail::SortedTree<E, K, detail::SetKeyOf<K, E>, Cmp, N> {
  using Base = detail::SortedTree<E, K, detail::SetKeyOf<K, E>, Cmp, N>;

 public:
  using Base::Base;
  PersistentSortedSet(Base b) : Base(std::move(b)) {}

  // Builds from keys in strictly ascending order (the caller guarantees it),
  // bottom-up with full nodes.
  static PersistentSortedSet from_sorted(std::vector<E> keys, Cmp cmp = Cmp()) {
    return from_sorted(std::span<E>(keys), std::move(cmp));
  }
  // The same from keys (or what leaves store for them) held elsewhere; they
  // are moved from.
  template <class Src>
    requires std::is_same_v<Src, E> || std::is_same_v<Src, K>
  static PersistentSortedSet from_sorted(std::span<Src> keys, Cmp cmp = Cmp()) {
    detail::NodeHeader* root = Base::Tree::from_sorted(keys, detail::ThreeWay<Cmp>{cmp});
    return Base::adopt(root, keys.size(), std::move(cmp));
  }

  // A version with `k` added (or, when present, replaced by `k`).
  PersistentSortedSet insert(E k) const {
    PersistentSortedSet next = *this;
    next.insert_mut(std::move(k), true);
    return next;
  }
  // A version without `k`; shares the receiver's root when `k` is absent.
  PersistentSortedSet erase(const K& k) const {
    PersistentSortedSet next = *this;
    next.erase_mut(k);
    return next;
  }

  TransientSortedSet<K, Cmp, N, E> transient() const { return TransientSortedSet<K, Cmp, N, E>(*this); }
};

template <class K, class Cmp, std::size_t N, class E = K>
class TransientSortedSet : public detail::SortedTree<E, K, detail::SetKeyOf<K, E>, Cmp, N> {
  using Base = detail::SortedTree<E, K, detail::SetKeyOf<K, E>, Cmp, N>;

 public:
  explicit TransientSortedSet(Cmp cmp = Cmp()) : Base(std::move(cmp)) {}
  explicit TransientSortedSet(const PersistentSortedSet<K, Cmp, N, E>& from) : Base(from) {}

  // True when `k` was new; an equal key already present is replaced by `k`.
  bool insert(E k) { return this->insert_mut(std::move(k), true); }
  // True when `k` was new; an equal key already present is kept.
  bool insert_new(E k) { return this->insert_mut(std::move(k), false); }
  bool erase(const K& k) { return this->erase_mut(k); }
  // Inserts `keys`, which must be in strictly ascending order, with the
  // outcome of insert() on each in turn, in one pass over the tree. When
  // `landings` is given, landings[i] tells whether keys[i] replaced an equal
  // key, and otherwise which keys it went between (each side only when the
  // node it went into holds it). Returns the number of new keys. For
  // trivially copyable keys.
  std::size_t insert_sorted(std::span<const E> keys, typename Base::Landing* landings = nullptr) {
    return this->insert_sorted_mut(keys, landings);
  }

  // The current contents as a persistent value. The transient stays usable;
  // later changes copy what the returned value shares.
  PersistentSortedSet<K, Cmp, N, E> persistent() const& { return PersistentSortedSet<K, Cmp, N, E>(Base(*this)); }
  PersistentSortedSet<K, Cmp, N, E> persistent() && {
    return PersistentSortedSet<K, Cmp, N, E>(Base(std::move(*this)));
  }
};

template <class K, class V, class Cmp, std::size_t N>
class TransientSortedMap;

template <class K, class V, class Cmp = std::compare_three_way, std::size_t N = kDefaultNodeWidth>
class PersistentSortedMap : public detail::SortedTree<std::pair<K, V>, K, detail::KeyOfPair, Cmp, N> {
  using Base = detail::SortedTree<std::pair<K, V>, K, detail::KeyOfPair, Cmp, N>;

 public:
  using Base::Base;
  PersistentSortedMap(Base b) : Base(std::move(b)) {}

  // Builds from entries with strictly ascending keys (the caller guarantees it).
  static PersistentSortedMap from_sorted(std::vector<std::pair<K, V>> entries, Cmp cmp = Cmp()) {
    detail::NodeHeader* root = Base::Tree::from_sorted(std::span(entries), detail::ThreeWay<Cmp>{cmp});
    return Base::adopt(root, entries.size(), std::move(cmp));
  }

  const V* find(const K& k) const {
    const auto* e = this->find_entry(k);
    return e ? &e->second : nullptr;
  }

  PersistentSortedMap insert_or_assign(K k, V v) const {
    PersistentSortedMap next = *this;
    next.insert_mut({std::move(k), std::move(v)}, true);
    return next;
  }
  PersistentSortedMap erase(const K& k) const {
    PersistentSortedMap next = *this;
    next.erase_mut(k);
    return next;
  }

  TransientSortedMap<K, V, Cmp, N> transient() const { return TransientSortedMap<K, V, Cmp, N>(*this); }
};

template <class K, class V, class Cmp, std::size_t N>
class TransientSortedMap : public detail::SortedTree<std::pair<K, V>, K, detail::KeyOfPair, Cmp, N> {
  using Base = detail::SortedTree<std::pair<K, V>, K, detail::KeyOfPair, Cmp, N>;

 public:
  explicit TransientSortedMap(Cmp cmp = Cmp()) : Base(std::move(cmp)) {}
  explicit TransientSortedMap(const PersistentSortedMap<K, V, Cmp, N>& from) : Base(from) {}

  const V* find(const K& k) const {
    const auto* e = this->find_entry(k);
    return e ? &e->second : nullptr;
  }
  // The value under `k`, to be changed in place, or nullptr. Either way the
  // nodes on the path to `k` are this transient's own afterwards (as an
  // insertion of `k` would leave them), so a following insert or erase of
  // `k` copies nothing more.
  V* find_for_update(const K& k) {
    auto* e = Base::Tree::find_unique(this->root_, k, this->cmp_);
    return e ? &e->second : nullptr;
  }
  // True when the key was new.
  bool insert_or_assign(K k, V v) { return this->insert_mut({std::move(k), std::move(v)}, true); }
  bool erase(const K& k) { return this->erase_mut(k); }

  PersistentSortedMap<K, V, Cmp, N> persistent() const& { return PersistentSortedMap<K, V, Cmp, N>(Base(*this)); }
  PersistentSortedMap<K, V, Cmp, N> persistent() && { return PersistentSortedMap<K, V, Cmp, N>(Base(std::move(*this))); }
};

}  // namespace zetrel::pds
