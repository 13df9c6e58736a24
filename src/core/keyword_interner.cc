#include "core/keyword_interner.h"

namespace zetrel::core {

KeywordInterner::KeywordInterner() : local_(std::make_shared<LocalKeywords>()) {}

std::uint64_t KeywordInterner::intern(const Keyword& keyword) {
  const auto [it, inserted] = by_keyword_.try_emplace(keyword, next_);
  if (!inserted) return it->second;
  // Shared ids are dense: only intern() hands them out, always as `next_`,
  // so the new id is exactly the next slot of `by_id_`.
  by_id_.push_back(keyword);
  return next_++;
}

std::uint64_t KeywordInterner::intern_local(const Keyword& keyword) const {
  if (const auto it = by_keyword_.find(keyword); it != by_keyword_.end()) return it->second;
  std::lock_guard lock(local_->mutex);
  const auto [it, inserted] =
      local_->by_keyword.try_emplace(keyword, kLocalBase + local_->by_id.size());
  if (inserted) local_->by_id.push_back(keyword);
  return it->second;
}

std::optional<std::uint64_t> KeywordInterner::get(const Keyword& keyword) const {
  if (const auto it = by_keyword_.find(keyword); it != by_keyword_.end()) return it->second;
  std::lock_guard lock(local_->mutex);
  if (const auto it = local_->by_keyword.find(keyword); it != local_->by_keyword.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::optional<Keyword> KeywordInterner::resolve(std::uint64_t id) const {
  if (id < by_id_.size()) return by_id_[id];
  if (id < kLocalBase) return std::nullopt;
  std::lock_guard lock(local_->mutex);
  const std::uint64_t n = id - kLocalBase;
  if (n < local_->by_id.size()) return local_->by_id[n];
  return std::nullopt;
}

}  // namespace zetrel::core
