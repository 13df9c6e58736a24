/*
 * Keeps a peer's database value up to date from a transactor's subscription stream. Opening a
 * stream and taking its handshake are separate steps, and the handshake must come first because a
 * report is refused while no state is installed. After that run_loop reads items one at a time,
 * applies each through apply_item, and on any failure drops the stream and reconnects from the
 * basis it holds. Writers hold `writer_mutex` for a whole update and `state_mutex` only to copy
 * the state out or put the new one in, so readers do not wait while a value is built.
 */
#include "peer/subscription.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/log.h"
#include "protocol/channel.h"
#include "protocol/payload_codec.h"

namespace zetrel::peer {

namespace v1 = protocol::v1;
using std::chrono::milliseconds;

namespace {

// The logger of the subscription loop's diagnostics.
constexpr std::string_view kPeerLogTarget = "zetrel.peer";


constexpr std::uint32_t kProtocolVersion = 3;
// A silence limit this long is no limit: timers are not armed for it.
constexpr milliseconds kUnlimitedSilence = std::chrono::hours(24 * 365);

PeerError status_error(const grpc::Status& s) { return PeerError::status(s.error_code(), s.error_message()); }

// `current` with every ident of `handshake` added; the handshake's name of
// an entity wins, and names the value already knows keep resolving.
core::Idents merged_idents(const core::Idents& current, const core::Idents& handshake) {
  core::Idents out = current;
  for (const auto& [keyword, id] : handshake.by_keyword) {
    if (out.entid(keyword) != id) out.insert(keyword, id);
  }
  // Walked after by_keyword: when several keywords share an id, the handshake's by_id entry
  // settles which of them the id is named by.
  for (const auto& [id, keyword] : handshake.by_id) {
    const core::Keyword* now = out.ident(id);
    if (!now || !(*now == keyword)) out.insert(keyword, id);
  }
  return out;
}

// Installs a decoded handshake schema. Without a state the value starts
// empty with the handshake's schema and idents. With one, the value keeps
// its attributes (they follow from the transactions it applied) and takes
// the handshake's protection classes, which no transaction carries, and
// idents.
void install_handshake(Inner& inner, protocol::SchemaPayload payload) {
  // Taken before `state_mutex`, here and in apply_report, and held to the end, so no report can be
  // applied between reading the current value and replacing it.
  core::MutexLock writer(inner.writer_mutex);
  std::optional<db::Db> current;
  std::shared_ptr<const core::KeywordInterner> interner;
  {
    core::ReaderLock read(inner.state_mutex);
    if (inner.state) {
      current = inner.state->db;
      interner = inner.state->interner;
    }
  }
  db::Db db;
  if (!current) {
    // The table starts again from empty, and readers get an immutable copy of it, since later
    // reports add keywords to `writer_interner` in place.
    inner.writer_interner = core::KeywordInterner();
    interner = std::make_shared<const core::KeywordInterner>(inner.writer_interner);
    db = db::Db::with_schema(payload.schema).with_naming(payload.idents, interner);
  } else {
    db = std::move(*current);
    if (db.schema().classes != payload.schema.classes) db = db.with_protection_classes(payload.schema.classes);
    core::Idents idents = merged_idents(db.idents(), payload.idents);
    if (!(idents == db.idents())) db = db.with_naming(std::move(idents), interner);
  }
  core::WriterLock write(inner.state_mutex);
  if (!inner.state) inner.state.emplace();
  inner.state->db = std::move(db);
  inner.state->interner = std::move(interner);
  // The state records the handshake's schema and idents as received, while the merged idents live
  // inside `db`. The payload is moved from only here, after its last other use.
  inner.state->schema = std::move(payload.schema);
  inner.state->idents = std::move(payload.idents);
}

// Decodes and applies one report; runs on the blocking pool. Nothing when
// the report is not above the value's basis.
std::expected<std::optional<PeerReport>, PeerError> apply_report(Inner& inner, const v1::TxReport& report) {
  core::MutexLock writer(inner.writer_mutex);
  db::Db db;
  std::shared_ptr<const core::KeywordInterner> interner;
  {
    core::ReaderLock read(inner.state_mutex);
    if (!inner.state) return std::unexpected(PeerError::protocol("report before handshake"));
    db = inner.state->db;
    interner = inner.state->interner;
  }
  const std::uint64_t t = report.t();
  // Drops a report that the value already contains, so one delivered again is not applied twice:
  // at basis 10, a report with t 10 yields nothing and one with t 11 is applied.
  if (t <= db.basis_t()) return std::optional<PeerReport>();

  const auto& bytes = report.datoms();
  // Decoding may add keywords to `writer_interner`, which is why the writer lock must already be
  // held.
  auto datoms = protocol::decode_datoms(
      core::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), inner.writer_interner);
  if (!datoms) return std::unexpected(PeerError::codec(datoms.error()));
  const std::int64_t instant = report_instant(t, *datoms, report.tx_instant());

