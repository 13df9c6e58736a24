#pragma once

// A store kept as a directory tree:
//
//   <directory>/blobs/<64 hex digits>   one file per blob, its exact bytes
//   <directory>/roots/<root name>       one file per root, its bytes
//
// Reads run on the runtime's blocking pool; every blob is checked against
// its id before it is returned.

#include <expected>
#include <filesystem>
#include <string>

#include "store/blob_store.h"

namespace zetrel::store {

class FsStore final : public BlobStore, public RootStore {
 public:
  // Creates blobs/ and roots/ (and missing parents) under `directory` when
  // they are absent; a failure to create is StoreError::Io.
  static std::expected<FsStore, StoreError> open(std::filesystem::path directory);

  const std::filesystem::path& directory() const noexcept { return directory_; }

  // Nothing when the blob file's metadata cannot be read (absent or not
  // accessible); Io when it exists but cannot be read; DigestMismatch when
  // its content does not hash to `id`.
  runtime::Awaitable<BlobResult> get(BlobId id) const override;
  // InvalidRootName (before any file access) for "", ".", ".." and names
  // holding "/", "\" or a NUL; nothing when the root file does not exist;
  // Io for any other failure.
  runtime::Awaitable<BlobResult> get_root(std::string name) const override;

  // The same operations run on the calling thread, for callers that are
  // already on a blocking worker.
  BlobResult get_now(const BlobId& id) const;
  BlobResult get_root_now(const std::string& name) const;

 private:
  explicit FsStore(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path directory_;
};

// Rejects root names that could leave the roots directory or name it:
// InvalidRootName with the name.
std::expected<void, StoreError> validate_root_name(std::string_view name);

}  // namespace zetrel::store
