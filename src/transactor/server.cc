/*
 * Runs the transactor process: opens the databases found in one data directory, serves them over
 * gRPC and copies their snapshots to storage in the background. Startup takes the directory lock,
 * opens logs, then storage, then starts the publisher and ticker threads, and opens the listeners
 * last. A commit callback queues a database name for the publisher, which alone talks to the
 * storage writer from then on. Shutdown runs the other way round, so that the last commits are in
 * the final publication and the lock is released only when nothing uses the directory. The
 * database map stays unchanged between startup and the end of shutdown.
 */
#include "core/thread_annotations.h"
#include "transactor/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/log.h"
#include "transactor/database.h"
#include "transactor/publisher.h"
#include "transactor/service.h"
#include "store/key_manifest.h"

namespace zetrel::transactor {

namespace {

namespace fs = std::filesystem;

// Layout of the data directory:
//   LOCK              held (flock, exclusive) while a server uses the directory
//   log/<name>.log    the log of database <name>
//   storage.db        the SQLite-format store (--storage sqlite), or
//   store/            the filesystem store (--storage fs)
// (--storage postgres keeps the store in a PostgreSQL database instead)
constexpr char kLockFile[] = "LOCK";
constexpr char kLogDir[] = "log";
constexpr char kLogSuffix[] = ".log";

ServerError errno_error(const std::string& what) { return ServerError{what + ": " + std::strerror(errno)}; }

// Members are destroyed in reverse order, so the server goes before the two services registered
// with it, which it refers to by raw pointer. Keep `server` last.
struct Listener {
  std::string host;
  int port = 0;
  std::unique_ptr<TransactorService> transactor;
  std::unique_ptr<CatalogService> catalog;
  std::unique_ptr<grpc::Server> server;
};

// "HOST:PORT" split at the last colon; the host keeps its brackets.
std::optional<std::pair<std::string, std::string>> split_address(const std::string& address) {
  // The last colon is taken because an IPv6 host holds colons itself: "[::1]:0" gives "[::1]" and
  // "0". An empty host or an empty port gives nothing; whether the port is a number is not checked
  // here.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
  return std::pair{address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

// Threads and commit callbacks hold a raw pointer to this object, so it must stay at one address
// and outlive them.
struct TransactorServer::Impl {
  TransactorOptions options;
  // -1 while no lock is held.
  int lock_fd = -1;
  std::shared_ptr<ServiceState> state;
  std::vector<Listener> listeners;

  // Needs its calls serialised: startup uses it before the publisher thread exists, then only that
  // thread does, and stop() resets it after the join.
  std::unique_ptr<StorageWriter> writer;
  std::map<std::string, StorageEncryption> encryption;  // by database; fixed after start

  // Publication: one thread serves requests in order.
  core::Mutex publish_mutex;
  // Signals a change in any of the three guarded values below: wanted names, waiters or the stop
  // flag.
  std::condition_variable publish_cv;
  std::set<std::string> publish_wanted ZETREL_GUARDED_BY(publish_mutex);
  // One promise per publish_now() call; the publisher takes them all in one batch and fulfils them
  // with the same result.
  std::vector<std::promise<std::expected<void, ServerError>>> publish_waiters ZETREL_GUARDED_BY(publish_mutex);
  std::map<std::string, std::uint64_t> published;  // publisher thread only (after start)
  bool publisher_stop ZETREL_GUARDED_BY(publish_mutex) = false;
  std::thread publisher;

  // Heartbeats: one ticker for every stream.
  core::Mutex ticker_mutex;
  std::condition_variable ticker_cv;
  bool ticker_stop ZETREL_GUARDED_BY(ticker_mutex) = false;
  std::thread ticker;

  core::Mutex stop_mutex;
  bool stopped ZETREL_GUARDED_BY(stop_mutex) = false;

  // Covers a start that fails before the threads run, where stop() is not called.
  ~Impl() { release_lock(); }

  std::expected<void, ServerError> lock_data_dir();
  // Resetting the descriptor makes a second call harmless: stop() releases the lock and the
  // destructor comes here again, when the number may already belong to another file.
  void release_lock() {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }
  std::expected<void, ServerError> open_databases();
  std::expected<void, ServerError> open_storage();
  std::expected<void, ServerError> start_listeners();
  void run_publisher();
  void run_ticker();
  std::expected<void, ServerError> publish(Database& db);
  void request_publication(const std::string& name);
  void stop();
};

std::expected<void, ServerError> TransactorServer::Impl::lock_data_dir() {
  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  if (ec) return std::unexpected(ServerError{"cannot create data directory " + options.data_dir.string() + ": " +
                                             ec.message()});
  const fs::path lock_path = options.data_dir / kLockFile;
  // The lock belongs to the open file description, so a child process inheriting it could keep the
  // directory locked after this process ends; O_CLOEXEC prevents that across exec. The file itself
  // is never removed, so its mere presence does not mean the directory is in use.
  lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(errno_error("cannot open " + lock_path.string()));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // process to exit.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    release_lock();
    if (busy) {
      return std::unexpected(ServerError{"data directory " + options.data_dir.string() +
                                         " is in use by another zetrel-server process"});
    }
    return std::unexpected(errno_error("cannot lock " + lock_path.string()));
  }
  return {};
}

std::expected<void, ServerError> TransactorServer::Impl::open_databases() {
  const fs::path log_dir = options.data_dir / kLogDir;
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) return std::unexpected(ServerError{"cannot create " + log_dir.string() + ": " + ec.message()});
  // A set, so that a database both listed in the options and present as a log file is opened once.
  std::set<std::string> names(options.databases.begin(), options.databases.end());
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || !file.ends_with(kLogSuffix)) continue;
    // For example "orders.log" gives the database "orders". Databases from earlier runs are thus
    // served without being listed again.
    const std::string name = file.substr(0, file.size() - std::strlen(kLogSuffix));
    // A stray file whose name is no valid database name is skipped, while an invalid name from the
    // options is an error below.
    if (valid_database_name(name)) names.insert(name);
  }
  if (ec) return std::unexpected(ServerError{"cannot list " + log_dir.string() + ": " + ec.message()});
  for (const auto& name : names) {
    if (!valid_database_name(name)) {
      return std::unexpected(ServerError{"invalid database name \"" + name +
                                         "\": use 1 to 128 letters, digits, '.', '_' or '-', not starting with '.'"});
    }
    auto db = Database::open(name, log_dir / (name + kLogSuffix), options.protection);
    if (!db) return std::unexpected(db.error());
    state->databases.emplace(name, std::shared_ptr<Database>(std::move(*db)));
  }
  return {};
}

