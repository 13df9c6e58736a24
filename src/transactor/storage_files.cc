/*
 * Wraps POSIX file calls so that errors come back as text built by failure() from errno. The
 * exception is open_file, which returns an Fd that is not ok() and leaves errno for its caller to
 * read. The read and write loops continue until the whole span is done. create_directories relies
 * on sync_directory, which in turn uses open_file, sync_file and Fd::close.
 */
#include "transactor/storage_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace zetrel::transactor::files {

std::string failure(std::string_view operation, const Path& path, int error) {
  std::string text(operation);
  text += ' ';
  text += path.string();
  text += ": ";
  // The error category's text is thread-safe, unlike strerror.
  text += std::error_code(error, std::generic_category()).message();
  return text;
}

// Without the self-assignment check, the descriptor would be closed and its stale number then
// kept. Releasing other leaves it at -1, so its destructor closes nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Ownership is given up before closing, so whatever the result, the destructor cannot close the
// same number again after it has been reused. A second call finds -1 and succeeds.
Status Fd::close(const Path& path) {
  const int fd = release();
  // Linux releases the descriptor even when close fails with EINTR, so it is
  // never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(failure("close", path, errno));
  return {};
}

Fd open_file(const Path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// After a short write, both the data and the offset advance: if 10 bytes at offset 100 write only
// 4, the next call writes 6 at 104. The descriptor's own position does not move. A failure can
// leave a prefix written.
Status write_all_at(int fd, core::ByteSpan bytes, std::uint64_t offset, const Path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all(int fd, core::ByteSpan bytes, const Path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status read_exact_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset, const Path& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("read", path, errno));
    }
    // A zero return means end of file and sets no errno, so the message is built without
    // failure().
    if (n == 0) return std::unexpected("read " + path.string() + ": unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status sync_file(int fd, const Path& path) {
  if (::fsync(fd) != 0) return std::unexpected(failure("fsync", path, errno));
  return {};
}

// Unlike fsync, fdatasync may skip metadata that is not needed to read the data back, such as
// timestamps.
Status sync_file_data(int fd, const Path& path) {
  if (::fdatasync(fd) != 0) return std::unexpected(failure("fdatasync", path, errno));
  return {};
}

Status sync_directory(const Path& directory) {
  Fd fd = open_file(directory, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return std::unexpected(failure("open", directory, errno));
  if (auto synced = sync_file(fd.get(), directory); !synced) return synced;
  return fd.close(directory);
}

// Walks up to the first existing ancestor, then creates downwards. For /a/b/c with only /a
// present, missing holds /a/b/c and /a/b; the reverse loop makes /a/b and syncs /a, then makes
// /a/b/c and syncs /a/b.
Status create_directories(const Path& directory, mode_t mode) {
  // The missing ancestors, nearest last.
  std::vector<Path> missing;
  for (Path p = directory; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(failure("mkdir", p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(failure("stat", p, errno));
    missing.push_back(p);
    // A root path is its own parent, so without this break the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the directory after the stat; its
    // parent is still synced.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(failure("mkdir", *it, errno));
    // A single relative name such as "data" has no parent path, so the current directory is
    // synced.
    const Path parent = it->has_parent_path() ? it->parent_path() : Path(".");
    if (auto synced = sync_directory(parent.empty() ? Path(".") : parent); !synced) return synced;
  }
  return {};
}

// Asks the descriptor, so the path serves only the error message.
std::expected<std::uint64_t, std::string> file_size(int fd, const Path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(failure("stat", path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace zetrel::transactor::files
