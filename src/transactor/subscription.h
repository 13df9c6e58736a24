#pragma once

// One Subscribe stream: the handshake, then every committed transaction above
// the subscriber's from_t in order, index-basis announcements and heartbeats.
//
// The stream keeps a cursor into the database's committed reports instead of
// a queue: a slow subscriber costs the server one pending write, never a
// growing buffer, and a subscriber that fell behind simply reads on from its
// cursor. At most one write is in flight; the next item is chosen when it
// completes or when something new arrives (pump).
//
// Threads: gRPC reactions, the committer (pump), the heartbeat ticker (tick)
// and the fault controls (end) call in concurrently; all state is under
// `mutex_`, and StartWrite/Finish are called without it.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/thread_annotations.h"
#include "transactor/database.h"
#include "zetrel/v1/zetrel.pb.h"

namespace zetrel::transactor {

// Knobs shared by every stream of a server.
struct StreamKnobs {
  std::atomic<bool> silent{false};
  std::atomic<std::uint64_t> heartbeat_ms{1000};
  core::Mutex mutex;
  std::optional<std::uint64_t> item_limit ZETREL_GUARDED_BY(mutex);  // for streams opened later
};

class SubscribeStream final : public grpc::ServerWriteReactor<v1::SubscribeItem> {
 public:
  // Registers with `database` and starts writing the handshake.
  SubscribeStream(std::shared_ptr<Database> database, std::shared_ptr<StreamKnobs> knobs, std::size_t listener,
                  std::uint64_t from_t);

  std::size_t listener() const noexcept { return listener_; }

  // Writes the next item if none is in flight.
  void pump();
  // A heartbeat period passed: one heartbeat is due unless something was
  // written since the last tick.
  void tick();
  void announce_index_basis(std::uint64_t t);
  // Ends the stream with `status` after `after_items` more items.
  void end(grpc::Status status, std::uint64_t after_items);

  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  // What pump does next, decided under the lock.
  std::shared_ptr<const v1::SubscribeItem> next_item_locked(bool& finish) ZETREL_REQUIRES(mutex_);

  const std::shared_ptr<Database> database_;
  const std::shared_ptr<StreamKnobs> knobs_;
  const std::size_t listener_;

  core::Mutex mutex_;
  std::shared_ptr<const v1::SubscribeItem> handshake_ ZETREL_GUARDED_BY(mutex_);  // until written
  std::shared_ptr<const v1::SubscribeItem> current_ ZETREL_GUARDED_BY(mutex_);    // the write in flight
  std::uint64_t next_t_ ZETREL_GUARDED_BY(mutex_) = 1;
  std::optional<std::uint64_t> pending_index_ ZETREL_GUARDED_BY(mutex_);
  bool heartbeat_due_ ZETREL_GUARDED_BY(mutex_) = false;
  bool wrote_since_tick_ ZETREL_GUARDED_BY(mutex_) = false;
  bool writing_ ZETREL_GUARDED_BY(mutex_) = false;
  bool finished_ ZETREL_GUARDED_BY(mutex_) = false;
  std::uint64_t items_ ZETREL_GUARDED_BY(mutex_) = 0;
  std::optional<std::uint64_t> end_after_ ZETREL_GUARDED_BY(mutex_);  // end once items_ reaches it
  grpc::Status end_status_ ZETREL_GUARDED_BY(mutex_);
};

}  // namespace zetrel::transactor
