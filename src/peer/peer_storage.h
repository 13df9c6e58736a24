#pragma once

// The local peer's read-only view of the transactor's published storage, and
// its three layers, stacked as
//
//   EncryptedPeerStorage   only when the database's storage is encrypted
//   CachedPeerStorage      only when a segment cache is configured
//   DiscoveredPeerStorage  the file-system directory, the SQLite file or the
//                          PostgreSQL database
//
// so that the cache holds blobs exactly as stored (ciphertext when the storage
// is encrypted) and decryption happens above it on every read. Roots are never
// cached: every read of a root sees the current one.
//
// Every layer is immutable after construction and serves concurrent reads.
// File, SQL, hashing and decryption work runs on the runtime's blocking
// pool, never on an I/O thread.

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/shared_bytes.h"
#include "db/keyring.h"
#include "peer/snapshot_error.h"
#include "runtime/runtime.h"
#include "store/blob_id.h"
#include "store/discovery.h"
#include "store/fs_store.h"
#include "store/key_manifest.h"
#include "store/segment_cache.h"
#include "store/tabul_blob_store.h"

namespace zetrel::peer {

// The bytes of a blob or root, nothing when the storage does not hold it.
using PeerBlobResult = std::expected<std::optional<core::SharedBytes>, SnapshotError>;

// Shared and thread-safe: implementations are immutable after construction.
class PeerStorage {
 public:
  virtual ~PeerStorage() = default;
  // The blob's content, or nothing when the storage has no such blob. Bytes
  // that do not hash to `id` are never returned.
  virtual runtime::Awaitable<PeerBlobResult> get_blob(store::BlobId id) const = 0;
  // The named root's bytes, or nothing when it does not exist.
  virtual runtime::Awaitable<PeerBlobResult> get_peer_root(std::string name) const = 0;
};

// The store found where the transactor said its storage lives. Its errors
// become SnapshotError::Store; the store verifies every blob's digest.
class DiscoveredPeerStorage final : public PeerStorage {
 public:
  explicit DiscoveredPeerStorage(store::FsStore store);
  explicit DiscoveredPeerStorage(store::TabulBlobStore store);
  explicit DiscoveredPeerStorage(std::shared_ptr<const store::DiscoveredStore> store);

  runtime::Awaitable<PeerBlobResult> get_blob(store::BlobId id) const override;
  runtime::Awaitable<PeerBlobResult> get_peer_root(std::string name) const override;

 private:
  std::shared_ptr<const store::DiscoveredStore> store_;
};

// The segment cache in front of another storage. Blobs come from the cache's
// memory or disk tier, or on a miss are read once from `inner` (concurrent
// requests for one blob share that read), verified and admitted. Roots go to
// `inner` every time.
class CachedPeerStorage final : public PeerStorage {
 public:
  CachedPeerStorage(std::shared_ptr<store::SegmentCache> cache, std::shared_ptr<const PeerStorage> inner);

  // Opens the cache on the blocking pool and puts it in front of `inner`; the
  // cache's error unchanged.
  static runtime::Awaitable<std::expected<std::shared_ptr<CachedPeerStorage>, store::IoError>> open(
      std::shared_ptr<const PeerStorage> inner, store::SegmentCacheConfig config);

  runtime::Awaitable<PeerBlobResult> get_blob(store::BlobId id) const override;
  runtime::Awaitable<PeerBlobResult> get_peer_root(std::string name) const override;

  // The cache's segment reader: `inner`'s get_blob. An error of `inner` that
  // is not a store error reaches the cache as a store I/O error with its
  // message.
  runtime::Awaitable<store::BlobResult> read_segment(store::BlobId id) const;

  const std::shared_ptr<store::SegmentCache>& cache() const noexcept { return cache_; }
  const std::shared_ptr<const PeerStorage>& inner() const noexcept { return inner_; }

 private:
  class Reader;
  std::shared_ptr<store::SegmentCache> cache_;
  std::shared_ptr<const PeerStorage> inner_;
  std::shared_ptr<Reader> reader_;
};

// Decrypts the blobs of encrypted storage. A blob is checked against its id
// before anything else, so tampered bytes never reach the cipher; then its
// header names the storage-key epoch, whose key must be in `keys`. Roots are
// stored unencrypted and pass through.
class EncryptedPeerStorage final : public PeerStorage {
 public:
  EncryptedPeerStorage(std::shared_ptr<const PeerStorage> inner, store::StorageKeys keys);

  runtime::Awaitable<PeerBlobResult> get_blob(store::BlobId id) const override;
  runtime::Awaitable<PeerBlobResult> get_peer_root(std::string name) const override;

  // The epochs held, ascending.
  std::vector<std::uint32_t> epochs() const;
  // Decryptions attempted so far (diagnostics: a blob refused before the
  // cipher is not counted).
  std::uint64_t decryptions() const noexcept { return state_->decryptions.load(); }

 private:
  struct State {
    store::StorageKeys keys;
    std::atomic<std::uint64_t> decryptions{0};
  };
  std::shared_ptr<const PeerStorage> inner_;
  std::shared_ptr<State> state_;
};

// The storage to read the database through: `storage` itself when the
// database has no key manifest or its manifest declares no storage
// encryption (a configured keyring is then unused), otherwise an
// EncryptedPeerStorage over it holding every storage key of the manifest,
// unwrapped by `key_source`. Errors: the manifest's decoding errors; "database
// \"d\" is encrypted under key K; no storage key is configured" without a
// keyring; the first unwrapping failure.
runtime::Awaitable<std::expected<std::shared_ptr<const PeerStorage>, SnapshotError>> open_encrypted_storage(
    std::shared_ptr<const PeerStorage> storage, std::string db_name, std::shared_ptr<const db::Keyring> key_source);

}  // namespace zetrel::peer
