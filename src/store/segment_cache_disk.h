#pragma once

// The disk tier of the segment cache: a private directory of verified blobs,
// bounded in accounted bytes, with its index file and its LOCK.
//
// Layout under the cache directory (directories 0700, objects 0600):
//   LOCK            held with an exclusive advisory lock while the tier lives
//   objects/xx/rest one file per blob; xx = first two id characters, rest =
//                   the other 62
//   tmp/            objects being written; emptied at open
//   index           see segment_cache_index.h; index.tmp while rewritten;
//                   index.corrupt-<ns since epoch> for a quarantined index
//
// Every object is written to tmp/ and flushed before it is renamed into
// objects/, so a crash leaves either the whole object or none of it. The
// index is a hint for access order only: at open it is reconciled with the
// files actually present.
//
// Locks. `mutex_` guards the bookkeeping (index, eviction order, accounted
// bytes, pins, objects with file work in progress) and is only ever held for
// bookkeeping: never across a file read, write, deletion or flush. A read
// pins its object, and a pinned object is never evicted; an admission or a
// removal marks its ids busy while it works on their files outside the lock,
// so that no other admission, eviction or removal touches those files
// meanwhile. `persist_mutex_` serialises rewrites of the index file (each
// writes a snapshot taken under `mutex_`, so the newest snapshot is written
// last); holding it never blocks pin() or a read.
//
// Every member blocks on the file system except pin() and the observers:
// call them on the blocking pool (or at open). Any thread may call any
// member.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/shared_bytes.h"
#include "store/blob_id.h"
#include "store/io_error.h"
#include "store/segment_cache_index.h"
#include "store/segment_cache_metrics.h"

namespace zetrel::store {

// Bytes charged per object on top of its length, for file-system overhead.
inline constexpr std::uint64_t kCacheObjectOverhead = 96;

// The warnings the cache logs (target "zetrel.segment_cache"), each with the
// field "error" and, where one segment is concerned, "segment_id".
inline constexpr std::string_view kWarnDiscardCorrupt = "segment cache could not discard corrupt entry";
inline constexpr std::string_view kWarnAdmissionSpace = "segment cache could not make admission space";
inline constexpr std::string_view kWarnAdmissionFailed = "segment cache admission failed";
inline constexpr std::string_view kWarnShutdownFlush =
    "segment cache could not flush access generations during shutdown";
inline constexpr std::string_view kCacheLogTarget = "zetrel.segment_cache";

inline constexpr std::string_view kAllCandidatesBeingRead = "all cache eviction candidates are being read";

class DiskTier {
 public:
  struct Evicted {
    BlobId id;
    std::uint64_t size;
    bool operator==(const Evicted&) const = default;
  };

  // Creates the directories, takes the LOCK, empties tmp/, reconciles the
  // index with objects/ and evicts down to `capacity`. Sets the disk gauges.
  static std::expected<std::unique_ptr<DiskTier>, IoError> open(
      const std::filesystem::path& directory, std::uint64_t capacity,
      std::shared_ptr<SegmentCacheMetrics> metrics);

  // Persists the index once more (saving access generations) and releases
  // the LOCK.
  ~DiskTier();
  DiskTier(const DiskTier&) = delete;
  DiskTier& operator=(const DiskTier&) = delete;

  // Pins `id` for a read and returns its recorded size; nothing (a counted
  // miss) when the tier does not hold it. Every successful pin must be
  // followed by exactly one read_pinned().
  std::optional<std::uint64_t> pin(const BlobId& id);

  // Reads a pinned object, unpins it, and returns its bytes when the file
  // has the recorded size and hashes to `id` (a counted hit, which makes it
  // the most recently used). Anything else is a counted miss: the object is
  // removed as corrupt.
  std::optional<core::SharedBytes> read_pinned(const BlobId& id, std::uint64_t size);

