// The transactor's log: the input becomes a log file that is opened and
// replayed the way the transactor does at start-up, each record's keywords
// interned and its datom batch decoded. The first input byte chooses:
//   bit 0  0: the rest is the file as it is (header, framing, damage);
//          1: the rest is a series of record bodies, each a 2-byte
//             big-endian length then that many bytes (the last takes what
//             is left), written behind a valid header with the length and
//             checksum each body needs, so that the body decoder is reached
//   bit 1  a batch that does not decode fails replay, as in the transactor
//          (otherwise replay goes on, so later records are reached)
// Opening must end in a log or a LogError. When it gives a log:
//  - the bytes it cut off are the end of the file, kept in the side file;
//  - appending the next t must work, and opening the file again must
//    replay exactly the records of the first open plus the appended one,
//    with nothing cut off;
//  - each batch must decode the same way both times.
// The files live in one temporary directory per process and are removed
// after every input.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "core/keyword_interner.h"
#include "crypt/blake3_digest.h"
#include "protocol/payload_codec.h"
#include "transactor/durable_log.h"

namespace {

using namespace zetrel;
using transactor::DurableLog;
using transactor::LogRecord;

constexpr std::array<std::uint8_t, 16> kFileHeader = {'Z', 'T', 'R', 'L', 'T', 'L', 'O', 'G', 0, 0, 0, 1, 0, 0, 0, 0};

// Plain storage, so that the exit handler can still read the name after
// static objects have been destroyed.
char g_work_dir[4096];

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";  // memory-backed when there, as the log syncs often
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    const std::string pattern = (base / "zetrel-fuzz-log-XXXXXX").string();
    if (pattern.size() >= sizeof g_work_dir) std::abort();
    pattern.copy(g_work_dir, pattern.size());
    if (!::mkdtemp(g_work_dir)) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_work_dir, ignored);
    });
    return std::filesystem::path(g_work_dir);
  }();
  return dir;
}

void clear_dir() {
  for (const auto& entry : std::filesystem::directory_iterator(work_dir())) std::filesystem::remove_all(entry.path());
}

void put_be(core::ByteVec& out, std::uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The bodies framed as the log frames them, behind a valid file header.
core::ByteVec framed(core::ByteSpan rest) {
  core::ByteVec file(kFileHeader.begin(), kFileHeader.end());
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t n = rest.size() - pos;
    if (n >= 2) {
      n = std::min<std::size_t>(static_cast<std::size_t>(rest[pos]) << 8 | rest[pos + 1], n - 2);
      pos += 2;
    }
    const core::ByteSpan body = rest.subspan(pos, n);
    pos += n;
    const std::size_t start = file.size();
    put_be(file, n, 4);
    const crypt::Digest sum =
        crypt::Blake3Hasher().update(core::ByteSpan(file.data() + start, 4)).update(body).finalize();
    file.insert(file.end(), sum.begin(), sum.begin() + 8);
    file.insert(file.end(), body.begin(), body.end());
  }
  return file;
}

struct Replayed {
  LogRecord record;
  bool decoded = false;
  std::size_t datoms = 0;
  bool operator==(const Replayed&) const = default;
};

// Opens the log at `path`, collecting what replay saw.
std::expected<DurableLog, transactor::LogError> open_log(const std::filesystem::path& path, bool strict,
                                                        std::vector<Replayed>& seen,
                                                        transactor::LogRecovery& recovery) {
  core::KeywordInterner interner;
  auto replay = [&](LogRecord&& record) -> std::expected<void, std::string> {
    for (const auto& keyword : record.new_keywords) interner.intern(keyword);
    const auto datoms = protocol::decode_datoms(record.datoms, interner);
    if (!datoms && strict) return std::unexpected(datoms.error().message());
    seen.push_back(Replayed{std::move(record), datoms.has_value(), datoms ? datoms->size() : 0});
    return {};
  };
  return DurableLog::open(path, replay, &recovery);
}

void run(const std::uint8_t* data, std::size_t size) {
  const bool frame = data[0] & 1;
  const bool strict = data[0] & 2;
  const core::ByteSpan rest(data + 1, size - 1);
  const core::ByteVec file = frame ? framed(rest) : core::ByteVec(rest.begin(), rest.end());
  const std::filesystem::path path = work_dir() / "log";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  std::vector<Replayed> first;
  transactor::LogRecovery recovery;
  {
    auto log = open_log(path, strict, first, recovery);
    if (!log) {
      (void)log.error().message;
      return;
    }
    if (recovery.records != first.size() || log->last_t() != first.size()) std::abort();
    // What was cut off is kept, byte for byte, in the side file.
    const std::uint64_t kept = std::max<std::uint64_t>(file.size(), kFileHeader.size()) - recovery.dropped_bytes;
    if (log->size_bytes() != kept) std::abort();
    if (recovery.dropped_bytes > 0) {
      std::ifstream side(recovery.saved_tail, std::ios::binary);
      const core::ByteVec tail((std::istreambuf_iterator<char>(side)), std::istreambuf_iterator<char>());
      if (!std::equal(tail.begin(), tail.end(), file.begin() + static_cast<std::ptrdiff_t>(kept), file.end()) ||
          tail.size() != recovery.dropped_bytes) {
        std::abort();
      }
    }
    LogRecord next;
    next.t = log->last_t() + 1;
    next.tx_instant = 7;
    next.new_keywords.emplace_back("fuzz", "appended");
    next.datoms = *protocol::encode_datoms(std::span<const core::Datom>(), core::KeywordInterner());
    if (!log->append({&next})) std::abort();
    first.push_back(Replayed{std::move(next), true, 0});
  }

  std::vector<Replayed> second;
  transactor::LogRecovery again;
  auto log = open_log(path, strict, second, again);
  if (!log || again.dropped_bytes != 0 || second != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  run(data, size);
  clear_dir();
  return 0;
}
