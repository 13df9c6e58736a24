#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/keyword.h"
#include "pds/persistent_sorted_map.h"
#include "pds/persistent_vector.h"

namespace zetrel::core {

// Keywords met in opened sealed values that the database does not know yet.
// Shared by every copy of an interner; every access holds `mutex`.
struct LocalKeywords {
  std::mutex mutex;
  std::unordered_map<Keyword, std::uint64_t> by_keyword;
  std::vector<Keyword> by_id;  // index n holds the keyword of id 2^56 + n
};

// Maps keywords to the numeric ids that `Value::Keyword` holds. Shared ids are
// 0, 1, 2, ... in interning order; local ids are 2^56 + n.
//
// Mutated only by its owner while a database value is being built; afterwards
// the shared maps are read-only. Copies share the local table.
//
// Copying is O(1): the shared maps are reference-counted persistent trees,
// and a copy shares every node with its original. intern() changes in place
// the nodes this interner alone holds and copies a shared node (one root to
// leaf path) the first time it changes it, so a private copy that gains a
// few keywords costs a few paths, not a copy of the table; neither the
// original nor any other copy sees the change.
class KeywordInterner {
 public:
  static constexpr std::uint64_t kLocalBase = std::uint64_t{1} << 56;

  KeywordInterner();

  // The shared id of `keyword`, adding it under `next` if it is new.
  std::uint64_t intern(const Keyword& keyword);
  // The shared id if present, else the local id, adding it to the local table.
  // Only the (internally locked) local table changes, hence const.
  std::uint64_t intern_local(const Keyword& keyword) const;
  // The shared id, else the local id, else nothing. Never adds.
  std::optional<std::uint64_t> get(const Keyword& keyword) const;
  // The keyword of an id, shared table first, then the local table.
  std::optional<Keyword> resolve(std::uint64_t id) const;

  std::uint64_t next() const noexcept { return next_; }
  // Number of shared keywords.
  std::size_t size() const noexcept { return by_id_.size(); }

 private:
  // Ordered by hash first, so that a lookup compares integers on its way
  // down and texts only among keywords with an equal hash.
  struct Hashed {
    std::size_t hash;
    Keyword keyword;
  };
  struct HashedOrder {
    std::strong_ordering operator()(const Hashed& x, const Hashed& y) const noexcept {
      if (x.hash != y.hash) return x.hash <=> y.hash;
      return x.keyword <=> y.keyword;
    }
  };
  const std::uint64_t* find_shared(const Keyword& keyword) const;

  pds::TransientSortedMap<Hashed, std::uint64_t, HashedOrder, pds::kDefaultNodeWidth> by_keyword_;
  pds::TransientVector<Keyword> by_id_;  // index = shared id; ids are dense from 0
  std::uint64_t next_ = 0;
  std::shared_ptr<LocalKeywords> local_;
};

}  // namespace zetrel::core
