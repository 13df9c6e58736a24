#pragma once

// A real transactor in process with a local client peer on it, and helpers
// to await client calls.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/client/client_await.h"
#include "client/local_db_backend.h"
#include "client/local_peer.h"
#include "tests/peer/peer_fixture.h"

namespace zetrel::client::testing {

using namespace peer::testing;
using core::EntityId;
using edn::Edn;

inline Edn Y(std::string s) { return Edn::symbol(std::move(s)); }
inline Edn T(std::string tag, Edn v) { return Edn::tagged(std::move(tag), std::move(v)); }
inline Edn eid(EntityId e) { return T("eid", L(static_cast<std::int64_t>(e.value()))); }
inline Edn lid(EntityId e) { return L(static_cast<std::int64_t>(e.value())); }


inline std::shared_ptr<LocalPeer> connect_peer(peer::ConnectConfig config) {
  auto p = ok(LocalPeer::connect(std::move(config)));
  if (!p) throw std::runtime_error("no peer");
  return p;
}

// The backend of a local Db.
inline const LocalDbBackend& backend_of(const Db& db) {
  return dynamic_cast<const LocalDbBackend&>(*db.backend());
}

// The entity of `keyword` in a local Db's value.
inline EntityId ident(const Db& db, std::string_view keyword) {
  auto id = backend_of(db).snapshot().idents().entid(core::Keyword::parse(keyword));
  if (!id) throw std::runtime_error("no ident " + std::string(keyword));
  return *id;
}

class ClientTest : public RealServerTest {
 protected:
  void SetUp() override {
    RealServerTest::SetUp();
    commit_schema();
    peer_ = connect_peer(config());
  }
  void TearDown() override { peer_.reset(); }

  TxReport transact(std::vector<Edn> forms) { return ok(peer_->transact(std::move(forms))); }
  Db current() { return ok(peer_->db()); }

  std::shared_ptr<LocalPeer> peer_;
};

}  // namespace zetrel::client::testing
