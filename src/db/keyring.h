#pragma once

// Where key material comes from, and the protection-class keys one reader or
// writer holds.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/entity_id.h"
#include "core/schema.h"
#include "crypt/key_error.h"
#include "crypt/key_id.h"
#include "crypt/secret_key.h"

namespace zetrel::db {

using KeyResult = std::expected<crypt::SharedSecretKey, crypt::KeyError>;

// The source of key material, implemented by the embedding application and
// shared by reference between tasks, so implementations must be safe to call
// concurrently. Both operations are asynchronous because a keyring may ask a
// key service or read files; a failure is a KeyError whose message must name
// keys by identity only, never by material.
class Keyring {
 public:
  virtual ~Keyring() = default;

  // The key `id` at `epoch`. Used for protection-class keys.
  virtual asio::awaitable<KeyResult> resolve_key(crypt::KeyId id, std::uint32_t epoch) const = 0;

  // The 32-byte key wrapped in `wrapped` under the key-encryption key
  // (`kek_id`, `kek_epoch`). Used for storage keys.
  virtual asio::awaitable<KeyResult> open_wrapped_key(crypt::KeyId kek_id, std::uint32_t kek_epoch,
                                                      core::ByteVec wrapped) const = 0;
};

// The keys held for each (protection class, epoch), ordered by class then
// epoch. Copies share the keys themselves.
class ClassKeys {
 public:
  using Slot = std::pair<core::EntityId, std::uint32_t>;  // (class, epoch)

  ClassKeys() = default;

  // A key for every protection class of `schema`, at the class's current
  // epoch only, asked of `keyring` one class at a time in ascending class id.
  // The first failure ends the operation with that error: a class whose
  // key_id is empty fails with KeyError::EmptyKeyId before any later class is
  // asked for. Values sealed under earlier epochs therefore count as values
  // without a key for a hydrator built from the result.
  //
  // The schema's classes are copied when this is called; `keyring` must
  // outlive the returned awaitable.
  static asio::awaitable<std::expected<ClassKeys, crypt::KeyError>> resolve(const Keyring& keyring,
                                                                          const core::Schema& schema);

  // Adds or replaces the key of (cls, epoch).
  void insert(core::EntityId cls, std::uint32_t epoch, crypt::SharedSecretKey key);
  // The key of (cls, epoch), or nullptr.
  const crypt::SecretKey* find(core::EntityId cls, std::uint32_t epoch) const;
  bool contains(core::EntityId cls, std::uint32_t epoch) const { return find(cls, epoch) != nullptr; }

  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  // The slots held, in order.
  std::vector<Slot> slots() const;
  // ClassKeys { (class, epoch), ... }: the slots only, never the material.
  std::string debug() const;

 private:
  std::map<Slot, crypt::SharedSecretKey> keys_;
};

// A keyring over keys held in memory, for tests and benchmarks. It counts
// and records the requests it answers, so callers can show how often keys
// were asked for.
//
// Wrapped keys are encrypted blobs (crypt/blob.h) of the 32 key bytes under
// the key-encryption key, recording the key-encryption key's epoch: see wrap().
class InMemoryKeyring final : public Keyring {
 public:
  // Adds or replaces the material of `id` at `epoch`.
  void add(const crypt::KeyId& id, std::uint32_t epoch, crypt::SharedSecretKey key);

  // NoMaterialForEpoch when the key is not held at that epoch.
  asio::awaitable<KeyResult> resolve_key(crypt::KeyId id, std::uint32_t epoch) const override;
  // NoMaterialForEpoch without the key-encryption key; WrappedEpochMismatch
  // when the wrapped key records another epoch; Crypt when it is not a
  // well-formed blob or does not authenticate; WrappedKeyNot256Bit when the
  // unwrapped bytes are not 32.
  asio::awaitable<KeyResult> open_wrapped_key(crypt::KeyId kek_id, std::uint32_t kek_epoch,
                                              core::ByteVec wrapped) const override;

  // `key` wrapped under `kek` at `kek_epoch`, as open_wrapped_key reads it.
  static std::expected<core::ByteVec, crypt::CryptError> wrap(const crypt::SecretKey& kek, std::uint32_t kek_epoch,
                                                              const crypt::SecretKey& key);

  std::uint64_t resolve_calls() const noexcept { return resolve_calls_.load(); }
  std::uint64_t open_wrapped_calls() const noexcept { return open_wrapped_calls_.load(); }
  // The (key id text, epoch) of every resolve_key call, in call order.
  std::vector<std::pair<std::string, std::uint32_t>> resolve_requests() const;

 private:
  crypt::SharedSecretKey find(const crypt::KeyId& id, std::uint32_t epoch) const;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint32_t>, crypt::SharedSecretKey> keys_;
  mutable std::vector<std::pair<std::string, std::uint32_t>> requests_;
  mutable std::atomic<std::uint64_t> resolve_calls_{0};
  mutable std::atomic<std::uint64_t> open_wrapped_calls_{0};
};

}  // namespace zetrel::db
