/*
 * Reads a database's published state from storage and builds a database value from it. The
 * database root comes first, then the metadata, then the top blob of one index, which is either a
 * single segment or a manifest naming several. For a manifest, spawned tasks fetch and decode the
 * segments and leave each outcome in its slot of a shared Window, while one reader takes the slots
 * strictly in index order. Decoding segments and metadata and joining the datoms run on the
 * blocking pool, with the coroutine suspended meanwhile.
 */
#include "peer/snapshot_load.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/datom.h"
#include "core/thread_annotations.h"
#include "protocol/payload_codec.h"
#include "runtime/watch_cell.h"
#include "store/db_root.h"
#include "store/index_manifest.h"
#include "store/key_manifest.h"
#include "store/segment.h"

namespace zetrel::peer {

namespace {

using core::Datom;
using SegmentDatoms = std::expected<std::vector<Datom>, SnapshotError>;

SnapshotError missing(const store::BlobId& id) { return SnapshotError::store(store::StoreError::missing_blob(id)); }

// The datoms of one eavt segment. A segment that does not parse is reported
// before any key in it that is not a datom.
SegmentDatoms decode_segment(const core::SharedBytes& bytes) {
  std::vector<Datom> out;
  std::optional<core::DecodeError> bad;
  auto walked = store::snapshot::for_each_segment_key(bytes.span(), [&](core::ByteSpan key) {
    // The walk goes on after a bad key, because a parse failure further along outranks it. Later
    // keys are skipped, so `bad` keeps the first error.
    if (bad) return;
    auto d = Datom::from_key(core::IndexOrder::Eavt, key);
    if (d) {
      out.push_back(std::move(*d));
    } else {
      bad = d.error();
    }
  });
  if (!walked) return std::unexpected(SnapshotError::store(store::StoreError::io(std::move(walked.error()))));
  if (bad) return std::unexpected(SnapshotError::encoding(*bad));
  return out;
}

// The segments being fetched and decoded ahead of the reader, one slot each.
struct Window {
  // The number of slots is fixed here, and slot i belongs to segment i for the whole load.
  explicit Window(std::size_t n) : slots(n) {}
  core::Mutex mutex;
  std::vector<std::optional<SegmentDatoms>> slots ZETREL_GUARDED_BY(mutex);
  // Written after every slot is filled, to wake the reader.
  runtime::WatchCell<std::uint64_t> filled{0};

