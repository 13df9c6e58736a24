/*
 * Wraps the POSIX calls the cache needs for whole-file reads, flushed writes, renames and
 * deletions, turning errno into IoError. Descriptors are held by Fd, so early returns close them,
 * and interrupted opens, reads and writes are retried. A durable replacement takes three calls in
 * order: write_synced on a temporary path, rename_over, then sync_directory on the parent.
 */
#include "store/segment_cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

namespace zetrel::store::cache_files {

namespace {

// Must be called before anything else can change errno. In a return statement it runs before the
// Fd destructor, so that close cannot disturb it.
IoError last_error() { return IoError::from_errno(errno); }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Closes now, reporting a failed close (which may lose written data).
  std::expected<void, IoError> close() {
    const int fd = fd_;
    // Cleared before closing so that the destructor does not close the number again; another
    // thread may have been given it by then.
    fd_ = -1;
    // An interrupted close counts as done and is not retried, because Linux has already released
    // the descriptor.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads exactly `size` bytes into `out`; false with errno set on failure,
// false with errno 0 on a premature end of file.
bool read_fully(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0) {
      // An interrupted read transferred nothing, so it is simply repeated. Short reads are normal
      // too: 10 bytes may arrive as 4 and then 6.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // read returning 0 does not set errno, so a stale value could pass for an error. read_exact
      // relies on this zero to tell a short file from a failed read.
      errno = 0;
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::mutex flush_hook_mutex;
std::shared_ptr<const std::function<void(const Path&)>> flush_hook;  // guarded by flush_hook_mutex

void before_flush(const Path& path) {
  std::shared_ptr<const std::function<void(const Path&)>> hook;
  {
    std::lock_guard lock(flush_hook_mutex);
    // The shared pointer is copied under the lock and called outside it, so a hook may replace
    // itself without deadlock and stays alive while it runs.
    hook = flush_hook;
  }
  if (hook) (*hook)(path);
}

}  // namespace

void set_flush_hook_for_testing(std::function<void(const Path&)> hook) {
  std::lock_guard lock(flush_hook_mutex);
  // An empty function is stored as null, so before_flush has just one case to test.
  flush_hook = hook ? std::make_shared<const std::function<void(const Path&)>>(std::move(hook)) : nullptr;
}

IoError from_error_code(const std::error_code& error) {
  // On POSIX systems both categories carry errno values; codes of other categories keep only their
  // message.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return IoError::from_errno(error.value());
  }
  return IoError::other(error.message());
}

std::expected<void, IoError> sync_directory(const Path& directory) {
  Fd fd(open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) return std::unexpected(last_error());
  before_flush(directory);
  // Flushing a file does not flush its name; a rename or creation is durable only once the
  // directory is flushed.
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

std::expected<void, IoError> write_synced(const Path& path, core::ByteSpan bytes, mode_t mode) {
  // O_TRUNC discards what an interrupted earlier attempt left. On failure the partial file
  // remains, and removing it is up to the caller.
  Fd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!fd.ok()) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // write may accept only part of the data, so the next round continues from `done`.
    done += static_cast<std::size_t>(n);
  }
  before_flush(path);
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return fd.close();
}

std::expected<std::string, IoError> read_text(const Path& path) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.ok()) return std::unexpected(last_error());
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<core::SharedBytes, IoError> read_exact(const Path& path, std::uint64_t expected_size) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.ok()) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  // The length is checked before the buffer is allocated, so a file of the wrong size costs no
  // memory. It can still shrink afterwards, which read_fully detects.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected_size) {
    return std::unexpected(IoError{IoError::Kind::InvalidData, "object file has an unexpected length"});
  }
  const auto size = static_cast<std::size_t>(expected_size);
  if (size == 0) return core::SharedBytes();
  // Filled in place, then shared: the bytes are copied once, from the file.
  auto* rep = core::detail::BytesRep::allocate(size);
  auto bytes = core::SharedBytes::adopt(rep);
  if (!read_fully(fd.get(), rep->data(), size)) {
    if (errno == 0) return std::unexpected(IoError{IoError::Kind::InvalidData, "object file ended early"});
    return std::unexpected(last_error());
  }
  return bytes;
}

std::expected<void, IoError> remove_if_present(const Path& path) {
  // An absent file counts as success, so removing twice is harmless. For a symbolic link, unlink
  // removes the link and not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> rename_over(const Path& from, const Path& to) {
  // Replaces an existing target atomically. Both paths must be on the same file system, otherwise
  // rename fails.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, IoError> make_private_directory(const Path& path) {
  // Creates one level only, so the parent must exist. An existing path is accepted with the mode
  // it has.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return {};
}

}  // namespace zetrel::store::cache_files
