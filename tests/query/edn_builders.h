/*
 * Wraps the EDN constructors in one- or two-letter functions so that query tests can write nested
 * forms compactly.
 */
#pragma once

// Terse builders for EDN trees in the query tests.

#include <cstdint>
#include <string>
#include <utility>

#include "edn/edn.h"

namespace zetrel::query::testing {

using edn::Edn;
using edn::EdnVec;

inline Edn L(std::int64_t v) { return Edn::long_(v); }
inline Edn D(double v) { return Edn::double_(v); }
inline Edn S(std::string s) { return Edn::str(std::move(s)); }
// The text has no leading colon; the printer adds it.
inline Edn K(std::string_view text) { return Edn::keyword(text); }
// Query variables are plain symbols, so the question mark is part of the name, as in "?e".
inline Edn Y(std::string name) { return Edn::symbol(std::move(name)); }
inline Edn B(bool b) { return Edn::boolean(b); }
inline Edn V(EdnVec items) { return Edn::vector(std::move(items)); }
inline Edn Li(EdnVec items) { return Edn::list(std::move(items)); }
// The tag is given without the hash sign that appears when it is printed.
inline Edn T(std::string tag, Edn value) { return Edn::tagged(std::move(tag), std::move(value)); }
inline Edn M(edn::EdnMap pairs) { return Edn::map_sorted(std::move(pairs)); }

}  // namespace zetrel::query::testing
