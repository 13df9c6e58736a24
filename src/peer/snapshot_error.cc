/*
 * Turns a SnapshotError into text by visiting its payload: wrapped store, codec and decode errors
 * give their own message, and the other alternatives are worded here.
 */
#include "peer/snapshot_error.h"

#include "edn/edn.h"

namespace zetrel::peer {

namespace {
// Merges the lambdas' call operators into one overload set, so std::visit picks by the
// alternative's type. An alternative added to Payload needs a lambda here or the visit does not
// compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string quoted(std::string_view text) {
  std::string out;
  edn::display_quoted(text, out);
  return out;
}
}  // namespace

std::string SnapshotError::message() const {
  return std::visit(
      Overload{
          [](const store::StoreError& e) { return e.message(); },
          [](const protocol::CodecError& e) { return e.message(); },
          [](const core::DecodeError& e) { return e.message(); },
          [](const MalformedRoot& e) { return "malformed published root for database " + quoted(e.db_name); },
          [](const UnsupportedFormat& e) {
            return "storage format " + std::to_string(e.found) + " is newer than supported format " +
                   std::to_string(e.supported);
          },
          [](const NoMetadataRoot& e) {
            return "published snapshot for database " + quoted(e.db_name) + " has no metadata root";
          },
      },
      payload_);
}

}  // namespace zetrel::peer
