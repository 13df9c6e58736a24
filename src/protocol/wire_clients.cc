/*
 * Carries the typed calls of the client stubs over a generic gRPC stub, turning protobuf messages
 * into byte buffers and back. Both call shapes begin in start(), which applies the token, notes
 * whether the channel is failing and launches the call. unary() then reads to the end of the call
 * before returning its one response, while server_stream() waits for the server's first answer and
 * hands the call to a ServerStream, which the caller reads with next(). Received messages on both
 * paths pass the same strict decoding.
 */
#include "protocol/wire_clients.h"

#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

namespace zetrel::protocol {

namespace {

grpc::ByteBuffer serialize(const google::protobuf::Message& message) {
  grpc::ByteBuffer buffer;
  // Serialize demands this out-parameter to report who owns the bytes; the buffer manages its own
  // slices, so the value is not used.
  bool own = false;
  // Serialization of a well-formed message into a fresh buffer cannot fail.
  (void)grpc::SerializationTraits<google::protobuf::Message>::Serialize(message, &buffer, &own);
  return buffer;
}

// Whether `m` or a message inside it holds a known field number among its
// unknown fields, which is how protobuf keeps a field of the wrong wire type.
bool has_misplaced_field(const google::protobuf::Message& m) {
  const auto* reflection = m.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(m);
  // If field 3 is declared a string but arrives as a varint, protobuf files it here under number
  // 3, the lookup finds a descriptor and the message is rejected. An undeclared number such as 99
  // finds none and is passed over.
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (m.GetDescriptor()->FindFieldByNumber(unknown.field(i).number())) return true;
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so the recursion never descends into absent
  // submessages.
  reflection->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(m, f); ++i) {
        if (has_misplaced_field(reflection->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (has_misplaced_field(reflection->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

// Gives nullopt both for bytes protobuf rejects and for misplaced fields. Decoding consumes the
// buffer, so it cannot be decoded a second time.
template <class M>
std::optional<M> deserialize(grpc::ByteBuffer& buffer) {
  M message;
  if (!grpc::SerializationTraits<M>::Deserialize(&buffer, &message).ok()) return std::nullopt;
  if (has_misplaced_field(message)) return std::nullopt;
  return message;
}

template <class M>
grpc::Status undecodable_status() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "undecodable " + M::descriptor()->full_name() + " message");
}

// A call that found the channel failing and then could not reach the server
// was never ready to send.
grpc::Status readiness(const grpc::Status& status, bool channel_failing) {
  // Both conditions are needed: a channel may recover after the check, so a call that then ends in
  // NOT_FOUND keeps that status, and a channel that only fails later keeps its plain UNAVAILABLE.
  if (channel_failing && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, kServiceNotReady + status.error_message());
  }
  return status;
}

}  // namespace

template <class M>
runtime::Awaitable<StreamItem<M>> ServerStream<M>::next() {
  using Kind = typename StreamItem<M>::Kind;
  // Tested before the call is read, because the call was cancelled after the bad message and would
  // now report something else. The coroutine uses the stream through `this`, so the stream must
  // stay in place until the read finishes.
  if (undecodable_) co_return *undecodable_;
  if (!call_) co_return StreamItem<M>{Kind::Status, M(), grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled")};
  runtime::CallEvent event = co_await call_->next();
  StreamItem<M> item;
  switch (event.kind) {
    case runtime::CallEvent::Kind::End:
      item.kind = Kind::End;
      break;
    case runtime::CallEvent::Kind::Status:
      item.kind = Kind::Status;
      item.status = std::move(event.status);
      break;
    case runtime::CallEvent::Kind::Message:
      if (auto m = deserialize<M>(event.message)) {
        item.kind = Kind::Message;
        item.message = std::move(*m);
      } else {
        // The stream cannot be resynchronised after a bad message.
        item.kind = Kind::Undecodable;
        item.status = undecodable_status<M>();
        // Stored before the cancel so that later reads repeat the decoding failure and not the
        // cancellation it causes.
        undecodable_ = item;
        call_->cancel();
      }
      break;
  }
  co_return item;
}

// next() is defined in this source file, so other files can link only the instantiations listed
// here; a new streamed message type needs its own line.
template class ServerStream<v1::SubscribeItem>;
template class ServerStream<v1::QueryResultChunk>;
template class ServerStream<v1::DatomChunk>;

// The stub is built from the member `channel_`, which is declared first and so already set; the
// parameter has been moved from by then. Copies of a client share the one stub.
WireClient::WireClient(ChannelPtr channel, TokenInterceptor interceptor)
    : channel_(std::move(channel)),
      interceptor_(std::move(interceptor)),
      stub_(std::make_shared<grpc::GenericStub>(channel_)) {}

std::expected<WireClient::Started, grpc::Status> WireClient::start(const char* method,
                                                                   const google::protobuf::Message& request) const {
  auto context = std::make_unique<grpc::ClientContext>();
  if (auto refused = interceptor_.call(*context); !refused.ok()) return std::unexpected(refused);
  // Sampled before the call is launched, so it describes the channel as the call found it. Passing
  // false only looks at the state and does not make an idle channel connect; idle and connecting
  // do not count as failing.
  const auto state = channel_->GetState(false);
  Started out;
  out.channel_failing = state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
  out.call = runtime::GrpcCall::start(*stub_, std::move(context), method, serialize(request));
  return out;
}

// The request is taken by value so that it lives in the coroutine frame. `method` is kept only as
// a pointer, which is why the callers pass string literals.
template <class Resp, class Req>
Unary<Resp> WireClient::unary(const char* method, Req request) const {
  auto started = start(method, request);
  if (!started) co_return std::unexpected(started.error());
  auto& call = *started->call;
  std::optional<Resp> response;
  // A decoded response is held back until the call ends, since an error status arriving after it
  // must still fail the call.
  for (;;) {
    runtime::CallEvent event = co_await call.next();
    if (event.kind == runtime::CallEvent::Kind::Status) {
      // Once a response has arrived the server was plainly reached, so a later UNAVAILABLE is
      // passed on unchanged even if the channel was failing at the start.
      co_return std::unexpected(readiness(event.status, started->channel_failing && !response));
    }
    if (event.kind == runtime::CallEvent::Kind::End) break;
    if (response) continue;  // a unary method answers once; extra messages are ignored
    auto decoded = deserialize<Resp>(event.message);
    if (!decoded) co_return std::unexpected(undecodable_status<Resp>());
    response = std::move(*decoded);
  }
  if (!response) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, kMissingResponseMessage));
  co_return std::move(*response);
}

template <class Resp, class Req>
Streaming<Resp> WireClient::server_stream(const char* method, Req request) const {
  auto started = start(method, request);
  if (!started) co_return std::unexpected(started.error());
  // Three outcomes: no value means the call was cancelled, false means it ended without headers,
  // and true means messages may follow.
  auto answered = co_await started->call->started();
  if (!answered) {
    co_return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
  }
  if (!*answered) {
    // No response headers: the call ended at once. A status is a refusal; a
    // plain end is an empty stream.
    runtime::CallEvent event = co_await started->call->next();
    if (event.kind == runtime::CallEvent::Kind::Status) {
      co_return std::unexpected(readiness(event.status, started->channel_failing));
    }
  }
  // For an empty stream the end was already read above, so the first next() reads the call again
  // and depends on it reporting its end once more.
  co_return ServerStream<Resp>(std::move(started->call));
}

// The generic stub does not check paths or types at compile time: the path must match the service
// and method names exactly, and the template argument must be that method's response type.
Streaming<v1::SubscribeItem> TransactorClient::subscribe(v1::SubscribeRequest request) const {
  return server_stream<v1::SubscribeItem>("/zetrel.v1.Transactor/Subscribe", std::move(request));
}
Unary<v1::SyncResponse> TransactorClient::sync(v1::SyncRequest request) const {
  return unary<v1::SyncResponse>("/zetrel.v1.Transactor/Sync", std::move(request));
}
Unary<v1::TransactResponse> TransactorClient::transact(v1::TransactRequest request) const {
  return unary<v1::TransactResponse>("/zetrel.v1.Transactor/Transact", std::move(request));
}

Unary<v1::GetStorageInfoResponse> CatalogClient::get_storage_info(v1::GetStorageInfoRequest request) const {
  return unary<v1::GetStorageInfoResponse>("/zetrel.v1.Catalog/GetStorageInfo", std::move(request));
}

Unary<v1::InsightResponse> PeerServerClient::insight(v1::InsightRequest request) const {
  return unary<v1::InsightResponse>("/zetrel.v1.PeerServer/Insight", std::move(request));
}

Unary<v1::PullResponse> PeerServerClient::pull(v1::PullRequest request) const {
  return unary<v1::PullResponse>("/zetrel.v1.PeerServer/Pull", std::move(request));
}
Streaming<v1::QueryResultChunk> PeerServerClient::query(v1::QueryRequest request) const {
  return server_stream<v1::QueryResultChunk>("/zetrel.v1.PeerServer/Query", std::move(request));
}
Streaming<v1::DatomChunk> PeerServerClient::datoms(v1::DatomsRequest request) const {
  return server_stream<v1::DatomChunk>("/zetrel.v1.PeerServer/Datoms", std::move(request));
}
Unary<v1::DbStatsResponse> PeerServerClient::db_stats(v1::DbStatsRequest request) const {
  return unary<v1::DbStatsResponse>("/zetrel.v1.PeerServer/DbStats", std::move(request));
}
// Shares its request and response types with TransactorClient::transact; only the service in the
// path decides which server method handles it.
Unary<v1::TransactResponse> PeerServerClient::transact(v1::TransactRequest request) const {
  return unary<v1::TransactResponse>("/zetrel.v1.PeerServer/Transact", std::move(request));
}

TransactorClient make_client(ChannelPtr channel, std::optional<std::string> token) {
  return TransactorClient(std::move(channel), TokenInterceptor(std::move(token)));
}

// The size is narrowed to int, so `bytes` must not exceed INT_MAX. When this returns false, `out`
// may already hold part of the message and should not be read.
bool parse_wire_message(std::string_view bytes, google::protobuf::Message& out) {
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return false;
  return !has_misplaced_field(out);
}

v1::ResultShape result_shape(const v1::QueryResultChunk& chunk) {
  switch (chunk.shape()) {
    case v1::RESULT_SHAPE_COLLECTION:
    case v1::RESULT_SHAPE_TUPLE:
    case v1::RESULT_SHAPE_SCALAR:
      return chunk.shape();
    // RESULT_SHAPE_RELATION itself also lands here, and a newly added shape reads as a relation
    // until it gets its own case.
    default:
      return v1::RESULT_SHAPE_RELATION;
  }
}

}  // namespace zetrel::protocol
