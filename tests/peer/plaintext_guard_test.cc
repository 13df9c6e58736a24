// End to end: a peer holding the class key transacts protected values through
// the real transactor, written in every shape the transactor reads, and no
// plaintext of a protected attribute crosses the wire or reaches the
// transactor's files; readers holding the key still see the plaintext.
//
// The peer talks to the transactor through a loopback TCP relay that records
// every byte in both directions. Channels ask for no message compression, so
// a plaintext that travelled would appear verbatim; an unprotected text sent
// alongside shows that the recording would catch it.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypt/key_id.h"
#include "db/hydrator.h"
#include "db/keyring.h"
#include "edn/edn.h"
#include "peer/connection.h"
#include "runtime/runtime.h"
#include "tests/db/protect_fixture.h"
#include "tests/store/store_fixture.h"
#include "tests/transactor/server_fixture.h"

namespace zetrel::peer {
namespace {

using core::EntityId;
using core::Value;
using edn::Edn;
using transactor::testing::K;
using transactor::testing::L;
using transactor::testing::M;
using transactor::testing::S;
using transactor::testing::V;

// Relays loopback connections to `upstream_port`, keeping a copy of the bytes
// of each direction.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t upstream_port)
      : upstream_port_(upstream_port), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingRelay() {
    io_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Everything the clients sent, and everything they received, so far.
  std::string sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  using Socket = asio::ip::tcp::socket;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto client = std::make_shared<Socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      auto server = std::make_shared<Socket>(io_);
      try {
        co_await server->async_connect({asio::ip::make_address("127.0.0.1"), upstream_port_}, asio::use_awaitable);
      } catch (const std::system_error&) {
        continue;
      }
      asio::co_spawn(io_, pump(client, server, &sent_), asio::detached);
      asio::co_spawn(io_, pump(server, client, &received_), asio::detached);
    }
  }

  asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to, std::string* record) {
    std::array<char, 16384> buffer;
    try {
      for (;;) {
        const std::size_t n = co_await from->async_read_some(asio::buffer(buffer), asio::use_awaitable);
        {
          std::lock_guard lock(mutex_);
          record->append(buffer.data(), n);
        }
        co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::use_awaitable);
      }
    } catch (const std::system_error&) {
    }
    std::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
  }

  std::uint16_t upstream_port_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string sent_;      // guarded by mutex_
  std::string received_;  // guarded by mutex_
};

