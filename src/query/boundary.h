#pragma once

// Conversions between the EDN tree and stored values, shared by every stage of
// the query engine: query constants and inputs go in through edn_to_value,
// result cells and pulled values come out through value_to_edn.
//
// The keyword table and the idents are those of the database value the
// conversion is for; either may be null when there is none.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/idents.h"
#include "core/keyword_interner.h"
#include "core/value.h"
#include "edn/edn.h"

namespace zetrel::query::boundary {

// Reserved tags of values that EDN has no literal for.
inline constexpr std::string_view kTagEid = "eid";
inline constexpr std::string_view kTagTx = "tx";
inline constexpr std::string_view kTagInst = "inst";
inline constexpr std::string_view kTagUuid = "uuid";
inline constexpr std::string_view kTagBytes = "bytes";
inline constexpr std::string_view kTagKw = "kw";
inline constexpr std::string_view kTagRedacted = "zetrel/redacted";

// The keyword number given to keywords the table does not hold: all 64 bits
// set, which no stored keyword has, so such a constant matches nothing.
inline constexpr std::uint64_t kUnknownKeyword = ~std::uint64_t{0};

// A query constant or input as a stored value; nothing when it has no stored
// form (nil, symbols, collections, unknown tags, malformed tag payloads).
//   boolean, long, double, string  -> the same scalar
//   keyword                        -> Keyword of the table's number, else kUnknownKeyword
//   #eid n, n >= 0                 -> Ref n
//   #tx n, n >= 0                  -> Ref of the transaction entity of basis n (low 42 bits)
//   #inst n                        -> Instant n
//   #uuid "hex"                    -> Uuid: 1 to 32 hex digits, optional leading "+"
std::optional<core::Value> edn_to_value(const core::KeywordInterner* keywords, const edn::Edn& edn);

// A stored value as EDN. Instants, UUIDs, bytes, keywords the table cannot
// resolve and sealed values come out tagged; refs come out as longs (clamped
// to the largest long), so they do not convert back to Ref by themselves.
//
// Refs and the plain scalars convert inline (a result or pull converts one per
// cell); the other kinds go through value_to_edn_boxed.
inline edn::Edn value_to_edn(const core::KeywordInterner* keywords, const core::Idents* idents,
                             const core::Value& value);
edn::Edn value_to_edn_boxed(const core::KeywordInterner* keywords, const core::Idents* idents,
                            const core::Value& value);

// A 64-bit unsigned number as a long, clamped to the largest long.
inline std::int64_t clamp_to_long(std::uint64_t n) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

inline edn::Edn value_to_edn(const core::KeywordInterner* keywords, const core::Idents* idents,
                             const core::Value& value) {
  switch (value.kind()) {
    case core::Value::Kind::Ref: return edn::Edn::long_(clamp_to_long(value.as_ref().value()));
    case core::Value::Kind::Long: return edn::Edn::long_(value.as_long());
    case core::Value::Kind::Bool: return edn::Edn::boolean(value.as_bool());
    case core::Value::Kind::Double: return edn::Edn::double_(value.as_double());
    default: return value_to_edn_boxed(keywords, idents, value);
  }
}

}  // namespace zetrel::query::boundary
