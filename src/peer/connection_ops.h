#pragma once

// The Connection's operations as free functions over the shared state, so
// that an awaitable holds the state it works on and stays valid when the
// Connection that started it is dropped. Internal to the peer area.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "db/db.h"
#include "db/hydrator.h"
#include "edn/edn.h"
#include "peer/connection.h"
#include "peer/inner.h"
#include "protocol/wire_clients.h"

namespace zetrel::peer {

runtime::Awaitable<std::expected<db::Db, PeerError>> sync_to(std::shared_ptr<Inner> inner, std::uint64_t t);
runtime::Awaitable<std::expected<std::shared_ptr<const db::Hydrator>, PeerError>> hydrator(
    std::shared_ptr<Inner> inner);

}  // namespace zetrel::peer
