#pragma once

// The POSIX file operations under the durable log and the filesystem store
// writer. Every call retries EINTR and completes short reads and writes; a
// failure is a message naming the operation and the path, followed by the
// system's text ("fsync /data/main.log: Input/output error"). All of them
// block: call them on the committer, the publisher or the main thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zetrel::transactor::files {

using Path = std::filesystem::path;
using Status = std::expected<void, std::string>;

// "<operation> <path>: <system text>" for `error` (an errno value).
std::string failure(std::string_view operation, const Path& path, int error);

// An open descriptor, closed on destruction (close errors then go unseen:
// call close() where they matter).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; a failed close (which may lose written data) is reported.
  Status close(const Path& path);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC, retried on EINTR; the errno is kept on failure.
Fd open_file(const Path& path, int flags, mode_t mode = 0);

// All of `bytes` at `offset`.
Status write_all_at(int fd, core::ByteSpan bytes, std::uint64_t offset, const Path& path);
// All of `bytes` at the current position.
Status write_all(int fd, core::ByteSpan bytes, const Path& path);
// Exactly out.size() bytes from `offset`; a premature end of file is an error.
Status read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset, const Path& path);

Status sync_file(int fd, const Path& path);       // fsync
Status sync_file_data(int fd, const Path& path);  // fdatasync
// Opens the directory and flushes its entries (creations, renames).
Status sync_directory(const Path& directory);

// Creates `directory` and its missing parents with `mode` (before the umask),
// syncing the parent of each directory it creates, so that the new entries
// survive a crash.
Status create_directories(const Path& directory, mode_t mode);

// The size of an open file.
std::expected<std::uint64_t, std::string> file_size(int fd, const Path& path);

}  // namespace zetrel::transactor::files
