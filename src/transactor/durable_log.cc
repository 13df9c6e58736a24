#include "transactor/durable_log.h"

// Log file format. DO NOT CHANGE: logs written by one build are replayed by
// the next. Integers are big-endian.
//
// File header, 16 bytes, written and synced when the file is created:
//
//   offset  size  field
//   0       8     magic "ZTRLTLOG"
//   8       4     format version, u32 = 1
//   12      4     reserved, zero
//
// Then records, back to back, up to the end of the file:
//
//   offset  size  field
//   0       4     n: body length, u32, 20 <= n <= 64 MiB
//   4       8     checksum: the first 8 bytes of BLAKE3(the 4 length bytes || body)
//   12      n     body
//
// Body:
//
//   8   t (u64)
//   8   tx_instant (i64, two's complement)
//   4   k: number of new keywords (u32)
//   k times, in shared id order:
//     1   1 when the keyword has a namespace, else 0
//     4   namespace length m (u32; 0 without a namespace), then m bytes
//     4   name length l (u32), then l bytes
//   the rest: the datom-batch payload (protocol/payload_codec.h)
//
// A record whose length is out of range, runs past the end of the file, or
// fails its checksum ends the valid log: it and everything after it are
// copied to "<log>.tail-<offset>" (".tail-<offset>.<k>" when that name is
// taken), and the log is truncated to the record's offset. A record that
// passes its checksum but does not decode, or carries an unexpected t, is
// not damage but a log this build did not write: opening fails and nothing
// is cut.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "crypt/blake3_digest.h"
#include "transactor/storage_files.h"

namespace zetrel::transactor {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'Z', 'T', 'R', 'L', 'T', 'L', 'O', 'G'};  // DO NOT CHANGE
constexpr std::uint32_t kFormatVersion = 1;                                               // DO NOT CHANGE
constexpr std::size_t kFileHeaderSize = 16;
constexpr std::size_t kRecordHeaderSize = 12;   // length + checksum
constexpr std::size_t kMinBodySize = 8 + 8 + 4;  // t, instant, keyword count
constexpr std::size_t kMaxBodySize = std::size_t{64} << 20;
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// An append buffer grown past this is released after use.
constexpr std::size_t kKeptBufferCapacity = std::size_t{16} << 20;

std::array<std::uint8_t, kFileHeaderSize> file_header() {
  std::array<std::uint8_t, kFileHeaderSize> h{};
  std::copy(kMagic.begin(), kMagic.end(), h.begin());
  h[11] = static_cast<std::uint8_t>(kFormatVersion);
  return h;
}

void put_u32(core::ByteVec& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(core::ByteVec& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void put_text(core::ByteVec& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::array<std::uint8_t, 8> checksum(core::ByteSpan length_bytes, core::ByteSpan body) {
  crypt::Blake3Hasher hasher;
  hasher.update(length_bytes).update(body);
  const crypt::Digest d = hasher.finalize();
  std::array<std::uint8_t, 8> out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

std::size_t body_size(const LogRecord& r) {
  std::size_t n = kMinBodySize + r.datoms.size();
  for (const auto& k : r.new_keywords) n += 1 + 4 + 4 + k.text().size();
  return n;
}

// Appends one framed record (header and body) to `out`.
void encode_record(const LogRecord& r, core::ByteVec& out) {
  const std::size_t start = out.size();
  out.resize(start + kRecordHeaderSize);
  put_u64(out, r.t);
  put_u64(out, static_cast<std::uint64_t>(r.tx_instant));
  put_u32(out, static_cast<std::uint32_t>(r.new_keywords.size()));
  for (const auto& k : r.new_keywords) {
    out.push_back(k.has_namespace() ? 1 : 0);
    put_text(out, k.namespace_());
    put_text(out, k.name());
  }
  out.insert(out.end(), r.datoms.begin(), r.datoms.end());
  const std::size_t n = out.size() - start - kRecordHeaderSize;
  std::uint8_t* h = out.data() + start;
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  const auto sum = checksum(core::ByteSpan(h, 4), core::ByteSpan(h + kRecordHeaderSize, n));
  std::copy(sum.begin(), sum.end(), h + 4);
}

// The record in a body that passed its checksum; nothing when it does not
// decode.
std::optional<LogRecord> decode_body(core::ByteSpan body) {
  std::size_t pos = 0;
  auto need = [&](std::size_t n) { return body.size() - pos >= n; };
  auto u32 = [&] {
    const auto v = static_cast<std::uint32_t>(get_be(body.data() + pos, 4));
    pos += 4;
    return v;
  };
  auto text = [&]() -> std::optional<std::string_view> {
    if (!need(4)) return std::nullopt;
    const std::uint32_t n = u32();
    if (!need(n)) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(body.data() + pos), n);
    pos += n;
    return s;
  };
  if (!need(kMinBodySize)) return std::nullopt;
  LogRecord r;
  r.t = get_be(body.data(), 8);
  r.tx_instant = static_cast<std::int64_t>(get_be(body.data() + 8, 8));
  pos = 16;
  const std::uint32_t count = u32();
  // Each keyword takes at least 9 bytes, which bounds a lying count.
  if (count > (body.size() - pos) / 9) return std::nullopt;
  r.new_keywords.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!need(1)) return std::nullopt;
    const std::uint8_t has_ns = body[pos++];
    if (has_ns > 1) return std::nullopt;
    const auto ns = text();
    const auto name = text();
    if (!ns || !name || (!has_ns && !ns->empty())) return std::nullopt;
    r.new_keywords.emplace_back(has_ns ? std::optional<std::string_view>(*ns) : std::nullopt, *name);
  }
  r.datoms.assign(body.begin() + static_cast<std::ptrdiff_t>(pos), body.end());
  return r;
}

// Sequential reads of the log through a buffer, so that replaying many
// small records costs few system calls.
class LogReader {
 public:
  LogReader(int fd, const std::filesystem::path& path, std::uint64_t size) : fd_(fd), path_(path), size_(size) {}

  // The bytes [offset, offset + n), which the caller has checked lie within
  // the file; valid until the next call.
  std::expected<core::ByteSpan, std::string> view(std::uint64_t offset, std::size_t n) {
    if (offset < start_ || offset + n > start_ + buffer_.size()) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(n, kReadChunk), size_ - offset));
      buffer_.resize(want);
      if (auto read = files::read_exact_at(fd_, buffer_, offset, path_); !read) {
        return std::unexpected(std::move(read.error()));
      }
      start_ = offset;
    }
    return core::ByteSpan(buffer_.data() + (offset - start_), n);
  }

 private:
  int fd_;
  const std::filesystem::path& path_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;
  core::ByteVec buffer_;
};

