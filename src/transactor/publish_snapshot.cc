// publish_snapshot and published_basis: the blobs, the metadata root and the
// database root of one publication (the order and formats are in
// publisher.h).

#include <array>
#include <optional>
#include <utility>

#include "core/value_encoding.h"
#include "crypt/blob.h"
#include "protocol/payload_codec.h"
#include "store/db_root.h"
#include "store/index_manifest.h"
#include "store/segment.h"
#include "transactor/publisher.h"
#include "transactor/storage_messages.h"

namespace zetrel::transactor {

namespace {

constexpr std::size_t kMinSegmentBytes = kSegmentBytes / 2;
constexpr std::size_t kMaxSegmentBytes = kSegmentBytes * 4;
// Beyond the minimum a key of r bytes ends its segment with probability
// r / kCutScale, so the expected segment size is kMinSegmentBytes + kCutScale.
constexpr std::uint64_t kCutScale = kSegmentBytes - kMinSegmentBytes;

std::unexpected<PublishError> fail(std::string message) { return std::unexpected(PublishError{std::move(message)}); }

// FNV-1a, then a final mix so that the low bits depend on every input byte.
std::uint64_t key_hash(core::ByteSpan key) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : key) h = (h ^ b) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Cuts the keys into segments, encrypts them when asked, and hands the
// blobs to the writer in batches.
class SnapshotWriter {
 public:
  SnapshotWriter(StorageWriter& writer, const StorageEncryption* encryption)
      : writer_(writer), encryption_(encryption) {
    segment_.reserve(kMaxSegmentBytes + 4096);  // reused for every segment
  }

