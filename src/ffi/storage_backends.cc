#include "ffi/storage_backends.h"

namespace zetrel::ffi {

std::vector<std::string> compiled_storage_backends() { return {"filesystem", "tabul"}; }

}  // namespace zetrel::ffi
