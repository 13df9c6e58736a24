/*
 * Lets values of one lineage share view cells through two small lists kept in most-recently-used
 * order under one mutex. Views other than Current are held strongly and evicted past a bound;
 * Current views are held weakly and vanish with their last owner. Lookup and insertion happen
 * under a single lock, so concurrent callers with equal keys get the same cells.
 */
#include "db/lineage.h"

namespace zetrel::db {

// With the tip at 10, extend(10, 12) moves it to 12; a later extend(10, 11) returns false and
// leaves it there.
bool Lineage::extend(std::size_t from, std::size_t to) {
  std::lock_guard lock(mutex_);
  if (from != tip_) return false;
  tip_ = to;
  return true;
}

std::optional<ViewCells> Lineage::find_locked(const Key& key) {
  if (key.filter.kind != IndexFilter::Kind::Current) {
    for (auto it = retained_.begin(); it != retained_.end(); ++it) {
      if (!it->first.matches(key)) continue;
      retained_.splice(retained_.begin(), retained_, it);
      return retained_.front().second;
    }
    return std::nullopt;
  }
  for (auto it = current_.begin(); it != current_.end(); ++it) {
    if (!it->key.matches(key)) continue;
    // Both cells must still be alive. If either has expired the entry is useless and is dropped,
    // and the caller sees a miss.
    ViewCells cells{it->indexes.lock(), it->stats.lock()};
    if (!cells.indexes || !cells.stats) {
      current_.erase(it);
      return std::nullopt;
    }
    current_.splice(current_.begin(), current_, it);
    return cells;
  }
  return std::nullopt;
}

void Lineage::insert_locked(const Key& key, const ViewCells& cells, std::optional<ViewCells>& evicted) {
  if (key.filter.kind != IndexFilter::Kind::Current) {
    retained_.emplace_front(key, cells);
    if (retained_.size() > kRetainedViews) {
      evicted = std::move(retained_.back().second);
      retained_.pop_back();
    }
    return;
  }
  // Dead entries go first, so they don't push live ones out of the bound.
  std::erase_if(current_, [](const Weak& w) { return w.indexes.expired() || w.stats.expired(); });
  current_.push_front(Weak{key, cells.indexes, cells.stats});
  if (current_.size() > kRememberedCurrent) current_.pop_back();
}

// An evicted entry may hold the last reference to a whole set of index maps:
// it is released after the lock, so that freeing them never stalls other
// callers.
ViewCells Lineage::cells(const Key& key) {
  // Declared before the lock guard, hence destroyed after it.
  std::optional<ViewCells> evicted;
  std::lock_guard lock(mutex_);
  if (auto found = find_locked(key)) return *found;
  ViewCells fresh = ViewCells::fresh();
  insert_locked(key, fresh, evicted);
  return fresh;
}

void Lineage::remember(const Key& key, const ViewCells& cells) {
  std::optional<ViewCells> evicted;
  std::lock_guard lock(mutex_);
  if (!find_locked(key)) insert_locked(key, cells, evicted);
}

}  // namespace zetrel::db
