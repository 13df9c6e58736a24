/*
 * Serves one subscriber from a cursor over the database's committed reports. Commits, ticks, index
 * announcements, ends and finished writes only change fields under mutex_ and then call pump. It
 * asks next_item_locked for one item and starts one write, and OnWriteDone calls pump again, so
 * the stream drives itself until nothing is left to send. An end takes the same path: end_after_
 * and end_status_ are set, and the next free pump calls Finish. OnDone then unregisters the stream
 * and frees it.
 */
#include "transactor/subscription.h"

#include <utility>

#include "runtime/handoff.h"

namespace zetrel::transactor {

SubscribeStream::SubscribeStream(std::shared_ptr<Database> database, std::shared_ptr<StreamKnobs> knobs,
                                 std::size_t listener, std::uint64_t from_t)
    : database_(std::move(database)), knobs_(std::move(knobs)), listener_(listener) {
  auto handshake = std::make_shared<v1::SubscribeItem>();
  auto* h = handshake->mutable_handshake();
  h->set_basis_t(database_->basis_t());
  h->set_index_basis_t(database_->index_basis_t());
  h->set_schema(*database_->schema_payload());
  h->set_heartbeat_interval_ms(knobs_->heartbeat_ms.load());
  handshake_ = std::move(handshake);
  // A hostile from_t near 2^64 must not wrap the cursor back to the start.
  next_t_ = from_t == UINT64_MAX ? UINT64_MAX : from_t + 1;
  {
    core::MutexLock lock(knobs_->mutex);
    end_after_ = knobs_->item_limit;
  }
  // Headers go out at once, so that the subscriber sees an open stream even
  // while the server is silent.
  runtime::handoff_release(this);
  StartSendInitialMetadata();
  // Other threads can reach the stream from here on, so its fields are set before this call. The
  // pump after it picks up reports committed before the registration.
  database_->add_stream(this);
  pump();
  runtime::handoff_release(this);  // gRPC takes the reactor once the method returns it
}

std::shared_ptr<const v1::SubscribeItem> SubscribeStream::next_item_locked(bool& finish) {
  finish = false;
  // Tested before the silent knob, so a silenced stream can still be ended. A limit of 0 ends the
  // stream before its handshake.
  if (end_after_ && items_ >= *end_after_) {
    finish = true;
    return nullptr;
  }
  if (knobs_->silent.load()) return nullptr;
  if (handshake_) return std::exchange(handshake_, nullptr);
  const std::uint64_t sent_up_to = next_t_ - 1;
  // An index basis waits until the reports up to it are sent: with next_t_ at 8, a pending 7 goes
  // out now, while 9 waits for reports 8 and 9.
  if (pending_index_ && *pending_index_ <= sent_up_to) {
    auto item = std::make_shared<v1::SubscribeItem>();
    item->mutable_index_basis()->set_index_basis_t(*pending_index_);
    pending_index_.reset();
    return item;
  }
  if (auto report = database_->report(next_t_)) {
    ++next_t_;
    return report;
  }
  if (heartbeat_due_) {
    heartbeat_due_ = false;
    auto item = std::make_shared<v1::SubscribeItem>();
    item->mutable_heartbeat()->set_basis_t(database_->basis_t());
    return item;
  }
  return nullptr;
}

void SubscribeStream::pump() {
  std::shared_ptr<const v1::SubscribeItem> item;
  bool finish = false;
  grpc::Status status;
  {
    core::MutexLock lock(mutex_);
    if (writing_ || finished_) return;
    item = next_item_locked(finish);
    if (finish) {
      finished_ = true;
      status = end_status_;
    } else if (item) {
      // Claimed under the lock, so that a concurrent pump returns instead of starting a second
      // write. current_ keeps the message alive until OnWriteDone, because gRPC holds only a
      // pointer to it.
      writing_ = true;
      wrote_since_tick_ = true;
      current_ = item;
    }
  }
  if (finish) {
    runtime::handoff(this, [&] { Finish(status); });
  } else if (item) {
    runtime::handoff(this, [&] { StartWrite(item.get()); });
  }
}

void SubscribeStream::tick() {
  {
    core::MutexLock lock(mutex_);
    if (!wrote_since_tick_) heartbeat_due_ = true;
    wrote_since_tick_ = false;
  }
  pump();
}

void SubscribeStream::announce_index_basis(std::uint64_t t) {
  {
    core::MutexLock lock(mutex_);
    // Only the highest basis is kept, so announcements that pile up behind a write go out as one.
    if (!pending_index_ || *pending_index_ < t) pending_index_ = t;
  }
  pump();
}

void SubscribeStream::end(grpc::Status status, std::uint64_t after_items) {
  {
    core::MutexLock lock(mutex_);
    // items_ counts finished writes, so one in flight counts among the after_items: with 3 done
    // and after_items 2, the stream ends at 5.
    end_after_ = items_ + after_items;
    end_status_ = std::move(status);
  }
  pump();
}

void SubscribeStream::OnWriteDone(bool ok) {
  runtime::handoff_acquire(this);
  {
    core::MutexLock lock(mutex_);
    writing_ = false;
    current_.reset();
    if (ok) {
      ++items_;
    } else if (!finished_) {
      // The client is gone; nothing more can be written.
      end_after_ = items_;
      end_status_ = grpc::Status::CANCELLED;
    }
  }
  pump();
}

void SubscribeStream::OnCancel() {
  runtime::handoff_acquire(this);
  {
    core::MutexLock lock(mutex_);
    if (finished_) return;
    end_after_ = items_;
    end_status_ = grpc::Status::CANCELLED;
  }
  pump();
}

void SubscribeStream::OnDone() {
  runtime::handoff_acquire(this);
  // Unregistered before the delete, so that the database does not keep a pointer to a freed
  // stream.
  database_->remove_stream(this);
  delete this;
}

}  // namespace zetrel::transactor
