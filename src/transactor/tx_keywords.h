#pragma once

// Interning the keywords of one transaction without touching the database's
// interner, which other threads read: keywords the database knows keep their
// ids; the first new one makes a private copy of the interner, and every new
// keyword is interned into that copy and listed in order. Internal to
// zetrel_transactor_tx.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "db/db.h"

namespace zetrel::transactor::detail {

class KeywordTable {
 public:
  explicit KeywordTable(const db::Db& db) : db_interner_(db.shared_interner()) {}

  // The shared id of `keyword`: the database's, or a new one in the copy.
  std::uint64_t intern(const core::Keyword& keyword);
  // The keyword of an id of the database or of this transaction.
  std::optional<core::Keyword> resolve(std::uint64_t id) const { return current().resolve(id); }

  // The interner the transaction's datoms refer to, and its new keywords in
  // shared-id order.
  std::shared_ptr<const core::KeywordInterner> interner() const {
    return copy_ ? std::shared_ptr<const core::KeywordInterner>(copy_) : db_interner_;
  }
  const std::vector<core::Keyword>& new_keywords() const noexcept { return new_keywords_; }

 private:
  const core::KeywordInterner& current() const { return copy_ ? *copy_ : *db_interner_; }

  std::shared_ptr<const core::KeywordInterner> db_interner_;
  std::shared_ptr<core::KeywordInterner> copy_;
  std::vector<core::Keyword> new_keywords_;
};

}  // namespace zetrel::transactor::detail
