#pragma once

// An Edn tree to EDN text that read_edn reads back to an equal tree.
//
// The layout is that of the display rendering (one line, elements separated
// by one space, map pairs by ", "), with these differences so that the text
// is valid EDN:
//   - doubles: ##NaN, ##Inf and ##-Inf (a NaN's sign and payload bits are
//     not kept: it reads back as the one quiet NaN);
//   - strings: only \" \\ \n \r \t and, for other control characters,
//     \uXXXX escapes; every other character is written as itself;
//   - the reserved tags in their text form: #inst "2020-01-02T03:04:05.123Z"
//     (always UTC, always with milliseconds), #uuid "8-4-4-4-12",
//     #eid 123 and #bytes "00ff".
//
// A tree that has no such text is refused with a WriteError instead of being
// written wrongly: a string that is not UTF-8; a keyword, symbol or tag name
// that would not read back as itself; a reserved tag whose payload is not of
// its kind (inst: a Long within the years 0000 to 9999; eid: a Long, not
// negative; uuid: 32 lowercase hex digits; bytes: lowercase hex digit
// pairs); a map with two equal keys or a set with two equal elements; and
// nesting deeper than kMaxNesting. Maps and sets are written in their stored
// order, so those in canonical order read back equal.

#include <expected>
#include <string>

#include "edn/edn.h"

namespace zetrel::edn {

struct WriteError {
  std::string reason;  // e.g. "map has duplicate keys"

  const std::string& message() const noexcept { return reason; }
};

std::expected<std::string, WriteError> write_edn(const Edn& value);
// Appends to `out`; on failure `out` holds a partial text.
std::expected<void, WriteError> write_edn(const Edn& value, std::string& out);

}  // namespace zetrel::edn