std::expected<void, ServerError> TransactorServer::Impl::open_storage() {
  // The path is also put into the storage description, and a relative one would depend on the
  // working directory of whoever reads it.
  const fs::path dir = fs::absolute(options.data_dir);
  std::expected<std::unique_ptr<StorageWriter>, PublishError> opened;
  if (options.storage == StorageKind::Sqlite) {
    opened = open_sqlite_writer(dir / "storage.db");
    state->storage_info.mutable_storage()->mutable_tabul()->set_path((dir / "storage.db").string());
  } else if (options.storage == StorageKind::Postgres) {
    opened = open_pg_writer(options.pg_url);
    state->storage_info.mutable_storage()->mutable_postgresql()->set_connection_string(options.pg_url);
  } else {
    opened = open_fs_writer(dir / "store");
    state->storage_info.mutable_storage()->mutable_filesystem()->set_data_dir(dir.string());
  }
  if (!opened) return std::unexpected(ServerError{"cannot open storage: " + opened.error().message});
  writer = std::move(*opened);
  for (const auto& [name, db] : state->databases) {
    // Must be read before load_or_create_encryption, which writes a manifest when there is none;
    // afterwards one could no longer tell whether storage was encrypted before this start.
    auto manifest_root = writer->get_root(store::keys_root_name(name));
    if (!manifest_root) return std::unexpected(ServerError{manifest_root.error().message});
    bool encrypted_before = false;
    if (*manifest_root) {
      auto manifest = store::KeyManifest::decode(**manifest_root);
      encrypted_before = manifest && manifest->encrypts_storage();
    }
    auto basis = published_basis(*writer, name);
    if (!basis) return std::unexpected(ServerError{"cannot read the published root of \"" + name +
                                                   "\": " + basis.error().message});
    if (options.kek) {
      auto enc = load_or_create_encryption(*writer, name, options.kek->id, *options.kek->key);
      if (!enc) return std::unexpected(ServerError{enc.error().message});
      encryption.emplace(name, std::move(*enc));
    } else if (encrypted_before) {
      // Plain blobs next to a key manifest could not be read by any peer.
      return std::unexpected(ServerError{"the storage of database \"" + name +
                                         "\" is encrypted; start with the --kek-file that encrypted it"});
    }
    // A snapshot published in plain before the storage became encrypted is
    // unreadable through the new manifest: publish anew at once.
    published[name] = options.kek && !encrypted_before ? 0 : *basis;
    // The basis really in storage is recorded here, even when the line above forces a new
    // publication. With a plain root at basis 500 and a key given for the first time, `published`
    // holds 0 and the index basis stays 500 until the encrypted snapshot is written.
    db->set_index_basis(*basis);
  }
  return {};
}

