#include "runtime/grpc_call.h"

#include <deque>
#include <optional>

#include "runtime/handoff.h"

namespace zetrel::runtime {

// Owned by itself from StartCall until OnDone, and by the GrpcCall handle.
// The hold taken before StartCall lets the consumer start reads from outside a
// reaction; it is released once no further read will be started.
class GrpcCall::Reactor : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  enum class Headers : std::uint8_t { Pending, Received, Missing };

  Reactor(std::unique_ptr<grpc::ClientContext> context, grpc::ByteBuffer request)
      : context_(std::move(context)), request_(std::move(request)) {}

  void begin(grpc::GenericStub& stub, const std::string& method, std::shared_ptr<Reactor> self) {
    self_ = std::move(self);
    stub.PrepareBidiStreamingCall(context_.get(), method, grpc::StubOptions(), this);
    AddHold();
    StartWriteLast(&request_, grpc::WriteOptions());
    reading_ = true;
    StartRead(&read_buffer_);
    handoff_release(this);
    StartCall();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    handoff_acquire(this);
    core::MutexLock lock(queue_.mutex());
    headers_ = ok ? Headers::Received : Headers::Missing;
    queue_.wake_all_locked();
  }

  void OnReadDone(bool ok) override {
    handoff_acquire(this);
    bool read_more = false;
    bool release = false;
    {
      core::MutexLock lock(queue_.mutex());
      if (ok) {
        messages_.push_back(std::move(read_buffer_));
        read_buffer_.Clear();
        read_more = !abandoned_ && messages_.size() < kReadAhead;
        reading_ = read_more;
        if (abandoned_) release = take_hold_locked();
      } else {
        reading_ = false;
        reads_done_ = true;
        release = take_hold_locked();
      }
      queue_.wake_all_locked();
    }
    handoff_release(this);
    if (read_more) StartRead(&read_buffer_);
    if (release) RemoveHold();
  }

  void OnWriteDone(bool) override { handoff_acquire(this); }

  void OnDone(const grpc::Status& status) override {
    handoff_acquire(this);
    {
      core::MutexLock lock(queue_.mutex());
      final_ = status;
      if (headers_ == Headers::Pending) headers_ = Headers::Missing;
      queue_.wake_all_locked();
    }
    auto keep = std::move(self_);  // may destroy this reactor on return
  }

  asio::awaitable<std::optional<bool>> started() {
    std::optional<bool> out;
    auto ready = [&] {
      if (headers_ == Headers::Pending) return false;
      out = headers_ == Headers::Received;
      return true;
    };
    if (!co_await queue_.wait_until(ready)) co_return std::nullopt;
    co_return out;
  }

  asio::awaitable<CallEvent> next() {
    CallEvent event;
    bool start_read = false;
    auto ready = [&] {
      if (!messages_.empty()) {
        event.kind = CallEvent::Kind::Message;
        event.message = std::move(messages_.front());
        messages_.pop_front();
        if (!reading_ && !reads_done_ && !abandoned_) {
          reading_ = true;
          start_read = true;
        }
        return true;
      }
      if (final_) {
        event.kind = final_->ok() ? CallEvent::Kind::End : CallEvent::Kind::Status;
        event.status = *final_;
        return true;
      }
      return false;
    };
    if (!co_await queue_.wait_until(ready)) {
      cancel();
      co_return CallEvent{CallEvent::Kind::Status, {}, grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled")};
    }
    if (start_read) {
      handoff_release(this);
      StartRead(&read_buffer_);
    }
    co_return event;
  }

  // Stops reading, cancels the call and gives up the hold.
  void abandon() {
    bool release = false;
    {
      core::MutexLock lock(queue_.mutex());
      abandoned_ = true;
      if (!reading_) release = take_hold_locked();
    }
    handoff_release(this);
    context_->TryCancel();
    if (release) RemoveHold();
  }

  void cancel() {
    handoff_release(this);
    context_->TryCancel();
  }

 private:
  // True exactly once: when the caller is the one to release the hold.
  bool take_hold_locked() {
    if (hold_released_) return false;
    hold_released_ = true;
    return true;
  }

  WaitQueue queue_;
  std::unique_ptr<grpc::ClientContext> context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer read_buffer_;
  std::shared_ptr<Reactor> self_;
  // Guarded by queue_.mutex():
  std::deque<grpc::ByteBuffer> messages_;
  std::optional<grpc::Status> final_;
  Headers headers_ = Headers::Pending;
  bool reading_ = false;
  bool reads_done_ = false;
  bool abandoned_ = false;
  bool hold_released_ = false;
};

namespace {

// gRPC keeps one process-wide completion queue for callback calls, shared by
// every channel and server and reference counted by them. When the count
// drops to zero while the last users are torn down, this gRPC release may
// free the queue twice (seen as a double free under AddressSanitizer when
// channels and servers come and go quickly). A channel that has made one
// callback call and is never destroyed holds a reference for the life of the
// process, so the queue is never torn down.
struct CallbackQueuePin {
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel("unix:/nonexistent/zetrel-callback-queue", grpc::InsecureChannelCredentials());
  grpc::GenericStub stub{channel};
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

void pin_callback_queue() {
  // Never destroyed on purpose; reachable from this static for leak checkers.
  static CallbackQueuePin* const pin = [] {
    auto* p = new CallbackQueuePin();
    p->context.set_deadline(std::chrono::system_clock::now());
    grpc::Slice empty("");
    p->request = grpc::ByteBuffer(&empty, 1);
    // The call fails at once (its deadline has passed); what matters is that
    // preparing it made the channel take its reference on the queue.
    p->stub.UnaryCall(&p->context, "/zetrel.v1.Pin/Pin", grpc::StubOptions(), &p->request, &p->response,
                      [](grpc::Status) {});
    return p;
  }();
  (void)pin;
}

}  // namespace

std::unique_ptr<GrpcCall> GrpcCall::start(grpc::GenericStub& stub, std::unique_ptr<grpc::ClientContext> context,
                                          const std::string& method, grpc::ByteBuffer request) {
  pin_callback_queue();
  auto reactor = std::make_shared<Reactor>(std::move(context), std::move(request));
  reactor->begin(stub, method, reactor);
  return std::unique_ptr<GrpcCall>(new GrpcCall(std::move(reactor)));
}

GrpcCall::~GrpcCall() { reactor_->abandon(); }

asio::awaitable<std::optional<bool>> GrpcCall::started() { return reactor_->started(); }

asio::awaitable<CallEvent> GrpcCall::next() { return reactor_->next(); }

void GrpcCall::cancel() { reactor_->cancel(); }

}  // namespace zetrel::runtime
