#include "query/rule_memo.h"

#include <cassert>
#include <functional>
#include <string_view>

namespace zetrel::query {

namespace {

// The finaliser of a 64-bit mixing hash: every input bit reaches every
// output bit, so both the slot (low bits) and the tag (high bits) spread
// even for ids that differ only in their last bits.
constexpr std::uint64_t avalanche(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Consistent with same_value: Str and Bytes hash their bytes, Uuid its two
// halves, Sealed values (equal by class, epoch, type and body) by kind alone,
// the inline variants their payload word.
std::uint64_t value_hash(const core::Value& v) noexcept {
  using K = core::Value::Kind;
  const auto kind = static_cast<std::uint64_t>(v.kind());
  switch (v.kind()) {
    case K::Str: return kind ^ std::hash<std::string_view>{}(v.as_str());
    case K::Bytes: {
      const core::ByteSpan b = v.as_bytes();
      return kind ^ std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case K::Uuid: return avalanche(v.as_uuid().hi ^ kind) ^ v.as_uuid().lo;
    case K::Sealed: return kind;
    default: return static_cast<std::uint64_t>(v.as_long()) + (kind << 56) + kind;
  }
}

constexpr std::uint64_t kIndexMask = 0xffffffffULL;

}  // namespace

std::uint64_t TupleSet::hash(std::span<const core::Value> tuple) noexcept {
  std::uint64_t h = tuple.size();
  for (const core::Value& v : tuple) h = avalanche(h ^ value_hash(v)) + 0x9e3779b97f4a7c15ULL;
  return avalanche(h);
}

std::size_t TupleSet::probe(std::span<const core::Value> tuple, std::uint64_t h) const noexcept {
  const std::size_t mask = table_.size() - 1;
  const std::uint64_t tag = h & ~kIndexMask;
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const std::uint64_t slot = table_[at];
    if (slot == 0) return at;
    if ((slot & ~kIndexMask) != tag) continue;
    const core::Value* stored = values_.data() + ((slot & kIndexMask) - 1) * arity_;
    bool equal = true;
    for (std::size_t i = 0; i < arity_ && equal; ++i) equal = same_value(stored[i], tuple[i]);
    if (equal) return at;
  }
}

bool TupleSet::contains(std::span<const core::Value> tuple) const noexcept {
  if (count_ == 0 || tuple.size() != arity_) return false;
  return table_[probe(tuple, hash(tuple))] != 0;
}

bool TupleSet::insert(std::span<const core::Value> tuple) {
  if (count_ == 0) arity_ = tuple.size();
  assert(tuple.size() == arity_);
  if (2 * (count_ + 1) > table_.size()) grow();
  const std::uint64_t h = hash(tuple);
  const std::size_t at = probe(tuple, h);
  if (table_[at] != 0) return false;
  values_.insert(values_.end(), tuple.begin(), tuple.end());
  hashes_.push_back(h);
  ++count_;
  table_[at] = (h & ~kIndexMask) | static_cast<std::uint64_t>(count_);
  return true;
}

void TupleSet::grow() {
  table_.assign(table_.empty() ? 16 : 2 * table_.size(), 0);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = 0; i < count_; ++i) {
    std::size_t at = hashes_[i] & mask;
    while (table_[at] != 0) at = (at + 1) & mask;
    table_[at] = (hashes_[i] & ~kIndexMask) | static_cast<std::uint64_t>(i + 1);
  }
}

}  // namespace zetrel::query
