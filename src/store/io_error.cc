/*
 * Maps errno values to the coarse kinds callers branch on and builds the text shown with them.
 */
#include "store/io_error.h"

#include <cerrno>
#include <system_error>

namespace zetrel::store {

IoError IoError::from_errno(int error, std::string_view context) {
  Kind kind = Kind::Other;
  switch (error) {
    // ENOTDIR joins ENOENT because a path that runs through a plain file cannot exist either.
    // Codes without a case, such as EISDIR, stay Other.
    case ENOENT: case ENOTDIR: kind = Kind::NotFound; break;
    case EACCES: case EPERM: kind = Kind::PermissionDenied; break;
    case EEXIST: kind = Kind::AlreadyExists; break;
    case EWOULDBLOCK: kind = Kind::WouldBlock; break;
    case EINVAL: kind = Kind::InvalidInput; break;
    default: break;
  }
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text += ": ";
  }
  // The error category's text is thread-safe, unlike strerror.
  text += std::error_code(error, std::generic_category()).message();
  return {kind, std::move(text)};
}

}  // namespace zetrel::store