  // Readers share `interner` with the values they hold: new keywords reach
  // them only through a fresh copy.
  if (inner.writer_interner.next() != interner->next()) {
    interner = std::make_shared<const core::KeywordInterner>(inner.writer_interner);
    db = db.with_naming(db.idents(), interner);
  }
  db = db.with_transaction_at(t, instant, *datoms);
  {
    // The new value is complete by now. Database, keyword table and instant change under one lock,
    // so a reader never sees a datom whose keyword is absent from the table beside it.
    core::WriterLock write(inner.state_mutex);
    inner.state->db = db;
    inner.state->interner = interner;
    inner.state->tx_instants[t] = instant;
  }
  // The state received a copy of `db` above, so moving this one into the report leaves the state
  // as it is.
  return std::optional<PeerReport>(PeerReport{
      std::move(db), t, instant, std::make_shared<const std::vector<core::Datom>>(std::move(*datoms))});
}

// One reconnect attempt to endpoint `index`, resuming from the basis held.
runtime::Awaitable<std::expected<SubscribeStream, PeerError>> reconnect(Inner& inner, std::size_t index) {
  // Reads the basis at the time of the attempt, so reports applied before the stream was lost are
  // not asked for again.
  auto sub = co_await open_subscription(inner.config, inner.config.endpoints[index], inner.basis.get());
  if (!sub) co_return std::unexpected(std::move(sub.error()));
  auto handshake = co_await take_handshake(inner, sub->stream);
  if (!handshake) co_return std::unexpected(std::move(handshake.error()));
  // The client is replaced only after the handshake is accepted; a failed attempt leaves the
  // previous client and endpoint in place.
  inner.set_client(std::move(sub->client), index);
  co_return std::move(sub->stream);
}

}  // namespace

// Opens the call but reads nothing from it, so the caller must pass the stream to take_handshake
// before reading reports. `config` and `endpoint` are references used across suspensions and must
// outlive the await.
runtime::Awaitable<std::expected<Subscription, PeerError>> open_subscription(const ConnectConfig& config,
                                                                             const std::string& endpoint,
                                                                             std::uint64_t from_t) {
  auto channel = co_await protocol::open_channel(endpoint, config.tls);
  if (!channel) co_return std::unexpected(PeerError::from_wire(channel.error()));
  auto client = protocol::make_client(std::move(*channel), config.token);
  v1::SubscribeRequest request;
  request.set_db_name(config.db_name);
  request.set_protocol_version(kProtocolVersion);
  request.set_from_t(from_t);
  auto stream = co_await client.subscribe(std::move(request));
  if (!stream) co_return std::unexpected(status_error(stream.error()));
  co_return Subscription{std::move(client), std::move(*stream)};
}

runtime::Awaitable<StreamRead> read_item(SubscribeStream& stream, std::optional<milliseconds> deadline) {
  protocol::StreamItem<v1::SubscribeItem> item;
  // Without a deadline, or with one of a year or more, the read waits as long as the stream stays
  // open.
  if (!deadline || *deadline >= kUnlimitedSilence) {
    item = co_await stream.next();
  } else {
    auto got = co_await runtime::with_timeout(*deadline, stream.next());
    // After a timeout the stream is not read again: run_loop drops it and take_handshake fails.
    if (!got) co_return StreamRead{StreamRead::Kind::Silent, {}, {}};
    item = std::move(*got);
  }
  using K = protocol::StreamItem<v1::SubscribeItem>::Kind;
  if (item.kind == K::Message) co_return StreamRead{StreamRead::Kind::Message, std::move(item.message), {}};
  if (item.kind == K::End) co_return StreamRead{StreamRead::Kind::End, {}, {}};
  co_return StreamRead{StreamRead::Kind::Status, {}, item.status};  // Status, Undecodable
}

