#pragma once

// One database of the transactor: its current value, its log, its committed
// reports and the streams that follow it.
//
// Commits are serialised on the database's committer thread. It takes every
// transaction waiting in the queue as one group, processes them in order
// against the working value, appends the accepted ones to the log with one
// fsync, and only then installs the new value, answers the callers and wakes
// the streams: nothing is acknowledged or streamed before it is durable, so
// no peer ever holds a transaction that a restart would not recover.
//
// Locks: `state_mutex_` guards the committed state (value, reports, basis);
// `streams_mutex_` guards the set of live streams. Lock order: streams, then a
// stream's own mutex, then state. Nothing is held across I/O.

#include <grpcpp/support/status.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/thread_annotations.h"
#include "db/db.h"
#include "edn/edn.h"
#include "transactor/durable_log.h"
#include "transactor/server.h"
#include "transactor/tx_processor.h"
#include "zetrel/v1/zetrel.pb.h"

namespace zetrel::transactor {

class SubscribeStream;

// The outcome of one Transact: the response, or the status that refuses it.
using TransactOutcome = std::expected<v1::TransactResponse, grpc::Status>;

// Largest report a transaction may produce: clients receive messages of at
// most 4 MiB, so a report beyond that could be committed but never read.
inline constexpr std::size_t kMaxReportBytes = 4 * 1024 * 1024 - 64 * 1024;

class Database {
 public:
  using Done = std::function<void(TransactOutcome)>;

  // Replays the log at `log_path` (creating it when absent) into a value
  // whose schema holds `protection`'s classes and idents.
  static std::expected<std::unique_ptr<Database>, ServerError> open(std::string name,
                                                                     const std::filesystem::path& log_path,
                                                                     const ProtectionConfig& protection);
  ~Database();  // close()

  const std::string& name() const noexcept { return name_; }

  // Queues a transaction; `done` runs on the committer thread once it is
  // durable (or refused). After close() every submission is refused with
  // UNAVAILABLE.
  void submit(edn::Edn tx_data, Done done);

  // Finishes the queued commits, stops the committer and closes the log.
  void close();

  struct Snapshot {
    db::Db db;
    std::uint64_t basis_t = 0;
  };
  Snapshot snapshot() const;
  std::uint64_t basis_t() const;
  // The committed report of transaction t (1 <= t <= basis_t()), or nullptr.
  std::shared_ptr<const v1::SubscribeItem> report(std::uint64_t t) const;
  // The schema payload (V2) of the current value, as handshakes carry it.
  std::shared_ptr<const std::string> schema_payload() const;

  // The basis the storage indexes cover; announced to every stream.
  std::uint64_t index_basis_t() const;
  void set_index_basis(std::uint64_t t);

  // Replaces the protection classes and ends every stream (OK) so that the
  // peers reconnect and take a handshake with the new schema. Runs between
  // commits on the committer thread; returns once applied.
  void set_protection(const ProtectionConfig& protection);

  // Streams following this database. A stream registers itself when it
  // starts and unregisters in its OnDone, before it is deleted.
  void add_stream(SubscribeStream* stream);
  void remove_stream(SubscribeStream* stream);
  // How many streams follow this database now.
  std::size_t stream_count();
  // Calls `f` on every live stream under the streams lock.
  void for_each_stream(const std::function<void(SubscribeStream&)>& f);

  // Called on the committer thread after each durable group whose commits
  // moved the basis; the server uses it to schedule publication.
  void set_on_commit(std::function<void(std::uint64_t basis_t)> f) { on_commit_ = std::move(f); }

 private:
  Database(std::string name, db::Db db, DurableLog log, EntityCounters counters, std::int64_t last_instant,
           std::vector<std::shared_ptr<const v1::SubscribeItem>> reports);

  // A transaction, or a control step that runs on the committer thread.
  struct Pending {
    edn::Edn tx_data;
    Done done;
    std::function<void()> control;
  };
  void run_committer();
  void commit_group(std::vector<Pending>& group);
  void install_schema_payload() ZETREL_REQUIRES(state_mutex_);

  const std::string name_;

  mutable core::Mutex state_mutex_;
  db::Db db_ ZETREL_GUARDED_BY(state_mutex_);
  std::vector<std::shared_ptr<const v1::SubscribeItem>> reports_ ZETREL_GUARDED_BY(state_mutex_);  // index t - 1
  std::shared_ptr<const std::string> schema_payload_ ZETREL_GUARDED_BY(state_mutex_);
  std::uint64_t index_basis_t_ ZETREL_GUARDED_BY(state_mutex_) = 0;

  // Owned by the committer thread (and by open/close around it).
  DurableLog log_;
  EntityCounters counters_;
  std::int64_t last_instant_ = 0;
  bool log_failed_ = false;

  core::Mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Pending> queue_ ZETREL_GUARDED_BY(queue_mutex_);
  bool closing_ ZETREL_GUARDED_BY(queue_mutex_) = false;
  std::thread committer_;

  core::Mutex streams_mutex_;
  std::set<SubscribeStream*> streams_ ZETREL_GUARDED_BY(streams_mutex_);

  std::function<void(std::uint64_t)> on_commit_;
};

// "unknown database " + the quoted name.
std::string unknown_database_message(std::string_view name);
// The name is usable as a database name and a file name: 1 to 128 of
// [A-Za-z0-9._-], not starting with "." (so that it can never leave the log
// directory or name a hidden file).
bool valid_database_name(std::string_view name);

}  // namespace zetrel::transactor
