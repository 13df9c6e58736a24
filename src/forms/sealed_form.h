#pragma once

// The EDN form of a sealed value and its inverse:
//
//   #zetrel/sealed {:body "0aff…" :class 17 :epoch 2 :vtype :db.type/string}
//
// :body is the sealed bytes as hexadecimal (written lower-case, two digits a
// byte; read in either case, or as a #bytes literal); :class the protection
// class id; :epoch the key epoch, 0 to 2^32 - 1; :vtype the plaintext's value
// type, of which only the name counts when reading (:string names Str too).

#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/value.h"
#include "edn/edn.h"

namespace zetrel::forms {

// The tags of the literals that transaction forms understand in value
// position. They travel between processes: DO NOT CHANGE.
inline constexpr std::string_view kTagEid = "eid";
inline constexpr std::string_view kTagInst = "inst";
inline constexpr std::string_view kTagUuid = "uuid";
inline constexpr std::string_view kTagBytes = "bytes";
inline constexpr std::string_view kTagSealed = "zetrel/sealed";

// The bytes of an even-length text of hexadecimal digits (either case), or
// nothing.
std::optional<core::ByteVec> decode_hex(std::string_view text);

// The sealed value of a sealed-value map (or of the #zetrel/sealed literal
// wrapping one): all four keys present and valid, else nothing. Other keys
// are ignored; of a repeated key the first occurrence counts.
std::optional<core::Sealed> sealed_value(const edn::Edn& edn);

// The #zetrel/sealed literal of `sealed`, its map in ascending key order. A
// class id above the largest Long is written as the largest Long; every
// other sealed value reads back equal through sealed_value.
edn::Edn sealed_to_edn(const core::Sealed& sealed);

}  // namespace zetrel::forms
