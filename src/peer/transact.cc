// Transaction submission: sealing, the attempt loop with its
// deadline, the tempids, and the wait for the peer's own basis.

#include <chrono>
#include <utility>

#include "peer/connection.h"
#include "peer/connection_ops.h"
#include "peer/inner.h"
#include "peer/seal.h"
#include "peer/tempids.h"
#include "protocol/payload_codec.h"

namespace zetrel::peer {

namespace v1 = protocol::v1;

namespace {

// Written into each TransactRequest built here, by transact_at and transact_raw_at alike.
constexpr std::uint32_t kProtocolVersion = 3;

core::ByteVec to_bytes(const std::string& s) {
  return core::ByteVec(reinterpret_cast<const std::uint8_t*>(s.data()),
                       reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
}

PeerError status_error(const grpc::Status& s) { return PeerError::status(s.error_code(), s.error_message()); }

runtime::Awaitable<std::expected<std::vector<edn::Edn>, PeerError>> seal_protected(std::shared_ptr<Inner> inner,
                                                                                   std::vector<edn::Edn> forms) {
  // One value is taken up front, so the schema check and the sealing agree even if the
  // connection's value moves on while the hydrator is awaited.
  const db::Db db = inner->db();
  // Without protection timelines the forms go back unchanged and no hydrator is asked for.
  if (db.schema().protection_timelines.empty()) co_return std::move(forms);
  auto hydrator = co_await peer::hydrator(inner);
  if (!hydrator) co_return std::unexpected(std::move(hydrator.error()));
  co_return seal_forms(db, (*hydrator)->keys(), std::move(forms));
}

// One Transact call on the client serving the subscription.
runtime::Awaitable<std::expected<RawTransactResponse, PeerError>> transact_raw(std::shared_ptr<Inner> inner,
                                                                               v1::TransactRequest request) {
  // Looked up on each call rather than kept by the retry loop, so an attempt made after a
  // reconnect goes to the client that is current by then.
  auto client = inner->current_client();
  if (!client) co_return std::unexpected(PeerError::closed());
  auto answer = co_await client->transact(std::move(request));
  if (!answer) co_return std::unexpected(status_error(answer.error()));
  co_return RawTransactResponse{answer->basis_before(), answer->basis_t(), answer->tx_instant(),
                                to_bytes(answer->tempids()), to_bytes(answer->tx_data())};
}

// Sends the forms as they are given; sealing has to happen before, as transact() does it.
runtime::Awaitable<std::expected<TransactResult, PeerError>> transact_at(std::shared_ptr<Inner> inner,
                                                                         std::vector<edn::Edn> forms) {
  v1::TransactRequest request;
  request.set_db_name(inner->config.db_name);
  request.set_protocol_version(kProtocolVersion);
  const core::ByteVec tx_data = protocol::encode_edn(edn::Edn::vector(std::move(forms)));
  request.set_tx_data(std::string(tx_data.begin(), tx_data.end()));

  // Fixed before the first attempt; every attempt sends the same bytes.
  const auto deadline = std::chrono::steady_clock::now() + inner->config.transact_timeout;
  // The deadline is looked at only after a failed attempt, so one attempt is made even with a zero
  // timeout, and a running attempt is not cut short. With a timeout of 1000 ms, a delay of 300 ms
  // and attempts that fail at once, they start at 0, 300, 600, 900 and 1200 ms.
  std::expected<RawTransactResponse, PeerError> answer = co_await transact_raw(inner, request);
  while (!answer) {
    if (!retry_is_safe(answer.error()) || std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(std::move(answer.error()));
    }
    // A sleep that reports false ends the loop with Closed, not with the last attempt's error.
    if (!co_await runtime::sleep_for(inner->config.retry_delay)) co_return std::unexpected(PeerError::closed());
    answer = co_await transact_raw(inner, request);
  }

  // The transactor has already accepted the transaction here, so an error from this point on does
  // not mean that it was refused.
  auto tempids = decode_tempids(answer->tempids);
  if (!tempids) co_return std::unexpected(std::move(tempids.error()));
  // The result carries the local value at or after basis_t, which lets the caller read its own
  // transaction.
  auto synced = co_await peer::sync_to(inner, answer->basis_t);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  co_return TransactResult{answer->basis_before, answer->basis_t, answer->tx_instant, std::move(*tempids),
                           std::move(*synced)};
}

// Seals once, outside the attempt loop, so that each retry carries the same sealed forms.
runtime::Awaitable<std::expected<TransactResult, PeerError>> transact(std::shared_ptr<Inner> inner,
                                                                      std::vector<edn::Edn> forms) {
  auto sealed = co_await seal_protected(inner, std::move(forms));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return co_await transact_at(std::move(inner), std::move(*sealed));
}

// Asks the transactor for its basis first and then waits until the local value has reached it.
runtime::Awaitable<std::expected<db::Db, PeerError>> sync(std::shared_ptr<Inner> inner) {
  auto client = inner->current_client();
  if (!client) co_return std::unexpected(PeerError::closed());
  v1::SyncRequest request;
  request.set_db_name(inner->config.db_name);
  auto answer = co_await client->sync(std::move(request));
  if (!answer) co_return std::unexpected(status_error(answer.error()));
  co_return co_await peer::sync_to(std::move(inner), answer->basis_t());
}

}  // namespace

// Not a coroutine itself: the one it calls gets its own copy of inner_, so the returned task does
// not depend on this Connection staying alive.
runtime::Awaitable<std::expected<TransactResult, PeerError>> Connection::transact(std::vector<edn::Edn> forms) const {
  return peer::transact(inner_, std::move(forms));
}

runtime::Awaitable<std::expected<std::vector<edn::Edn>, PeerError>> Connection::seal_protected(
    std::vector<edn::Edn> forms) const {
  return peer::seal_protected(inner_, std::move(forms));
}

runtime::Awaitable<std::expected<TransactResult, PeerError>> Connection::transact_at(
    std::vector<edn::Edn> forms) const {
  return peer::transact_at(inner_, std::move(forms));
}

// Makes a single attempt with the caller's bytes: no sealing, no retry, no wait for the local
// basis, and the tempids come back undecoded.
runtime::Awaitable<std::expected<RawTransactResponse, PeerError>> Connection::transact_raw_at(
    core::ByteVec tx_data) const {
  v1::TransactRequest request;
  request.set_db_name(inner_->config.db_name);
  request.set_protocol_version(kProtocolVersion);
  request.set_tx_data(std::string(tx_data.begin(), tx_data.end()));
  return peer::transact_raw(inner_, std::move(request));
}

runtime::Awaitable<std::expected<db::Db, PeerError>> Connection::sync() const { return peer::sync(inner_); }

}  // namespace zetrel::peer