LogError log_error(std::string message) { return LogError{std::move(message)}; }

std::unexpected<LogError> fail(std::string message) { return std::unexpected(log_error(std::move(message))); }

// Copies [offset, size) of the log to a new side file next to it and syncs
// it and the directory. Returns the side file's path.
std::expected<std::filesystem::path, std::string> save_tail(int fd, const std::filesystem::path& path,
                                                           std::uint64_t offset, std::uint64_t size) {
  const std::string base = path.string() + ".tail-" + std::to_string(offset);
  files::Fd out;
  std::filesystem::path side;
  for (int k = 0; !out.ok(); ++k) {
    side = k == 0 ? base : base + "." + std::to_string(k);
    out = files::open_file(side, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!out.ok() && (errno != EEXIST || k >= 1000)) return std::unexpected(files::failure("create", side, errno));
  }
  core::ByteVec chunk;
  for (std::uint64_t pos = offset; pos < size;) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, size - pos)));
    if (auto read = files::read_exact_at(fd, chunk, pos, path); !read) return std::unexpected(read.error());
    if (auto wrote = files::write_all(out.get(), chunk, side); !wrote) return std::unexpected(wrote.error());
    pos += chunk.size();
  }
  if (auto synced = files::sync_file(out.get(), side); !synced) return std::unexpected(synced.error());
  if (auto closed = out.close(side); !closed) return std::unexpected(closed.error());
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto synced = files::sync_directory(dir); !synced) return std::unexpected(synced.error());
  return side;
}

}  // namespace

