#pragma once

// The database reference of the local client: one database value of a
// LocalPeer, read through any view. See local_peer.h for threads and keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "client/db_backend.h"
#include "client/view.h"
#include "core/datom.h"
#include "db/db.h"
#include "db/hydrator.h"
#include "edn/edn.h"
#include "runtime/runtime.h"

namespace zetrel::client {

class LocalPeer;

class LocalDbBackend final : public DbBackend, public std::enable_shared_from_this<LocalDbBackend> {
 public:
  using HydratorResult = ClientResult<std::shared_ptr<const db::Hydrator>>;

  LocalDbBackend(db::Db snapshot, std::string db_name, std::shared_ptr<const LocalPeer> peer)
      : snapshot_(std::move(snapshot)), db_name_(std::move(db_name)), peer_(std::move(peer)) {}

  const db::Db& snapshot() const noexcept { return snapshot_; }
  // The snapshot seen through `view`; instants resolve against the
  // snapshot's own transactions, never a newer value's.
  db::Db resolve(View view) const;
  // The connection's hydrator; its failure is a Peer error.
  runtime::Awaitable<HydratorResult> hydrator() const;
  // The hydrator if a read has obtained it already, else null.
  std::shared_ptr<const db::Hydrator> built_hydrator() const;

  const std::string& db_name() const noexcept override { return db_name_; }
  // Parses the query; gives the view to its one database source (a second
  // one fails as Query Arity "the local fluent API binds a single database
  // source") and the elements of `args`, in order, to its other :in binding
  // forms (too few fail as Query Arity "query needs more arguments"; extra
  // ones are ignored); a query without :in gets the view alone. Runs it with
  // the fuel and the hydrator.
  runtime::Awaitable<ClientResult<QueryAnswer>> query(View view, edn::Edn query, std::vector<edn::Edn> args,
                                                      std::optional<std::uint64_t> fuel) const override;
  // Explain reads only the view's statistics; profile runs as query() does.
  runtime::Awaitable<ClientResult<edn::Edn>> insight(View view, Insight kind, edn::Edn query,
                                                     std::vector<edn::Edn> args,
                                                     std::optional<std::uint64_t> fuel) const override;
  // `entity` as resolve_eid reads it.
  runtime::Awaitable<ClientResult<edn::Edn>> pull(View view, edn::Edn pattern, edn::Edn entity) const override;
  // At most three components ("at most three components" otherwise, Invalid),
  // in the index's own order: eavt entity, attribute, value; aevt attribute,
  // entity, value; avet attribute, value, entity; vaet value, attribute,
  // entity. Entities as resolve_eid reads them; an attribute keyword must be
  // an ident ("unknown attribute :k"); a value must convert to a stored value
  // ("bad value x") and is coerced to the type of an attribute given before
  // it (so in vaet never). Rows come in key order; values the hydrator
  // withholds are skipped and do not count toward `limit`.
  runtime::Awaitable<ClientResult<std::vector<DatomRow>>> datoms(View view, core::IndexOrder index,
                                                                 std::vector<edn::Edn> components,
                                                                 std::uint64_t limit) const override;
  runtime::Awaitable<ClientResult<Stats>> stats(View view) const override;

  // The reads themselves, on the calling thread, which must not be one of
  // the runtime's I/O threads. `hydrator` is what hydrator() gave; its
  // failure is reported once the arguments have been checked.
  ClientResult<QueryAnswer> query_now(View view, const edn::Edn& query, std::span<const edn::Edn> args,
                                      std::optional<std::uint64_t> fuel, const HydratorResult& hydrator) const;
  ClientResult<edn::Edn> insight_now(View view, Insight kind, const edn::Edn& query, std::span<const edn::Edn> args,
                                     std::optional<std::uint64_t> fuel, const HydratorResult& hydrator) const;
  ClientResult<edn::Edn> pull_now(View view, const edn::Edn& pattern, const edn::Edn& entity,
                                  const HydratorResult& hydrator) const;
  ClientResult<std::vector<DatomRow>> datoms_now(View view, core::IndexOrder index,
                                                 std::span<const edn::Edn> components, std::uint64_t limit,
                                                 const HydratorResult& hydrator) const;
  Stats stats_now(View view) const;

 private:
  // f(the view of the snapshot), without copying the snapshot for the
  // current view.
  template <class F>
  auto with_resolved(View view, F&& f) const {
    if (view.kind == View::Kind::Current) return f(snapshot_);
    const db::Db d = resolve(view);
    return f(d);
  }

  db::Db snapshot_;
  std::string db_name_;
  std::shared_ptr<const LocalPeer> peer_;
};

// The rows of `datoms` (datoms of `d`), in the given order, their values
// opened with `hydrator` exactly as a datoms scan opens them.
ClientResult<std::vector<DatomRow>> datom_rows(const db::Db& d, std::span<const core::Datom* const> datoms,
                                               const db::Hydrator& hydrator);

}  // namespace zetrel::client
