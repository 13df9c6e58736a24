/*
 * Turns a stored value into what one reader may see, judged by two classes: the attribute's
 * current class supplies the policy, while a sealed value's own class and epoch select the key.
 * Plaintext and keyless values are settled first; the rest go through digest, recall, open and
 * remember. The memo is the only state here that needs the mutex, and each helper takes that lock
 * for itself, so hydrate calls them without holding it.
 */
#include "db/hydrator.h"

#include <array>

#include "core/value_encoding.h"
#include "db/protect.h"

namespace zetrel::db {

namespace {

template <typename T>
std::array<std::uint8_t, sizeof(T)> be_bytes(T v) {
  std::array<std::uint8_t, sizeof(T)> out;
  // The most significant byte comes first: for a four-byte 0x01020304 the shifts are 24, 16, 8 and
  // 0, giving 01 02 03 04 on any host.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  return out;
}

// What a reader without the key gets, by its current class's policy, for a
// value that is not shown as is. `redacted` is what Redact shows.
Hydrated by_missing_key_policy(const core::ProtectionClass& cls, core::Value redacted) {
  switch (cls.on_missing_key) {
    case core::MissingKeyPolicy::Redact: return Hydrated::show(std::move(redacted));
    case core::MissingKeyPolicy::Hide: return Hydrated::hidden();
    case core::MissingKeyPolicy::Error: return Hydrated::missing_key(cls.id);
  }
  // Reached only if the policy holds a value outside the enumerators; the reader then gets a
  // missing key, not the value.
  return Hydrated::missing_key(cls.id);
}

}  // namespace

crypt::Digest Hydrator::memo_digest(core::EntityId attr, const core::Sealed& sealed) {
  crypt::Blake3Hasher hasher;
  hasher.update(be_bytes(attr.value()));
  hasher.update(be_bytes(sealed.class_.value()));
  hasher.update(be_bytes(sealed.epoch));
  // The body can go last without a length, because the fields before it always take 8 + 8 + 4 = 20
  // bytes.
  hasher.update(sealed.body.span());
  return hasher.finalize();
}

core::Value Hydrator::redaction_placeholder(const core::Schema& schema, const core::ProtectionClass& cls,
                                            core::EntityId attr, const core::Value& value) {
  const core::Attribute* attribute = schema.get(attr);
  crypt::Blake3Hasher hasher;
  hasher.update(protect::kRedactionLabel);
  hasher.update(be_bytes(attr.value()));
  hasher.update(core::encode_value(value));
  const crypt::Digest digest = hasher.finalize();
  return core::Value::sealed(core::Sealed{cls.id, cls.current_epoch,
                                          attribute ? attribute->value_type : core::ValueType::Str,
                                          core::SharedBytes(core::ByteSpan(digest))});
}

std::expected<Hydrated, ProtectError> Hydrator::hydrate(const core::Schema& schema,
                                                        const core::KeywordInterner& interner, core::EntityId,
                                                        core::EntityId attr, const core::Value& value) const {
  const core::ProtectionTimeline& timeline = schema.protection(attr);
  // The last timeline entry decides alone; one without a class means protection has ended.
  if (timeline.empty() || !timeline.entries.back().class_id) return Hydrated::show(value);
  const core::EntityId current = *timeline.entries.back().class_id;
  const core::ProtectionClass* cls = schema.class_(current);
  if (!cls) return std::unexpected(ProtectError::class_not_installed(current));

  if (value.kind() != core::Value::Kind::Sealed) {
    if (keys_.contains(cls->id, cls->current_epoch) ||
        cls->legacy_plaintext == core::LegacyPlaintextPolicy::PassThrough)
      return Hydrated::show(value);
    // Redact must be settled here: the call below passes the plaintext itself as `redacted`, which
    // that policy would show.
    if (cls->on_missing_key == core::MissingKeyPolicy::Redact)
      return Hydrated::show(redaction_placeholder(schema, *cls, attr, value));
    return by_missing_key_policy(*cls, value);
  }

  const core::Sealed& sealed = value.as_sealed();
  // A value sealed at epoch 1 needs the epoch 1 key even when its class is now at epoch 3.
  if (!keys_.contains(sealed.class_, sealed.epoch)) return by_missing_key_policy(*cls, value);

  const crypt::Digest digest = memo_digest(attr, sealed);
  if (auto hit = recall(digest)) return Hydrated::show(std::move(*hit));
  opens_.fetch_add(1, std::memory_order_relaxed);
  auto opened = protect::open_value(schema, keys_, attr, sealed, interner);
  // Failures are not remembered, so the same value is tried again on the next call.
  if (!opened) return std::unexpected(std::move(opened.error()));
  remember(digest, *opened);
  return Hydrated::show(std::move(*opened));
}

std::optional<core::Value> Hydrator::recall(const crypt::Digest& digest) const {
  const std::lock_guard lock(mutex_);
  const auto it = memo_.find(digest);
  if (it == memo_.end()) return std::nullopt;
  // Copied under the lock, since another thread's remember may clear the map straight afterwards.
  return it->second;
}

void Hydrator::remember(const crypt::Digest& digest, core::Value value) const {
  const std::lock_guard lock(mutex_);
  // Tested before the size, so that a duplicate never empties a full memo; a new digest arriving
  // at 10000 entries leaves just one.
  if (memo_.contains(digest)) return;
  if (memo_.size() >= kMemoLimit) memo_.clear();
  memo_.emplace(digest, std::move(value));
}

std::size_t Hydrator::memo_size() const {
  const std::lock_guard lock(mutex_);
  return memo_.size();
}

}  // namespace zetrel::db
