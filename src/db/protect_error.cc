/*
 * Turns an error into its text by kind, using only the fields that kind's factory filled in; the
 * others still hold their defaults and would mislead if printed.
 */
#include "db/protect_error.h"

namespace zetrel::db {

std::string ProtectError::message() const {
  const std::string attr = attr_.to_string();
  const std::string cls = class_.to_string();
  const std::string epoch = std::to_string(epoch_);
  switch (kind_) {
    case Kind::NotProtected: return "attribute " + attr + " is not protected";
    case Kind::ClassNotInstalled: return "protection class " + cls + " is not installed";
    case Kind::NoKey: return "no key for protection class " + cls + " at epoch " + epoch;
    case Kind::NotAuthentic: return "sealed value for class " + cls + " epoch " + epoch + " did not authenticate";
    case Kind::EntityScope:
      return "protection class " + cls + " uses :db.protect.scope/entity, which this build cannot seal";
    case Kind::Plaintext: return "seal plaintext: " + (plaintext_ ? plaintext_->message() : std::string());
    case Kind::WrongType:
      return "attribute " + attr + " holds " + std::string(core::value_type_label(type_)) + " values; this one is not";
    case Kind::NeverSealedUnder: return "attribute " + attr + " was never sealed under class " + cls;
  }
  // Each Kind returns from the switch, so this empty text is left for a kind_ whose number is
  // outside the enum.
  return {};
}

}  // namespace zetrel::db
