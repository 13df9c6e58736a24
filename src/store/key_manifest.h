#pragma once

// The key manifest of a database whose blobs are encrypted: the storage keys
// (one per storage-key epoch, each wrapped under one key-encryption key) and
// one key entry per protection class. Stored as the root "keys:" + database
// name; UTF-8, lines split at "\n" (a "\r" before it is dropped; the final
// "\n" is optional):
//
//   zetrel-keys-v<format>            format: u32, 0 and 1 read alike
//   <kek id>                         the whole line, spaces included
//   <S>                              storage-key count (u64)
//   <epoch> <kek_epoch> aes-256 <state> <timestamp> <basis> <live_objects> <wrapped hex>
//   ...                              S lines, fields split at single spaces
//   <C>                              class count (u64)
//   <class> <epoch> <key id>         C lines; the key id is the rest of the line
//   ...
//
// Unsigned fields take an optional "+", the timestamp "+" or "-"; the state
// is "active", "retiring" or "retired"; the wrapped key is hex in either case
// (possibly empty). Nothing may follow the last class line. DO NOT CHANGE:
// the layout is read from storage written by the transactor.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/entity_id.h"
#include "crypt/key_id.h"
#include "crypt/secret_key.h"
#include "db/keyring.h"
#include "runtime/runtime.h"
#include "store/store_error.h"

namespace zetrel::store {

inline constexpr std::string_view kKeyManifestHeaderPrefix = "zetrel-keys-v";  // DO NOT CHANGE
inline constexpr std::string_view kStorageKeyAlgorithm = "aes-256";            // DO NOT CHANGE
inline constexpr std::uint32_t kKeyManifestFormat = 1;  // the newest format this build reads

// "keys:" + the database name: the root holding the database's key manifest.
std::string keys_root_name(std::string_view database);

// DO NOT RENUMBER: the numbers are the states' stored identities.
enum class StorageKeyState : std::uint8_t { Active = 0, Retiring = 1, Retired = 2 };

// Exactly "active", "retiring" or "retired".
std::optional<StorageKeyState> parse_storage_key_state(std::string_view text) noexcept;
std::string_view storage_key_state_text(StorageKeyState state) noexcept;

struct StorageKey {
  std::uint32_t epoch = 0;
  std::uint32_t kek_epoch = 0;
  StorageKeyState state = StorageKeyState::Active;
  std::int64_t timestamp = 0;
  std::uint64_t basis = 0;
  std::uint64_t live_objects = 0;
  core::ByteVec wrapped_key;
  bool operator==(const StorageKey&) const = default;
};

struct ProtectionClassKey {
  core::EntityId class_id{};  // the protection class
  std::uint32_t epoch = 0;
  crypt::KeyId key_id;
  bool operator==(const ProtectionClassKey&) const = default;
};

// Storage keys by epoch, as unwrapped from a manifest.
using StorageKeys = std::map<std::uint32_t, crypt::SharedSecretKey>;

struct KeyManifest {
  crypt::KeyId kek_id;
  std::vector<StorageKey> storage_keys;      // strictly ascending by epoch once validated
  std::vector<ProtectionClassKey> class_keys;  // strictly ascending by class once validated
  std::uint32_t format = kKeyManifestFormat;

  // Parses and validates, stopping at the first failure: InvalidKeyManifest
  // with the detail of the failed check, KeyManifestTooNew for a format of 2
  // or more, UnsupportedAlgorithm for an algorithm token other than
  // "aes-256", Key for an empty key id. Never a partial manifest.
  static std::expected<KeyManifest, StoreError> decode(core::ByteSpan bytes);

  // The ordering and uniqueness rules, in order: storage-key epochs strictly
  // ascending and never going back in basis; class entries strictly
  // ascending by class; exactly one Active storage key when there is any.
  static std::expected<void, StoreError> validate(const KeyManifest& manifest);

  // Every storage key (retired ones included) unwrapped through `keyring`,
  // one request at a time in manifest order. The first KeyError ends the
  // operation as StoreError::Key; no partial map is returned. `manifest` and
  // `keyring` must outlive the awaitable.
  static runtime::Awaitable<std::expected<StorageKeys, StoreError>> unwrap_storage_keys(const KeyManifest& manifest,
                                                                                       const db::Keyring& keyring);

  // True when blobs of the database are encrypted: at least one storage key.
  bool encrypts_storage() const noexcept { return !storage_keys.empty(); }

  // The stored form (format line first, "\n" after every line). The caller
  // keeps key ids free of line breaks.
  core::ByteVec encode() const;

  bool operator==(const KeyManifest&) const = default;
};

// One storage-key line or one class line, decoded and checked for form.
std::expected<StorageKey, StoreError> decode_storage_key(std::string_view line);
std::expected<ProtectionClassKey, StoreError> decode_class_key(std::string_view line);

}  // namespace zetrel::store
