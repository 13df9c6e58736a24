// Slow readers: many clients that open a stream, take its first message and
// then stop reading for a while. Driven by bench/slow_clients.py, which
// watches the server's memory and asks it other questions meanwhile.
//
//   slow_readers --target HOST:PORT --db NAME --kind query|datoms|subscribe
//                [--clients 200] [--hold-seconds 20] [--token-file FILE]
//                [--query EDN] [--index aevt --components EDN]
//
// Every client has a connection of its own. Once every client holds its
// first message (or failed to get one) the tool prints "holding <n>" and
// waits --hold-seconds without reading; then query and datoms streams are
// read to their end and subscriptions cancelled, and one JSON line sums up:
// streams opened, first-message latency, messages and bytes read, and the
// final status of every stream by code and message.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "edn/edn_reader.h"
#include "protocol/payload_codec.h"
#include "zetrel/v1/zetrel.grpc.pb.h"

namespace {

namespace v1 = zetrel::v1;
using Clock = std::chrono::steady_clock;

// Settings from the command line. The target, db and kind have no default and must be given. The
// query and components are EDN text, which payload() encodes when a client builds its request; an
// empty token means no authorization header is sent.
struct Options {
  std::string target;
  std::string db;
  std::string kind;
  std::size_t clients = 200;
  double hold_seconds = 20;
  std::string token;
  std::string query = "[:find ?e ?n ?a :where [?e :person/name ?n] [?e :person/age ?a]]";
  std::string index = "aevt";
  std::string components = "[:person/name]";
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "slow_readers: %s\nusage: slow_readers --target HOST:PORT --db NAME --kind query|datoms|subscribe "
               "[--clients N] [--hold-seconds S] [--token-file FILE] [--query EDN] [--index NAME --components EDN]\n",
               why.c_str());
  std::exit(2);
}

// Reads flags in pairs, each followed by its value, so a lone flag at the end is refused whatever
// its name. When a flag is repeated, the last value wins.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage("missing value after " + flag);
    const std::string value = argv[++i];
    if (flag == "--target") o.target = value;
    else if (flag == "--db") o.db = value;
    else if (flag == "--kind") o.kind = value;
    else if (flag == "--clients") o.clients = std::stoul(value);
    else if (flag == "--hold-seconds") o.hold_seconds = std::stod(value);
    else if (flag == "--query") o.query = value;
    else if (flag == "--index") o.index = value;
    else if (flag == "--components") o.components = value;
    else if (flag == "--token-file") {
      std::ifstream in(value);
      // Takes the first line without its newline, since the token goes into a header value as it
      // is. An empty file is refused too, because getline then fails.
      if (!in || !std::getline(in, o.token)) usage("cannot read the token file " + value);
    } else usage("unknown option " + flag);
  }
  if (o.target.empty() || o.db.empty()) usage("--target and --db are required");
  if (o.kind != "query" && o.kind != "datoms" && o.kind != "subscribe") usage("unknown kind " + o.kind);
  return o;
}