std::expected<void, ServerError> TransactorServer::Impl::start_listeners() {
  for (std::size_t i = 0; i < options.listen.size(); ++i) {
    const auto& address = options.listen[i];
    const auto parts = split_address(address);
    if (!parts) return std::unexpected(ServerError{"bad listen address \"" + address + "\": expected HOST:PORT"});
    Listener l;
    l.host = parts->first;
    // The index ties both services to their entry in the state's roles, which were sized from the
    // same list of addresses.
    l.transactor = std::make_unique<TransactorService>(state, i);
    l.catalog = std::make_unique<CatalogService>(state, i);
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (options.tls) {
      grpc::SslServerCredentialsOptions ssl;
      ssl.pem_key_cert_pairs.push_back({options.tls->key_pem, options.tls->cert_pem});
      creds = grpc::SslServerCredentials(ssl);
    }
    grpc::ServerBuilder builder;
    // gRPC stores the bound port in l.port during BuildAndStart, so port 0 is replaced by the real
    // one before the listener is moved into the vector.
    builder.AddListeningPort(address, creds, &l.port);
    builder.RegisterService(l.transactor.get());
    builder.RegisterService(l.catalog.get());
    l.server = builder.BuildAndStart();
    // A failed bind can show as a null server or as a port left at 0, so both are tested.
    if (!l.server || l.port == 0) return std::unexpected(ServerError{"cannot listen on " + address});
    listeners.push_back(std::move(l));
  }
  return {};
}

// Writes one database if it has advanced since its last publication. Runs on the publisher thread,
// which owns `published`.
std::expected<void, ServerError> TransactorServer::Impl::publish(Database& db) {
  // Taken once, so the basis recorded below is the one written, even if commits go on meanwhile.
  // If the snapshot is at 1200 and the database reaches 1250 during the write, 1200 is recorded
  // and the next pass still sees work.
  const auto snapshot = db.snapshot();
  auto& last = published[db.name()];
  // With 1000 already published, a snapshot at 1000 returns here and one at 1001 is written. An
  // empty database at basis 0 is not published.
  if (snapshot.basis_t <= last) return {};
  const auto enc = encryption.find(db.name());
  auto stats = publish_snapshot(*writer, db.name(), snapshot.db, enc == encryption.end() ? nullptr : &enc->second);
  if (!stats) {
    core::log(core::LogLevel::Error, "zetrel.transactor", "publication failed",
              {{"database", db.name()}, {"error", stats.error().message}});
    // `last` keeps its old value, so the next request for this database tries again.
    return std::unexpected(ServerError{"publication of \"" + db.name() + "\" failed: " + stats.error().message});
  }
  last = snapshot.basis_t;
  db.set_index_basis(snapshot.basis_t);
  return {};
}

void TransactorServer::Impl::request_publication(const std::string& name) {
  core::MutexLock lock(publish_mutex);
  // Repeated requests for one database merge into a single entry until the publisher takes them.
  publish_wanted.insert(name);
  publish_cv.notify_one();
}

// Each round takes all pending work under the lock and publishes without it, so a committer asking
// for a publication does not wait for storage.
void TransactorServer::Impl::run_publisher() {
  for (;;) {
    std::set<std::string> wanted;
    std::vector<std::promise<std::expected<void, ServerError>>> waiters;
    bool stop_now = false;
    {
      core::UniqueLock lock(publish_mutex);
      while (!publisher_stop && publish_wanted.empty() && publish_waiters.empty()) lock.wait(publish_cv);
      wanted.swap(publish_wanted);
      waiters.swap(publish_waiters);
      // Read under the same lock as the swaps. publish_now() refuses once the flag is set, so no
      // waiter can arrive after the last batch and be left without an answer.
      stop_now = publisher_stop;
    }
    // Waiters and shutdown both ask for every database; publish() returns early for those without
    // new commits.
    if (!waiters.empty() || stop_now) {
      for (const auto& [name, db] : state->databases) wanted.insert(name);
    }
    std::expected<void, ServerError> result;
    for (const auto& name : wanted) {
      auto r = publish(*state->databases.at(name));
      // Keeps the first error but goes on, so one failing database does not hold back the others.
      if (!r && result) result = std::move(r);
    }
    for (auto& w : waiters) w.set_value(result);
    // Tested after the work, which is what gives shutdown its final publication.
    if (stop_now) return;
  }
}