// Every file under `dir`, concatenated.
std::string all_file_bytes(const std::filesystem::path& dir) {
  std::string out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

constexpr EntityId kPii{200};
constexpr std::uint32_t kEpoch = 1;

// The protected texts transacted below; each must stay sealed.
const std::vector<std::string> kSecrets = {"SSN-SECRET-1", "SSN-SECRET-2", "SSN-SECRET-3",   "SSN-SECRET-4",
                                           "SSN-SECRET-5", "ALIAS-SECRET-1", "ALIAS-SECRET-2"};
// An unprotected text sent with them: it must be seen in the clear.
constexpr char kVisible[] = "VISIBLE-NAME-7f3a";

// Connection::connect with a default-constructible result, as block_on needs.
runtime::Awaitable<std::expected<std::shared_ptr<Connection>, PeerError>> connect(ConnectConfig config) {
  auto connected = co_await Connection::connect(std::move(config));
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return std::make_shared<Connection>(std::move(*connected));
}

class PlaintextGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    transactor::TransactorOptions options = transactor::testing::test_options(dir_.path() / "data");
    core::ProtectionClass pii = db::testing::make_class(kPii, "pii-key", kEpoch);
    options.protection.classes.push_back({core::Keyword::parse("class/pii"), pii});
    server_ = transactor::testing::start_server(std::move(options));
    ASSERT_TRUE(server_);
    relay_ = std::make_unique<RecordingRelay>(static_cast<std::uint16_t>(server_->ports()[0]));

    auto keyring = std::make_shared<db::InMemoryKeyring>();
    keyring->add(*crypt::KeyId::make("pii-key"), kEpoch, db::testing::key_from(0x31));
    ConnectConfig config = ConnectConfig::make(relay_->endpoint(), "test");
    config.key_source = keyring;
    auto connected = runtime::block_on(connect(std::move(config)));
    ASSERT_TRUE(connected);
    ASSERT_TRUE(*connected) << connected->error().message();
    conn_ = std::move(**connected);
  }

  void TearDown() override {
    if (conn_) conn_->close();
    relay_.reset();
  }

  TransactResult transact(std::vector<Edn> forms) {
    auto r = runtime::block_on(conn_->transact(forms));
    if (!r || !*r) {
      ADD_FAILURE() << "transact " << Edn::vector(forms).to_string() << ": "
                    << (r ? r->error().message() : std::string("task failed"));
      return {};
    }
    return std::move(**r);
  }

  store::testing::TempDir dir_;
  std::unique_ptr<transactor::TransactorServer> server_;
  std::unique_ptr<RecordingRelay> relay_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(PlaintextGuard, ProtectedValuesLeaveThePeerSealedAndOpenForKeyHolders) {
  auto attr = [](const char* ident, const char* type, const char* card) {
    return M({{K("db/ident"), K(ident)}, {K("db/valueType"), K(type)}, {K("db/cardinality"), K(card)}});
  };
  Edn ssn = M({{K("db/ident"), K("person/ssn")},
               {K("db/valueType"), K("db.type/string")},
               {K("db/cardinality"), K("db.cardinality/one")},
               {K("db/unique"), K("db.unique/identity")},
               {K("db/protection"), K("class/pii")}});
  Edn aliases = M({{K("db/ident"), K("person/aliases")},
                   {K("db/valueType"), K("db.type/string")},
                   {K("db/cardinality"), K("db.cardinality/many")},
                   {K("db/protection"), K("class/pii")}});
  transact({ssn, aliases, attr("person/name", "db.type/string", "db.cardinality/one"),
            attr("person/friend", "db.type/ref", "db.cardinality/one")});

  const db::Db schema_db = conn_->db();
  const auto ssn_id = schema_db.idents().entid(core::Keyword::parse("person/ssn"));
  const auto aliases_id = schema_db.idents().entid(core::Keyword::parse("person/aliases"));
  ASSERT_TRUE(ssn_id && aliases_id);
  ASSERT_TRUE(schema_db.schema().is_protected(*ssn_id));
  ASSERT_TRUE(schema_db.schema().is_protected(*aliases_id));

  // Keyword, numeric and #eid attribute positions, a list written as a list,
  // and a nested entity map with a cardinality-many collection.
  const TransactResult first = transact({
      V({K("db/add"), S("a"), K("person/ssn"), S(kSecrets[0])}),
      V({K("db/add"), S("a"), K("person/name"), S(kVisible)}),
      V({K("db/add"), S("b"), L(static_cast<std::int64_t>(ssn_id->value())), S(kSecrets[1])}),
      Edn::list({K("db/add"), S("c"), Edn::tagged("eid", L(static_cast<std::int64_t>(ssn_id->value()))),
                 S(kSecrets[2])}),
      M({{K("db/id"), S("d")},
         {K("person/name"), S("d")},
         {K("person/friend"),
          M({{K("person/ssn"), S(kSecrets[3])}, {K("person/aliases"), V({S(kSecrets[5]), S(kSecrets[6])})}})}}),
  });
  ASSERT_EQ(first.tempids.size(), 4u);
  const EntityId ann = first.tempids.at("a");

  // A lookup ref and a compare-and-set on the protected attribute: the
  // transactor matches the sealed forms against the sealed stored value.
  const Edn by_ssn = V({K("person/ssn"), S(kSecrets[0])});
  transact({V({K("db/add"), by_ssn, K("person/name"), S("renamed")})});
  transact({V({K("db.fn/cas"), by_ssn, K("person/ssn"), S(kSecrets[0]), S(kSecrets[4])})});

  const db::Db db = conn_->db();
  EXPECT_EQ(db.values(ann, *schema_db.idents().entid(core::Keyword::parse("person/name"))),
            std::vector<Value>{Value::str("renamed")});

  // What the transactor stored and sent back holds sealed values only, and a
  // hydrator holding the key opens every one of them.
  auto hydrator = runtime::block_on(conn_->hydrator());
  ASSERT_TRUE(hydrator && *hydrator);
  std::set<std::string> opened;
  std::size_t protected_datoms = 0;
  db.recorded().for_each([&](const core::Datom& d) {
    if (d.a() != *ssn_id && d.a() != *aliases_id) return;
    ++protected_datoms;
    ASSERT_EQ(d.v().kind(), Value::Kind::Sealed) << d.v().debug();
    const auto shown = (**hydrator)->hydrate(db.schema(), db.interner(), d.e(), d.a(), d.v());
    ASSERT_TRUE(shown) << shown.error().message();
    ASSERT_EQ(shown->kind(), db::Hydrated::Kind::Show);
    ASSERT_EQ(shown->value().kind(), Value::Kind::Str);
    opened.insert(std::string(shown->value().as_str()));
  });
  // Seven assertions and the retraction that the cas made.
  EXPECT_EQ(protected_datoms, 8u);
  EXPECT_EQ(opened, std::set<std::string>(kSecrets.begin(), kSecrets.end()));
  EXPECT_EQ(db.values(ann, *ssn_id).size(), 1u);

  // Nothing protected crossed the wire in either direction, nor reached the
  // transactor's log or storage (complete once the server has stopped).
  conn_->close();
  const std::string sent = relay_->sent();
  const std::string received = relay_->received();
  server_->stop();
  const std::string files = all_file_bytes(dir_.path() / "data");
  ASSERT_NE(sent.find(kVisible), std::string::npos) << "the relay did not record the requests";
  ASSERT_NE(received.find(kVisible), std::string::npos) << "the relay did not record the answers";
  ASSERT_NE(files.find(kVisible), std::string::npos) << "the transactor's files were not found";
  for (const std::string& secret : kSecrets) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " was sent";
    EXPECT_EQ(received.find(secret), std::string::npos) << secret << " came back";
    EXPECT_EQ(files.find(secret), std::string::npos) << secret << " was stored";
  }
}

}  // namespace
}  // namespace zetrel::peer
