#include "query/rule_memo.h"

#include <functional>
#include <string_view>

namespace zetrel::query {

std::uint64_t boxed_value_hash(const core::Value& v) noexcept {
  using K = core::Value::Kind;
  const auto kind = static_cast<std::uint64_t>(v.kind()) << 59;
  switch (v.kind()) {
    case K::Str: return kind ^ std::hash<std::string_view>{}(v.as_str());
    case K::Bytes: {
      const core::ByteSpan b = v.as_bytes();
      return kind ^ std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    case K::Uuid: return kind ^ (v.as_uuid().hi * 0x9e3779b97f4a7c15ULL) ^ v.as_uuid().lo;
    // Equal by class, epoch, type and body: all hash alike.
    case K::Sealed: return kind;
    default: return kind ^ static_cast<std::uint64_t>(v.as_long());
  }
}

bool TupleSet::contains(std::span<const core::Value> tuple) const noexcept {
  if (count_ == 0 || tuple.size() != arity_) return false;
  auto at = [&](std::size_t i) -> const core::Value& { return tuple[i]; };
  return table_[probe(arity_, at, hash(arity_, at))] != 0;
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