void TransactorServer::Impl::run_ticker() {
  core::UniqueLock lock(ticker_mutex);
  while (!ticker_stop) {
    const std::uint64_t ms = state->knobs->heartbeat_ms.load();
    // With heartbeats off the thread still wakes about once a second and looks at the interval
    // again.
    lock.wait_for(ticker_cv, std::chrono::milliseconds(ms == 0 ? 1000 : ms));
    if (ticker_stop) return;
    // A changed interval starts a new wait instead of ticking: going from 1000 to 200 wakes the
    // thread, 200 differs from 1000, and the next wait lasts 200 ms.
    if (ms == 0 || state->knobs->heartbeat_ms.load() != ms || state->knobs->silent.load()) continue;
    // Streams are visited without the mutex, so set_heartbeat_ms() and stop() need not wait for
    // them. The loop condition then catches a stop requested meanwhile.
    lock.unlock();
    for (const auto& [name, db] : state->databases) db->for_each_stream([](SubscribeStream& s) { s.tick(); });
    lock.lock();
  }
}

void TransactorServer::Impl::stop() {
  // Held for the whole shutdown, so a second caller returns only when the first has finished.
  core::MutexLock stop_lock(stop_mutex);
  if (stopped) return;
  stopped = true;
  state->stopping = true;
  for (const auto& [name, db] : state->databases) {
    db->for_each_stream([](SubscribeStream& s) { s.end(grpc::Status::OK, 0); });
  }
  // Calls in flight finish (a queued transaction still commits); the
  // deadline cancels whatever a vanished client leaves hanging.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
  // The deadline is one point in time shared by all listeners, so several of them together get
  // about two seconds, not two seconds each.
  for (auto& l : listeners) l.server->Shutdown(deadline);
  for (auto& l : listeners) l.server->Wait();
  // Only after the servers have finished, since their calls use the databases, and before the
  // publisher stops, so that its last pass includes the final commits.
  for (const auto& [name, db] : state->databases) db->close();
  {
    core::MutexLock lock(ticker_mutex);
    // Set under the mutex; otherwise the ticker could test the flag, miss the notification and
    // sleep out its whole interval.
    ticker_stop = true;
    ticker_cv.notify_all();
  }
  if (ticker.joinable()) ticker.join();
  {
    core::MutexLock lock(publish_mutex);
    publisher_stop = true;
    publish_cv.notify_all();
  }
  if (publisher.joinable()) publisher.join();
  listeners.clear();
  // Both threads walk this map without a lock, so it may be cleared only after they are joined.
  state->databases.clear();
  writer.reset();
  // Last, so that another process cannot open the directory while logs or storage are still in use
  // here.
  release_lock();
}

