// The filesystem store writer: the layout FsStore reads (blobs/<id>,
// roots/<name>), plus tmp/ for files being written.
//
// A blob batch is made durable with as few waits as the filesystem allows:
// every new blob is written to tmp/ first, then the files are synced in
// parallel (journalled filesystems commit concurrent fsyncs together, which
// is several times faster here than one after another), renamed into
// blobs/, and blobs/ is synced once. A blob whose file is already present
// with the right size is skipped: ids are content digests, and a file only
// ever appears under its id whole (it is synced before the rename).
// Roots are written one at a time, each synced, renamed over the old root
// and followed by a sync of roots/, so they become durable in the order
// given.
//
// New directories are created with mode 0750 and files with 0640 (before
// the umask): peers that read the store directly must run as the owner or
// in the group.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <unordered_set>

#include "store/fs_store.h"
#include "transactor/publisher.h"
#include "transactor/storage_files.h"

namespace zetrel::transactor {

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// Files written before their syncs; bounds the descriptors held at once.
constexpr std::size_t kFilesPerGroup = 256;
constexpr unsigned kSyncThreads = 8;

std::unexpected<PublishError> fail(std::string message) { return std::unexpected(PublishError{std::move(message)}); }

// Runs f(i) for i in [0, n) on up to kSyncThreads threads; the first error
// (in index order) is returned.
files::Status for_each_parallel(std::size_t n, const std::function<files::Status(std::size_t)>& f) {
  std::vector<files::Status> results(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) results[i] = f(i);
  };
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(kSyncThreads, n));
  {
    std::vector<std::jthread> pool;
    for (unsigned k = 1; k < threads; ++k) pool.emplace_back(work);
    work();
  }
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

class FsWriter final : public StorageWriter {
 public:
  explicit FsWriter(std::filesystem::path directory, store::FsStore reader)
      : dir_(std::move(directory)), blobs_(dir_ / "blobs"), roots_(dir_ / "roots"), tmp_(dir_ / "tmp"),
        reader_(std::move(reader)) {}

  std::expected<void, PublishError> put_blobs(
      const std::vector<std::pair<store::BlobId, core::ByteVec>>& blobs) override {
    std::vector<const std::pair<store::BlobId, core::ByteVec>*> todo;
    std::unordered_set<store::BlobId> seen;
    for (const auto& blob : blobs) {
      if (!seen.insert(blob.first).second || present(blob.first, blob.second.size())) continue;
      todo.push_back(&blob);
    }
    for (std::size_t start = 0; start < todo.size(); start += kFilesPerGroup) {
      const std::size_t end = std::min(todo.size(), start + kFilesPerGroup);
      if (auto put = put_group({todo.begin() + start, todo.begin() + end}); !put) return fail(put.error());
    }
    if (!todo.empty()) {
      if (auto synced = files::sync_directory(blobs_); !synced) return fail(synced.error());
    }
    return {};
  }

  std::expected<void, PublishError> put_roots(
      const std::vector<std::pair<std::string, core::ByteVec>>& roots) override {
    for (const auto& [name, bytes] : roots) {
      if (auto valid = store::validate_root_name(name); !valid) return fail(valid.error().message());
    }
    for (const auto& [name, bytes] : roots) {
      const auto tmp = temp_path("root");
      files::Fd fd = files::open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
      if (!fd.ok()) return fail(files::failure("create", tmp, errno));
      files::Status done = files::write_all(fd.get(), bytes, tmp);
      if (done) done = files::sync_file(fd.get(), tmp);
      if (done) done = fd.close(tmp);
      if (done) done = rename(tmp, roots_ / name);
      if (!done) {
        ::unlink(tmp.c_str());
        return fail(done.error());
      }
      if (auto synced = files::sync_directory(roots_); !synced) return fail(synced.error());
    }
    return {};
  }

  std::expected<std::optional<core::ByteVec>, PublishError> get_root(const std::string& name) override {
    auto got = reader_.get_root_now(name);
    if (!got) return fail(got.error().message());
    if (!*got) return std::nullopt;
    const auto span = (**got).span();
    return core::ByteVec(span.begin(), span.end());
  }

  // Removes what an interrupted writer left in tmp/.
  files::Status clear_tmp() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_, ec)) {
      if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(files::failure("remove", entry.path(), errno));
      }
    }
    if (ec) return std::unexpected(files::failure("list", tmp_, ec.value()));
    return {};
  }

 private:
  bool present(const store::BlobId& id, std::size_t size) const {
    struct stat st {};
    const auto path = blobs_ / std::string(id.text());
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == size;
  }

  std::filesystem::path temp_path(std::string_view what) {
    return tmp_ / (std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
  }

  static files::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(files::failure("rename", from, errno));
    return {};
  }

  // Writes the blobs to tmp/, syncs them in parallel and renames them into
  // blobs/ (the caller syncs blobs/). Temporary files are removed on failure.
  files::Status put_group(std::span<const std::pair<store::BlobId, core::ByteVec>* const> group) {
    struct File {
      std::filesystem::path tmp;
      files::Fd fd;
    };
    std::vector<File> made;
    made.reserve(group.size());
    auto cleanup = [&made] {
      for (auto& f : made) ::unlink(f.tmp.c_str());
    };
    for (const auto* blob : group) {
      File f{temp_path("blob"), {}};
      f.fd = files::open_file(f.tmp, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
      if (!f.fd.ok()) {
        auto error = files::failure("create", f.tmp, errno);
        cleanup();
        return std::unexpected(std::move(error));
      }
      made.push_back(std::move(f));
      if (auto wrote = files::write_all(made.back().fd.get(), blob->second, made.back().tmp); !wrote) {
        cleanup();
        return wrote;
      }
    }
    auto synced = for_each_parallel(made.size(), [&made](std::size_t i) {
      auto s = files::sync_file(made[i].fd.get(), made[i].tmp);
      if (s) s = made[i].fd.close(made[i].tmp);
      return s;
    });
    if (!synced) {
      cleanup();
      return synced;
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (auto moved = rename(made[i].tmp, blobs_ / std::string(group[i]->first.text())); !moved) {
        for (std::size_t j = i; j < made.size(); ++j) ::unlink(made[j].tmp.c_str());
        return moved;
      }
    }
    return {};
  }

  std::filesystem::path dir_, blobs_, roots_, tmp_;
  store::FsStore reader_;
  std::uint64_t counter_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<StorageWriter>, PublishError> open_fs_writer(const std::filesystem::path& directory) {
  for (const auto& sub : {"blobs", "roots", "tmp"}) {
    if (auto made = files::create_directories(directory / sub, kDirMode); !made) return fail(made.error());
  }
  auto reader = store::FsStore::open(directory);
  if (!reader) return fail(reader.error().message());
  auto writer = std::make_unique<FsWriter>(directory, std::move(*reader));
  if (auto cleared = writer->clear_tmp(); !cleared) return fail(cleared.error());
  return writer;
}

}  // namespace zetrel::transactor
