#pragma once

// Sets of value tuples for the memo table of rule results and the record of
// rows a rule body has already taken through its tail.
//
// Recursive rules add and look up a tuple for every row they produce, so a
// set keeps all its tuples in one array, one after another in insertion order
// (`arity` values each), and finds them through an open-addressing table of
// their positions: adding a tuple copies its values and allocates nothing
// once the arrays have grown, and a lookup compares stored hashes before it
// reads any value.
//
// Not thread-safe; a set belongs to one run.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/value.h"

namespace zetrel::query {

// The equality of Value, with the inline variants (whose payload is one word)
// compared here and the boxed ones left to Value itself.
[[gnu::always_inline]] inline bool same_value(const core::Value& a, const core::Value& b) noexcept {
  using K = core::Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Str:
    case K::Bytes:
    case K::Uuid:
    case K::Sealed: return a == b;
    default: return a.as_long() == b.as_long();  // the payload word
  }
}

class TupleSet {
 public:
  TupleSet() = default;

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  // Tuple `i` in insertion order; valid until the next insert.
  std::span<const core::Value> operator[](std::size_t i) const noexcept {
    return {values_.data() + i * arity_, arity_};
  }

  bool contains(std::span<const core::Value> tuple) const noexcept;
  // Adds a copy of `tuple` unless an equal one is present; true when added.
  // Every tuple of a set has the length of the first one added.
  bool insert(std::span<const core::Value> tuple);

 private:
  static std::uint64_t hash(std::span<const core::Value> tuple) noexcept;
  // The table slot holding `tuple`, or the empty slot where it would go.
  std::size_t probe(std::span<const core::Value> tuple, std::uint64_t h) const noexcept;
  void grow();

  std::size_t arity_ = 0;
  std::size_t count_ = 0;
  std::vector<core::Value> values_;    // count_ * arity_ values
  std::vector<std::uint64_t> hashes_;  // per tuple, for growing the table
  // A power of two of slots, at most half of them used: 0 for an empty slot,
  // else the high 32 bits of the tuple's hash and its index plus one.
  std::vector<std::uint64_t> table_;
};

}  // namespace zetrel::query
