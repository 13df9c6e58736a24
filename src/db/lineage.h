#pragma once

// The cells that hold a view's index maps and statistics, and the cache that
// lets values of one lineage share them.
//
// A lineage is a line of values, each derived from the previous one by
// transactions that only add later history: every log in it is a prefix of
// the longest one (the tip), and every datom appended to a value of basis b
// has a transaction t above b (and at most the new basis). Two consequences
// make cells shareable between members:
//   - members with logs of the same length have the same log, so a view
//     built over one serves the other (given the same schema, which decides
//     avet coverage and no-history);
//   - the as-of-t view of any member whose basis is above t holds the same
//     datoms, whatever the member: the datoms appended after it all have
//     transaction t above it.
// So the cache key is the effective filter and the schema, plus the log
// length for every filter but as-of.
//
// Values that step off the line (a second successor of one value, a
// transaction whose datoms carry earlier ts) start a lineage of their own.
//
// Thread-safe: any thread may call any member.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/schema.h"
#include "db/indexes.h"
#include "db/once_cell.h"
#include "db/view_stats.h"

namespace zetrel::db {

struct ViewCells {
  std::shared_ptr<const OnceCell<Indexes>> indexes;
  std::shared_ptr<const OnceCell<ViewStats>> stats;

  static ViewCells fresh() {
    return {std::make_shared<const OnceCell<Indexes>>(), std::make_shared<const OnceCell<ViewStats>>()};
  }
};

class Lineage {
 public:
  // Views other than Current whose cells the cache keeps alive. Each may
  // hold a whole set of index maps, hence the small bound.
  static constexpr std::size_t kRetainedViews = 4;
  // Current views are remembered without being kept alive (the values that
  // hold them do that), at most this many.
  static constexpr std::size_t kRememberedCurrent = 4;

  struct Key {
    IndexFilter filter;
    std::shared_ptr<const core::Schema> schema;  // held, so that its address stays unique
    std::size_t log_size = 0;                    // 0 for as-of filters

    bool matches(const Key& o) const noexcept {
      return filter == o.filter && schema == o.schema && log_size == o.log_size;
    }
  };
  static Key key(IndexFilter filter, std::shared_ptr<const core::Schema> schema, std::size_t log_size) {
    return Key{filter, std::move(schema), filter.kind == IndexFilter::Kind::AsOf ? 0 : log_size};
  }

  explicit Lineage(std::size_t log_size) : tip_(log_size) {}

  // Admits a successor whose log grows from `from` to `to` datoms: true when
  // `from` is the tip (the tip becomes `to`), false when the predecessor is
  // not the tip, so that the successor needs a lineage of its own.
  bool extend(std::size_t from, std::size_t to);

  // The cells cached under `key`, or new unbuilt ones, now cached.
  ViewCells cells(const Key& key);
  // Caches `cells` under `key` unless cells are cached there already.
  void remember(const Key& key, const ViewCells& cells);

 private:
  struct Weak {
    Key key;
    std::weak_ptr<const OnceCell<Indexes>> indexes;
    std::weak_ptr<const OnceCell<ViewStats>> stats;
  };
  // Each requires mutex_. A found entry becomes the most recently used.
  std::optional<ViewCells> find_locked(const Key& key);
  // Hands an entry pushed out of the bound to `evicted`.
  void insert_locked(const Key& key, const ViewCells& cells, std::optional<ViewCells>& evicted);

  std::mutex mutex_;
  std::size_t tip_;                                 // guarded by mutex_: the longest log
  std::list<std::pair<Key, ViewCells>> retained_;   // guarded by mutex_: most recently used first
  std::list<Weak> current_;                         // guarded by mutex_: most recently used first
};

}  // namespace zetrel::db
