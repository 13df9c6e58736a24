/*
 * Runs one database in memory on top of its durable log. Opening replays the log into a value and
 * a report list, and only then does the constructor start the committer thread. From there the
 * thread drains a queue of transactions and control steps, builds a working value off to the side,
 * and swaps it in under the state lock once the log has the records. Readers take the committed
 * value, a report or the schema payload under that same lock. Counters, last instant and the log
 * failure flag carry no lock, because after opening only the committer touches them.
 */
#include "transactor/database.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "core/log.h"
#include "db/schemadatoms.h"
#include "protocol/payload_codec.h"
#include "transactor/subscription.h"

namespace zetrel::transactor {

namespace {

// Transactions taken from the queue as one group (one fsync).
constexpr std::size_t kMaxGroup = 256;

// Wall clock time, which can step backwards; commit_group corrects for that before using it.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// If two entries share an id, the later one wins.
std::map<core::EntityId, core::ProtectionClass> classes_of(const ProtectionConfig& protection) {
  std::map<core::EntityId, core::ProtectionClass> classes;
  for (const auto& entry : protection.classes) classes[entry.cls.id] = entry.cls;
  return classes;
}

// The value of an empty database: bootstrap attributes, the protection
// classes in the schema and their idents in the ident table.
db::Db initial_db(const ProtectionConfig& protection, std::shared_ptr<const core::KeywordInterner> interner) {
  core::Schema schema;
  schema.classes = classes_of(protection);
  db::Db db = db::Db::with_schema(std::move(schema));
  core::Idents idents;
  for (const auto& entry : protection.classes) idents.insert(entry.ident, entry.cls.id);
  return db.with_naming(std::move(idents), std::move(interner));
}

// Used by both replay and commit with the datom bytes of the log record, so a report reads the
// same after a restart.
std::shared_ptr<const v1::SubscribeItem> make_report(std::uint64_t t, std::int64_t instant, std::string datoms) {
  auto item = std::make_shared<v1::SubscribeItem>();
  auto* report = item->mutable_tx_report();
  report->set_t(t);
  report->set_tx_instant(instant);
  report->set_datoms(std::move(datoms));
  return item;
}

std::string as_string(const core::ByteVec& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

core::ByteVec encode_tempids(const std::map<std::string, core::EntityId>& tempids) {
  edn::EdnMap pairs;
  pairs.reserve(tempids.size());
  for (const auto& [text, id] : tempids) {
    pairs.emplace_back(edn::Edn::str(text), edn::Edn::long_(static_cast<std::int64_t>(id.value())));
  }
  return protocol::encode_edn(edn::Edn::map_sorted(std::move(pairs)));
}

}  // namespace

std::string unknown_database_message(std::string_view name) {
  std::string out = "unknown database ";
  edn::display_quoted(name, out);
  return out;
}

// The empty test has to come first, since front() on an empty view is undefined. The ranges are
// spelled out so that the answer does not depend on the locale.
bool valid_database_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::expected<std::unique_ptr<Database>, ServerError> Database::open(std::string name,
                                                                     const std::filesystem::path& log_path,
                                                                     const ProtectionConfig& protection) {
  // Replay owns the interner alone until the database is published to other
  // threads, so it interns in place.
  auto interner = std::make_shared<core::KeywordInterner>();
  db::Db db = initial_db(protection, interner);
  EntityCounters counters;
  // Class ids come from the configuration, while replay feeds the counters only from logged
  // datoms, so they are observed here.
  for (const auto& entry : protection.classes) counters.observe(entry.cls.id);
  std::int64_t last_instant = 0;
  std::vector<std::shared_ptr<const v1::SubscribeItem>> reports;

  auto replay = [&](LogRecord&& record) -> std::expected<void, std::string> {
    // Keywords go in before decoding, because the datoms of this record may refer to them and are
    // resolved against the interner.
    for (const auto& keyword : record.new_keywords) interner->intern(keyword);
    auto datoms = protocol::decode_datoms(record.datoms, *interner);
    if (!datoms) return std::unexpected("transaction " + std::to_string(record.t) + ": " + datoms.error().message());
    db = db.with_transaction_at(record.t, record.tx_instant, *datoms);
    counters.observe_all(*datoms);
    // max keeps the value from falling if a record carries an earlier instant than the one before
    // it.
    last_instant = std::max(last_instant, record.tx_instant);
    reports.push_back(make_report(record.t, record.tx_instant, as_string(record.datoms)));
    return {};
  };
  LogRecovery recovery;
  auto log = DurableLog::open(log_path, replay, &recovery);
  if (!log) return std::unexpected(ServerError{"database \"" + name + "\": " + log.error().message});
  // A cut tail is only warned about: the database still opens with the records that were
  // recovered.
  if (recovery.dropped_bytes > 0) {
    core::log(core::LogLevel::Warning, "zetrel.transactor", "cut a damaged or torn tail off the log",
                    {{"database", name},
                     {"dropped_bytes", std::to_string(recovery.dropped_bytes)},
                     {"saved_to", recovery.saved_tail}});
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Database>(
      new Database(std::move(name), std::move(db), std::move(*log), counters, last_instant, std::move(reports)));
}

Database::Database(std::string name, db::Db db, DurableLog log, EntityCounters counters, std::int64_t last_instant,
                   std::vector<std::shared_ptr<const v1::SubscribeItem>> reports)
    : name_(std::move(name)),
      db_(std::move(db)),
      reports_(std::move(reports)),
      log_(std::move(log)),
      counters_(counters),
      last_instant_(last_instant) {
  install_schema_payload();
  // Started in the body, after the whole object is built: the thread uses members declared after
  // committer_, which an initialiser list would not have constructed yet.
  committer_ = std::thread([this] { run_committer(); });
}

// close() joins the committer, so the thread cannot outlive the members it uses.
Database::~Database() { close(); }

// Puts a new string behind the pointer instead of editing the old one, so a caller still holding
// the earlier payload keeps it unchanged.
void Database::install_schema_payload() {
  auto bytes = protocol::encode_schema(db_.schema(), db_.idents(), protocol::SchemaLayout::V2);
  schema_payload_ = std::make_shared<const std::string>(as_string(bytes));
}

void Database::submit(edn::Edn tx_data, Done done) {
  {
    core::MutexLock lock(queue_mutex_);
    if (!closing_) {
      queue_.push_back(Pending{std::move(tx_data), std::move(done), nullptr});
      queue_cv_.notify_one();
      return;
    }
  }
  // Reached only when nothing was moved out of the arguments. This refusal runs on the submitting
  // thread, outside the queue lock, so the callback may use the queue again.
  done(std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor is shutting down")));
}

// A second call finds nothing to join, as when the destructor follows an explicit close. Not to be
// called from a Done or commit callback: those run on the committer thread, which cannot join
// itself.
void Database::close() {
  {
    core::MutexLock lock(queue_mutex_);
    closing_ = true;
    queue_cv_.notify_one();
  }
  if (committer_.joinable()) committer_.join();
}

// Keeps queue order across both kinds of entry. With T1, T2, a control step and T3 waiting, it
// commits {T1, T2}, runs the step, then commits {T3}.
void Database::run_committer() {
  for (;;) {
    std::vector<Pending> group;
    {
      core::UniqueLock lock(queue_mutex_);
      while (!closing_ && queue_.empty()) lock.wait(queue_cv_);
      if (queue_.empty()) return;  // closing, and every queued commit is done
      // A control step runs alone, between groups, so that it sees and
      // changes the committed value with no commit in progress.
      if (queue_.front().control) {
        auto control = std::move(queue_.front().control);
        queue_.pop_front();
        // Released before the step runs, so that submitters are not held up while it takes the
        // state and streams locks.
        lock.unlock();
        control();
        continue;
      }
      while (!queue_.empty() && group.size() < kMaxGroup && !queue_.front().control) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    commit_group(group);
  }
}

// Works in three phases: process each transaction against a working value, append the accepted
// records, then publish and answer. Refused transactions are answered during the first phase, so
// their callbacks can run before those of accepted ones queued earlier.
void Database::commit_group(std::vector<Pending>& group) {
  struct Accepted {
    Done done;
    v1::TransactResponse response;
    LogRecord record;
  };
  std::vector<Accepted> accepted;
  accepted.reserve(group.size());

  db::Db work;
  {
    core::MutexLock lock(state_mutex_);
    work = db_;
  }
  // Local copies, so that a failed append leaves the members matching the committed value.
  EntityCounters counters = counters_;
  std::int64_t last_instant = last_instant_;
  bool naming_changed = false;

  for (auto& pending : group) {
    // The flag is set only after this loop, so it comes from an earlier group and refuses the
    // whole of this one.
    if (log_failed_) {
      pending.done(std::unexpected(
          grpc::Status(grpc::StatusCode::UNAVAILABLE, "transactor cannot write its log; restart it")));
      continue;
    }
    // Counted from the working value, so a refused transaction uses up no number: at basis 10,
    // three transactions with the second refused become 11 and 12.
    const std::uint64_t t = work.basis_t() + 1;
    // Proposes an instant later than the last one even if the clock went back: with last_instant
    // 5000 and a clock of 4990 this gives 5001.
    const std::int64_t instant = std::max(now_ms(), last_instant + 1);
    auto processed = process_transaction(work, pending.tx_data, t, instant, last_instant, counters);
    if (!processed) {
      pending.done(std::unexpected(grpc::Status(grpc::StatusCode::ABORTED, processed.error().message)));
      continue;
    }
    auto payload = protocol::encode_datoms(processed->datoms, *processed->interner);
    if (!payload) {
      pending.done(std::unexpected(
          grpc::Status(grpc::StatusCode::INTERNAL, "cannot encode the transaction: " + payload.error().message())));
      continue;
    }
    core::ByteVec tempids = encode_tempids(processed->tempids);
    // The limit works out to 4128768 bytes and covers datoms and tempids together, since the
    // response carries both. Checked before the working value changes, so a refusal leaves no
    // trace in it.
    if (payload->size() + tempids.size() > kMaxReportBytes) {
      pending.done(std::unexpected(grpc::Status(
          grpc::StatusCode::ABORTED, "transaction rejected: transaction too large: its report is " +
                                         std::to_string(payload->size() + tempids.size()) +
                                         " bytes, the limit is " + std::to_string(kMaxReportBytes))));
      continue;
    }
    // Compares identity, not content: a different interner object means the transaction brought
    // its own, which the working value must adopt before taking the datoms.
    if (processed->interner.get() != &work.interner()) {
      work = work.with_naming(work.idents(), processed->interner);
      naming_changed = true;
    }
    if (db::schemadatoms::touches_naming(processed->datoms)) naming_changed = true;
    work = work.with_transaction_at(t, processed->tx_instant, processed->datoms);
    counters = processed->counters;
    last_instant = processed->tx_instant;

    Accepted a;
    a.done = std::move(pending.done);
    a.response.set_basis_before(t - 1);
    a.response.set_basis_t(t);
    a.response.set_tx_instant(processed->tx_instant);
    a.response.set_tempids(as_string(tempids));
    // Must copy the payload before the record below moves it away.
    a.response.set_tx_data(as_string(*payload));
    a.record.t = t;
    a.record.tx_instant = processed->tx_instant;
    a.record.new_keywords = std::move(processed->new_keywords);
    a.record.datoms = std::move(*payload);
    accepted.push_back(std::move(a));
  }
  // With nothing accepted there is no append, no stream wake-up and no commit callback.
  if (accepted.empty()) return;

  std::vector<const LogRecord*> records;
  records.reserve(accepted.size());
  // The pointers stay valid because `accepted` no longer grows.
  for (const auto& a : accepted) records.push_back(&a.record);
  if (auto appended = log_.append(records); !appended) {
    // Nothing of this group may count as committed: keep the old value and
    // refuse everything from now on, since the log's tail is unknown.
    log_failed_ = true;
    core::log(core::LogLevel::Error, "zetrel.transactor", "log append failed; the database refuses further transactions",
                     {{"database", name_}, {"error", appended.error().message}});
    for (auto& a : accepted) {
      a.done(std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                          "transactor cannot write its log: " + appended.error().message)));
    }
    // Leaves db_, counters_ and last_instant_ as they were; the working value is dropped.
    return;
  }

  counters_ = counters;
  last_instant_ = last_instant;
  {
    core::MutexLock lock(state_mutex_);
    db_ = work;
    // Reports join in the same critical section as the value, so a reader who sees basis t can
    // also fetch report t.
    for (const auto& a : accepted) {
      reports_.push_back(make_report(a.record.t, a.record.tx_instant, a.response.tx_data()));
    }
    // Has to follow the assignment of db_, which it encodes.
    if (naming_changed) install_schema_payload();
  }
  // The state lock is already released here, as the lock order puts the streams lock first.
  for_each_stream([](SubscribeStream& s) { s.pump(); });
  for (auto& a : accepted) a.done(std::move(a.response));
  if (on_commit_) on_commit_(work.basis_t());
}

Database::Snapshot Database::snapshot() const {
  core::MutexLock lock(state_mutex_);
  return Snapshot{db_, db_.basis_t()};
}

std::uint64_t Database::basis_t() const {
  core::MutexLock lock(state_mutex_);
  return db_.basis_t();
}

// Zero is refused before t - 1 could wrap around. With three reports, t = 3 reads index 2 and t =
// 4 gives nullptr.
std::shared_ptr<const v1::SubscribeItem> Database::report(std::uint64_t t) const {
  core::MutexLock lock(state_mutex_);
  if (t == 0 || t > reports_.size()) return nullptr;
  return reports_[t - 1];
}

std::shared_ptr<const std::string> Database::schema_payload() const {
  core::MutexLock lock(state_mutex_);
  return schema_payload_;
}

std::uint64_t Database::index_basis_t() const {
  core::MutexLock lock(state_mutex_);
  return index_basis_t_;
}

// The basis only moves forward: an equal or smaller t is dropped without an announcement.
void Database::set_index_basis(std::uint64_t t) {
  {
    core::MutexLock lock(state_mutex_);
    if (t <= index_basis_t_) return;
    index_basis_t_ = t;
  }
  for_each_stream([t](SubscribeStream& s) { s.announce_index_basis(t); });
}

// Blocks until the committer has run the step, so calling it from a callback on that thread would
// deadlock. During shutdown it returns without applying anything.
void Database::set_protection(const ProtectionConfig& protection) {
  std::promise<void> applied;
  // Captures this frame by reference, which holds because the caller waits on `applied` before
  // returning.
  auto step = [&] {
    for (const auto& entry : protection.classes) counters_.observe(entry.cls.id);
    {
      core::MutexLock lock(state_mutex_);
      db::Db next = db_.with_protection_classes(classes_of(protection));
      core::Idents idents = next.idents();
      for (const auto& entry : protection.classes) idents.insert(entry.ident, entry.cls.id);
      db_ = next.with_naming(std::move(idents), next.shared_interner());
      install_schema_payload();
    }
    // Streams end only after the new payload is in place, so a peer that reconnects at once gets
    // the new schema.
    for_each_stream([](SubscribeStream& s) { s.end(grpc::Status::OK, 0); });
    applied.set_value();
  };
  {
    core::MutexLock lock(queue_mutex_);
    if (closing_) return;
    queue_.push_back(Pending{edn::Edn(), nullptr, step});
    queue_cv_.notify_one();
  }
  applied.get_future().wait();
}

void Database::add_stream(SubscribeStream* stream) {
  core::MutexLock lock(streams_mutex_);
  streams_.insert(stream);
}

// Waits for any for_each_stream in progress, so once this returns no such call is still using the
// stream.
void Database::remove_stream(SubscribeStream* stream) {
  core::MutexLock lock(streams_mutex_);
  streams_.erase(stream);
}

std::size_t Database::stream_count() {
  core::MutexLock lock(streams_mutex_);
  return streams_.size();
}

// `f` must not add or remove streams: the lock is already held and the set is being walked.
void Database::for_each_stream(const std::function<void(SubscribeStream&)>& f) {
  core::MutexLock lock(streams_mutex_);
  for (auto* s : streams_) f(*s);
}

}  // namespace zetrel::transactor
