#pragma once

// The one error of every storage operation: stores, snapshot formats, the
// segment cache, the key manifest and discovery.

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "crypt/crypt_error.h"
#include "crypt/key_error.h"
#include "store/blob_id.h"
#include "store/io_error.h"

namespace zetrel::store {

class StoreError {
 public:
  // DO NOT RENUMBER: the numbers are the kinds' public identities.
  enum class Kind : std::uint8_t {
    Io = 0,                      // "store I/O failed: <io text>"
    RootCas = 1,                 // "root CAS failed: expected Some([1, 2]), actual None"
    DigestMismatch = 2,          // "blob content did not match digest <id>"
    MissingBlob = 3,             // "reachable blob is missing: <id>"
    UnavailableEpoch = 4,        // "encrypted blob requires unavailable storage-key epoch 3"
    IdMismatch = 5,              // "blob store returned id <returned>, expected <expected>"
    Crypt = 6,                   // "encrypted blob failed: <crypt message>"
    Key = 7,                     // "storage key unavailable: <key message>"
    NoStorageKey = 8,            // "database \"d\" is encrypted under key k; no storage key is configured"
    InvalidKeyManifest = 9,      // "invalid key manifest: <detail>"
    KeyManifestTooNew = 10,      // "key manifest format 2 is newer than supported format 1"
    UnsupportedAlgorithm = 11,   // "unsupported storage encryption algorithm \"x\""
    EpochsExhausted = 12,        // "storage key epochs are exhausted"
    InvalidRootName = 13,        // "invalid root name \"..\""
    BlockingTaskFailed = 14,     // "store blocking task failed: <detail>"
    Unreachable = 15,            // "the transactor's local storage at <path> is not reachable from this process"
    Tabul = 16,                  // "Tabul blob store failed: <engine text>"
    TabulPathNotUtf8 = 17,       // "Tabul database path is not valid UTF-8: \"<path>\""
    TabulInvalidData = 18,       // "Tabul blob store contains invalid data: <detail>"
    PostgreSql = 19,             // "PostgreSQL blob store failed: <detail>"
  };

  static StoreError io(IoError error);
  // The writing side's compare-and-swap failure; never produced by readers.
  static StoreError root_cas(std::optional<core::ByteVec> expected, std::optional<core::ByteVec> actual);
  static StoreError digest_mismatch(const BlobId& id);
  static StoreError missing_blob(const BlobId& id);
  static StoreError unavailable_epoch(std::uint32_t epoch);
  static StoreError id_mismatch(const BlobId& returned, const BlobId& expected);
  static StoreError crypt(crypt::CryptError error);
  static StoreError key(crypt::KeyError error);
  static StoreError no_storage_key(std::string database, std::string key_id);
  static StoreError invalid_key_manifest(std::string detail);
  static StoreError key_manifest_too_new(std::uint32_t found, std::uint32_t supported);
  static StoreError unsupported_algorithm(std::string name);
  static StoreError epochs_exhausted();
  static StoreError invalid_root_name(std::string name);
  static StoreError blocking_task_failed(std::string detail);
  static StoreError unreachable(std::string path);
  static StoreError tabul(std::string engine_text);
  // `path` is the path's bytes as they are (not UTF-8); the message escapes
  // them so it stays valid text.
  static StoreError tabul_path_not_utf8(std::string path);
  static StoreError tabul_invalid_data(std::string detail);
  // Any failure of the PostgreSQL store; `detail` never holds the connection
  // string or its password.
  static StoreError postgresql(std::string detail);

  Kind kind() const noexcept { return kind_; }
  // The message of the kind, as listed above.
  std::string message() const;

  // Io: the wrapped I/O failure.
  const std::optional<IoError>& io_error() const noexcept { return io_; }
  // Crypt and Key: the wrapped errors.
  const std::optional<crypt::CryptError>& crypt_error() const noexcept { return crypt_; }
  const std::optional<crypt::KeyError>& key_error() const noexcept { return key_; }
  // The main text payload: the id (2, 3, and the returned id of 5), the
  // database name (8), the detail (9, 14, 18), the algorithm or root name
  // (11, 13), the path (15, 17) or the engine text (16, 19). Empty otherwise.
  const std::string& text() const noexcept { return text_; }
  // The second text payload: the expected id (5) or the key id (8).
  const std::string& second_text() const noexcept { return second_; }
  // The epoch (4), or the found format (10).
  std::uint32_t number() const noexcept { return number_; }
  // The supported format (10).
  std::uint32_t supported() const noexcept { return supported_; }

  bool operator==(const StoreError&) const = default;

 private:
  explicit StoreError(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  std::uint32_t number_ = 0;
  std::uint32_t supported_ = 0;
  std::string text_;
  std::string second_;
  std::optional<IoError> io_;
  std::optional<crypt::CryptError> crypt_;
  std::optional<crypt::KeyError> key_;
  std::optional<std::optional<core::ByteVec>> cas_expected_;
  std::optional<std::optional<core::ByteVec>> cas_actual_;
};

}  // namespace zetrel::store