  void fill(std::size_t i, SegmentDatoms outcome) {
    {
      core::MutexLock lock(mutex);
      // The first outcome stays. A task's completion callback may offer an error for a slot that
      // the task has already filled.
      if (slots[i]) return;
      slots[i] = std::move(outcome);
    }
    // Set after the lock is released, because the reader's wait predicate calls ready(), which
    // takes the same mutex. The predicate ignores the number and looks at the slot itself.
    filled.set(i);
  }
  bool ready(std::size_t i) {
    core::MutexLock lock(mutex);
    return slots[i].has_value();
  }
  // Call only once ready(i) has returned true: the slot is dereferenced without a check. Emptying
  // it leaves the decoded datoms with the reader alone.
  SegmentDatoms take(std::size_t i) {
    core::MutexLock lock(mutex);
    SegmentDatoms out = std::move(*slots[i]);
    slots[i].reset();
    return out;
  }
};

struct Totals {
  // Atomic because several fetch tasks add to it at the same time.
  std::atomic<std::uint64_t> bytes{0};
};

// Each return path fills slot i, with datoms or with an error, so the reader waiting for that slot
// is woken. The shared pointers and the id are taken by value because the task runs apart from the
// coroutine that spawned it.
runtime::Awaitable<void> fetch_segment(std::shared_ptr<const PeerStorage> storage, std::shared_ptr<Window> window,
                                       std::shared_ptr<Totals> totals, std::size_t i, store::BlobId id) {
  auto got = co_await storage->get_blob(id);
  if (!got) {
    window->fill(i, std::unexpected(std::move(got.error())));
    co_return;
  }
  if (!*got) {
    window->fill(i, std::unexpected(missing(id)));
    co_return;
  }
  // Counted before the bytes are moved into the decoding job below.
  totals->bytes.fetch_add((**got).size());
  // The bytes go with the decoding job and are freed when it ends.
  auto decoded = co_await runtime::run_blocking([bytes = std::move(**got)]() mutable {
    SegmentDatoms out = decode_segment(bytes);
    bytes = core::SharedBytes();
    return out;
  });
  window->fill(i, std::move(decoded));
}

// Fetches and decodes every segment, `max_in_flight` ahead of the one
// awaited, and returns their datoms in index order, or the first failure in
// index order.
runtime::Awaitable<std::expected<std::vector<std::vector<Datom>>, SnapshotError>> load_segments(
    std::shared_ptr<const PeerStorage> storage, const std::vector<store::BlobId>& ids, std::size_t max_in_flight,
    std::shared_ptr<Totals> totals) {
  // `ids` is a reference used across suspensions, so the caller's vector must live until this
  // coroutine finishes; load_current_snapshot holds it in its own frame.
  const std::size_t n = ids.size();
  auto window = std::make_shared<Window>(n);
  std::vector<runtime::TaskHandle> tasks;
  tasks.reserve(n);
  // Whatever way this ends (an error, cancellation), nothing keeps fetching.
  struct CancelAll {
    // Refers to the outer `tasks`, which is declared before the guard and so is destroyed after
    // it.
    std::vector<runtime::TaskHandle>& tasks;
    ~CancelAll() {
      for (const auto& t : tasks) t.cancel();
    }
  } cancel_all{tasks};

  std::size_t started = 0;
  // Spawns segments up to but not including `upto`, cut to n. `started` only grows, so no segment
  // is spawned twice.
  auto start_more = [&](std::size_t upto) {
    for (; started < std::min(upto, n); ++started) {
      const std::size_t i = started;
      tasks.push_back(runtime::spawn(runtime::Runtime::global(), fetch_segment(storage, window, totals, i, ids[i]),
                                     [window, i](runtime::TaskResult<void> r) {
                                       // A task that fails without filling its slot would leave
                                       // the reader waiting for good, so its failure becomes the
                                       // slot's outcome.
                                       if (!r) {
                                         window->fill(i, std::unexpected(SnapshotError::store(
                                                             store::StoreError::blocking_task_failed(
                                                                 r.error().message()))));
                                       }
                                     }));
    }
  };

  std::vector<std::vector<Datom>> parts;
  parts.reserve(n);
  start_more(std::max<std::size_t>(1, max_in_flight));
  for (std::size_t i = 0; i < n; ++i) {
    auto waited = co_await window->filled.wait_for([&](std::uint64_t) { return window->ready(i); });
    if (!waited) {
      co_return std::unexpected(SnapshotError::store(store::StoreError::blocking_task_failed("loading cancelled")));
    }
    SegmentDatoms segment = window->take(i);
    if (!segment) co_return std::unexpected(std::move(segment.error()));
    parts.push_back(std::move(*segment));
    // The bound counts from the reader's position, so it limits decoded segments waiting in slots
    // as well as fetches. With 20 segments and a limit of 8, segments 0 to 7 start at once, and
    // taking segment 0 calls start_more(9), which starts segment 8. A limit of 0 acts as 1.
    start_more(i + 1 + std::max<std::size_t>(1, max_in_flight));
  }
  co_return parts;
}

}  // namespace

runtime::Awaitable<std::expected<std::optional<LoadedSnapshot>, SnapshotError>> load_current_snapshot(
    std::shared_ptr<const PeerStorage> storage, std::string db_name, SnapshotLoadOptions options) {
  using Result = std::expected<std::optional<LoadedSnapshot>, SnapshotError>;

  auto root_bytes = co_await storage->get_peer_root(store::db_root_name(db_name));
  if (!root_bytes) co_return std::unexpected(std::move(root_bytes.error()));
  if (!*root_bytes) co_return Result(std::nullopt);
  auto root = store::DbRoot::decode((**root_bytes).span());
  if (!root) co_return std::unexpected(SnapshotError::malformed_root(db_name));
  if (root->version > kSupportedStorageFormat) {
    co_return std::unexpected(SnapshotError::unsupported_format(root->version, kSupportedStorageFormat));
  }
  // Decided before the metadata is read, so a root without indexes is not reported as
  // NoMetadataRoot.
  if (!root->index_roots) co_return Result(std::nullopt);

  auto meta_bytes = co_await storage->get_peer_root(store::meta_root_name(db_name));
  if (!meta_bytes) co_return std::unexpected(std::move(meta_bytes.error()));
  if (!*meta_bytes) co_return std::unexpected(SnapshotError::no_metadata_root(db_name));
  auto meta = co_await runtime::run_blocking(
      [bytes = std::move(**meta_bytes)] { return protocol::decode_metadata(bytes.span()); });
  if (!meta) co_return std::unexpected(SnapshotError::codec(meta.error()));

  // The first index root is the eavt one: decode_segment parses its keys in that order. The other
  // roots are not read.
  const store::BlobId top = (*root->index_roots)[0];
  auto top_bytes = co_await storage->get_blob(top);
  if (!top_bytes) co_return std::unexpected(std::move(top_bytes.error()));
  if (!*top_bytes) co_return std::unexpected(missing(top));

  auto totals = std::make_shared<Totals>();
  std::vector<std::vector<Datom>> parts;
  std::size_t segments = 1;
  if (store::snapshot::is_index_manifest((**top_bytes).span())) {
    auto children = store::snapshot::decode_index_manifest((**top_bytes).span());
    if (!children) co_return std::unexpected(SnapshotError::store(store::StoreError::io(std::move(children.error()))));
    // The child ids are decoded by now, so the manifest's bytes can go before the segments are
    // loaded. They are not counted in `segment_bytes`.
    top_bytes->reset();
    segments = children->size();
    auto loaded = co_await load_segments(storage, *children, options.max_in_flight, totals);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    parts = std::move(*loaded);
  } else {
    totals->bytes.fetch_add((**top_bytes).size());
    auto decoded = co_await runtime::run_blocking([bytes = std::move(**top_bytes)] { return decode_segment(bytes); });
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    parts.push_back(std::move(*decoded));
  }

  // Putting the value together walks every datom: on the blocking pool.
  const std::uint64_t basis = root->basis_t;
  co_return co_await runtime::run_blocking([basis, meta = std::move(*meta), parts = std::move(parts), segments,
                                            totals]() mutable -> Result {
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<Datom> datoms;
    datoms.reserve(total);
    for (auto& p : parts) {
      std::move(p.begin(), p.end(), std::back_inserter(datoms));
      // Swapping with an empty vector releases each part's memory as soon as it is moved out, so
      // the parts and the joined vector are not both held in full to the end.
      std::vector<Datom>().swap(p);
    }
    LoadedSnapshot snap;
    snap.basis_t = basis;
    // Schema and idents are copied here because the originals are moved into the database value
    // below.
    snap.schema = meta.schema;
    snap.idents = meta.idents;
    snap.interner = std::make_shared<const core::KeywordInterner>(std::move(meta.interner));
    snap.db = db::Db::from_current_snapshot(basis, std::move(meta.schema), std::move(meta.idents), snap.interner,
                                            datoms);
    snap.segments = segments;
    snap.segment_bytes = totals->bytes.load();
    return std::optional<LoadedSnapshot>(std::move(snap));
  });
}

}  // namespace zetrel::peer
