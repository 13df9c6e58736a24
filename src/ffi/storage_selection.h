#pragma once

// Finding a database's storage for a local peer: asking the transactors'
// catalog where it lives, and opening it read-only in this process.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/ffi_error.h"
#include "ffi/tls_options.h"
#include "peer/peer_error.h"
#include "runtime/runtime.h"
#include "store/discovery.h"
#include "store/io_error.h"
#include "store/store_error.h"

namespace zetrel::ffi {

// What a transactor's catalog announces: the storage backend, or nothing when
// it offers none.
using StorageConnection = std::optional<store::StorageBackend>;

struct StorageDiscovery {
  std::vector<std::string> endpoints;  // tried in this order
  std::string database;
  std::optional<std::string> token;
  std::optional<ClientTlsOptions> tls;
};

// The name of a backend: "memory", "filesystem", "postgres", "tabul" or
// "s3"; an absent backend is a Storage error.
std::expected<std::string, FfiError> storage_backend_name(const StorageConnection& backend);

// A peer error, classified as a client error carrying it would be.
FfiError peer_error(peer::PeerError error);
// Storage errors, cache and file-system failures: kind Storage with the
// error's text.
FfiError storage_error(const store::StoreError& error);
FfiError storage_error(const store::IoError& error);
FfiError storage_error(std::string text);

// Asks each endpoint's catalog in turn; the first answer wins. When none
// answers, the last endpoint's error (ConnectionFailed "no transactor
// endpoint accepted storage discovery" when there were no endpoints).
runtime::Awaitable<std::expected<StorageConnection, FfiError>> fetch_storage_connection(StorageDiscovery discovery);

// Opens the announced storage if it exists where the transactor said; never
// creates anything.
runtime::Awaitable<std::expected<std::shared_ptr<store::DiscoveredStore>, FfiError>> open_discovered_storage(
    StorageConnection connection);

// fetch_storage_connection, then open_discovered_storage.
runtime::Awaitable<std::expected<std::shared_ptr<store::DiscoveredStore>, FfiError>> discover_storage(
    StorageDiscovery discovery);

// fetch_storage_connection, then the backend's name.
runtime::Awaitable<std::expected<std::string, FfiError>> discover_storage_backend(StorageDiscovery discovery);

}  // namespace zetrel::ffi
