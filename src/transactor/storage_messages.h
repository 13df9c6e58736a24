#pragma once

// Shared pieces of the storage messages: a database name is shown in double
// quotes with the usual escapes, as the peer's storage errors show it.

#include <string>
#include <string_view>

#include "edn/edn.h"

namespace zetrel::transactor {

inline std::string database_label(std::string_view name) {
  std::string out = "database ";
  edn::display_quoted(name, out);
  return out;
}

}  // namespace zetrel::transactor
