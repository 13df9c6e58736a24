// load_or_create_encryption: the storage key of an encrypted database, read
// from its key manifest or created with it.

#include <chrono>
#include <utility>

#include "db/keyring.h"
#include "runtime/runtime.h"
#include "transactor/publisher.h"
#include "transactor/storage_messages.h"

namespace zetrel::transactor {

namespace {

// Reads a database's key manifest root from storage and turns it into the manifest, the active
// epoch and the unwrapped key. With no root, or a manifest that does not encrypt storage, a random
// key is wrapped under the key-encryption key and the manifest is stored before the key is handed
// out. Otherwise the active entry is unwrapped through a temporary keyring. The helpers return
// bare strings; the entry function adds the database label and converts them.
constexpr std::uint32_t kFirstEpoch = 1;
constexpr std::uint32_t kKekEpoch = 1;

std::unexpected<PublishError> fail(std::string message) { return std::unexpected(PublishError{std::move(message)}); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds a new active storage key (epoch 1, wrapped under `kek`) to a
// manifest that has none, writes the manifest and returns the key.
std::expected<StorageEncryption, std::string> create_key(StorageWriter& writer, const std::string& db_name,
                                                         store::KeyManifest manifest, const crypt::KeyId& kek_id,
                                                         const crypt::SecretKey& kek) {
  auto key = crypt::SecretKey::random();
  if (!key) return std::unexpected("cannot create a storage key: " + key.error().message());
  auto wrapped = db::InMemoryKeyring::wrap(kek, kKekEpoch, **key);
  if (!wrapped) return std::unexpected("cannot wrap the storage key: " + wrapped.error().message());
  // A manifest that came from storage may name another key-encryption key. open_key compares this
  // id on the next load, so it must name the key that did the wrapping.
  manifest.kek_id = kek_id;
  manifest.format = store::kKeyManifestFormat;
  manifest.storage_keys.push_back(
      store::StorageKey{kFirstEpoch, kKekEpoch, store::StorageKeyState::Active, now_ms(), 0, 0, std::move(*wrapped)});
  // Checked before the write, so a rejected manifest leaves the stored root as it was.
  if (auto valid = store::KeyManifest::validate(manifest); !valid) return std::unexpected(valid.error().message());
  std::vector<std::pair<std::string, core::ByteVec>> roots;
  roots.emplace_back(store::keys_root_name(db_name), manifest.encode());
  // The key is returned only once its manifest is stored; otherwise blobs could be encrypted under
  // a key that no manifest holds.
  if (auto put = writer.put_roots(roots); !put) return std::unexpected(std::move(put.error().message));
  return StorageEncryption{std::move(manifest), kFirstEpoch, std::move(*key)};
}

// The active key of a manifest, unwrapped as db::InMemoryKeyring unwraps it.
std::expected<StorageEncryption, std::string> open_key(store::KeyManifest manifest, const crypt::KeyId& kek_id,
                                                       const crypt::SecretKey& kek) {
  // Compared before unwrapping, so a wrong configured key is reported with both ids instead of as
  // a failed unwrap.
  if (manifest.kek_id != kek_id) {
    return std::unexpected("its storage keys are wrapped under key-encryption key " + manifest.kek_id.text() +
                           ", not under the configured key " + kek_id.text());
  }
  const store::StorageKey* active = nullptr;
  for (const auto& k : manifest.storage_keys) {
    if (k.state == store::StorageKeyState::Active) active = &k;
  }
  if (!active) return std::unexpected("its key manifest has no active storage key");
  // The keyring takes its key by move, while `kek` is only borrowed, hence the copy.
  auto kek_copy = crypt::SecretKey::from_bytes(kek.bytes());
  if (!kek_copy) return std::unexpected(kek_copy.error().message());
  db::InMemoryKeyring keyring;
  // Registered under the epoch recorded in the entry, not kKekEpoch, because the lookup below asks
  // for that same epoch.
  keyring.add(kek_id, active->kek_epoch, std::move(*kek_copy));
  auto key = runtime::block_on(keyring.open_wrapped_key(kek_id, active->kek_epoch, active->wrapped_key));
  if (!key) return std::unexpected("cannot unwrap its storage key: " + key.error().message());
  // The result is nested: the outer and the inner layer can each carry an error, and both must
  // hold before `**key` is read.
  if (!*key) return std::unexpected("cannot unwrap its storage key: " + key->error().message());
  // `active` points into the manifest, so the epoch is copied out before the manifest is moved.
  const std::uint32_t epoch = active->epoch;
  return StorageEncryption{std::move(manifest), epoch, std::move(**key)};
}

}  // namespace

std::expected<StorageEncryption, PublishError> load_or_create_encryption(StorageWriter& writer,
                                                                        const std::string& db_name,
                                                                        const crypt::KeyId& kek_id,
                                                                        const crypt::SecretKey& kek) {
  auto prefix = [&] { return database_label(db_name) + ": "; };
  auto bytes = writer.get_root(store::keys_root_name(db_name));
  // A failed read stops here and is kept apart from an absent root, which would lead to a new key
  // being created.
  if (!bytes) return fail(prefix() + bytes.error().message);
  auto found = [&]() -> std::expected<StorageEncryption, std::string> {
    if (!*bytes) {
      return create_key(writer, db_name, store::KeyManifest{kek_id, {}, {}, store::kKeyManifestFormat}, kek_id, kek);
    }
    auto manifest = store::KeyManifest::decode(**bytes);
    if (!manifest) return std::unexpected(manifest.error().message());
    // The decoded manifest is passed on, so whatever else it holds is written back along with the
    // new key.
    if (!manifest->encrypts_storage()) return create_key(writer, db_name, std::move(*manifest), kek_id, kek);
    return open_key(std::move(*manifest), kek_id, kek);
  }();
  if (!found) return fail(prefix() + found.error());
  return std::move(*found);
}

}  // namespace zetrel::transactor