PeerError silence_error(milliseconds deadline) {
  return PeerError::transport("no message from the transactor within " + std::to_string(deadline.count()) + " ms");
}

PeerError read_error(const StreamRead& read, std::optional<milliseconds> deadline, const char* on_end) {
  switch (read.kind) {
    case StreamRead::Kind::Status: return status_error(read.status);
    // read_item reports Silent only when it had a deadline, so the zero is a mere fallback.
    case StreamRead::Kind::Silent: return silence_error(deadline.value_or(milliseconds(0)));
    // In practice this is End, since callers handle Message themselves. `on_end` lets each of them
    // say what the end of the stream interrupted.
    default: return PeerError::protocol(on_end);
  }
}

// Checks everything before touching `inner`, so a refused handshake leaves the peer's state as it
// was. The basis returned is the transactor's; `inner.basis` is not moved here, as the value has
// yet to receive the reports up to it.
runtime::Awaitable<std::expected<std::uint64_t, PeerError>> take_handshake(Inner& inner, SubscribeStream& stream) {
  const auto deadline = inner.heartbeat_deadline();
  StreamRead first = co_await read_item(stream, deadline);
  if (first.kind != StreamRead::Kind::Message) {
    co_return std::unexpected(read_error(first, deadline, "subscription ended before handshake"));
  }
  if (first.item.item_case() == v1::SubscribeItem::ITEM_NOT_SET) {
    co_return std::unexpected(PeerError::protocol("subscription ended before handshake"));
  }
  if (!first.item.has_handshake()) {
    co_return std::unexpected(PeerError::protocol("subscription must begin with a handshake"));
  }
  const v1::Handshake& handshake = first.item.handshake();
  const std::uint64_t local = inner.basis.get();
  // The transactor may be level or ahead, but not behind: with a local basis of 120, a handshake
  // at 120 passes and one at 100 is refused.
  if (handshake.basis_t() < local) {
    co_return std::unexpected(PeerError::protocol("published snapshot basis " + std::to_string(local) +
                                                  " is newer than transactor basis " +
                                                  std::to_string(handshake.basis_t())));
  }
  const auto& bytes = handshake.schema();
  auto schema =
      protocol::decode_schema(core::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!schema) co_return std::unexpected(PeerError::codec(schema.error()));
  inner.heartbeat_interval_ms.store(handshake.heartbeat_interval_ms());
  install_handshake(inner, std::move(*schema));
  inner.index_basis.set(handshake.index_basis_t());
  co_return handshake.basis_t();
}

// Finds the transaction's instant among its own datoms and falls back to `reported` when none
// stands. The last addition wins, and a retraction cancels only an equal instant: adding 1000 and
// then retracting 1000 gives `reported`, while adding 1000 and then retracting 900 gives 1000.
std::int64_t report_instant(std::uint64_t t, std::span<const core::Datom> datoms, std::int64_t reported) {
  constexpr core::EntityId kTxInstant(50);
  // Entity ids have limited room for t, so only its low bits go into the transaction's id.
  const core::EntityId tx = core::EntityId::tx(t & core::EntityId::kLowMask);
  std::optional<std::int64_t> candidate;
  for (const core::Datom& d : datoms) {
    if (d.e() != tx || d.a() != kTxInstant || d.v().kind() != core::Value::Kind::Instant) continue;
    if (d.added()) {
      candidate = d.v().as_instant();
    } else if (candidate == d.v().as_instant()) {
      candidate.reset();
    }
  }
  return candidate.value_or(reported);
}

