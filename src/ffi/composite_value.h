#pragma once

#include <expected>

#include "core/bytes.h"
#include "edn/edn.h"
#include "ffi/ffi_error.h"

namespace zetrel::ffi {

// One EDN value as it crosses the facade. Values that come from outside are
// built with from_bytes, so every composite has passed the payload codec once.
class CompositeValue {
 public:
  static CompositeValue from_edn(const edn::Edn& value) { return CompositeValue(value); }
  static CompositeValue from_edn(edn::Edn&& value) { return CompositeValue(std::move(value)); }
  // Decodes payload-codec bytes; failure is a Decode error carrying the codec
  // error's text.
  static std::expected<CompositeValue, FfiError> from_bytes(core::ByteSpan bytes);

  // A copy of the tree.
  edn::Edn decode() const { return value_; }
  // The tree itself, for callers that only read it.
  const edn::Edn& edn() const noexcept { return value_; }
  // The payload-codec encoding of the tree.
  core::ByteVec to_bytes() const;

 private:
  explicit CompositeValue(edn::Edn value) : value_(std::move(value)) {}
  edn::Edn value_;
};

}  // namespace zetrel::ffi
