#pragma once

// Reading one EDN form in value position as a database value, and adjusting
// a value to an attribute's type.
//
// Tagged literals understood (tag without '#'):
//   #eid n            Ref n               n a Long, not negative
//   #inst ms          Instant ms          ms a Long: milliseconds since 1970
//   #uuid "hex"       Uuid                at most 128 bits of hex digits, no dashes
//   #bytes "hex"      Bytes               two hex digits a byte
//   #zetrel/sealed m  Sealed              see forms/sealed_form.h

#include <optional>
#include <string_view>

#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "edn/edn.h"

namespace zetrel::forms {

// "boolean", "long", ..., "ref": exact and case-sensitive.
using core::value_type_named;

// The value an EDN form denotes, or nothing when it has no value reading:
// Bool, Long, Double and Str as themselves; a Keyword interned into
// `interner` (a keyword new to it gets the next shared id); the tagged
// literals above. Nil, symbols, collections, unknown tags and malformed
// payloads give nothing.
std::optional<core::Value> scalar_value(const edn::Edn& edn, core::KeywordInterner& interner);

// `value` adjusted to `type`; only a Long changes: to a Double (numeric
// conversion), an Instant (same number) or, when not negative, a Ref. Every
// other combination comes back unchanged; mismatches are left for sealing or
// the transactor to reject.
core::Value coerce(const core::Value& value, core::ValueType type);

}  // namespace zetrel::forms
