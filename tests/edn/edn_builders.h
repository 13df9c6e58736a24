/*
 * Each function forwards to one Edn factory; strings and subtrees come in by value and are moved
 * on, so nested temporaries need no extra copy, while K takes a view.
 */
#pragma once

// Short builders of Edn values for table-driven tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "edn/edn.h"

namespace zetrel::edn::test {

inline Edn L(std::int64_t v) { return Edn::long_(v); }
inline Edn D(double v) { return Edn::double_(v); }
inline Edn S(std::string s) { return Edn::str(std::move(s)); }
inline Edn K(std::string_view text) { return Edn::keyword(text); }
inline Edn Sym(std::string name) { return Edn::symbol(std::move(name)); }
inline Edn T(std::string tag, Edn v) { return Edn::tagged(std::move(tag), std::move(v)); }

}  // namespace zetrel::edn::test
