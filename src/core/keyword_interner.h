#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/keyword.h"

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
  std::unordered_map<Keyword, std::uint64_t> by_keyword_;
  std::vector<Keyword> by_id_;  // index = shared id; ids are dense from 0
  std::uint64_t next_ = 0;
  std::shared_ptr<LocalKeywords> local_;
};

}  // namespace zetrel::core