// Turns EDN text into the encoded bytes that the request fields carry. Text that does not parse
// ends the whole process through usage(). The length is passed explicitly so that zero bytes in
// the encoding are kept.
std::string payload(const std::string& text) {
  auto value = zetrel::edn::read_edn(text);
  if (!value) usage("bad EDN: " + text);
  const auto bytes = zetrel::protocol::encode_edn(*value);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What one client saw. Each thread writes its own element and main reads them after the joins, so
// no lock is needed.
struct Outcome {
  bool first = false;
  double first_ms = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  std::string status;  // "OK" or "<code> <message>"
};

// Counts clients that hold their first message (or gave up on it) and lets
// them all go at once when the hold ends.
class Gate {
 public:
  // The count must equal the number of threads that will call arrived(), once each; with zero
  // clients wait_all() returns at once.
  explicit Gate(std::size_t clients) : waiting_(clients) {}
  void arrived() {
    std::lock_guard lock(mutex_);
    if (--waiting_ == 0) cv_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ == 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    // The flag stays set, so a client that reaches wait_open() after the notification passes
    // straight through instead of sleeping for good.
    open_ = true;
    cv_.notify_all();
  }
  void wait_open() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t waiting_;
  bool open_ = false;
};

// Failures start with the numeric gRPC code, so an unavailable server gives "14 " and then its
// message.
std::string describe(const grpc::Status& s) {
  return s.ok() ? "OK" : std::to_string(static_cast<int>(s.error_code())) + " " + s.error_message();
}

// Runs one client's stream from connection to final status. Item is the message type, and start
// opens the stream on the given channel and context. Both of those are declared before the reader
// and so outlive it.
template <class Item, class Start>
void run_stream(const Options& o, Gate& gate, Outcome& out, Start start) {
  grpc::ChannelArguments args;
  // Channels with the same target and arguments would otherwise share a connection through gRPC's
  // global pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per client
  auto channel = grpc::CreateCustomChannel(o.target, grpc::InsecureChannelCredentials(), args);
  grpc::ClientContext context;
  if (!o.token.empty()) context.AddMetadata("authorization", "Bearer " + o.token);
  // The clock starts before the call is made, and a channel connects lazily, so the first-message
  // time includes setting up the connection.
  const auto began = Clock::now();
  auto reader = start(channel, context);
  Item item;
  if (reader->Read(&item)) {
    out.first = true;
    out.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    ++out.messages;
    out.bytes += item.ByteSizeLong();
  }
  // Reached whether or not a message came. If a failed client skipped it, wait_all() would never
  // return and the hold would not start.
  gate.arrived();
  // Nothing is read while waiting here, so once the flow-control window is full the server can
  // send no more on this stream.
  gate.wait_open();
  if (out.first) {
    if (o.kind == "subscribe") {
      context.TryCancel();
    } else {
      while (reader->Read(&item)) {
        ++out.messages;
        out.bytes += item.ByteSizeLong();
      }
    }
  }
  // By now a read has returned false or the call has been cancelled, so no unread messages keep
  // Finish waiting for the final status.
  const grpc::Status status = reader->Finish();
  // A cancelled status is the expected end of a subscription that got its first message. Without
  // that message, the same code is reported as a failure.
  out.status = o.kind == "subscribe" && status.error_code() == grpc::StatusCode::CANCELLED && out.first
                   ? "OK (cancelled by the reader)"
                   : describe(status);
}

// Builds the request for the chosen kind; parse() admits just three, so the last branch is
// subscribe. The lambdas capture the request by reference, which holds because run_stream returns
// only after the stream has finished.
void client(const Options& o, Gate& gate, Outcome& out) {
  if (o.kind == "query") {
    v1::QueryRequest request;
    request.add_views()->set_db_name(o.db);
    request.set_query(payload(o.query));
    request.set_args(payload("[]"));
    run_stream<v1::QueryResultChunk>(o, gate, out, [&](auto& channel, grpc::ClientContext& context) {
      return v1::PeerServer::NewStub(channel)->Query(&context, request);
    });
  } else if (o.kind == "datoms") {
    v1::DatomsRequest request;
    request.mutable_view()->set_db_name(o.db);
    request.set_index(o.index);
    request.set_components(payload(o.components));
    run_stream<v1::DatomChunk>(o, gate, out, [&](auto& channel, grpc::ClientContext& context) {
      return v1::PeerServer::NewStub(channel)->Datoms(&context, request);
    });
  } else {
    v1::SubscribeRequest request;
    request.set_db_name(o.db);
    request.set_protocol_version(3);
    request.set_from_t(0);
    run_stream<v1::SubscribeItem>(o, gate, out, [&](auto& channel, grpc::ClientContext& context) {
      return v1::Transactor::NewStub(channel)->Subscribe(&context, request);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Gate gate(o.clients);
  // Sized before any thread starts and not resized later, so the references handed to the threads
  // stay valid.
  std::vector<Outcome> outcomes(o.clients);
  std::vector<std::thread> threads;
  threads.reserve(o.clients);
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (std::size_t i = 0; i < o.clients; ++i) threads.emplace_back([&, i] { client(o, gate, outcomes[i]); });
  gate.wait_all();
  std::printf("holding %zu\n", o.clients);
  // Output to a pipe is buffered, so without the flush a watching program would not see the line
  // until much later.
  std::fflush(stdout);
  // The hold is timed from the last client's arrival, so clients that arrived earlier stay idle
  // for longer.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.hold_seconds));
  gate.open();
  for (auto& t : threads) t.join();

  std::vector<double> firsts;
  std::map<std::string, std::size_t> statuses;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  for (const auto& out : outcomes) {
    if (out.first) firsts.push_back(out.first_ms);
    ++statuses[out.status];
    messages += out.messages;
    bytes += out.bytes;
  }
  std::sort(firsts.begin(), firsts.end());
  // Picks a value from the sorted times by truncated index: 0.5 of 200 entries gives index 100.
  // The min keeps a fraction of 1 inside the vector, and an empty one yields 0.
  const auto at = [&](double f) { return firsts.empty() ? 0.0 : firsts[std::min(firsts.size() - 1, std::size_t(f * firsts.size()))]; };
  std::string json = "{\"clients\": " + std::to_string(o.clients) + ", \"first_messages\": " +
                     std::to_string(firsts.size()) + ", \"first_ms_p50\": " + std::to_string(at(0.5)) +
                     ", \"first_ms_max\": " + std::to_string(firsts.empty() ? 0.0 : firsts.back()) +
                     ", \"messages\": " + std::to_string(messages) + ", \"bytes\": " + std::to_string(bytes) +
                     ", \"statuses\": {";
  bool comma = false;
  for (const auto& [status, n] : statuses) {
    std::string quoted;
    for (char c : status) {
      // Status messages are free text used as JSON keys, so quotes and backslashes are escaped and
      // control characters are dropped. The unsigned cast keeps bytes from 0x80 up, which would be
      // negative, and so dropped, where char is signed.
      if (c == '"' || c == '\\') quoted += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
    }
    json += (comma ? ", \"" : "\"") + quoted + "\": " + std::to_string(n);
    comma = true;
  }
  json += "}}";
  std::printf("%s\n", json.c_str());
  // Failed streams do not change the exit code; they show up in the statuses.
  return 0;
}
