/*
 * Default change feed for peers that don't provide one: both calls fail with the same Invalid
 * error, one directly and the other through its awaitable.
 */
#include "client/peer.h"

namespace zetrel::client {
namespace {

constexpr char kNoFeed[] =
    "the change feed needs a local peer: a peer server does not forward the transactions it applies";

runtime::Awaitable<ClientResult<FeedItem>> no_feed() { co_return std::unexpected(ClientError::invalid(kNoFeed)); }

}  // namespace

ClientResult<FeedCursor> Peer::feed_start() const { return std::unexpected(ClientError::invalid(kNoFeed)); }

runtime::Awaitable<ClientResult<FeedItem>> Peer::next_transaction(FeedCursor) const { return no_feed(); }

}  // namespace zetrel::client
