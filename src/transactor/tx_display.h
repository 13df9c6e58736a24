#pragma once

// How rejection reasons show forms, values, attributes and entities: EDN
// display text, clipped so that a huge form or value cannot blow up a
// status message. Internal to zetrel_transactor_tx.

#include <cstddef>
#include <string>

#include "core/entity_id.h"
#include "core/idents.h"
#include "core/value.h"
#include "edn/edn.h"
#include "transactor/tx_keywords.h"

namespace zetrel::transactor::detail {

// Longest display kept in a message, in bytes; longer ones end in "...".
inline constexpr std::size_t kMaxShown = 512;

std::string clip(std::string text);
// The EDN display of a form.
std::string show(const edn::Edn& form);
// The EDN display of a stored value: 10, "abc", :male, #inst 1000, #uuid "…",
// #bytes "0aff", #zetrel/sealed {...}; a Ref shows its entity id.
std::string show_value(const core::Value& value, const KeywordTable& keywords);
// An attribute's ident (":person/age"), or its id when it has none.
std::string show_attr(const core::Idents& idents, core::EntityId attr);

}  // namespace zetrel::transactor::detail