std::expected<std::unique_ptr<TransactorServer>, ServerError> TransactorServer::start(TransactorOptions options) {
  if (options.listen.empty()) return std::unexpected(ServerError{"no listen address given"});
  if (options.data_dir.empty()) return std::unexpected(ServerError{"no data directory given"});
  for (const auto& name : options.databases) {
    if (!valid_database_name(name)) {
      return std::unexpected(ServerError{"invalid database name \"" + name +
                                         "\": use 1 to 128 letters, digits, '.', '_' or '-', not starting with '.'"});
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->state = std::make_shared<ServiceState>(impl->options.listen.size());
  for (auto& role : impl->state->roles) role = impl->options.role;
  impl->state->knobs->heartbeat_ms = impl->options.heartbeat_ms;
  if (impl->options.token) impl->state->authorization = "Bearer " + *impl->options.token;

  if (auto r = impl->lock_data_dir(); !r) return std::unexpected(r.error());
  if (auto r = impl->open_databases(); !r) return std::unexpected(r.error());
  if (auto r = impl->open_storage(); !r) return std::unexpected(r.error());

  Impl* raw = impl.get();
  for (const auto& [name, db] : impl->state->databases) {
    // `last`: the basis of the last publication asked for, owned by the
    // committer thread that runs the callback.
    db->set_on_commit([raw, name, last = impl->published[name]](std::uint64_t basis) mutable {
      // With 1000 and a last request at 2000, the commit at 2999 does nothing and the one at 3000
      // queues a publication. `last` moves when the request is made, not when it completes, so a
      // slow publication is not asked for again by every commit.
      const std::uint64_t every = raw->options.publish_every;
      if (every == 0) return;
      if (basis - last >= every) {
        last = basis;
        raw->request_publication(name);
      }
    });
  }
  for (const auto& [name, basis] : impl->published) {
    // Catches databases that have commits but were never published, or whose plain snapshot must
    // be replaced by an encrypted one. The names wait in the set until the publisher starts.
    if (basis == 0 && impl->state->databases.at(name)->basis_t() > 0) impl->request_publication(name);
  }
  impl->publisher = std::thread([raw] { raw->run_publisher(); });
  impl->ticker = std::thread([raw] { raw->run_ticker(); });
  if (auto r = impl->start_listeners(); !r) {
    // The threads already run, and destroying a joinable std::thread terminates the process, so a
    // plain return is not possible here.
    impl->stop();
    return std::unexpected(r.error());
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<TransactorServer>(new TransactorServer(std::move(impl)));
}

TransactorServer::TransactorServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TransactorServer::~TransactorServer() { stop(); }

void TransactorServer::stop() { impl_->stop(); }

std::vector<std::string> TransactorServer::endpoints() const {
  std::vector<std::string> out;
  for (const auto& l : impl_->listeners) out.push_back(l.host + ":" + std::to_string(l.port));
  return out;
}

std::vector<int> TransactorServer::ports() const {
  std::vector<int> out;
  for (const auto& l : impl_->listeners) out.push_back(l.port);
  return out;
}

std::optional<std::uint64_t> TransactorServer::basis_t(const std::string& db_name) const {
  const auto it = impl_->state->databases.find(db_name);
  if (it == impl_->state->databases.end()) return std::nullopt;
  return it->second->basis_t();
}

std::optional<std::size_t> TransactorServer::stream_count(const std::string& db_name) const {
  const auto it = impl_->state->databases.find(db_name);
  if (it == impl_->state->databases.end()) return std::nullopt;
  return it->second->stream_count();
}

void TransactorServer::set_role(std::size_t listener, Role role) {
  if (listener >= impl_->state->roles.size()) return;
  // Stored before the streams are ended, so a peer that reconnects at once meets the new role.
  impl_->state->roles[listener] = role;
  if (role == Role::Active) return;
  const grpc::Status refusal(grpc::StatusCode::FAILED_PRECONDITION,
                             role == Role::Standby ? kStandbyMessage : kDeposedMessage);
  for (const auto& [name, db] : impl_->state->databases) {
    db->for_each_stream([&](SubscribeStream& s) {
      // Streams of all listeners hang on the same databases, so those of the other listeners must
      // be passed over.
      if (s.listener() == listener) s.end(refusal, 0);
    });
  }
}

void TransactorServer::fail_next_transacts(std::uint64_t n, grpc::Status status, bool after_apply) {
  // The three values are set under one lock so that they change together; a new call replaces what
  // was left of the previous one.
  core::MutexLock lock(impl_->state->fault_mutex);
  impl_->state->fail_transacts = n;
  impl_->state->fail_status = std::move(status);
  impl_->state->fail_after_apply = after_apply;
}

void TransactorServer::set_silent(bool silent) {
  // Cleared before the streams are pumped, so that pumping happens with silence already off.
  impl_->state->knobs->silent = silent;
  if (!silent) {
    for (const auto& [name, db] : impl_->state->databases) db->for_each_stream([](SubscribeStream& s) { s.pump(); });
  }
}

void TransactorServer::end_streams(grpc::Status status, std::uint64_t after_items) {
  for (const auto& [name, db] : impl_->state->databases) {
    db->for_each_stream([&](SubscribeStream& s) { s.end(status, after_items); });
  }
}

void TransactorServer::set_stream_item_limit(std::optional<std::uint64_t> items) {
  core::MutexLock lock(impl_->state->knobs->mutex);
  impl_->state->knobs->item_limit = items;
}

void TransactorServer::set_heartbeat_ms(std::uint64_t ms) {
  impl_->state->knobs->heartbeat_ms = ms;
  // The ticker holds this mutex from reading the interval until it waits. Taking it here means the
  // ticker either reads the new value or is already waiting and gets the notification.
  core::MutexLock lock(impl_->ticker_mutex);
  impl_->ticker_cv.notify_all();
}

std::expected<void, ServerError> TransactorServer::publish_now() {
  std::future<std::expected<void, ServerError>> done;
  {
    core::MutexLock lock(impl_->publish_mutex);
    if (impl_->publisher_stop) return std::unexpected(ServerError{"transactor is stopped"});
    // Registered under the lock that guards the stop flag, so the publisher's last pass still
    // answers it.
    impl_->publish_waiters.emplace_back();
    done = impl_->publish_waiters.back().get_future();
    impl_->publish_cv.notify_one();
  }
  // Waits without the mutex, which the publisher needs to pick up the request.
  return done.get();
}

void TransactorServer::set_protection(ProtectionConfig protection) {
  impl_->options.protection = protection;
  for (const auto& [name, db] : impl_->state->databases) db->set_protection(protection);
}

}  // namespace zetrel::transactor
