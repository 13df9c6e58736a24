/*
 * Builds a new list at each call, adding "postgres" to two fixed names when peer::kOpensPostgres
 * holds.
 */
#include "ffi/storage_backends.h"

#include "peer/storage_connection.h"

namespace zetrel::ffi {

std::vector<std::string> compiled_storage_backends() {
  std::vector<std::string> names{"filesystem", "tabul"};
  if (peer::kOpensPostgres) names.push_back("postgres");
  return names;
}

}  // namespace zetrel::ffi
