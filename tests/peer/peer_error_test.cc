/*
 * Pins down the peer's error values: their exact texts, the kind each factory sets, how wire
 * errors carry over, and which errors permit a retry. No server or connection is involved; errors
 * are built by static factories and read back through their accessors. Message text matters beyond
 * display, because the retry table expects different answers for the same status code depending on
 * the wording.
 */
#include <gtest/gtest.h>

#include "peer/peer_error.h"
#include "peer/snapshot_error.h"
#include "protocol/wire_error.h"

namespace zetrel::peer {
namespace {

using protocol::CodecError;

TEST(PeerErrors, MessagesAreFixed) {
  EXPECT_EQ(PeerError::transport("failed to connect to http://x:1").message(), "failed to connect to http://x:1");
  // The text is the server's message alone; the status code is not part of it.
  EXPECT_EQ(PeerError::status(grpc::StatusCode::ABORTED, "conflict").message(), "conflict");
  EXPECT_EQ(PeerError::codec(CodecError::truncated()).message(), "truncated wire payload");
  // Protocol errors gain a prefix, while transport and status texts pass through unchanged.
  EXPECT_EQ(PeerError::protocol("no endpoints configured").message(), "protocol error: no endpoints configured");
  EXPECT_EQ(PeerError::closed().message(), "connection closed");
  EXPECT_EQ(PeerError::no_class_key(core::EntityId(42)).message(),
            "cannot seal for protection class 42: this peer holds no key");
  // Compared with the wrapped error's own message, so the form error's wording can change without
  // breaking this test.
  EXPECT_EQ(PeerError::tx_form(forms::TxFormError::unknown_op(":db/frob")).message(),
            forms::TxFormError::unknown_op(":db/frob").message());
  EXPECT_EQ(PeerError::protect(db::ProtectError::class_not_installed(core::EntityId(7))).message(),
            "protection class 7 is not installed");
  EXPECT_EQ(PeerError::snapshot(SnapshotError::no_metadata_root("d")).message(),
            "published snapshot for database \"d\" has no metadata root");
  // The kind names the wrapped category, not the inner error's own kind, which matters because a
  // text such as the codec one carries no such label.
  EXPECT_EQ(PeerError::codec(CodecError::truncated()).kind(), PeerError::Kind::Codec);
  EXPECT_EQ(PeerError::snapshot(SnapshotError::malformed_root("d")).kind(), PeerError::Kind::Snapshot);
  EXPECT_EQ(PeerError::tx_form(forms::TxFormError::bad_form("x")).kind(), PeerError::Kind::TxForm);
  EXPECT_EQ(PeerError::protect(db::ProtectError::entity_scope(core::EntityId(1))).kind(), PeerError::Kind::Protect);
}

TEST(PeerErrors, SnapshotErrorMessagesAreFixed) {
  // The database name is printed in quotes with inner quotes escaped, so peo"ple appears as
  // "peo\"ple".
  EXPECT_EQ(SnapshotError::malformed_root("peo\"ple").message(),
            "malformed published root for database \"peo\\\"ple\"");
  // The format found comes first and the newest supported one second; swapping the arguments would
  // reverse the sentence.
  EXPECT_EQ(SnapshotError::unsupported_format(5, 4).message(), "storage format 5 is newer than supported format 4");
  EXPECT_EQ(SnapshotError::no_metadata_root("people").message(),
            "published snapshot for database \"people\" has no metadata root");
  // Wrapped codec, encoding and store errors show their inner text with no prefix and no database
  // name.
  EXPECT_EQ(SnapshotError::codec(CodecError::trailing_bytes()).message(), "trailing bytes after wire payload");
  EXPECT_EQ(SnapshotError::encoding(core::DecodeError(core::DecodeError::Kind::Truncated)).message(),
            "truncated sortable value");
  EXPECT_EQ(SnapshotError::store(store::StoreError::unavailable_epoch(3)).message(),
            "encrypted blob requires unavailable storage-key epoch 3");
  EXPECT_EQ(SnapshotError::unsupported_format(5, 4).kind(), SnapshotError::Kind::UnsupportedFormat);
}

TEST(PeerErrors, WireErrorsKeepTheirKindAndMessage) {
  // Paired by index with kinds below. Add to both in the same order: the loop runs over the size
  // of this array and would read past a shorter kinds.
  const protocol::WireError cases[] = {
      protocol::WireError::transport("failed to connect to http://a:1"),
      protocol::WireError::status(grpc::StatusCode::UNAVAILABLE, "down"),
      protocol::WireError::codec(CodecError::invalid_utf8()),
      protocol::WireError::protocol("bad endpoint: invalid port"),
      protocol::WireError::closed(),
  };
  const PeerError::Kind kinds[] = {PeerError::Kind::Transport, PeerError::Kind::Status, PeerError::Kind::Codec,
                                   PeerError::Kind::Protocol, PeerError::Kind::Closed};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const PeerError e = PeerError::from_wire(cases[i]);
    EXPECT_EQ(e.kind(), kinds[i]);
    // Compared with the wire error's own text, so converting must not add a second prefix to the
    // protocol case.
    EXPECT_EQ(e.message(), cases[i].message());
  }
  // Entry 1 is the status case. The null check must be fatal because the next line dereferences
  // the pointer.
  ASSERT_NE(PeerError::from_wire(cases[1]).as_status(), nullptr);
  EXPECT_EQ(PeerError::from_wire(cases[1]).as_status()->code, grpc::StatusCode::UNAVAILABLE);
}

// A retry is allowed when the request never reached a server or was turned down by a transactor
// that is standby or deposed. A server that is shutting down gives false, since the request may
// already have been applied.
TEST(PeerErrors, RetryIsSafeOnlyWhenTheRequestCannotHaveBeenApplied) {
  using C = grpc::StatusCode;
  struct Case {
    PeerError error;
    bool safe;
  };
  // Code and text must both fit. "Standby" with a capital fails under FAILED_PRECONDITION, and
  // matching words under ABORTED, UNKNOWN or a protocol error do not help either.
  const Case cases[] = {
      {PeerError::transport("failed to connect to http://a:1"), true},
      {PeerError::status(C::UNAVAILABLE, "failed to connect to all addresses"), true},
      {PeerError::status(C::UNAVAILABLE, "server is shutting down"), false},
      {PeerError::status(C::FAILED_PRECONDITION, "transactor is standby"), true},
      {PeerError::status(C::FAILED_PRECONDITION, "transactor was deposed"), true},
      {PeerError::status(C::FAILED_PRECONDITION, "Standby"), false},
      {PeerError::status(C::FAILED_PRECONDITION, "schema mismatch"), false},
      {PeerError::status(C::ABORTED, "could not connect: standby"), false},
      {PeerError::status(C::INVALID_ARGUMENT, "bad transaction form"), false},
      {PeerError::status(C::UNKNOWN, "Service was not ready: failed to connect"), false},
      {PeerError::protocol("connect standby"), false},
      {PeerError::closed(), false},
      {PeerError::codec(CodecError::truncated()), false},
      {PeerError::no_class_key(core::EntityId(1)), false},
  };
  // The message is printed on failure to identify the row, and the remaining rows are still
  // checked.
  for (const auto& c : cases) EXPECT_EQ(retry_is_safe(c.error), c.safe) << c.error.message();
}

}  // namespace
}  // namespace zetrel::peer
