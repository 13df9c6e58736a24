#pragma once

// Helpers of the connection tests: a real transactor in process (from the
// transactor's fixture), a scripted Transactor service for exact protocol
// faults, short configured durations and waiting helpers.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/keyring.h"
#include "peer/connection.h"
#include "peer/peer_storage.h"
#include "protocol/payload_codec.h"
#include "runtime/handoff.h"
#include "runtime/runtime.h"
#include "tests/transactor/server_fixture.h"

namespace zetrel::peer::testing {

using namespace std::chrono_literals;
using namespace transactor::testing;
namespace v1 = protocol::v1;
using runtime::block_on;
using transactor::TransactorServer;

// ---- waiting ----

// Polls `cond` until it holds or `limit` passes; the last answer.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// ---- configuration and connecting ----

inline ConnectConfig fast_config(std::vector<std::string> endpoints) {
  ConnectConfig c = ConnectConfig::make(endpoints.at(0), "test");
  c.endpoints = std::move(endpoints);
  c.retry_delay = 20ms;
  c.max_backoff = 200ms;
  c.transact_timeout = 5s;
  return c;
}

inline std::expected<Connection, PeerError> try_connect(ConnectConfig config) {
  auto r = block_on(Connection::connect(std::move(config)));
  if (!r) return std::unexpected(PeerError::protocol("task failed: " + r.error().message()));
  return std::move(*r);
}

inline std::optional<Connection> connect_ok(ConnectConfig config) {
  auto c = try_connect(std::move(config));
  if (!c) {
    ADD_FAILURE() << "connect failed: " << c.error().message();
    return std::nullopt;
  }
  return std::move(*c);
}

template <class T>
T await_ok(runtime::Awaitable<std::expected<T, PeerError>> a) {
  auto r = block_on(std::move(a));
  if (!r) throw std::runtime_error("task failed: " + r.error().message());
  if (!*r) throw std::runtime_error("peer error: " + r->error().message());
  return std::move(**r);
}

template <class T>
PeerError await_error(runtime::Awaitable<std::expected<T, PeerError>> a) {
  auto r = block_on(std::move(a));
  if (!r) return PeerError::protocol("task failed: " + r.error().message());
  if (*r) return PeerError::protocol("unexpected success");
  return std::move(r->error());
}

// A loopback port with nothing listening on it.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string closed_endpoint() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// One map form asserting a person's name, under tempid `tempid`.
inline Edn named(const std::string& tempid, const std::string& name) {
  return M({{K("db/id"), S(tempid)}, {K("person/name"), S(name)}});
}

// ---- scripted items ----

inline std::string payload_text(const core::ByteVec& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline v1::SubscribeItem handshake_item(std::uint64_t basis, std::uint64_t heartbeat_ms = 0,
                                        const core::Schema& schema = {}, const core::Idents& idents = {}) {
  v1::SubscribeItem item;
  auto* h = item.mutable_handshake();
  h->set_basis_t(basis);
  h->set_heartbeat_interval_ms(heartbeat_ms);
  h->set_schema(payload_text(protocol::encode_schema(schema, idents, protocol::SchemaLayout::V2)));
  return item;
}

// A report of transaction t asserting `datoms` (keywords resolved through `interner`).
inline v1::SubscribeItem report_item(std::uint64_t t, std::int64_t instant, const std::vector<core::Datom>& datoms,
                                     const core::KeywordInterner& interner = {}) {
  v1::SubscribeItem item;
  auto* r = item.mutable_tx_report();
  r->set_t(t);
  r->set_tx_instant(instant);
  auto bytes = protocol::encode_datoms(datoms, interner);
  EXPECT_TRUE(bytes.has_value());
  if (bytes) r->set_datoms(payload_text(*bytes));
  return item;
}

// A datom on a user entity in transaction t.
inline core::Datom user_datom(std::uint64_t e, std::uint64_t a, core::Value v, std::uint64_t t) {
  return core::Datom(core::EntityId(2 * core::EntityId::kTxBase + e), core::EntityId(a), std::move(v),
                     core::EntityId::tx(t), true);
}

// ---- a scripted Transactor ----

// What one Subscribe call does: write `items`, then end with `final`, or
// stay open until the client cancels when `hang`. A call whose script has
// no items, no hang and a non-OK final is refused before any header.
struct StreamScript {
  std::vector<v1::SubscribeItem> items;
  grpc::Status final = grpc::Status::OK;
  bool hang = false;
  // Writing stops before item `pause_before` until release().
  std::size_t pause_before = static_cast<std::size_t>(-1);
};

class ScriptedTransactor final : public v1::Transactor::CallbackService {
 public:
  ScriptedTransactor() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~ScriptedTransactor() override {
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    // Shutdown returns once every stream is done, but only gRPC's own
    // ordering says so; the lock makes their last reactions visibly done.
    std::lock_guard l(mutex_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Scripts for the next calls, in order; `fallback` serves every call after.
  void push(StreamScript s) {
    std::lock_guard l(mutex_);
    scripts_.push_back(std::move(s));
  }
  void set_fallback(StreamScript s) {
    std::lock_guard l(mutex_);
    fallback_ = std::move(s);
  }

  struct Call {
    std::uint64_t from_t;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Call> calls() const {
    std::lock_guard l(mutex_);
    return calls_;
  }
  int cancels() const { return cancels_.load(); }
  // Lets every paused stream write on.
  void release() {
    std::lock_guard l(mutex_);
    released_ = true;
    for (Writer* w : paused_) w->resume();
    paused_.clear();
  }
  int open_streams() const { return open_.load(); }

  grpc::ServerWriteReactor<v1::SubscribeItem>* Subscribe(grpc::CallbackServerContext*,
                                                         const v1::SubscribeRequest* request) override {
    StreamScript script;
    {
      std::lock_guard l(mutex_);
      calls_.push_back(Call{request->from_t(), std::chrono::steady_clock::now()});
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script = fallback_;
      }
    }
    return new Writer(std::move(script), *this);
  }

 private:
  class Writer final : public grpc::ServerWriteReactor<v1::SubscribeItem> {
   public:
    Writer(StreamScript s, ScriptedTransactor& owner)
        : s_(std::move(s)), owner_(owner), cancels_(owner.cancels_), open_(owner.open_) {
      ++open_;
      if (s_.items.empty() && !s_.hang && !s_.final.ok()) {
        finish(s_.final);
        return;
      }
      runtime::handoff_release(this);
      StartSendInitialMetadata();
      next();
    }
    // A failed write means the client has gone; the call must still be
    // finished or the server waits for it forever on shutdown.
    void OnWriteDone(bool ok) override {
      runtime::handoff_acquire(this);
      if (ok) {
        next();
      } else {
        finish(grpc::Status::CANCELLED);
      }
    }
    void OnCancel() override {
      runtime::handoff_acquire(this);
      ++cancels_;
      std::lock_guard l(owner_.mutex_);
      if (s_.hang || paused_) finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      runtime::handoff_acquire(this);
      {
        std::lock_guard l(owner_.mutex_);
        std::erase(owner_.paused_, this);
        --open_;
      }
      delete this;
    }
    // Called with the owner's mutex held.
    void resume() {
      paused_ = false;
      passed_pause_ = true;
      write_next();
    }

   private:
    void next() {
      if (pos_ == s_.pause_before && !passed_pause_) {
        std::lock_guard l(owner_.mutex_);
        if (!owner_.released_) {
          paused_ = true;
          owner_.paused_.push_back(this);
          return;
        }
        passed_pause_ = true;
      }
      write_next();
    }
    void write_next() {
      if (pos_ < s_.items.size()) {
        const v1::SubscribeItem* item = &s_.items[pos_++];
        runtime::handoff(this, [&] { StartWrite(item); });
      } else if (!s_.hang) {
        finish(s_.final);
      }
    }
    // OnCancel may run beside a write reaction; only one of them finishes.
    void finish(const grpc::Status& status) {
      if (finished_.exchange(true)) return;
      runtime::handoff(this, [&] { Finish(status); });
    }
    std::atomic<bool> finished_{false};
    StreamScript s_;
    ScriptedTransactor& owner_;
    bool paused_ = false;
    bool passed_pause_ = false;
    std::size_t pos_ = 0;
    std::atomic<int>& cancels_;
    std::atomic<int>& open_;
  };

  mutable std::mutex mutex_;
  std::deque<StreamScript> scripts_;
  StreamScript fallback_{{}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted refusal"), false};
  std::vector<Call> calls_;
  std::vector<Writer*> paused_;
  bool released_ = false;
  std::atomic<int> cancels_{0};
  std::atomic<int> open_{0};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// ---- a real transactor ----

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::vector<std::string> listen = {"127.0.0.1:0"}, std::uint64_t heartbeat_ms = 1000) {
    auto o = test_options(dir_.path());
    o.listen = std::move(listen);
    o.heartbeat_ms = heartbeat_ms;
    server_ = start_server(std::move(o));
    ASSERT_TRUE(server_);
  }
  std::string endpoint(std::size_t i = 0) const { return server_->endpoints().at(i); }
  ConnectConfig config() const { return fast_config({endpoint()}); }

  // Commits `forms` through a client of our own, not the peer.
  std::uint64_t commit(const Edn& forms, std::size_t listener = 0) {
    auto r = transact(client_for(endpoint(listener)), forms);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_message());
    return r ? r->basis_t() : 0;
  }
  std::uint64_t commit_schema() { return commit(people_schema_forms()); }

  store::testing::TempDir dir_;
  std::unique_ptr<TransactorServer> server_;
};

// The number of current datoms of `db` with attribute `attr`.
inline std::size_t count_attr(const db::Db& db, std::string_view attr) {
  auto id = db.idents().entid(core::Keyword::parse(attr));
  if (!id) return 0;
  const db::DatomRange range = db.datoms(core::IndexOrder::Aevt, std::nullopt, *id, nullptr);
  std::size_t n = 0;
  for (auto it = range.begin(); it != range.end(); ++it) ++n;
  return n;
}

// ---- direct storage ----

// The storage a transactor with `kind` publishes under `data_dir` (or, for
// PostgreSQL, at `pg_url`), opened as a peer finds it.
inline std::shared_ptr<const PeerStorage> published_storage(transactor::StorageKind kind,
                                                            const std::filesystem::path& data_dir,
                                                            const std::string& pg_url = {}) {
  const auto spec =
      kind == transactor::StorageKind::Fs
          ? store::DiscoveredStoreSpec{store::DiscoveredStoreSpec::Filesystem{data_dir / "store"}}
      : kind == transactor::StorageKind::Postgres
          ? store::DiscoveredStoreSpec{store::DiscoveredStoreSpec::PostgreSql{pg_url}}
          : store::DiscoveredStoreSpec{store::DiscoveredStoreSpec::Tabul{data_dir / "storage.db"}};
  auto opened = spec.open_existing_now();
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return nullptr;
  }
  return std::make_shared<const DiscoveredPeerStorage>(std::move(*opened));
}

// A key-encryption key for encrypted storage, and a keyring holding it at
// epoch 1 (the epoch the transactor wraps storage keys under).
inline const transactor::KekMaterial& test_kek() {
  static const transactor::KekMaterial kek{*crypt::KeyId::make("kek-test"), *crypt::SecretKey::random()};
  return kek;
}
inline std::shared_ptr<db::InMemoryKeyring> kek_keyring() {
  auto keyring = std::make_shared<db::InMemoryKeyring>();
  keyring->add(test_kek().id, 1, test_kek().key);
  return keyring;
}

// Every datom of `db` in eavt order, in the view it has.
inline std::vector<core::Datom> all_datoms(const db::Db& db) {
  std::vector<core::Datom> out;
  for (const auto& e : db.datoms(core::IndexOrder::Eavt, std::nullopt, std::nullopt, nullptr)) out.push_back(e.datom());
  return out;
}

}  // namespace zetrel::peer::testing
