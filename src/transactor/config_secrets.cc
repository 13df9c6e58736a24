// The two secret files of the transactor program: the key-encryption key and
// the bearer token. No message here shows a byte of either secret.

#include <fcntl.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "core/hex.h"
#include "crypt/blake3_digest.h"
#include "transactor/server.h"

namespace zetrel::transactor {

namespace {

std::unexpected<ServerError> fail(std::string message) { return std::unexpected(ServerError{std::move(message)}); }

// An open file descriptor, closed when the object goes away.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads into `out` until end of file or until `out` is full; the number of
// bytes read, or -1 with errno set.
ssize_t read_up_to(int fd, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Bytes a gRPC text header value may hold: printable ASCII. The token
// interceptor refuses a token with any other byte on every call.
bool travels_as_metadata(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b <= 0x7e;
}

// The key made of a KEK file's content, named by its digest.
std::expected<KekMaterial, ServerError> kek_of(const std::string& name, std::span<const char> content) {
  constexpr std::size_t kSize = crypt::SecretKey::kSize;
  if (content.size() != kSize) {
    const std::string size = std::to_string(kSize);
    return fail("KEK file " + name + " holds " +
                (content.size() > kSize ? "more than " + size : std::to_string(content.size())) +
                " bytes; a key-encryption key is exactly " + size + " bytes");
  }
  const core::ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(content.data()), kSize);
  auto key = crypt::SecretKey::from_bytes(bytes);
  crypt::Digest digest = crypt::blake3(bytes);
  auto id = crypt::KeyId::make("kek-" + core::hex_encode(core::ByteSpan(digest.data(), 8)));
  explicit_bzero(digest.data(), digest.size());
  if (!key || !id) return fail("KEK file " + name + ": cannot make a key of its content");
  return KekMaterial{std::move(*id), std::move(*key)};
}

}  // namespace

std::expected<KekMaterial, ServerError> load_kek_file(const std::filesystem::path& file) {
  const std::string name = file.string();
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open KEK file " + name + ": " + std::strerror(errno));
  // The mode of the file actually opened, not of whatever the path names a
  // moment later.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("cannot stat KEK file " + name + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("KEK file " + name + " is not a regular file");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail("KEK file " + name + " has mode " + mode +
                ", which lets group or others at it; make it readable by its owner only (chmod 600 " + name + ")");
  }

  // One byte of room beyond a key tells a long file from an exact one.
  std::array<char, crypt::SecretKey::kSize + 1> buffer{};
  const ssize_t n = read_up_to(fd.get(), buffer);
  if (n < 0) return fail("cannot read KEK file " + name + ": " + std::strerror(errno));
  auto kek = kek_of(name, std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
  explicit_bzero(buffer.data(), buffer.size());
  return kek;
}

std::expected<std::string, ServerError> load_token_file(const std::filesystem::path& file) {
  const std::string name = file.string();
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open token file " + name + ": " + std::strerror(errno));
  std::string token;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = read_up_to(fd.get(), buffer);
    if (n < 0) return fail("cannot read token file " + name + ": " + std::strerror(errno));
    token.append(buffer.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < buffer.size()) break;
  }
  explicit_bzero(buffer.data(), buffer.size());

  if (token.ends_with("\r\n")) {
    token.resize(token.size() - 2);
  } else if (token.ends_with('\n')) {
    token.pop_back();
  }
  if (token.empty()) return fail("token file " + name + " is empty");
  const auto bad = std::ranges::find_if_not(token, travels_as_metadata);
  if (bad != token.end()) {
    const auto offset = bad - token.begin();
    explicit_bzero(token.data(), token.size());
    return fail("token file " + name + ": byte " + std::to_string(offset + 1) +
                " of the token is not printable ASCII (0x20..0x7e), so the token cannot travel as gRPC metadata");
  }
  return token;
}

}  // namespace zetrel::transactor
