/*
 * Serves blob and root reads through stacked storages, each forwarding to the one it holds. A blob
 * read that misses the cache comes back through Reader to the storage behind it, and encrypted
 * bytes are decrypted only on the way up; a root read passes straight down. Coroutines first copy
 * the shared pointers they use into locals, which keep the objects alive while the read is
 * suspended. open_encrypted_storage decides from the key manifest root whether the decrypting
 * layer is added.
 */
#include "peer/peer_storage.h"

#include <utility>
#include <vector>

#include "crypt/blob.h"

namespace zetrel::peer {

namespace {

// A missing blob is a success holding an empty optional, so callers test the expected first and
// the optional second.
PeerBlobResult from_store(store::BlobResult r) {
  if (!r) return std::unexpected(SnapshotError::store(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

// ---- DiscoveredPeerStorage ----

DiscoveredPeerStorage::DiscoveredPeerStorage(store::FsStore store)
    : store_(std::make_shared<const store::DiscoveredStore>(std::move(store))) {}

DiscoveredPeerStorage::DiscoveredPeerStorage(store::TabulBlobStore store)
    : store_(std::make_shared<const store::DiscoveredStore>(std::move(store))) {}

DiscoveredPeerStorage::DiscoveredPeerStorage(std::shared_ptr<const store::DiscoveredStore> store)
    : store_(std::move(store)) {}

runtime::Awaitable<PeerBlobResult> DiscoveredPeerStorage::get_blob(store::BlobId id) const {
  auto store = store_;  // the awaitable may outlive this handle
  co_return from_store(co_await store->get(std::move(id)));
}

runtime::Awaitable<PeerBlobResult> DiscoveredPeerStorage::get_peer_root(std::string name) const {
  auto store = store_;
  co_return from_store(co_await store->get_root(std::move(name)));
}

// ---- CachedPeerStorage ----

// The cache's segment reader: the storage behind the cache.
class CachedPeerStorage::Reader final : public store::SegmentReader {
 public:
  explicit Reader(std::shared_ptr<const PeerStorage> inner) : inner_(std::move(inner)) {}

  runtime::Awaitable<store::BlobResult> read_segment(store::BlobId id) override {
    auto inner = inner_;
    auto got = co_await inner->get_blob(std::move(id));
    if (got) co_return std::move(*got);
    const SnapshotError& e = got.error();
    // from_store in CachedPeerStorage::get_blob wraps this error again, so a store error crosses
    // the cache with its payload intact, while any other kind keeps only its text.
    if (const auto* s = std::get_if<store::StoreError>(&e.payload())) co_return std::unexpected(*s);
    co_return std::unexpected(store::StoreError::io(store::IoError::other(e.message())));
  }

 private:
  std::shared_ptr<const PeerStorage> inner_;
};

// Members initialize in declaration order, so inner_ is copied before the parameter is moved into
// the reader. Declaring reader_ ahead of inner_ would leave inner_ null.
CachedPeerStorage::CachedPeerStorage(std::shared_ptr<store::SegmentCache> cache,
                                     std::shared_ptr<const PeerStorage> inner)
    : cache_(std::move(cache)), inner_(inner), reader_(std::make_shared<Reader>(std::move(inner))) {}

runtime::Awaitable<std::expected<std::shared_ptr<CachedPeerStorage>, store::IoError>> CachedPeerStorage::open(
    std::shared_ptr<const PeerStorage> inner, store::SegmentCacheConfig config) {
  auto cache = co_await store::SegmentCache::open_async(std::move(config));
  if (!cache) co_return std::unexpected(std::move(cache.error()));
  co_return std::make_shared<CachedPeerStorage>(std::move(*cache), std::move(inner));
}

runtime::Awaitable<PeerBlobResult> CachedPeerStorage::get_blob(store::BlobId id) const {
  // The cache and the reader must outlive the load.
  auto cache = cache_;
  auto reader = reader_;
  co_return from_store(co_await cache->get_or_load(std::move(id), *reader));
}

// A blob id is tied to its content by a digest, but a root name is not, so a cached root could go
// stale.
runtime::Awaitable<PeerBlobResult> CachedPeerStorage::get_peer_root(std::string name) const {
  auto inner = inner_;
  co_return co_await inner->get_peer_root(std::move(name));
}

runtime::Awaitable<store::BlobResult> CachedPeerStorage::read_segment(store::BlobId id) const {
  auto reader = reader_;
  co_return co_await reader->read_segment(std::move(id));
}

// ---- EncryptedPeerStorage ----

EncryptedPeerStorage::EncryptedPeerStorage(std::shared_ptr<const PeerStorage> inner, store::StorageKeys keys)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {
  // The keys are set once here and only read afterwards, so concurrent reads look them up without
  // a lock; the counter is the one part that changes, and it is atomic.
  state_->keys = std::move(keys);
}

// Nothing is sorted here: the order is the iteration order of the key map.
std::vector<std::uint32_t> EncryptedPeerStorage::epochs() const {
  std::vector<std::uint32_t> out;
  for (const auto& [epoch, key] : state_->keys) out.push_back(epoch);
  return out;
}

runtime::Awaitable<PeerBlobResult> EncryptedPeerStorage::get_blob(store::BlobId id) const {
  auto inner = inner_;
  auto state = state_;
  // The id is passed as a copy because the digest check below still needs it.
  auto got = co_await inner->get_blob(id);
  if (!got || !*got) co_return got;
  // Hashing and decrypting a segment is CPU work: off the I/O threads.
  co_return co_await runtime::run_blocking([state, id = std::move(id), stored = std::move(**got)]() -> PeerBlobResult {
    const core::ByteSpan bytes = stored.span();
    // The digest covers the stored bytes, header included, so callers cannot check the plaintext
    // they receive against the id.
    if (!store::matches_digest(id, bytes)) {
      return std::unexpected(SnapshotError::store(store::StoreError::digest_mismatch(id)));
    }
    auto header = crypt::parse_blob_header(bytes);
    if (!header) return std::unexpected(SnapshotError::store(store::StoreError::crypt(header.error())));
    // With keys for epochs 1 and 2, a blob whose header names 3 ends in unavailable_epoch(3) and
    // leaves the counter unchanged.
    auto key = state->keys.find(header->epoch);
    if (key == state->keys.end()) {
      return std::unexpected(SnapshotError::store(store::StoreError::unavailable_epoch(header->epoch)));
    }
    // Counted before the cipher runs, so a failed decryption counts too.
    state->decryptions.fetch_add(1);
    auto plain = crypt::decrypt_blob(*key->second, bytes);
    if (!plain) return std::unexpected(SnapshotError::store(store::StoreError::crypt(plain.error())));
    return std::optional<core::SharedBytes>(core::SharedBytes(core::ByteSpan(*plain)));
  });
}

runtime::Awaitable<PeerBlobResult> EncryptedPeerStorage::get_peer_root(std::string name) const {
  auto inner = inner_;
  co_return co_await inner->get_peer_root(std::move(name));
}

// ---- open_encrypted_storage ----

runtime::Awaitable<std::expected<std::shared_ptr<const PeerStorage>, SnapshotError>> open_encrypted_storage(
    std::shared_ptr<const PeerStorage> storage, std::string db_name, std::shared_ptr<const db::Keyring> key_source) {
  auto root = co_await storage->get_peer_root(store::keys_root_name(db_name));
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (!*root) co_return storage;
  auto manifest = store::KeyManifest::decode((**root).span());
  if (!manifest) co_return std::unexpected(SnapshotError::store(std::move(manifest.error())));
  if (!manifest->encrypts_storage()) co_return storage;
  // Tested only once encryption is certain, so plain storage opens without a keyring, and before
  // the pointer is dereferenced for unwrapping.
  if (!key_source) {
    co_return std::unexpected(
        SnapshotError::store(store::StoreError::no_storage_key(db_name, manifest->kek_id.to_string())));
  }
  auto keys = co_await store::KeyManifest::unwrap_storage_keys(*manifest, *key_source);
  if (!keys) co_return std::unexpected(SnapshotError::store(std::move(keys.error())));
  // The key set is fixed at this point: a blob written later under a new epoch is refused until
  // the storage is opened again.
  co_return std::make_shared<const EncryptedPeerStorage>(std::move(storage), std::move(*keys));
}

}  // namespace zetrel::peer
