/*
 * Keeps blobs as files in one directory, bounded by a charged byte total, and carries their access
 * order across restarts through an index file. A read takes two calls: pin looks the blob up and
 * counts a reader, then read_pinned reads and checks the file without the lock and makes the blob
 * the newest. An admission alternates between short locked steps, which choose victims, reserve
 * room and finally add the entry, and unlocked steps that delete and write files. Entries change
 * through insert_locked, erase_locked and touch_locked, which keep index, eviction order, charge
 * and version in step.
 */
#include "store/segment_cache_disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <tuple>

#include "core/log.h"
#include "store/segment_cache_files.h"

namespace zetrel::store {

namespace fs = std::filesystem;
using Metrics = SegmentCacheMetrics;

namespace {

// Compares against max - b, which cannot wrap, before adding: with b = 96, a value of a above max
// - 96 yields max instead of a small wrapped sum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A 1000-byte object is charged 1096 bytes. Reservations, entries and evictions must all use this
// same charge, or accounted_ drifts away from what the index holds.
std::uint64_t charge_of(std::uint64_t size) noexcept { return saturating_add(size, kCacheObjectOverhead); }

// A warning decided under the tier's mutex and logged after it is released,
// so that no sink ever runs while the tier is locked.
struct PendingWarning {
  std::string_view message;
  std::optional<BlobId> id;
  std::string error;
};

void emit(const std::optional<PendingWarning>& w) {
  if (!w) return;
  std::vector<core::LogField> fields;
  if (w->id) fields.push_back({"segment_id", w->id->to_string()});
  fields.push_back({"error", w->error});
  core::log_event(core::LogEvent{core::LogLevel::Warning, std::string(kCacheLogTarget), std::string(w->message),
                                 std::move(fields)});
}

std::uint64_t nanoseconds_since_epoch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number in the
  // unsigned cast, so it becomes 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::expected<void, IoError> make_directories(const fs::path& directory) {
  std::error_code ec;
  // Creating the two subdirectories also creates the cache directory above them.
  for (const fs::path& p : {directory / "objects", directory / "tmp"}) {
    fs::create_directories(p, ec);
    if (ec) return std::unexpected(cache_files::from_error_code(ec));
  }
  // create_directories takes no mode and leaves existing directories as they are, so the private
  // mode is set explicitly on all three, at every open.
  for (const fs::path& p : {directory, directory / "objects", directory / "tmp"}) {
    if (::chmod(p.c_str(), 0700) != 0) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// The LOCK descriptor, held with an exclusive lock; flock locks belong to the
// open file, so a second open in this same process is refused too.
std::expected<int, IoError> take_lock(const fs::path& directory) {
  const fs::path path = directory / "LOCK";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  int rc;
  do {
    // LOCK_NB makes a second owner fail at once instead of waiting until the first one closes.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may itself overwrite errno.
    IoError lock_error = IoError::from_errno(errno);
    ::close(fd);
    return std::unexpected(
        IoError{lock_error.kind, "segment cache directory is already owned: " + lock_error.text});
  }
  return fd;
}

std::expected<void, IoError> empty_tmp(const fs::path& tmp) {
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (auto r = cache_files::remove_if_present(it->path()); !r) return r;
  }
  if (ec) return std::unexpected(cache_files::from_error_code(ec));
  return {};
}

// Looks at the entry itself, so a symbolic link counts as a link even when it points to a regular
// file. A failed status query also yields false.
bool is_regular_no_follow(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

}  // namespace

DiskTier::DiskTier(fs::path directory, std::uint64_t capacity, int lock_fd, std::shared_ptr<Metrics> metrics)
    : directory_(std::move(directory)), capacity_(capacity), lock_fd_(lock_fd), metrics_(std::move(metrics)) {}

std::expected<std::unique_ptr<DiskTier>, IoError> DiskTier::open(const fs::path& directory, std::uint64_t capacity,
                                                                 std::shared_ptr<Metrics> metrics) {
  // The order matters: LOCK needs its directory, and tmp/ may only be emptied once the lock is
  // held, since until then another owner could be writing there.
  if (auto made = make_directories(directory); !made) return std::unexpected(made.error());
  auto fd = take_lock(directory);
  if (!fd) return std::unexpected(fd.error());
  // The tier owns the descriptor from here on, so the error returns below release the lock through
  // the destructor, which skips the index write while opened_ is false.
  std::unique_ptr<DiskTier> tier(new DiskTier(directory, capacity, *fd, std::move(metrics)));
  if (auto emptied = empty_tmp(directory / "tmp"); !emptied) return std::unexpected(emptied.error());

  if (auto r = tier->reconcile(); !r) return std::unexpected(r.error());
  // The directory may hold more than the capacity, for example after reopening with a smaller one.
  // Nothing can be pinned yet, so each entry is a candidate.
  if (auto evicted = tier->evict_to_limit(capacity); !evicted) return std::unexpected(evicted.error());
  if (auto r = tier->persist_index(false); !r) return std::unexpected(r.error());
  tier->opened_ = true;
  return tier;
}

DiskTier::~DiskTier() {
  std::optional<PendingWarning> warning;
  if (opened_) {
    if (auto r = persist_index(false); !r) warning = PendingWarning{kWarnShutdownFlush, std::nullopt, r.error().text};
  }
  emit(warning);
  // Closed last: giving up the lock before the final index write would let another owner open the
  // directory while this one still replaces its index.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// An id starting "ab12" lives in objects/ab/ under a name starting "12". reconcile joins the two
// parts again to recover the id, so both must change together.
fs::path DiskTier::object_path(const BlobId& id) const {
  const std::string_view text = id.text();
  return directory_ / "objects" / text.substr(0, 2) / text.substr(2);
}

std::expected<void, IoError> DiskTier::reconcile() {
  const fs::path index_path = directory_ / "index";
  CacheIndex loaded;
  std::optional<std::string> reading_error;
  if (auto text = cache_files::read_text(index_path)) {
    if (auto parsed = parse_cache_index(*text)) {
      loaded = std::move(*parsed);
    } else {
      reading_error = std::string(kMalformedCacheIndex);
    }
  } else if (text.error().kind != IoError::Kind::NotFound) {
    reading_error = text.error().text;
  }
  if (reading_error) {
    const fs::path quarantine = directory_ / ("index.corrupt-" + std::to_string(nanoseconds_since_epoch()));
    // The unreadable index is moved aside and `loaded` stays empty, so the objects survive and
    // only their access order is lost. If the move fails, open fails too, before anything could
    // overwrite that file.
    if (auto moved = cache_files::rename_over(index_path, quarantine); !moved) {
      return std::unexpected(IoError{moved.error().kind, "cannot quarantine corrupt cache index (" +
                                                             *reading_error + "): " + moved.error().text});
    }
  }

  std::lock_guard lock(mutex_);  // uncontended: the tier is not shared yet
  last_generation_ = 0;
  // Numbering continues above the highest saved generation, even one whose file is gone. With
  // saved generations 3 and 7, the first file missing from the index gets 8 and so ranks as newer
  // than the listed ones.
  for (const auto& [id, entry] : loaded) last_generation_ = std::max(last_generation_, entry.generation);

  // Only files actually present enter the index; their size is what is on
  // disk now. A file whose path is not the object path of a valid id can
  // never be served, so it is deleted.
  index_.clear();
  by_generation_.clear();
  accounted_ = 0;
  std::error_code ec;
  for (fs::directory_iterator sub(directory_ / "objects", ec), end; !ec && sub != end; sub.increment(ec)) {
    std::error_code sub_ec;
    const auto type = sub->symlink_status(sub_ec).type();
    // Objects live one level further down, so a regular file directly in objects/ cannot belong to
    // an id.
    if (type == fs::file_type::regular) {
      if (auto r = cache_files::remove_if_present(sub->path()); !r) return r;
      continue;
    }
    if (type != fs::file_type::directory) continue;
    const std::string prefix = sub->path().filename().string();
    for (fs::directory_iterator file(sub->path(), sub_ec); !sub_ec && file != end; file.increment(sub_ec)) {
      if (!is_regular_no_follow(*file)) continue;
      const std::string rest = file->path().filename().string();
      std::optional<BlobId> id;
      // The length check matters because the names are joined: a directory "a" holding "b12..."
      // would spell the same id as "ab" holding "12...", yet object_path would look only in the
      // latter.
      if (prefix.size() == 2) id = BlobId::from_hex(prefix + rest);
      if (!id) {
        if (auto r = cache_files::remove_if_present(file->path()); !r) return r;
        continue;
      }
      std::error_code size_ec;
      const std::uintmax_t size = file->file_size(size_ec);
      if (size_ec) return std::unexpected(cache_files::from_error_code(size_ec));
      const auto known = loaded.find(*id);
      const std::uint64_t generation = known != loaded.end() ? known->second.generation : ++last_generation_;
      insert_locked(*id, CacheEntry{size, generation});
    }
    if (sub_ec) return std::unexpected(cache_files::from_error_code(sub_ec));
  }
  if (ec) return std::unexpected(cache_files::from_error_code(ec));
  update_gauges_locked();
  // Moves version_ off its initial 0, which persisted_version_ still has, so the first
  // persist_index writes an index even for an empty cache.
  ++version_;
  return {};
}

std::expected<void, IoError> DiskTier::persist_index(bool force) {
  // Held for the whole rewrite, because all writers share the one index.tmp. It is taken before
  // mutex_; calling this method with mutex_ held would deadlock.
  std::lock_guard writing(persist_mutex_);
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    if (!force && version_ == persisted_version_) return {};
    text = encode_cache_index(index_);
    // Taken together with the snapshot. If the snapshot is version 41 and an admission makes it 42
    // during the write, 41 is recorded below and the next call writes again.
    version = version_;
  }
  const fs::path tmp = directory_ / "index.tmp";
  const auto bytes = core::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // Private like the objects it lists. A leftover index.tmp keeps its mode
  // through O_TRUNC, hence the chmod.
  if (auto r = cache_files::write_synced(tmp, bytes, 0600); !r) return r;
  if (::chmod(tmp.c_str(), 0600) != 0) return std::unexpected(IoError::from_errno(errno));
  // The rename comes after the flushed write, so "index" names either the old complete file or the
  // new one. The directory flush then makes the rename itself durable.
  if (auto r = cache_files::rename_over(tmp, directory_ / "index"); !r) return r;
  if (auto r = cache_files::sync_directory(directory_); !r) return r;
  // Reached only when every step succeeded; after a failure the old number stays and the next call
  // tries again.
  persisted_version_ = version;
  return {};
}

std::expected<void, IoError> DiskTier::persist() { return persist_index(true); }

void DiskTier::insert_locked(const BlobId& id, CacheEntry entry) {
  auto [it, inserted] = index_.try_emplace(id, entry);
  // For an id already present, the old order key and the old charge must go first, or the id would
  // sit in the eviction order twice and be charged twice.
  if (!inserted) {
    by_generation_.erase({it->second.generation, id});
    accounted_ -= std::min(accounted_, charge_of(it->second.size));
    it->second = entry;
  }
  by_generation_.insert({entry.generation, id});
  accounted_ = saturating_add(accounted_, charge_of(entry.size));
  ++version_;
}

void DiskTier::erase_locked(CacheIndex::iterator it) {
  // The order key is built from the entry, so it has to be removed before the entry is erased.
  by_generation_.erase({it->second.generation, it->first});
  accounted_ -= std::min(accounted_, charge_of(it->second.size));
  index_.erase(it);
  ++version_;
}

void DiskTier::touch_locked(CacheIndex::iterator it) {
  // Set elements cannot be changed in place, so the pair is removed under its old generation and
  // added under the next one, which puts it at the young end.
  by_generation_.erase({it->second.generation, it->first});
  it->second.generation = ++last_generation_;
  by_generation_.insert({it->second.generation, it->first});
  ++version_;
}

void DiskTier::update_gauges_locked() {
  Metrics::set(metrics_->disk_bytes, accounted_);
  Metrics::set(metrics_->disk_entries, index_.size());
}

std::expected<void, IoError> DiskTier::plan_eviction_locked(std::uint64_t limit, const BlobId* keep,
                                                            std::vector<Victim>& victims) {
  // Takes the oldest eligible entry on each pass. With 10000 bytes accounted, a limit of 8904 and
  // old entries charged 596 each, it takes two and stops at 8808.
  while (accounted_ > limit) {
    auto victim = by_generation_.end();
    for (auto it = by_generation_.begin(); it != by_generation_.end(); ++it) {
      if ((keep && it->second == *keep) || readers_.contains(it->second)) continue;
      victim = it;
      break;
    }
    // Victims already taken stay out of the index and busy, so callers must pass them to
    // delete_victims even after this error.
    if (victim == by_generation_.end()) return std::unexpected(IoError::other(std::string(kAllCandidatesBeingRead)));
    // A copy is needed: erase_locked destroys the set element that `victim` points to.
    const BlobId id = victim->second;
    auto entry = index_.find(id);
    victims.push_back(Victim{id, entry->second});
    busy_.insert(id);
    erase_locked(entry);
  }
  return {};
}

std::expected<void, IoError> DiskTier::delete_victims(const std::vector<Victim>& victims,
                                                      std::vector<Evicted>& evicted) {
  std::size_t done = 0;
  std::expected<void, IoError> failed;
  for (; done < victims.size(); ++done) {
    // A file someone else already removed is as evicted as one we remove.
    failed = cache_files::remove_if_present(object_path(victims[done].id));
    if (!failed) break;
  }
  std::lock_guard lock(mutex_);
  // `done` is the index of the first failure. If the second of three deletions fails, victim 0 is
  // reported as evicted, while 1 and 2 return with their old generations and remain the oldest.
  // Clearing busy and restoring the entry happen under one lock, so no other thread sees an id
  // that is neither.
  for (std::size_t i = 0; i < victims.size(); ++i) {
    busy_.erase(victims[i].id);
    if (i < done) {
      evicted.push_back(Evicted{victims[i].id, victims[i].entry.size});
    } else {
      insert_locked(victims[i].id, victims[i].entry);  // its file is still there
    }
  }
  update_gauges_locked();
  return failed;
}

std::expected<std::vector<DiskTier::Evicted>, IoError> DiskTier::evict_to_limit(std::uint64_t limit,
                                                                                 const BlobId* keep) {
  std::vector<Victim> victims;
  std::expected<void, IoError> planned;
  {
    std::lock_guard lock(mutex_);
    planned = plan_eviction_locked(limit, keep, victims);
  }
  std::vector<Evicted> evicted;
  // Runs before the planning error is returned, since the victims chosen up to that point still
  // have to be deleted and released from busy_.
  auto deleted = delete_victims(victims, evicted);
  if (!planned) return std::unexpected(planned.error());
  if (!deleted) return std::unexpected(deleted.error());
  return evicted;
}

std::expected<void, IoError> DiskTier::remove_corrupt(const BlobId& id) {
  // The entry goes even when the file cannot be deleted: an entry kept for
  // a bad object would make every later admission of the id skip writing a
  // good copy. Reconciling at the next open ignores whatever is left.
  {
    std::lock_guard lock(mutex_);
    if (busy_.contains(id)) return {};  // an admission or eviction is already replacing or removing it
    if (auto it = index_.find(id); it != index_.end()) erase_locked(it);
    // Without the mark, an admission could rename a fresh copy into place just before the deletion
    // below and lose it.
    busy_.insert(id);
    update_gauges_locked();
  }
  auto removed = cache_files::remove_if_present(object_path(id));
  {
    std::lock_guard lock(mutex_);
    busy_.erase(id);
  }
  auto persisted = persist_index(false);
  // The index is saved even if the deletion failed; the deletion error takes precedence over the
  // saving error.
  return removed ? persisted : removed;
}

std::optional<std::uint64_t> DiskTier::pin(const BlobId& id) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(id);
  if (it == index_.end()) {
    Metrics::add(metrics_->disk_misses, 1);
    return std::nullopt;
  }
  ++readers_[id];
  return it->second.size;
}

std::optional<core::SharedBytes> DiskTier::read_pinned(const BlobId& id, std::uint64_t size) {
  std::optional<core::SharedBytes> good;
  bool failed_to_read = false;
  try {
    // Read and hash without the lock: the pin keeps the object from eviction.
    auto read = cache_files::read_exact(object_path(id), size);
    if (read && matches_digest(id, read->span())) good = std::move(*read);
  } catch (...) {
    failed_to_read = true;  // out of memory: not the object's fault
  }

  {
    std::lock_guard lock(mutex_);
    // The count is erased at zero because eviction tests only whether the id is present in
    // readers_.
    if (auto r = readers_.find(id); r != readers_.end() && --r->second == 0) readers_.erase(r);
    if (good) {
      // The entry may be gone: remove_corrupt, called for another reader, does not look at pins.
      // The bytes already checked here are still returned.
      if (auto it = index_.find(id); it != index_.end()) touch_locked(it);
      Metrics::add(metrics_->disk_hits, 1);
      Metrics::add(metrics_->disk_hit_bytes, size);
      return good;
    }
    Metrics::add(metrics_->disk_misses, 1);
    if (failed_to_read) return std::nullopt;
    Metrics::add(metrics_->corrupt_entries_removed, 1);
  }
  std::optional<PendingWarning> warning;
  // Called after the lock is released, since remove_corrupt takes mutex_ itself and the mutex is
  // not recursive.
  if (auto r = remove_corrupt(id); !r) warning = PendingWarning{kWarnDiscardCorrupt, id, r.error().text};
  emit(warning);
  return std::nullopt;
}

namespace {

// The object is written to tmp/, flushed, and renamed into place; then its
// directory is flushed. Returns whether the object is in place (it is
// accounted for from then on, even if a later step fails) and the error.
std::pair<bool, std::expected<void, IoError>> write_object(const fs::path& directory, const fs::path& object,
                                                           const BlobId& id, core::ByteSpan bytes,
                                                           std::uint64_t generation) {
  if (auto r = cache_files::make_private_directory(object.parent_path()); !r) return {false, r};
  // The generation was newly issued for this admission, so the temporary name is not shared with
  // another one.
  const fs::path tmp = directory / "tmp" / (id.to_string() + "-" + std::to_string(generation));
  auto written = cache_files::write_synced(tmp, bytes, 0600);
  if (written) written = cache_files::rename_over(tmp, object);
  if (!written) {
    (void)cache_files::remove_if_present(tmp);
    return {false, written};
  }
  // From here on the object is at its final path, so errors report true and the caller still
  // enters it in the index.
  if (auto r = cache_files::sync_directory(object.parent_path()); !r) return {true, r};
  if (::chmod(object.c_str(), 0600) != 0) return {true, std::unexpected(IoError::from_errno(errno))};
  return {true, {}};
}

}  // namespace

std::vector<DiskTier::Evicted> DiskTier::admit(const BlobId& id, core::ByteSpan bytes) {
  std::vector<Evicted> evicted;
  std::vector<Victim> victims;
  std::optional<PendingWarning> warning;
  const std::uint64_t charge = charge_of(bytes.size());
  std::uint64_t generation = 0;
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    // Also guards the subtraction below: capacity_ - charge cannot wrap once this test has passed.
    if (capacity_ < charge) {
      Metrics::add(metrics_->admissions_refused_too_large, 1);
      return evicted;
    }
    if (busy_.contains(id)) return evicted;  // another admission is writing it, or a removal deleting it
    if (auto it = index_.find(id); it != index_.end()) {
      touch_locked(it);  // already held: only its access generation changes
    } else if (auto planned = plan_eviction_locked(capacity_ - charge, &id, victims); !planned) {
      warning = PendingWarning{kWarnAdmissionSpace, id, planned.error().text};
    } else {
      // Reserve the room and the id while the file is written.
      generation = ++last_generation_;
      accounted_ = saturating_add(accounted_, charge);
      busy_.insert(id);
      write = true;
    }
  }

