#pragma once

// Failure to seal or open a protected value.

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity_id.h"
#include "core/schema.h"
#include "core/seal_plaintext.h"

namespace zetrel::db {

class ProtectError {
 public:
  // DO NOT CHANGE the numbers: they identify the kinds outside the process.
  enum class Kind : std::uint8_t {
    NotProtected = 0,      // "attribute A is not protected"
    ClassNotInstalled = 1, // "protection class C is not installed"
    NoKey = 2,             // "no key for protection class C at epoch N"
    NotAuthentic = 3,      // "sealed value for class C epoch N did not authenticate"
    EntityScope = 4,       // "protection class C uses :db.protect.scope/entity, ..."
    Plaintext = 5,         // "seal plaintext: " + the plaintext error
    WrongType = 6,         // "attribute A holds T values; this one is not"
    NeverSealedUnder = 7,  // "attribute A was never sealed under class C"
  };

  static ProtectError not_protected(core::EntityId attr) { return ProtectError(Kind::NotProtected, attr, {}); }
  static ProtectError class_not_installed(core::EntityId cls) { return ProtectError(Kind::ClassNotInstalled, {}, cls); }
  static ProtectError no_key(core::EntityId cls, std::uint32_t epoch) {
    ProtectError e(Kind::NoKey, {}, cls);
    e.epoch_ = epoch;
    return e;
  }
  static ProtectError not_authentic(core::EntityId cls, std::uint32_t epoch) {
    ProtectError e(Kind::NotAuthentic, {}, cls);
    e.epoch_ = epoch;
    return e;
  }
  static ProtectError entity_scope(core::EntityId cls) { return ProtectError(Kind::EntityScope, {}, cls); }
  static ProtectError plaintext(core::SealPlaintextError error) {
    ProtectError e(Kind::Plaintext, {}, {});
    e.plaintext_ = std::move(error);
    return e;
  }
  static ProtectError wrong_type(core::EntityId attr, core::ValueType type) {
    ProtectError e(Kind::WrongType, attr, {});
    e.type_ = type;
    return e;
  }
  static ProtectError never_sealed_under(core::EntityId attr, core::EntityId cls) {
    return ProtectError(Kind::NeverSealedUnder, attr, cls);
  }

  Kind kind() const noexcept { return kind_; }
  core::EntityId attr() const noexcept { return attr_; }
  core::EntityId class_id() const noexcept { return class_; }
  std::uint32_t epoch() const noexcept { return epoch_; }
  core::ValueType value_type() const noexcept { return type_; }
  // Present for Kind::Plaintext only.
  const std::optional<core::SealPlaintextError>& plaintext_error() const noexcept { return plaintext_; }
  std::string message() const;

 private:
  ProtectError(Kind kind, core::EntityId attr, core::EntityId cls) : kind_(kind), attr_(attr), class_(cls) {}
  Kind kind_;
  core::EntityId attr_;
  core::EntityId class_;
  std::uint32_t epoch_ = 0;
  core::ValueType type_ = core::ValueType::Bool;
  std::optional<core::SealPlaintextError> plaintext_;
};

}  // namespace zetrel::db
