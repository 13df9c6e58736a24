#pragma once

// The transactor: one process-wide state (the databases under one data
// directory, their logs and their storage) served on one or more gRPC
// listeners, each with a role of its own. Every listener serves the
// Transactor and Catalog services of zetrel.v1.
//
// Threads: start/stop and the fault controls may be called from any thread.
// Commits run on one committer thread per database, publication on one
// publisher thread, gRPC callbacks on gRPC's threads; none of them blocks on
// another's I/O.

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/keyword.h"
#include "core/schema.h"
#include "crypt/key_id.h"
#include "crypt/secret_key.h"

namespace zetrel::transactor {

enum class Role : std::uint8_t {
  Active,   // serves every call
  Standby,  // refuses every call: FAILED_PRECONDITION "transactor is standby"
  Deposed,  // refuses every call: FAILED_PRECONDITION "transactor was deposed"
};

inline constexpr char kStandbyMessage[] = "transactor is standby";
inline constexpr char kDeposedMessage[] = "transactor was deposed";

enum class StorageKind : std::uint8_t {
  Sqlite,    // DIR/storage.db
  Fs,        // DIR/store/
  Postgres,  // the PostgreSQL database at TransactorOptions::pg_url
};

// Protection classes served in the schema, with their idents.
struct ProtectionConfig {
  struct Entry {
    core::Keyword ident;
    core::ProtectionClass cls;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> classes;  // ascending by class id, ids distinct
  bool operator==(const ProtectionConfig&) const = default;
};

struct KekMaterial {
  crypt::KeyId id;
  crypt::SharedSecretKey key;
};

struct TlsFiles {
  std::string cert_pem;
  std::string key_pem;
};

struct TransactorOptions {
  std::vector<std::string> listen;  // HOST:PORT each; port 0 binds a free port
  std::filesystem::path data_dir;
  StorageKind storage = StorageKind::Sqlite;
  // The libpq connection string of StorageKind::Postgres. The catalog hands
  // it to peers as it is, so that they reach the same database; it is never
  // written to a log or an error.
  std::string pg_url;
  std::vector<std::string> databases;  // created when absent
  std::uint64_t heartbeat_ms = 1000;   // 0: no heartbeats
  std::uint64_t publish_every = 1000;  // transactions between publications; 0: only at stop and on request
  std::optional<std::string> token;    // every call must carry "Bearer " + token
  std::optional<TlsFiles> tls;
  ProtectionConfig protection;
  std::optional<KekMaterial> kek;  // encrypted storage when present
  Role role = Role::Active;        // of every listener at start
};

struct ServerError {
  std::string message;
};

class TransactorServer {
 public:
  // Locks the data directory (a second server on it is refused), replays
  // every database's log, creates the listed databases, opens storage and
  // starts listening. Returns once every listener serves.
  static std::expected<std::unique_ptr<TransactorServer>, ServerError> start(TransactorOptions options);
  ~TransactorServer();  // stop()

  // "HOST:PORT" of each listener with the port actually bound, in order.
  std::vector<std::string> endpoints() const;
  std::vector<int> ports() const;

  // Ends every stream (end of stream), refuses new calls, finishes pending
  // commits, publishes every database changed since its last publication,
  // closes the logs and releases the data directory. Idempotent.
  void stop();

  // The committed basis t of a database, or nothing when it does not exist.
  std::optional<std::uint64_t> basis_t(const std::string& db_name) const;
  // The number of subscription streams following the database now; nothing
  // for an unknown name.
  std::optional<std::size_t> stream_count(const std::string& db_name) const;

  // Fault controls, for tests and the program's control channel.
  // Standby and Deposed also end that listener's live streams with the
  // refusal status.
  void set_role(std::size_t listener, Role role);
  // The next n Transact calls fail with `status`; with `after_apply` the
  // transaction is committed first and only the answer is replaced.
  void fail_next_transacts(std::uint64_t n, grpc::Status status, bool after_apply);
  // Silent: streams stay open but receive nothing, heartbeats included.
  void set_silent(bool silent);
  // Ends every live stream after it has written `after_items` more items
  // (0: now) with `status` (OK: a plain end of stream).
  void end_streams(grpc::Status status, std::uint64_t after_items);
  // Streams opened from now on end (OK) after writing this many items.
  void set_stream_item_limit(std::optional<std::uint64_t> items);
  // The interval of heartbeats and of the handshakes sent from now on.
  void set_heartbeat_ms(std::uint64_t ms);
  // Publishes every database now and waits until it is done.
  std::expected<void, ServerError> publish_now();
  // Replaces the protection classes; every live stream ends so that peers
  // take a fresh handshake with the new schema.
  void set_protection(ProtectionConfig protection);

 private:
  struct Impl;
  explicit TransactorServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reading the program's configuration files.
// The protection-classes file: see protection_config.cc for the format.
std::expected<ProtectionConfig, ServerError> parse_protection_config(std::string_view text);
std::expected<ProtectionConfig, ServerError> load_protection_config(const std::filesystem::path& file);
// A key-encryption key file: exactly 32 bytes, readable by its owner only
// (a file that group or others may read is refused). Its id is "kek-" + the
// first 16 hex digits of the BLAKE3 digest of the key, so that a reader can
// tell which key wrapped a manifest without seeing it.
std::expected<KekMaterial, ServerError> load_kek_file(const std::filesystem::path& file);
// The bearer token file: its content without one trailing newline; an empty
// token or one that cannot travel as gRPC metadata is refused.
std::expected<std::string, ServerError> load_token_file(const std::filesystem::path& file);

}  // namespace zetrel::transactor