runtime::Awaitable<std::expected<void, PeerError>> apply_item(std::shared_ptr<Inner> inner, v1::SubscribeItem item) {
  switch (item.item_case()) {
    case v1::SubscribeItem::kIndexBasis:
      inner->index_basis.set(item.index_basis().index_basis_t());
      co_return std::expected<void, PeerError>();
    case v1::SubscribeItem::kTxReport: {
      // Decoding and the four index updates are CPU work: off the I/O threads.
      auto applied = co_await runtime::run_blocking(
          [inner, report = std::move(*item.mutable_tx_report())] { return apply_report(*inner, report); });
      if (!applied) co_return std::unexpected(std::move(applied.error()));
      // Empty for a report at or below the basis: it counts as applied, but neither the basis
      // watchers nor the report receivers hear of it.
      if (*applied) {
        // After the state is installed, so a woken reader finds its basis.
        inner->basis.set((*applied)->t);
        // Sent after the basis is set, so a receiver finds the basis already at this report's t.
        // It also has to come last because the move gives the report away.
        inner->reports.send(std::move(**applied));
      }
      co_return std::expected<void, PeerError>();
    }
    default:  // handshakes are taken where a stream is opened; heartbeats carry nothing
      co_return std::expected<void, PeerError>();
  }
}

// Alternates between two conditions: with a stream it reads and applies items, without one it
// sleeps and tries to reconnect. It ends when `closed` is seen at the top of the loop or when the
// sleep is cut short.
runtime::Awaitable<void> run_loop(std::shared_ptr<Inner> inner, SubscribeStream first, std::size_t endpoint_index) {
  const ConnectConfig& config = inner->config;
  const std::size_t endpoints = config.endpoints.size();
  std::optional<SubscribeStream> stream(std::move(first));
  milliseconds backoff = config.retry_delay;
  inner->set_connected(true);

  while (!inner->closed.load()) {
    if (stream) {
      const auto deadline = inner->heartbeat_deadline();
      StreamRead read = co_await read_item(*stream, deadline);
      if (read.kind == StreamRead::Kind::Message) {
        // Protobuf leaves a oneof unset when the message carries a field this build does not know.
        // Such an item is skipped without counting as progress, whereas take_handshake treats it
        // as an error.
        if (read.item.item_case() == v1::SubscribeItem::ITEM_NOT_SET) continue;
        auto applied = co_await apply_item(inner, std::move(read.item));
        if (applied) {
          // Only progress resets the back-off: a report that never applies
          // is retried at a falling rate, not every retry_delay.
          backoff = config.retry_delay;
          inner->record_progress();
          continue;
        }
        // An item that cannot be applied is handled like a lost stream, so the report is requested
        // again from the unchanged basis.
        inner->record_failure(applied.error().message());
      } else {
        inner->record_failure(read_error(read, deadline, "subscription ended").message());
      }
      stream.reset();  // cancels the call if it is still open
      inner->set_connected(false);
      if (!inner->closed.load()) {  // a closing connection ends its stream on purpose
        core::log(core::LogLevel::Warning, kPeerLogTarget, "subscription lost; reconnecting",
                  {{"database", config.db_name}, {"error", inner->diagnostics().last_error.value_or("")}});
      }
      continue;
    }

    if (!co_await runtime::sleep_for(backoff)) co_return;
    // Doubled after the sleep, so the first wait uses the current value. With a retry delay of 100
    // ms and a maximum of 1000 ms, the waits are 100, 200, 400, 800 and then 1000 ms.
    backoff = std::min(backoff * 2, config.max_backoff);
    // The endpoint whose stream was lost is tried first, and each failure moves on by one. With
    // three endpoints, a failure at index 2 stores 3, which wraps to 0. The endpoint list must not
    // be empty, or this divides by zero.
    const std::size_t index = endpoint_index % endpoints;
    auto attempt = co_await reconnect(*inner, index);
    if (!attempt) {
      inner->record_failure(attempt.error().message());
      core::log(core::LogLevel::Info, kPeerLogTarget, "reconnect attempt failed",
                {{"database", config.db_name}, {"endpoint", config.endpoints[index]},
                 {"error", attempt.error().message()}});
      endpoint_index = index + 1;
      continue;
    }
    // The back-off is left as it is: a reconnect alone is not progress, and only an applied item
    // resets it.
    stream.emplace(std::move(*attempt));
    endpoint_index = index;
    inner->record_reconnect();
    inner->set_connected(true);
    core::log(core::LogLevel::Info, kPeerLogTarget, "subscription restored",
              {{"database", config.db_name}, {"endpoint", config.endpoints[index]}});
  }
}

}  // namespace zetrel::peer