  std::expected<void, IoError> stored;
  // Also needed when planning failed, for the victims taken before that. If a deletion fails,
  // `stored` carries the error and the write is skipped.
  if (auto deleted = delete_victims(victims, evicted); !deleted && !warning) {
    warning = PendingWarning{kWarnAdmissionSpace, id, deleted.error().text};
    stored = std::unexpected(deleted.error());
  }
  bool in_place = false;
  if (write && stored) std::tie(in_place, stored) = write_object(directory_, object_path(id), id, bytes, generation);
  if (write) {
    std::lock_guard lock(mutex_);
    busy_.erase(id);
    // The reservation is returned whether or not the write took place. insert_locked then charges
    // the same amount under the same lock, so observers see no dip.
    accounted_ -= std::min(accounted_, charge);
    if (in_place) insert_locked(id, CacheEntry{bytes.size(), generation});
    update_gauges_locked();
  }
  // When this is skipped after an error, version_ still differs from the persisted one, so a later
  // persist_index picks up the changes.
  if (!warning && stored) stored = persist_index(false);
  if (!warning) {
    if (stored) {
      Metrics::add(metrics_->disk_admissions, 1);
    } else {
      warning = PendingWarning{kWarnAdmissionFailed, id, stored.error().text};
    }
  }
  emit(warning);
  return evicted;
}

std::optional<CacheEntry> DiskTier::entry(const BlobId& id) const {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t DiskTier::accounted_bytes() const {
  std::lock_guard lock(mutex_);
  return accounted_;
}

std::size_t DiskTier::entry_count() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace zetrel::store
