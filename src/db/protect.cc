/*
 * Seals a value under its attribute's current class and opens it again from the class and epoch
 * stored in the sealed value. Both directions build their associated data with seal_aad, so any
 * change to its bytes makes existing bodies fail to authenticate. The lookups and type checks run
 * before any cipher work, and their order decides which error a caller sees when several apply.
 * Nothing is kept between calls: schema, keys and interner are all passed in.
 */
#include "db/protect.h"

#include <algorithm>
#include <utility>

#include "core/seal_plaintext.h"
#include "crypt/seal.h"

namespace zetrel::db::protect {

namespace {

template <typename T>
void put_be(core::ByteVec& out, T v) {
  // Most significant byte first, whatever the host's byte order. A u32 uses the shifts 24, 16, 8
  // and 0, so 0x00000102 is appended as 00 00 01 02.
  for (int shift = 8 * (static_cast<int>(sizeof(T)) - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The installed, attribute-scoped class `cls`, or the error that forbids it.
std::expected<const core::ProtectionClass*, ProtectError> usable_class(const core::Schema& schema,
                                                                       core::EntityId cls) {
  const core::ProtectionClass* found = schema.class_(cls);
  if (!found) return std::unexpected(ProtectError::class_not_installed(cls));
  if (found->scope == core::ProtectionScope::Entity) return std::unexpected(ProtectError::entity_scope(cls));
  return found;
}

// Looks at every entry, not only the last, so a value sealed before the attribute changed class or
// lost its protection can still be opened. Entries without a class match nothing.
bool ever_sealed_under(const core::ProtectionTimeline& timeline, core::EntityId cls) {
  return std::ranges::any_of(timeline.entries,
                             [&](const core::ProtectionEntry& entry) { return entry.class_id == cls; });
}

}  // namespace

void pad(core::ByteVec& buffer, std::optional<std::uint32_t> padding) {
  if (!padding || *padding == 0) return;
  const std::size_t bucket = *padding;
  // With a bucket of 16, 20 bytes leave a rest of 4 and grow by 12 to 32. A length of 32 has no
  // rest and stays, as does an empty buffer.
  const std::size_t rest = buffer.size() % bucket;
  if (rest != 0) buffer.resize(buffer.size() + (bucket - rest), 0);
}

core::ByteVec seal_aad(std::string_view key_id, std::uint32_t epoch, core::EntityId attr, core::ValueType vtype) {
  core::ByteVec out;
  out.reserve(kSealAadLabel.size() + key_id.size() + 4 + 8 + 1);
  out.insert(out.end(), kSealAadLabel.begin(), kSealAadLabel.end());
  out.insert(out.end(), key_id.begin(), key_id.end());
  // put_be takes the field width from the argument's type, so a change of either integer type
  // would shift the layout.
  put_be(out, epoch);
  put_be(out, attr.value());
  out.push_back(static_cast<std::uint8_t>(vtype));
  return out;
}

std::expected<core::Sealed, ProtectError> seal_value(const core::Schema& schema, const ClassKeys& keys,
                                                     core::EntityId attr, const core::Value& value,
                                                     const core::KeywordInterner& interner) {
  const core::ProtectionTimeline& timeline = schema.protection(attr);
  // An entry without a class ends protection, so the last entry alone decides here.
  if (timeline.empty() || !timeline.entries.back().class_id)
    return std::unexpected(ProtectError::not_protected(attr));
  const core::EntityId cls_id = *timeline.entries.back().class_id;
  const auto cls = usable_class(schema, cls_id);
  if (!cls) return std::unexpected(cls.error());

  const core::Attribute* attribute = schema.get(attr);
  const core::ValueType vtype = attribute ? attribute->value_type : core::ValueType::Str;
  if (value.value_type() != vtype) return std::unexpected(ProtectError::wrong_type(attr, vtype));

  const std::uint32_t epoch = (*cls)->current_epoch;
  const crypt::SecretKey* key = keys.find(cls_id, epoch);
  if (!key) return std::unexpected(ProtectError::no_key(cls_id, epoch));

  auto plaintext = core::encode_seal_plaintext(value, interner);
  if (!plaintext) return std::unexpected(ProtectError::plaintext(std::move(plaintext.error())));
  // Padding goes in before the seal, so the length of the body follows the bucket and not the
  // exact length of the value.
  pad(*plaintext, (*cls)->padding);

  // The epoch and vtype bound here are the ones stored in the Sealed below, from which open_value
  // rebuilds the same associated data.
  auto body = crypt::seal_deterministic(*key, seal_aad((*cls)->key_id, epoch, attr, vtype), *plaintext);
  if (!body) return std::unexpected(ProtectError::not_authentic(cls_id, epoch));
  return core::Sealed{cls_id, epoch, vtype, core::SharedBytes(core::ByteSpan(*body))};
}

std::expected<core::Value, ProtectError> open_value(const core::Schema& schema, const ClassKeys& keys,
                                                    core::EntityId attr, const core::Sealed& sealed,
                                                    const core::KeywordInterner& interner) {
  if (!ever_sealed_under(schema.protection(attr), sealed.class_))
    return std::unexpected(ProtectError::never_sealed_under(attr, sealed.class_));
  const auto cls = usable_class(schema, sealed.class_);
  if (!cls) return std::unexpected(cls.error());

  const crypt::SecretKey* key = keys.find(sealed.class_, sealed.epoch);
  if (!key) return std::unexpected(ProtectError::no_key(sealed.class_, sealed.epoch));

  // Epoch and vtype come from the sealed value, so older bodies stay readable after current_epoch
  // moves on, provided their epoch's key is still held. The key_id is read from the class as it is
  // now.
  const auto plaintext = crypt::open_deterministic(
      *key, seal_aad((*cls)->key_id, sealed.epoch, attr, sealed.vtype), sealed.body.span());
  if (!plaintext) return std::unexpected(ProtectError::not_authentic(sealed.class_, sealed.epoch));

  auto value = core::decode_seal_plaintext(*plaintext, sealed.vtype, interner);
  if (!value) return std::unexpected(ProtectError::plaintext(std::move(value.error())));
  return std::move(*value);
}

}  // namespace zetrel::db::protect