  // Appends the history-form eavt key of `d` (Datom::key's bytes).
  std::expected<void, PublishError> add(const core::Datom& d) {
    const std::size_t at = segment_.size();
    segment_.resize(at + store::snapshot::kSegmentLengthSize);
    core::encode_current_key(d, core::IndexOrder::Eavt, segment_);
    core::encode_into(core::EntityId(d.suffix()), segment_);
    const std::uint64_t n = segment_.size() - at - store::snapshot::kSegmentLengthSize;
    for (std::size_t i = 0; i < store::snapshot::kSegmentLengthSize; ++i) {
      segment_[at + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    }
    ++keys_;
    const std::size_t size = segment_.size();
    if (size < kMinSegmentBytes) return {};
    const std::uint64_t record = n + store::snapshot::kSegmentLengthSize;
    const core::ByteSpan key(segment_.data() + at + store::snapshot::kSegmentLengthSize, n);
    if (size >= kMaxSegmentBytes || key_hash(key) % kCutScale < record) return seal_segment();
    return {};
  }

  // Seals the last segment (an empty one for an empty index), writes the
  // manifest when there are several segments, and returns the index root.
  std::expected<store::BlobId, PublishError> finish() {
    if (!segment_.empty() || segment_ids_.empty()) {
      if (auto sealed = seal_segment(); !sealed) return std::unexpected(std::move(sealed.error()));
    }
    store::BlobId root = segment_ids_.front();
    if (segment_ids_.size() > 1) {
      auto id = add_blob(store::snapshot::encode_index_manifest(segment_ids_));
      if (!id) return std::unexpected(std::move(id.error()));
      root = *id;
    }
    if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    return root;
  }

  // Records the blobs of this publication in the memo; call once the
  // database root naming them is written.
  void remember() {
    if (encryption_ && encryption_->memo) encryption_->memo->stored = std::move(stored_);
  }

  std::uint64_t keys() const noexcept { return keys_; }
  const PublishStats& stats() const noexcept { return stats_; }

 private:
  std::expected<void, PublishError> seal_segment() {
    auto id = add_blob(segment_);
    segment_.clear();
    if (!id) return std::unexpected(std::move(id.error()));
    segment_ids_.push_back(*id);
    return {};
  }

  // The stored id of a blob of `plain`: a copy as is, or encrypted under
  // the active storage key (or the id the memo holds for it).
  std::expected<store::BlobId, PublishError> add_blob(core::ByteSpan plain) {
    if (!encryption_) return queue(core::ByteVec(plain.begin(), plain.end()));
    const store::BlobId plain_id = store::digest(plain);
    if (encryption_->memo) {
      if (auto it = encryption_->memo->stored.find(plain_id); it != encryption_->memo->stored.end()) {
        stored_.emplace(plain_id, it->second);
        ++stats_.reused;
        return it->second;
      }
    }
    auto sealed = crypt::encrypt_blob(*encryption_->key, encryption_->epoch, plain);
    if (!sealed) return fail("cannot encrypt a storage blob: " + sealed.error().message());
    auto id = queue(std::move(*sealed));
    if (id) stored_.emplace(plain_id, *id);
    return id;
  }

  std::expected<store::BlobId, PublishError> queue(core::ByteVec bytes) {
    const store::BlobId id = store::digest(bytes);
    stats_.blobs += 1;
    stats_.bytes += bytes.size();
    pending_bytes_ += bytes.size();
    pending_.emplace_back(id, std::move(bytes));
    if (pending_bytes_ >= kPublishBatchBytes) {
      if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    }
    return id;
  }

  std::expected<void, PublishError> flush() {
    if (pending_.empty()) return {};
    auto put = writer_.put_blobs(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    return put;
  }

  StorageWriter& writer_;
  const StorageEncryption* encryption_;
  core::ByteVec segment_;
  std::vector<store::BlobId> segment_ids_;
  std::vector<std::pair<store::BlobId, core::ByteVec>> pending_;
  std::size_t pending_bytes_ = 0;
  std::unordered_map<store::BlobId, store::BlobId> stored_;
  std::uint64_t keys_ = 0;
  PublishStats stats_;
};

}  // namespace

namespace {

std::expected<PublishStats, PublishError> publish(StorageWriter& writer, const std::string& db_name,
                                                  const db::Db& db, const StorageEncryption* encryption) {
  if (db.view().kind != db::DbView::Kind::Current) return fail("only a current database value can be published");
  if (encryption && !encryption->key) return fail("no storage key to publish with");
  SnapshotWriter out(writer, encryption);
  for (const auto& entry : db.datoms(core::IndexOrder::Eavt, std::nullopt, std::nullopt, nullptr)) {
    if (auto added = out.add(entry.datom()); !added) return std::unexpected(std::move(added.error()));
  }
  auto index_root = out.finish();
  if (!index_root) return std::unexpected(std::move(index_root.error()));

  store::DbRoot root;
  root.version = 4;
  root.first_counter = out.keys();
  root.basis_t = db.basis_t();
  root.index_roots = std::array<store::BlobId, 4>{*index_root, *index_root, *index_root, *index_root};
  auto root_bytes = root.encode();
  if (!root_bytes) return fail("cannot encode the database root: " + root_bytes.error().message());
  core::ByteVec metadata = protocol::encode_metadata(
      protocol::encode_schema(db.schema(), db.idents(), protocol::SchemaLayout::V2),
      protocol::encode_naming(db.interner()));
  std::vector<std::pair<std::string, core::ByteVec>> roots;
  roots.emplace_back(store::meta_root_name(db_name), std::move(metadata));
  roots.emplace_back(store::db_root_name(db_name), std::move(*root_bytes));
  if (auto put = writer.put_roots(roots); !put) return std::unexpected(std::move(put.error()));
  out.remember();

  PublishStats stats = out.stats();
  stats.basis_t = db.basis_t();
  stats.datoms = out.keys();
  return stats;
}

}  // namespace

std::expected<PublishStats, PublishError> publish_snapshot(StorageWriter& writer, const std::string& db_name,
                                                          const db::Db& db, const StorageEncryption* encryption) {
  auto published = publish(writer, db_name, db, encryption);
  if (!published) published.error().message = database_label(db_name) + ": publication failed: " + published.error().message;
  return published;
}

std::expected<std::uint64_t, PublishError> published_basis(StorageWriter& writer, const std::string& db_name) {
  auto bytes = writer.get_root(store::db_root_name(db_name));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return 0;
  const auto root = store::DbRoot::decode(**bytes);
  if (!root) return fail("malformed published root for " + database_label(db_name));
  return root->basis_t;
}

}  // namespace zetrel::transactor
