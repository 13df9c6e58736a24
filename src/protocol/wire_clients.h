#pragma once

// Awaitable client stubs of the three zetrel.v1 services. Every call:
//   1. runs the token interceptor on a fresh context (a refusal fails the
//      call with that status and sends nothing);
//   2. checks the channel: a channel already in failure when the call starts
//      is not ready to send, and the call's UNAVAILABLE outcome is reported as
//      UNKNOWN "Service was not ready: " + gRPC's text;
//   3. sends the request and reads responses one message at a time.
// A unary response that ends without a message is INTERNAL "Missing response
// message.". A message that does not decode fails the call with INTERNAL.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/generic/generic_stub.h>

#include "protocol/channel.h"
#include "protocol/token_interceptor.h"
#include "runtime/grpc_call.h"
#include "runtime/runtime.h"
#include "zetrel/v1/zetrel.grpc.pb.h"

namespace zetrel::protocol {

namespace v1 = ::zetrel::v1;

inline constexpr char kMissingResponseMessage[] = "Missing response message.";
inline constexpr char kServiceNotReady[] = "Service was not ready: ";

// One read from a server stream. The end of the stream, a status from the
// server and a message that failed to decode are told apart by `kind`; the
// latter two carry a non-OK `status` (INTERNAL for an undecodable message).
template <class M>
struct StreamItem {
  enum class Kind : std::uint8_t { Message, End, Status, Undecodable };
  Kind kind = Kind::End;
  M message;
  grpc::Status status;
};

template <class M>
class ServerStream {
 public:
  // An empty stream, as left behind by a move; reading it yields CANCELLED.
  ServerStream() = default;
  explicit ServerStream(std::unique_ptr<runtime::GrpcCall> call) : call_(std::move(call)) {}
  ServerStream(ServerStream&&) noexcept = default;
  ServerStream& operator=(ServerStream&&) noexcept = default;

  // After End, Status or Undecodable the same outcome is returned again.
  // Dropping the stream before its end cancels the call.
  runtime::Awaitable<StreamItem<M>> next();
  // Ends the call from the client side; the next read yields a CANCELLED status.
  void cancel() {
    if (call_) call_->cancel();
  }

 private:
  std::unique_ptr<runtime::GrpcCall> call_;
  std::optional<StreamItem<M>> undecodable_;
};

template <class M>
using Unary = runtime::Awaitable<std::expected<M, grpc::Status>>;
template <class M>
using Streaming = runtime::Awaitable<std::expected<ServerStream<M>, grpc::Status>>;

// What the three stubs share: the channel, the interceptor and the call path.
class WireClient {
 public:
  WireClient(ChannelPtr channel, TokenInterceptor interceptor);
  const ChannelPtr& channel() const noexcept { return channel_; }
  const TokenInterceptor& interceptor() const noexcept { return interceptor_; }

 protected:
  template <class Resp, class Req>
  Unary<Resp> unary(const char* method, Req request) const;
  // Resolves once the server has answered with response headers (the stream
  // then yields its messages) or refused the call with a status.
  template <class Resp, class Req>
  Streaming<Resp> server_stream(const char* method, Req request) const;

 private:
  struct Started {
    std::unique_ptr<runtime::GrpcCall> call;
    bool channel_failing = false;
  };
  std::expected<Started, grpc::Status> start(const char* method, const google::protobuf::Message& request) const;

  ChannelPtr channel_;
  TokenInterceptor interceptor_;
  std::shared_ptr<grpc::GenericStub> stub_;
};

class TransactorClient : public WireClient {
 public:
  using WireClient::WireClient;
  Streaming<v1::SubscribeItem> subscribe(v1::SubscribeRequest request) const;
  Unary<v1::SyncResponse> sync(v1::SyncRequest request) const;
  Unary<v1::TransactResponse> transact(v1::TransactRequest request) const;
};

class CatalogClient : public WireClient {
 public:
  using WireClient::WireClient;
  Unary<v1::GetStorageInfoResponse> get_storage_info(v1::GetStorageInfoRequest request) const;
};

class PeerServerClient : public WireClient {
 public:
  using WireClient::WireClient;
  Unary<v1::PullResponse> pull(v1::PullRequest request) const;
  Streaming<v1::QueryResultChunk> query(v1::QueryRequest request) const;
  Streaming<v1::DatomChunk> datoms(v1::DatomsRequest request) const;
  Unary<v1::DbStatsResponse> db_stats(v1::DbStatsRequest request) const;
  Unary<v1::TransactResponse> transact(v1::TransactRequest request) const;
  Unary<v1::InsightResponse> insight(v1::InsightRequest request) const;
};

// The transactor stub of a connection: `channel` with an interceptor holding `token`.
TransactorClient make_client(ChannelPtr channel, std::optional<std::string> token);

// Decodes one message. Beyond protobuf's own checks (bad varints, lengths
// running past the end), a known field that arrives with the wrong wire type
// is malformed here, where protobuf alone would keep it as an unknown field.
// Unknown field numbers are skipped.
bool parse_wire_message(std::string_view bytes, google::protobuf::Message& out);

// The shape of a query result; 0 and values this build does not know read as relation.
v1::ResultShape result_shape(const v1::QueryResultChunk& chunk);

}  // namespace zetrel::protocol
