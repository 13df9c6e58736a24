/*
 * Resolves and holds key material. ClassKeys::resolve copies the schema's classes and hands them
 * to a coroutine, which asks a Keyring for one key after another and files each under (class,
 * epoch). InMemoryKeyring answers such requests from a map under a mutex that also guards its
 * request log, while its call counters are atomics. Failures travel back as KeyError values in
 * std::expected.
 */
#include "db/keyring.h"

#include <string.h>  // explicit_bzero

#include "crypt/blob.h"

namespace zetrel::db {

namespace {

// The coroutine behind ClassKeys::resolve. It owns its copy of the classes,
// so the caller's schema may go away while it waits on the keyring.
asio::awaitable<std::expected<ClassKeys, crypt::KeyError>> resolve_classes(
    const Keyring& keyring, std::vector<core::ProtectionClass> classes) {
  ClassKeys keys;
  for (const core::ProtectionClass& cls : classes) {
    // A rejected key id ends the loop before the keyring is asked; keys gathered for earlier
    // classes are dropped with the coroutine's frame.
    auto id = crypt::KeyId::make(cls.key_id);
    if (!id) co_return std::unexpected(id.error());
    KeyResult key = co_await keyring.resolve_key(std::move(*id), cls.current_epoch);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // Filed under the class's entity id, not its key id, so two classes naming the same key each
    // get a slot.
    keys.insert(cls.id, cls.current_epoch, std::move(*key));
  }
  co_return keys;
}

}  // namespace

// Not a coroutine itself: the copying below runs during the call, whereas a coroutine body would
// start only when awaited, perhaps after `schema` is gone.
asio::awaitable<std::expected<ClassKeys, crypt::KeyError>> ClassKeys::resolve(const Keyring& keyring,
                                                                            const core::Schema& schema) {
  // Schema::classes is ordered by class id, which is the order of asking.
  std::vector<core::ProtectionClass> classes;
  classes.reserve(schema.classes.size());
  for (const auto& [id, cls] : schema.classes) classes.push_back(cls);
  return resolve_classes(keyring, std::move(classes));
}

void ClassKeys::insert(core::EntityId cls, std::uint32_t epoch, crypt::SharedSecretKey key) {
  keys_.insert_or_assign(Slot{cls, epoch}, std::move(key));
}

// The pointer is borrowed: replacing the slot or destroying this object can free the key unless
// another shared owner remains.
const crypt::SecretKey* ClassKeys::find(core::EntityId cls, std::uint32_t epoch) const {
  const auto it = keys_.find(Slot{cls, epoch});
  return it == keys_.end() ? nullptr : it->second.get();
}

std::vector<ClassKeys::Slot> ClassKeys::slots() const {
  std::vector<Slot> out;
  out.reserve(keys_.size());
  for (const auto& entry : keys_) out.push_back(entry.first);
  return out;
}

// With no keys the text is "ClassKeys {}"; otherwise the first slot follows a space, later ones a
// comma, and the brace closes after a space.
std::string ClassKeys::debug() const {
  std::string out = "ClassKeys {";
  const char* separator = " ";
  for (const auto& [slot, key] : keys_) {
    out += separator;
    out += "(" + slot.first.to_string() + ", " + std::to_string(slot.second) + ")";
    separator = ", ";
  }
  out += keys_.empty() ? "}" : " }";
  return out;
}

void InMemoryKeyring::add(const crypt::KeyId& id, std::uint32_t epoch, crypt::SharedSecretKey key) {
  const std::lock_guard lock(mutex_);
  keys_.insert_or_assign({id.text(), epoch}, std::move(key));
}

// Returns a shared reference taken under the lock, so a concurrent add() that replaces the entry
// cannot free the key in the caller's hands.
crypt::SharedSecretKey InMemoryKeyring::find(const crypt::KeyId& id, std::uint32_t epoch) const {
  const std::lock_guard lock(mutex_);
  const auto it = keys_.find({id.text(), epoch});
  return it == keys_.end() ? nullptr : it->second;
}

asio::awaitable<KeyResult> InMemoryKeyring::resolve_key(crypt::KeyId id, std::uint32_t epoch) const {
  resolve_calls_.fetch_add(1);
  {
    // This scope must end before find(), which locks the same non-recursive mutex. Requests are
    // recorded before the lookup, so failed ones are listed too.
    const std::lock_guard lock(mutex_);
    requests_.emplace_back(id.text(), epoch);
  }
  crypt::SharedSecretKey key = find(id, epoch);
  if (!key) co_return std::unexpected(crypt::KeyError::no_material_for_epoch(id, epoch));
  co_return key;
}

asio::awaitable<KeyResult> InMemoryKeyring::open_wrapped_key(crypt::KeyId kek_id, std::uint32_t kek_epoch,
                                                             core::ByteVec wrapped) const {
  open_wrapped_calls_.fetch_add(1);
  const crypt::SharedSecretKey kek = find(kek_id, kek_epoch);
  if (!kek) co_return std::unexpected(crypt::KeyError::no_material_for_epoch(kek_id, kek_epoch));
  const auto header = crypt::parse_blob_header(wrapped);
  if (!header) co_return std::unexpected(crypt::KeyError::crypt(header.error()));
  // Checked before decrypting, so a blob recording epoch 2 opened with kek_epoch 3 reports the
  // mismatch rather than a decryption error.
  if (header->epoch != kek_epoch)
    co_return std::unexpected(crypt::KeyError::wrapped_epoch_mismatch(header->epoch, kek_epoch));
  auto plain = crypt::decrypt_blob(*kek, wrapped);
  if (!plain) co_return std::unexpected(crypt::KeyError::crypt(plain.error()));
  // The result is tested only after the erase below, so the plaintext is wiped on the failure path
  // as well.
  auto key = crypt::SecretKey::from_bytes(*plain);
  // The unwrapped bytes are key material: erase the temporary copy.
  explicit_bzero(plain->data(), plain->size());
  if (!key) co_return std::unexpected(crypt::KeyError::wrapped_key_not_256_bit());
  co_return std::move(*key);
}

std::expected<core::ByteVec, crypt::CryptError> InMemoryKeyring::wrap(const crypt::SecretKey& kek,
                                                                     std::uint32_t kek_epoch,
                                                                     const crypt::SecretKey& key) {
  return crypt::encrypt_blob(kek, kek_epoch, key.bytes());
}

std::vector<std::pair<std::string, std::uint32_t>> InMemoryKeyring::resolve_requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace zetrel::db
