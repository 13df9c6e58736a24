#pragma once

// The four index maps of one view of a database value, and how they are
// built: in bulk from the log on first read, or incrementally from the
// previous value's maps when a transaction is applied.
//
// Leaves file each datom as its 4-byte DatomRef; searches and cursors see
// the datom pointer it stands for.
//
// Filing rules: eavt and aevt file every datom of the view; avet only datoms
// of AVET-covered attributes (known to the schema and indexed or unique);
// vaet only datoms whose value is a Ref.

#include <cstdint>
#include <span>
#include <vector>

#include "core/datom.h"
#include "core/schema.h"
#include "db/datom_arena.h"
#include "db/datom_log.h"
#include "db/datom_order.h"
#include "pds/persistent_sorted_map.h"

namespace zetrel::db {

struct ViewStats;

inline constexpr std::size_t kIndexNodeWidth = 64;

template <core::IndexOrder O>
using IndexTree = pds::PersistentSortedSet<const core::Datom*, DatomOrder<O>, kIndexNodeWidth, DatomRef>;

// Every index tree has the same node layout, so one cursor type walks them all.
using IndexCursor = IndexTree<core::IndexOrder::Eavt>::const_iterator;

bool avet_covered(const core::Schema& schema, core::EntityId attr);

// Which datoms of the log a set of indexes holds.
struct IndexFilter {
  enum class Kind : std::uint8_t { Current, AsOf, Since, History };
  Kind kind = Kind::Current;
  std::uint64_t t = 0;
  bool operator==(const IndexFilter&) const = default;
};

struct Indexes {
  // The log whose chunks own every datom the maps point at.
  DatomLog log;
  bool history = false;
  IndexTree<core::IndexOrder::Eavt> eavt;
  IndexTree<core::IndexOrder::Aevt> aevt;
  IndexTree<core::IndexOrder::Avet> avet;
  IndexTree<core::IndexOrder::Vaet> vaet;

  // Builds the maps of `filter` over `log` (sort once, load bottom-up).
  static Indexes build(const DatomLog& log, const core::Schema& schema, IndexFilter filter);

  // The current-state maps after filing `added` (pointers into `log`, in
  // transaction order) into `base`: assertions replace an equal key,
  // retractions remove it. `base` is unchanged. When `stats` is given, it
  // holds carryable statistics of `base` on entry and those of the result on
  // return (the same as ViewStats::build over the result would count).
  static Indexes apply(const Indexes& base, const DatomLog& log, std::span<const core::Datom* const> added,
                       const core::Schema& schema, ViewStats* stats = nullptr);
};

}  // namespace zetrel::db
