#pragma once

// Opens stored values for one reader: sealed values it holds keys for are
// opened (once per distinct sealed value, thanks to a memo), everything else
// is shown, hidden or reported according to the policies of the attribute's
// current protection class.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "crypt/blake3_digest.h"
#include "db/keyring.h"
#include "db/protect_error.h"
#include "db/value_hydrator.h"

namespace zetrel::db {

class Hydrator final : public ValueHydrator {
 public:
  // The memo is emptied when an insertion finds it holding more than
  // kMemoLimit - 1 entries, so it never holds more than kMemoLimit.
  static constexpr std::size_t kMemoLimit = 10000;

  explicit Hydrator(ClassKeys keys) : keys_(std::move(keys)) {}

  // For a stored value of `attr` (on entity `e`, which does not affect the
  // result):
  // - attribute not protected now: the value as stored, sealed or not;
  // - current class C not installed: ProtectError ClassNotInstalled;
  // - plaintext value: shown when the key of (C, C's current epoch) is held
  //   or C passes legacy plaintext through; otherwise C's on_missing_key:
  //   Hide -> Hidden, Error -> MissingKey(C), Redact -> redaction_placeholder;
  // - sealed value with a held key for its (class, epoch): the opened value
  //   (memoised), or open_value's error;
  // - sealed value without its key: C's on_missing_key: Redact shows it
  //   still sealed, Hide -> Hidden, Error -> MissingKey(C).
  // Safe to call from many threads; the memo lock is never held while a
  // value is decrypted, so two threads may open the same value at once and
  // both remember the same result.
  std::expected<Hydrated, ProtectError> hydrate(const core::Schema& schema, const core::KeywordInterner& interner,
                                                core::EntityId e, core::EntityId attr,
                                                const core::Value& value) const override;

  // Adds `value` under `digest` unless the digest is already present; an
  // insertion into a memo of kMemoLimit entries first empties it.
  void remember(const crypt::Digest& digest, core::Value value) const;

  // The memo key of a sealed value of `attr`: BLAKE3 of attr (u64), class
  // (u64), epoch (u32), all big-endian, then the body bytes.
  static crypt::Digest memo_digest(core::EntityId attr, const core::Sealed& sealed);

  // The stand-in shown for a legacy plaintext `value` of `attr` under class
  // `cls` when the reader lacks the key: a Sealed value of cls at its current
  // epoch and the attribute's type (Str if unknown), whose body is BLAKE3 of
  // protect::kRedactionLabel, attr (u64 big-endian) and the value's
  // encoding. Equal plaintexts of one attribute give equal placeholders.
  static core::Value redaction_placeholder(const core::Schema& schema, const core::ProtectionClass& cls,
                                           core::EntityId attr, const core::Value& value);

  const ClassKeys& keys() const noexcept { return keys_; }
  std::size_t memo_size() const;
  // How many sealed values this hydrator has tried to open: the memo misses
  // handed to open_value, whether or not they opened.
  std::uint64_t opens() const noexcept { return opens_.load(std::memory_order_relaxed); }

 private:
  struct DigestHash {
    std::size_t operator()(const crypt::Digest& d) const noexcept {
      std::size_t h;  // the digest is uniformly distributed already
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  // The memo entry of `digest`, if any.
  std::optional<core::Value> recall(const crypt::Digest& digest) const;

  ClassKeys keys_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<crypt::Digest, core::Value, DigestHash> memo_;
  mutable std::atomic<std::uint64_t> opens_{0};
};

}  // namespace zetrel::db
