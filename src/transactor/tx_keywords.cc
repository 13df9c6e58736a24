#include "transactor/tx_keywords.h"

namespace zetrel::transactor::detail {

std::uint64_t KeywordTable::intern(const core::Keyword& keyword) {
  // get() also answers local ids (keywords met in opened sealed values);
  // those are not part of the database's table, so they count as new.
  if (const auto id = current().get(keyword); id && *id < core::KeywordInterner::kLocalBase) return *id;
  if (!copy_) copy_ = std::make_shared<core::KeywordInterner>(*db_interner_);
  new_keywords_.push_back(keyword);
  return copy_->intern(keyword);
}

}  // namespace zetrel::transactor::detail