  // Stores a blob the caller has verified against `id`. Returns the objects
  // evicted to make room. Failures are logged, never returned: the cache is
  // best-effort on the write side.
  std::vector<Evicted> admit(const BlobId& id, core::ByteSpan bytes);

  // Evicts least recently used objects until the accounted bytes are at most
  // `limit`, never `keep` and never a pinned object. On failure, the objects
  // evicted before it stay evicted.
  std::expected<std::vector<Evicted>, IoError> evict_to_limit(std::uint64_t limit,
                                                              const BlobId* keep = nullptr);

  // Deletes the object's file (already gone is fine), drops its entry and
  // persists the index. Does nothing while an admission or an eviction is
  // working on the object's file.
  std::expected<void, IoError> remove_corrupt(const BlobId& id);

  // Writes the index to index.tmp, flushes it, renames it over index and
  // flushes the directory.
  std::expected<void, IoError> persist();

  std::filesystem::path object_path(const BlobId& id) const;
  const std::filesystem::path& directory() const noexcept { return directory_; }

  // Observers, for diagnostics and tests. An admission's object has an
  // entry once it is in place; its bytes are accounted (reserved) from the
  // moment the admission has made room for it.
  std::optional<CacheEntry> entry(const BlobId& id) const;
  std::uint64_t accounted_bytes() const;
  std::size_t entry_count() const;

 private:
  // An object taken out of the index to be deleted.
  struct Victim {
    BlobId id;
    CacheEntry entry;
  };

  DiskTier(std::filesystem::path directory, std::uint64_t capacity, int lock_fd,
           std::shared_ptr<SegmentCacheMetrics> metrics);

  // Only at open, before the tier is shared.
  std::expected<void, IoError> reconcile();
  // Writes the index unless nothing changed since the last write (`force`:
  // write anyway).
  std::expected<void, IoError> persist_index(bool force);
  // Deletes the victims' files. Appends each deleted one to `evicted`; the
  // first failure puts that victim and the ones not yet tried back into the
  // index and ends the deletion with its error.
  std::expected<void, IoError> delete_victims(const std::vector<Victim>& victims,
                                              std::vector<Evicted>& evicted);

  // Everything below requires mutex_.
  // Takes least recently used objects (never `keep` or a pinned one) out of
  // the index, marking them busy, until the accounted bytes are at most
  // `limit`; on failure the ones taken so far are in `victims` too. (An
  // object with file work in progress has no entry, so it is never chosen.)
  std::expected<void, IoError> plan_eviction_locked(std::uint64_t limit, const BlobId* keep,
                                                    std::vector<Victim>& victims);
  void insert_locked(const BlobId& id, CacheEntry entry);
  void erase_locked(CacheIndex::iterator it);
  void touch_locked(CacheIndex::iterator it);
  void update_gauges_locked();

  const std::filesystem::path directory_;
  const std::uint64_t capacity_;
  int lock_fd_;
  std::shared_ptr<SegmentCacheMetrics> metrics_;
  // Set once open has reconciled the tier: a tier that failed to open must
  // not overwrite the index it could not read.
  bool opened_ = false;

  mutable std::mutex mutex_;
  CacheIndex index_;  // guarded by mutex_
  // Guarded by mutex_: (generation, id) of every entry, the eviction order,
  // oldest first.
  std::set<std::pair<std::uint64_t, BlobId>> by_generation_;
  std::uint64_t last_generation_ = 0;                   // guarded by mutex_
  // Guarded by mutex_: the entries' charges plus those of admissions being
  // written.
  std::uint64_t accounted_ = 0;
  std::unordered_map<BlobId, std::uint32_t> readers_;  // guarded by mutex_: pins
  std::set<BlobId> busy_;                               // guarded by mutex_: file work in progress
  std::uint64_t version_ = 0;                           // guarded by mutex_: bumped by every index change

  std::mutex persist_mutex_;
  std::uint64_t persisted_version_ = 0;  // guarded by persist_mutex_: version_ of the last index written
};

}  // namespace zetrel::store
