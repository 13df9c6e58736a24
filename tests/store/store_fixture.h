#pragma once

// Writers for the two store layouts, for tests and benchmarks: the system
// itself only reads stores.

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "store/blob_id.h"

namespace zetrel::store::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("zetrel-store-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, core::ByteSpan bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline core::ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Writes blobs and roots in the directory layout of a filesystem store.
class FsStoreWriter {
 public:
  explicit FsStoreWriter(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_ / "blobs");
    std::filesystem::create_directories(directory_ / "roots");
  }
  BlobId put_blob(core::ByteSpan bytes) {
    const BlobId id = digest(bytes);
    write_file(directory_ / "blobs" / std::string(id.text()), bytes);
    return id;
  }
  void put_root(const std::string& name, core::ByteSpan bytes) { write_file(directory_ / "roots" / name, bytes); }

 private:
  std::filesystem::path directory_;
};

// Writes blobs and roots into an SQLite file with the two tables, creating
// the file and tables when needed. Rows are written in one transaction per
// commit() (and at destruction).
class TabulStoreWriter {
 public:
  explicit TabulStoreWriter(const std::filesystem::path& file, bool create_tables = true) {
    check(sqlite3_open(file.c_str(), &db_), "open");
    if (create_tables) {
      exec("CREATE TABLE IF NOT EXISTS zetrel_roots (name TEXT PRIMARY KEY, data BLOB)");
      exec("CREATE TABLE IF NOT EXISTS zetrel_blobs (id TEXT PRIMARY KEY, data BLOB)");
    }
  }
  ~TabulStoreWriter() {
    if (in_tx_) exec("COMMIT");
    sqlite3_finalize(blob_stmt_);
    sqlite3_finalize(root_stmt_);
    sqlite3_close(db_);
  }
  TabulStoreWriter(const TabulStoreWriter&) = delete;
  TabulStoreWriter& operator=(const TabulStoreWriter&) = delete;

  BlobId put_blob(core::ByteSpan bytes) {
    const BlobId id = digest(bytes);
    put_blob_as(id.text(), bytes);
    return id;
  }
  // A row under any id text, matching its content or not.
  void put_blob_as(std::string_view id, core::ByteSpan bytes) {
    put(blob_stmt_, "INSERT OR REPLACE INTO zetrel_blobs (id, data) VALUES (?1, ?2)", id, bytes);
  }
  void put_root(std::string_view name, core::ByteSpan bytes) {
    put(root_stmt_, "INSERT OR REPLACE INTO zetrel_roots (name, data) VALUES (?1, ?2)", name, bytes);
  }
  void exec(const std::string& sql) { check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), sql); }
  void commit() {
    if (in_tx_) exec("COMMIT");
    in_tx_ = false;
  }
  sqlite3* handle() { return db_; }

 private:
  void put(sqlite3_stmt*& stmt, const char* sql, std::string_view key, core::ByteSpan bytes) {
    if (!in_tx_) {
      exec("BEGIN");
      in_tx_ = true;
    }
    if (!stmt) check(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), sql);
    sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) check(rc, sql);
  }
  void check(int rc, const std::string& what) {
    if (rc != SQLITE_OK) throw std::runtime_error(what + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* blob_stmt_ = nullptr;
  sqlite3_stmt* root_stmt_ = nullptr;
  bool in_tx_ = false;
};

}  // namespace zetrel::store::testing
