// The wire stubs against an in-process gRPC server on loopback.
//
//   UnaryRoundTrip    one Transactor/Sync call per iteration through the
//                     awaitable stub, awaited from a plain thread with
//                     block_on (the path a synchronous caller takes).
//   StreamThroughput  one PeerServer/Datoms stream of 10,000 chunks of 1 KiB
//                     per iteration, read message by message by one
//                     coroutine; items = messages.
// Run with --benchmark_repetitions=N to get medians.

#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include "protocol/channel.h"
#include "protocol/wire_clients.h"
#include "runtime/runtime.h"

namespace zetrel::bench {
namespace {

namespace v1 = ::zetrel::v1;
using protocol::StreamItem;

// This is both the limit the client sends and the count it must read back, so a stream that comes
// up short fails the benchmark.
constexpr int kStreamMessages = 10'000;
constexpr std::size_t kMessageBytes = 1024;

// Answers at once with a fixed basis, so a round trip measures the stubs and the transport rather
// than any database work. The default reactor belongs to the call context and is not deleted here.
class SyncService final : public v1::Transactor::CallbackService {
  grpc::ServerUnaryReactor* Sync(grpc::CallbackServerContext* ctx, const v1::SyncRequest*,
                                 v1::SyncResponse* resp) override {
    resp->set_basis_t(1);
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// Sends the same chunk over and over with one write in flight: each OnWriteDone starts the next
// write. gRPC needs the message to stay alive and unchanged until then, which is why chunk_ is a
// member, filled before the constructor starts the first write.
class ChunkWriter : public grpc::ServerWriteReactor<v1::DatomChunk> {
 public:
  explicit ChunkWriter(int count) : left_(count) {
    chunk_.set_datoms(std::string(kMessageBytes, 'x'));
    next();
  }
  void OnWriteDone(bool ok) override {
    if (ok) next();
    else Finish(grpc::Status::CANCELLED);
  }
  // gRPC calls this last, after Finish has completed, so the object that Datoms allocated with new
  // can free itself here.
  void OnDone() override { delete this; }

 private:
  void next() {
    // The test comes before the decrement: a count of 2 writes at 2 and at 1, then finishes at 0.
    // A count of zero finishes with OK without writing.
    if (left_-- > 0) {
      StartWrite(&chunk_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  int left_;
  v1::DatomChunk chunk_;
};

class ChunkService final : public v1::PeerServer::CallbackService {
  grpc::ServerWriteReactor<v1::DatomChunk>* Datoms(grpc::CallbackServerContext*,
                                                   const v1::DatomsRequest* req) override {
    // The request's limit is the number of chunks to send; the other fields are ignored.
    return new ChunkWriter(static_cast<int>(req->limit()));
  }
};

struct Fixture {
  SyncService sync;
  ChunkService chunks;
  std::unique_ptr<grpc::Server> server;
  protocol::ChannelPtr channel;
  Fixture() {
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. BuildAndStart fills in the number, so it can be
    // read only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&sync);
    builder.RegisterService(&chunks);
    server = builder.BuildAndStart();
    auto ch = runtime::block_on(protocol::open_channel("http://127.0.0.1:" + std::to_string(port), std::nullopt));
    if (!ch || !ch->has_value()) std::abort();
    channel = **ch;
  }
};

// Built on the first call and then shared by both benchmarks. It is never deleted, so no server
// shutdown runs at exit.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void UnaryRoundTrip(benchmark::State& state) {
  auto client = protocol::make_client(fixture().channel, "bench-token");
  v1::SyncRequest req;
  req.set_db_name("people");
  for (auto _ : state) {
    auto r = runtime::block_on(client.sync(req));
    if (!r || !r->has_value()) {
      state.SkipWithError("call failed");
      break;
    }
  }
}
BENCHMARK(UnaryRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Returns the number of full-size messages, or -1 if the stream cannot be opened or stops in any
// way other than a normal end. The parameters are taken by value so that they live in the
// coroutine frame across suspensions.
runtime::Awaitable<int> read_all(protocol::PeerServerClient client, v1::DatomsRequest req) {
  auto stream = co_await client.datoms(req);
  if (!stream) co_return -1;
  int n = 0;
  for (;;) {
    auto item = co_await stream->next();
    if (item.kind != StreamItem<v1::DatomChunk>::Kind::Message) {
      co_return item.kind == StreamItem<v1::DatomChunk>::Kind::End ? n : -1;
    }
    // Adds 1 or 0, so a chunk of the wrong size leaves the total short and the caller's comparison
    // fails.
    n += item.message.datoms().size() == kMessageBytes;
  }
}

void StreamThroughput(benchmark::State& state) {
  protocol::PeerServerClient client(fixture().channel, protocol::TokenInterceptor("bench-token"));
  v1::DatomsRequest req;
  req.set_index("eavt");
  req.set_limit(kStreamMessages);
  for (auto _ : state) {
    auto n = runtime::block_on(read_all(client, req));
    if (!n || *n != kStreamMessages) {
      state.SkipWithError("stream incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kStreamMessages);
  // Counts datom payload only, without message framing: 10,000 * 1,024 = 10,240,000 bytes per
  // iteration.
  state.SetBytesProcessed(state.iterations() * kStreamMessages * static_cast<int64_t>(kMessageBytes));
}
BENCHMARK(StreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zetrel::bench

BENCHMARK_MAIN();
