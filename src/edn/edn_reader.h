#pragma once

// EDN text to an Edn tree.
//
// The reader takes one value from a UTF-8 text; whitespace (commas count as
// whitespace), comments from ";" to the end of the line and discarded forms
// ("#_ form") may surround it, anything else after it is an error. What it
// reads, and how:
//
//   nil true false           Nil, Bool
//   42 -7 +3 42N             Long; out of the signed 64-bit range is an
//                            error, with or without the N suffix
//   1.5 -2e10 1. ##Inf ##-Inf ##NaN
//                            Double; a literal whose magnitude is too large
//                            or too small for a double is an error, as is
//                            the exact-decimal suffix M
//   "text"                   Str; escapes \t \r \n \b \f \\ \" \uXXXX
//                            (surrogate pairs combine, unpaired ones are an
//                            error); raw line breaks are kept
//   \a \newline \space \tab \return \formfeed \backspace \uXXXX
//                            a character, read as a one-character Str
//   :ns/name  sym  ns/sym    Keyword, Symbol
//   (…) […] {…} #{…}         List, Vector, Map, Set; maps and sets are
//                            stored in canonical order; an odd number of map
//                            forms, a repeated map key and a repeated set
//                            element are errors
//   #tag value               Tagged; the tag starts with an ASCII letter
//
// The reserved tags carry the values EDN has no literal for, and only in
// their one accepted text form (anything else after them is an error):
//
//   #inst "2020-01-02T03:04:05.123+01:00"   Tagged("inst", Long ms since the
//        epoch): RFC 3339 with a "Z" or "±hh:mm" offset and an optional
//        fraction, of which the milliseconds count (further digits are cut);
//        in UTC the instant must fall within the years 0000 to 9999
//   #uuid "8-4-4-4-12 hex digits"           Tagged("uuid", Str of the 32
//                                           digits in lower case)
//   #eid 123                                Tagged("eid", Long), not negative
//   #bytes "00ff"                           Tagged("bytes", Str of the hex in
//                                           lower case), an even number of
//                                           hex digits
//
// Nesting (collections, tagged values and discards inside one another) is
// limited to kMaxNesting levels. The reader keeps its open forms on the heap,
// but the code that walks a tree (destruction, comparison, conversion)
// recurses, so hostile input must not make trees deep enough to exhaust the
// stack there. The reader never throws for bad input: every failure is a
// ReadError.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "edn/edn.h"

namespace zetrel::edn {

inline constexpr std::size_t kMaxNesting = 512;

inline constexpr std::string_view kReservedTagEid = "eid";
inline constexpr std::string_view kReservedTagInst = "inst";
inline constexpr std::string_view kReservedTagUuid = "uuid";
inline constexpr std::string_view kReservedTagBytes = "bytes";

// Why and where reading stopped. Line and column are 1-based; a line ends
// at "\n", and columns count characters (code points), not bytes.
struct ReadError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string reason;  // e.g. "unexpected )"

  // "<reason> at line <line>, column <column>"
  std::string message() const;
};

std::expected<Edn, ReadError> read_edn(std::string_view text);

// ---- lexical rules, shared with the writer ---------------------------------

// Whether the text, printed as is (after a ":" for keywords, a "#" for
// tags), reads back as one symbol, keyword or tag with that text. Symbols
// and tags never begin with a digit, ":" or "#" (nor "+", "-" or "." before
// a digit); no name begins or ends with "/" except the symbol "/"; nil, true
// and false are not symbols; non-ASCII characters are allowed anywhere but
// at the start of a tag.
bool is_symbol_text(std::string_view text);
bool is_keyword_text(std::string_view text);
bool is_tag_text(std::string_view text);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `p`,
// or 0 when it is malformed or runs past `end`. `p` must be before `end`.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept;

// The instants that have an RFC 3339 text in UTC: 0000-01-01T00:00:00.000Z
// to 9999-12-31T23:59:59.999Z, in milliseconds since the Unix epoch.
inline constexpr std::int64_t kFirstInstantMillis = -62'167'219'200'000;
inline constexpr std::int64_t kLastInstantMillis = 253'402'300'799'999;

// Milliseconds since the Unix epoch of an RFC 3339 timestamp
// ("YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)"), or nothing when the text is
// not one (second 60 included) or the instant lies outside the range above.
// Digits of the fraction past milliseconds are dropped, which rounds towards
// the earlier instant.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace zetrel::edn
