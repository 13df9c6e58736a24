#pragma once

// Publication of database snapshots to storage, in exactly the formats the
// peer's storage readers decode (store/db_root.h, store/index_manifest.h,
// store/segment.h, store/key_manifest.h, crypt/blob.h, and the metadata
// payload of protocol/payload_codec.h).
//
// One publication of database NAME at basis t writes, in this order:
//   1. every blob: the current datoms of the eavt index as history-form keys
//      (with the asserting tx and added = true), :db/txInstant datoms
//      included, cut into segments of about kSegmentBytes, plus an index
//      manifest when there is more than one segment;
//   2. the root "meta:NAME": the metadata payload (schema V2 + naming);
//   3. the root "db:NAME" last: version 4, basis t, the index root in all four
//      index positions (only eavt is published; the peer reads only it).
// A reader that sees the new database root therefore finds every blob and
// the matching metadata. Blobs are never deleted. Metadata only grows
// (attributes and keywords are added, keyword ids never change), so a reader
// that pairs the previous database root with the new metadata still decodes
// it.
//
// Database root fields: version 4; first_counter = the number of datoms
// published (the keys in the index); basis_t = the database's basis t;
// index_roots = the eavt index root four times; the other fields keep their
// defaults (empty texts, 0, INT64_MIN, 0).
//
// Segments are cut where the content says, not at fixed offsets: after a
// key, once the segment holds at least kSegmentBytes / 2, with a probability
// proportional to the key's size that depends only on the key's bytes (so
// segments average about kSegmentBytes), and always at 4 * kSegmentBytes.
// An insertion therefore changes the segments around it only; the others
// keep their bytes and ids and are not written again.
//
// With storage encryption every blob is an encrypted blob under the active
// storage key, its id the digest of the encrypted bytes; the key manifest
// root "keys:NAME" is written before any encrypted blob.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "crypt/secret_key.h"
#include "db/db.h"
#include "store/blob_id.h"
#include "store/key_manifest.h"

namespace zetrel::transactor {

inline constexpr std::size_t kSegmentBytes = 256 * 1024;
// Blobs are handed to the writer in batches of about this many bytes, so a
// publication holds at most one batch in memory besides the database.
inline constexpr std::size_t kPublishBatchBytes = 64 * 1024 * 1024;

struct PublishError {
  std::string message;
};

// Where publications go. Each put is durable when the call returns. One
// writer per storage location; calls are serialised by the caller.
class StorageWriter {
 public:
  virtual ~StorageWriter() = default;
  // Writes every blob not already present (blob ids are content digests).
  virtual std::expected<void, PublishError> put_blobs(
      const std::vector<std::pair<store::BlobId, core::ByteVec>>& blobs) = 0;
  // Replaces the roots, each atomically, in the order given.
  virtual std::expected<void, PublishError> put_roots(
      const std::vector<std::pair<std::string, core::ByteVec>>& roots) = 0;
  // The current bytes of a root, or nothing.
  virtual std::expected<std::optional<core::ByteVec>, PublishError> get_root(const std::string& name) = 0;
};

// The filesystem store under `directory` (blobs/ and roots/ created when
// absent). Each file is written to a temporary name, fsynced, renamed into
// place, and the directory fsynced.
std::expected<std::unique_ptr<StorageWriter>, PublishError> open_fs_writer(const std::filesystem::path& directory);
// The SQLite-format file at `file` (created with the two tables when
// absent), in WAL mode so that read-only readers are never blocked. One
// transaction per put_blobs / put_roots call.
std::expected<std::unique_ptr<StorageWriter>, PublishError> open_sqlite_writer(const std::filesystem::path& file);
// The PostgreSQL database at `connection_string` (the tables created when
// absent). One transaction per put_blobs / put_roots call; a lost connection
// is made anew once per call. No error text holds the connection string or
// its password.
std::expected<std::unique_ptr<StorageWriter>, PublishError> open_pg_writer(const std::string& connection_string);

// The stored ids of the encrypted blobs of the last publication, by the id
// of their plaintext. A fresh nonce gives every encryption new bytes and a
// new id, so without this an unchanged segment would be written again by
// every publication. Filled by publish_snapshot once its database root is
// written; one publication at a time per memo.
struct EncryptedBlobMemo {
  std::unordered_map<store::BlobId, store::BlobId> stored;
};

// The active storage key of an encrypted database and its manifest.
struct StorageEncryption {
  store::KeyManifest manifest;
  std::uint32_t epoch = 0;  // epoch of the active key
  crypt::SharedSecretKey key;
  // Shared by copies; created by load_or_create_encryption (may be null:
  // then nothing is reused).
  std::shared_ptr<EncryptedBlobMemo> memo = std::make_shared<EncryptedBlobMemo>();
};

// Reads "keys:NAME" through `writer`. Absent: creates a manifest with one
// active storage key (random, epoch 1) wrapped under `kek` (kek epoch 1, in
// the layout db::InMemoryKeyring::wrap writes), with key id `kek_id`, writes
// the root and returns it. Present: unwraps its active key with `kek`; a
// manifest under another key-encryption key, or one `kek` cannot open, is an
// error naming the database (never the key material). A present manifest
// without storage keys gets one, its class entries kept. Blocks on the
// runtime to unwrap (InMemoryKeyring semantics): call it on the main thread
// or a blocking thread, never on a runtime thread.
std::expected<StorageEncryption, PublishError> load_or_create_encryption(StorageWriter& writer,
                                                                        const std::string& db_name,
                                                                        const crypt::KeyId& kek_id,
                                                                        const crypt::SecretKey& kek);

struct PublishStats {
  std::uint64_t basis_t = 0;
  std::uint64_t datoms = 0;
  std::uint64_t blobs = 0;   // blobs handed to the writer (a writer skips those already present)
  std::uint64_t bytes = 0;   // their bytes
  std::uint64_t reused = 0;  // encrypted blobs taken from the memo, not written again
};

// Publishes `db` (a Current value; another view is an error) as database
// `db_name`. Runs for a while on large databases: call it on a blocking
// thread, never on an I/O thread. On failure the published root is the
// previous one; blobs already written stay (unreachable until a later
// publication names them).
std::expected<PublishStats, PublishError> publish_snapshot(StorageWriter& writer, const std::string& db_name,
                                                          const db::Db& db, const StorageEncryption* encryption);

// The basis t of the database root currently published for `db_name`, or 0.
std::expected<std::uint64_t, PublishError> published_basis(StorageWriter& writer, const std::string& db_name);

}  // namespace zetrel::transactor
