#pragma once

#include <string>
#include <vector>

namespace zetrel::ffi {

// The storage backends this build opens directly, in this order
// ("postgres" last, with peer::kOpensPostgres).
std::vector<std::string> compiled_storage_backends();

}  // namespace zetrel::ffi
