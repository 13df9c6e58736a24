/*
 * Reads blobs and named roots from a directory tree. The awaitable reads hand a copy of the store
 * to a blocking worker, which runs the synchronous versions; those open the file, load it whole
 * and close it on return. Blob content is compared with its id after loading, whereas root content
 * has no id to compare with and is returned as read. A missing file is an empty result, not an
 * error.
 */
#include "store/fs_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zetrel::store {

namespace {

// Closes a descriptor on every path out of a read.
struct Fd {
  // Negative after a failed open, in which case there is nothing to close.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole content of an open file, read with one buffer sized from its
// metadata. A file that shrinks while read yields what was there; one that
// grows yields its first `size` bytes (the digest check then rejects it).
std::expected<core::SharedBytes, IoError> read_open_file(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno, path.native()));
  // Opening a directory read-only can succeed, so it is turned away here, before its st_size is
  // used as a buffer length.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR, path.native()));
  const auto size = static_cast<std::size_t>(st.st_size);
  core::detail::BytesRep* rep = core::detail::BytesRep::allocate(size);
  core::SharedBytes bytes = core::SharedBytes::adopt(rep);
  std::size_t done = 0;
  // One read may deliver less than asked. With size 10 and a first read of 4, the next asks for 6
  // bytes at offset 4; an interrupted read is repeated at the same offset.
  while (done < size) {
    const ssize_t n = ::read(fd, rep->data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, path.native()));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < size) {
    if (done == 0) return core::SharedBytes();
    // If 10 bytes were expected and 7 arrived, the size becomes 7, so the unfilled tail is not
    // exposed as content.
    rep->size = done;
  }
  return bytes;
}

}  // namespace

std::expected<void, StoreError> validate_root_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // stop after the backslash.
  const bool bad = name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) !=
                                                                      std::string_view::npos;
  if (bad) return std::unexpected(StoreError::invalid_root_name(std::string(name)));
  return {};
}

std::expected<FsStore, StoreError> FsStore::open(std::filesystem::path directory) {
  for (const char* sub : {"blobs", "roots"}) {
    std::error_code ec;
    // A directory that already exists leaves `ec` clear, so opening the same store again succeeds.
    std::filesystem::create_directories(directory / sub, ec);
    if (ec) return std::unexpected(StoreError::io(IoError::from_errno(ec.value(), (directory / sub).native())));
  }
  return FsStore(std::move(directory));
}

BlobResult FsStore::get_now(const BlobId& id) const {
  const std::filesystem::path path = directory_ / "blobs" / std::string(id.text());
  struct stat st {};
  // Any stat failure counts as absent, while a file that passes stat but cannot be opened is
  // reported as an I/O error below.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(StoreError::io(IoError::from_errno(errno, path.native())));
  auto bytes = read_open_file(file.fd, path);
  if (!bytes) return std::unexpected(StoreError::io(std::move(bytes.error())));
  if (!matches_digest(id, bytes->span())) return std::unexpected(StoreError::digest_mismatch(id));
  return std::move(*bytes);
}

BlobResult FsStore::get_root_now(const std::string& name) const {
  if (auto valid = validate_root_name(name); !valid) return std::unexpected(std::move(valid.error()));
  const std::filesystem::path path = directory_ / "roots" / name;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // Only ENOENT means absent here; a path component that is not a directory (ENOTDIR), for
    // instance, is an error.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(StoreError::io(IoError::from_errno(errno, path.native())));
  }
  auto bytes = read_open_file(file.fd, path);
  if (!bytes) return std::unexpected(StoreError::io(std::move(bytes.error())));
  return std::move(*bytes);
}

runtime::Awaitable<BlobResult> FsStore::get(BlobId id) const {
  co_return co_await run_store_blocking([store = *this, id] { return store.get_now(id); });
}

runtime::Awaitable<BlobResult> FsStore::get_root(std::string name) const {
  // Checking here spares a bad name the trip to the pool. get_root_now repeats the check because
  // it can also be called directly.
  if (auto valid = validate_root_name(name); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await run_store_blocking([store = *this, name = std::move(name)] { return store.get_root_now(name); });
}

}  // namespace zetrel::store
