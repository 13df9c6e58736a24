/*
 * Assigns numeric ids to keywords from two tables: the shared one, owned by this interner and read
 * without a lock, and the local one, common to all copies and guarded by its mutex. Lookups by
 * keyword try the shared table first and take the lock only on a miss.
 */
#include "core/keyword_interner.h"

namespace zetrel::core {

KeywordInterner::KeywordInterner() : local_(std::make_shared<LocalKeywords>()) {}

const std::uint64_t* KeywordInterner::find_shared(const Keyword& keyword) const {
  const std::size_t hash = keyword.hash();
  // The predicate must follow HashedOrder: it turns true at the first entry not below the keyword
  // and stays true after it.
  const auto it = by_keyword_.find_first([&](const Hashed& x) {
    return x.hash != hash ? x.hash > hash : (x.keyword <=> keyword) >= 0;
  });
  // The entry found may merely be the next larger one, so equality is checked as well.
  if (it == by_keyword_.end() || it->first.hash != hash || !(it->first.keyword == keyword)) return nullptr;
  return &it->second;
}

// A keyword that already has a local id gains a shared one here. From then on get() returns the
// shared id, while resolve() still answers for the old local id.
std::uint64_t KeywordInterner::intern(const Keyword& keyword) {
  if (const std::uint64_t* id = find_shared(keyword)) return *id;
  by_keyword_.insert_or_assign(Hashed{keyword.hash(), keyword}, next_);
  // Shared ids are dense: only intern() hands them out, always as `next_`,
  // so the new id is exactly the next slot of `by_id_`.
  by_id_.push_back(keyword);
  return next_++;
}

std::uint64_t KeywordInterner::intern_local(const Keyword& keyword) const {
  if (const std::uint64_t* id = find_shared(keyword)) return *id;
  std::lock_guard lock(local_->mutex);
  // The candidate id is computed before the insertion and dropped if the keyword exists. The lock
  // covers both updates, so that id 2^56 + n always matches slot n.
  const auto [it, inserted] =
      local_->by_keyword.try_emplace(keyword, kLocalBase + local_->by_id.size());
  if (inserted) local_->by_id.push_back(keyword);
  return it->second;
}

std::optional<std::uint64_t> KeywordInterner::get(const Keyword& keyword) const {
  if (const std::uint64_t* id = find_shared(keyword)) return *id;
  std::lock_guard lock(local_->mutex);
  if (const auto it = local_->by_keyword.find(keyword); it != local_->by_keyword.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::optional<Keyword> KeywordInterner::resolve(std::uint64_t id) const {
  if (id < by_id_.size()) return by_id_[id];
  // Rejects ids between the two ranges and keeps the subtraction below from wrapping.
  if (id < kLocalBase) return std::nullopt;
  std::lock_guard lock(local_->mutex);
  const std::uint64_t n = id - kLocalBase;
  if (n < local_->by_id.size()) return local_->by_id[n];
  return std::nullopt;
}

}  // namespace zetrel::core