DurableLog::DurableLog(DurableLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      last_t_(other.last_t_),
      size_(other.size_),
      failed_(other.failed_),
      buffer_(std::move(other.buffer_)) {}

DurableLog& DurableLog::operator=(DurableLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    last_t_ = other.last_t_;
    size_ = other.size_;
    failed_ = other.failed_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

DurableLog::~DurableLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DurableLog, LogError> DurableLog::open(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(LogRecord&&)>& replay, LogRecovery* recovery) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto made = files::create_directories(dir, 0700); !made) return fail(made.error());

  DurableLog log;
  log.path_ = path;
  bool created = false;
  files::Fd fd = files::open_file(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd.ok()) {
    created = true;
  } else if (errno == EEXIST) {
    fd = files::open_file(path, O_RDWR);
  }
  if (!fd.ok()) return fail(files::failure("open", path, errno));
  // One writer per log: a second open, in this process or another, fails
  // here instead of interleaving records.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail("log " + path.string() + " is open in another writer");
    return fail(files::failure("lock", path, errno));
  }
  auto size = files::file_size(fd.get(), path);
  if (!size) return fail(size.error());

  // The header. A file shorter than the header whose bytes begin it was cut
  // short while being created, before it could hold a record.
  const auto header = file_header();
  if (*size < kFileHeaderSize) {
    core::ByteVec present(static_cast<std::size_t>(*size));
    if (auto read = files::read_exact_at(fd.get(), present, 0, path); !read) return fail(read.error());
    if (!std::equal(present.begin(), present.end(), header.begin())) {
      return fail("log " + path.string() + " is not a zetrel transaction log");
    }
    if (auto wrote = files::write_all_at(fd.get(), header, 0, path); !wrote) return fail(wrote.error());
    if (auto synced = files::sync_file(fd.get(), path); !synced) return fail(synced.error());
    created = true;  // its directory entry may not be durable yet either
    *size = kFileHeaderSize;
  } else {
    std::array<std::uint8_t, kFileHeaderSize> found{};
    if (auto read = files::read_exact_at(fd.get(), found, 0, path); !read) return fail(read.error());
    if (!std::equal(kMagic.begin(), kMagic.end(), found.begin())) {
      return fail("log " + path.string() + " is not a zetrel transaction log");
    }
    const auto version = static_cast<std::uint32_t>(get_be(found.data() + 8, 4));
    if (version != kFormatVersion) {
      return fail("log " + path.string() + " has format " + std::to_string(version) + "; this build reads format " +
                  std::to_string(kFormatVersion));
    }
  }

  // The records, up to the first one that does not hold.
  LogReader reader(fd.get(), path, *size);
  std::uint64_t pos = kFileHeaderSize;
  std::uint64_t records = 0;
  while (pos < *size) {
    const std::uint64_t left = *size - pos;
    if (left < kRecordHeaderSize) break;
    auto head = reader.view(pos, kRecordHeaderSize);
    if (!head) return fail(head.error());
    const std::array<std::uint8_t, 4> length{(*head)[0], (*head)[1], (*head)[2], (*head)[3]};
    std::array<std::uint8_t, 8> sum{};
    std::copy_n(head->begin() + 4, sum.size(), sum.begin());
    const std::size_t n = static_cast<std::size_t>(get_be(length.data(), 4));
    if (n < kMinBodySize || n > kMaxBodySize || n > left - kRecordHeaderSize) break;
    auto body = reader.view(pos + kRecordHeaderSize, n);
    if (!body) return fail(body.error());
    if (checksum(length, *body) != sum) break;
    auto record = decode_body(*body);
    const std::string where = "log " + path.string() + ": record at offset " + std::to_string(pos);
    if (!record) return fail(where + " passes its checksum but does not decode");
    if (record->t != log.last_t_ + 1) {
      return fail(where + " has t " + std::to_string(record->t) + ", expected " + std::to_string(log.last_t_ + 1));
    }
    const std::uint64_t t = record->t;
    if (auto replayed = replay(std::move(*record)); !replayed) {
      return fail(where + " (t " + std::to_string(t) + ") could not be replayed: " + replayed.error());
    }
    log.last_t_ = t;
    ++records;
    pos += kRecordHeaderSize + n;
  }

  LogRecovery found{records, *size - pos, ""};
  if (pos < *size) {
    auto side = save_tail(fd.get(), path, pos, *size);
    if (!side) return fail(side.error());
    found.saved_tail = side->string();
    if (::ftruncate(fd.get(), static_cast<off_t>(pos)) != 0) return fail(files::failure("truncate", path, errno));
    if (auto synced = files::sync_file(fd.get(), path); !synced) return fail(synced.error());
  }
  if (created) {
    if (auto synced = files::sync_directory(dir); !synced) return fail(synced.error());
  }
  if (recovery) *recovery = std::move(found);
  log.size_ = pos;
  log.fd_ = fd.release();
  return log;
}

std::expected<void, LogError> DurableLog::append(const std::vector<const LogRecord*>& records) {
  if (failed_) return fail("log " + path_.string() + " refuses appends after a failed write; reopen it");
  if (records.empty()) return {};
  std::uint64_t t = last_t_;
  for (const LogRecord* r : records) {
    if (r->t != t + 1) {
      return fail("log " + path_.string() + ": record t " + std::to_string(r->t) + " does not follow t " +
                  std::to_string(t));
    }
    if (body_size(*r) > kMaxBodySize) {
      return fail("log " + path_.string() + ": record t " + std::to_string(r->t) + " exceeds the 64 MiB record limit");
    }
    ++t;
  }
  buffer_.clear();
  for (const LogRecord* r : records) encode_record(*r, buffer_);
  auto done = files::write_all_at(fd_, buffer_, size_, path_);
  if (done) done = files::sync_file_data(fd_, path_);
  const std::size_t written = buffer_.size();
  if (buffer_.capacity() > kKeptBufferCapacity) core::ByteVec().swap(buffer_);
  if (!done) {
    failed_ = true;
    return fail(done.error());
  }
  size_ += written;
  last_t_ = t;
  return {};
}

}  // namespace zetrel::transactor
