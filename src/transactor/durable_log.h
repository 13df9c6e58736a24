#pragma once

// The transactor's own log: one append-only file per database, holding every
// committed transaction, fsynced before the transaction is acknowledged or
// streamed. The byte layout is drawn at the top of durable_log.cc.
//
// A record holds what replay needs to rebuild the database value exactly:
// the basis t, the instant, the keywords the transaction interned (in shared
// id order, so keyword ids survive a restart even when a keyword was interned
// without reaching a datom) and the datom batch payload (the same bytes the
// subscribers receive).
//
// Not thread-safe: one committer owns the log.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/keyword.h"

namespace zetrel::transactor {

struct LogRecord {
  std::uint64_t t = 0;
  std::int64_t tx_instant = 0;
  std::vector<core::Keyword> new_keywords;
  core::ByteVec datoms;  // datom-batch payload
  bool operator==(const LogRecord&) const = default;
};

struct LogError {
  std::string message;  // names the file and the failed operation
};

// What opening found beyond the valid records.
struct LogRecovery {
  std::uint64_t records = 0;
  // Bytes after the last valid record (a torn tail or damage), cut off the
  // log and kept in a side file named in `saved_tail` ("" when none).
  std::uint64_t dropped_bytes = 0;
  std::string saved_tail;
};

class DurableLog {
 public:
  DurableLog(DurableLog&&) noexcept;
  DurableLog& operator=(DurableLog&&) noexcept;
  ~DurableLog();  // closes the file; appended records are already durable

  // Opens (creating it and its directory when absent) the log at `path` and
  // calls `replay` with each valid record in order. A record whose length or
  // checksum does not hold, and everything after it, is cut off: its bytes
  // are first copied to `path` + ".tail-<offset>" and fsynced, then the log
  // is truncated to the last valid record and fsynced. Records must carry
  // t = 1, 2, 3, ... in order: any other sequence is an error (the log is
  // not ours), as is an error returned by `replay`. A side file name already
  // taken gets ".1", ".2", ... appended. The file is created with mode 0600
  // (its directory, when created, 0700) and locked: a second open of the
  // same log, in this process or another, fails while this one is open.
  static std::expected<DurableLog, LogError> open(
      const std::filesystem::path& path,
      const std::function<std::expected<void, std::string>(LogRecord&&)>& replay, LogRecovery* recovery = nullptr);

  // Appends the records with one write and one fdatasync (group commit).
  // Records must continue the t sequence and each stay within 64 MiB; a
  // record that does not is refused before anything is written (the log
  // stays usable). On a write or sync failure nothing may be considered
  // durable, and the log refuses every later append (the file's tail is
  // unknown until the next open).
  std::expected<void, LogError> append(const std::vector<const LogRecord*>& records);

  std::uint64_t last_t() const noexcept { return last_t_; }
  std::uint64_t size_bytes() const noexcept { return size_; }

 private:
  DurableLog() = default;
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t last_t_ = 0;
  std::uint64_t size_ = 0;
  bool failed_ = false;
  core::ByteVec buffer_;
};

}  // namespace zetrel::transactor
