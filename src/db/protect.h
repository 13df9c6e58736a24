#pragma once

// Sealing and opening one value of a protected attribute.
//
// A sealed value is the deterministic AES-256-GCM-SIV seal of the value's
// seal plaintext (core/seal_plaintext.h), zero-padded to its class's bucket,
// under the key of (class, epoch) and this associated data, concatenated
// without separators:
//
//   offset      size  field
//   0           14    kSealAadLabel
//   14          k     the class's key_id text (UTF-8, k bytes)
//   14 + k      4     key epoch (u32, big-endian)
//   18 + k      8     attribute entity id (u64, big-endian)
//   26 + k      1     vtype byte (the attribute's ValueType number)
//
// Binding the key identity, epoch, attribute and type into the tag means a
// sealed body copied to another attribute, class, epoch or type fails to
// authenticate instead of opening as the wrong fact.
//
// The nonce of every seal is crypt::kSealNonce (crypt/seal.h).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/keyring.h"
#include "db/protect_error.h"

namespace zetrel::db::protect {

// The domain-separation label that opens every seal's associated data: the
// ASCII text "zetrel.seal.v1".
//
// Part of the stored format: every writer and reader of one storage must use
// these bytes. DO NOT CHANGE.
inline constexpr std::array<std::uint8_t, 14> kSealAadLabel = {'z', 'e', 't', 'r', 'e', 'l', '.',
                                                               's', 'e', 'a', 'l', '.', 'v', '1'};

// The domain-separation label that opens the digest input of a redaction
// placeholder (a legacy plaintext shown to a reader without the key): the
// ASCII text "zetrel.redacted.legacy.v1". It keeps placeholders from ever
// equalling any other digest this system computes.
//
// Part of the stored format: placeholders are compared across readers and
// processes. DO NOT CHANGE.
inline constexpr std::array<std::uint8_t, 25> kRedactionLabel = {'z', 'e', 't', 'r', 'e', 'l', '.', 'r', 'e',
                                                                 'd', 'a', 'c', 't', 'e', 'd', '.', 'l', 'e',
                                                                 'g', 'a', 'c', 'y', '.', 'v', '1'};

// Appends zero bytes to `buffer` up to the next multiple of `padding` when a
// bucket is given, is not 0, and the length is not already a multiple of it.
// Readers ignore the padding: the seal plaintext delimits its value.
void pad(core::ByteVec& buffer, std::optional<std::uint32_t> padding);

// The associated data of a seal (layout above).
core::ByteVec seal_aad(std::string_view key_id, std::uint32_t epoch, core::EntityId attr, core::ValueType vtype);

// Seals `value` for `attr` under the attribute's current class at the class's
// current epoch. Errors: NotProtected (no current class), ClassNotInstalled,
// EntityScope, WrongType (the value's type, or a sealed value's vtype, is not
// the attribute's; Str for an attribute the schema does not know), NoKey
// (keys lack (class, current epoch)), Plaintext (e.g. a sealed value, or an
// unresolvable keyword id), NotAuthentic (the cipher refused). Equal inputs
// give equal results.
std::expected<core::Sealed, ProtectError> seal_value(const core::Schema& schema, const ClassKeys& keys,
                                                     core::EntityId attr, const core::Value& value,
                                                     const core::KeywordInterner& interner);

// Opens a sealed value of `attr`. The sealed class must appear in some entry
// of the attribute's timeline, current or earlier (else NeverSealedUnder),
// be installed (ClassNotInstalled) and attribute-scoped (EntityScope); keys
// must hold (class, sealed epoch) (NoKey); the body must authenticate
// (NotAuthentic) and decode as its vtype (Plaintext). Keywords the interner
// does not know come back with local ids.
std::expected<core::Value, ProtectError> open_value(const core::Schema& schema, const ClassKeys& keys,
                                                    core::EntityId attr, const core::Sealed& sealed,
                                                    const core::KeywordInterner& interner);

}  // namespace zetrel::db::protect
