#pragma once

// A multi-producer, multi-consumer broadcast channel with a bounded history.
// Every receiver sees every message sent after it subscribed, unless it falls
// more than `capacity` messages behind: it is then told how many it missed and
// resumes at the oldest message still held. A message sent while nobody
// listens is dropped.
//
// The channel holds a message only while some current receiver has yet to
// read it: once every receiver has read it (or a receiver that had not is
// dropped), the channel lets go of it at once. Messages may be large values
// (whole database values), so nothing stays alive merely for being recent.
//
// Any thread may send, subscribe or drop a receiver; one receiver is read by
// one task at a time.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/wait_queue.h"

namespace zetrel::runtime {

struct RecvError {
  enum class Kind : std::uint8_t {
    Lagged,     // `missed` messages were overwritten before this receiver read them
    Closed,     // the sender is gone and every held message has been read
    Cancelled,  // the wait was cancelled
  };
  Kind kind;
  std::uint64_t missed = 0;
};

template <class T>
class Broadcast {
  // Everything but `capacity` is guarded by queue.mutex().
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    WaitQueue queue;
    const std::size_t capacity;
    std::deque<T> held;          // messages first_seq .. next_seq-1
    std::uint64_t first_seq = 0;
    std::uint64_t next_seq = 0;
    std::size_t receivers = 0;
    // How many receivers will read next the message with each sequence
    // number (a receiver that lagged past first_seq counts at its old
    // position until it reads again).
    std::map<std::uint64_t, std::size_t> positions;
    bool closed = false;

    void move_locked(std::optional<std::uint64_t> from, std::optional<std::uint64_t> to) {
      if (from) {
        auto it = positions.find(*from);
        if (--it->second == 0) positions.erase(it);
      }
      if (to) ++positions[*to];
    }
    // Drops the held messages every current receiver has read; they are
    // handed to `dropped`, to be destroyed after the lock is released.
    void release_read_locked(std::deque<T>& dropped) {
      const std::uint64_t keep_from = positions.empty() ? next_seq : positions.begin()->first;
      while (first_seq < keep_from && !held.empty()) {
        dropped.push_back(std::move(held.front()));
        held.pop_front();
        ++first_seq;
      }
    }
  };

 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::deque<T> dropped;
      core::MutexLock lock(state_->queue.mutex());
      --state_->receivers;
      state_->move_locked(next_, std::nullopt);
      state_->release_read_locked(dropped);
    }

    // The next message, or why there is none.
    asio::awaitable<std::expected<T, RecvError>> recv() {
      std::expected<T, RecvError> out(std::unexpect, RecvError{RecvError::Kind::Closed});
      // Runs under the mutex; the messages it releases are destroyed when
      // this frame's `dropped` is, after the mutex is released.
      std::deque<T> dropped;
      auto ready = [&] {
        State& s = *state_;
        const std::uint64_t was = next_;
        if (next_ < s.first_seq) {
          out = std::unexpected(RecvError{RecvError::Kind::Lagged, s.first_seq - next_});
          next_ = s.first_seq;
        } else if (next_ < s.next_seq) {
          out = s.held[next_ - s.first_seq];
          ++next_;
        } else {
          return s.closed;  // Closed once drained; otherwise wait
        }
        s.move_locked(was, next_);
        s.release_read_locked(dropped);
        return true;
      };
      if (!co_await state_->queue.wait_until(ready)) co_return std::unexpected(RecvError{RecvError::Kind::Cancelled});
      co_return out;
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity = kDefaultCapacity)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // Closes the channel: receivers drain what is held, then see Closed; later
  // sends are dropped. Idempotent and thread-safe.
  void close() {
    core::MutexLock lock(state_->queue.mutex());
    state_->closed = true;
    state_->queue.wake_all_locked();
  }

  // Returns how many receivers the message was offered to; 0 means it was
  // dropped because nobody listens.
  std::size_t send(T value) {
    State& s = *state_;
    std::deque<T> dropped;  // destroyed after the lock is released
    core::MutexLock lock(s.queue.mutex());
    if (s.receivers == 0 || s.closed) {
      dropped.push_back(std::move(value));
      return 0;
    }
    s.held.push_back(std::move(value));
    ++s.next_seq;
    if (s.held.size() > s.capacity) {
      dropped.push_back(std::move(s.held.front()));
      s.held.pop_front();
      ++s.first_seq;
    }
    s.queue.wake_all_locked();
    return s.receivers;
  }

  // A receiver of every message sent from now on.
  Receiver subscribe() {
    core::MutexLock lock(state_->queue.mutex());
    ++state_->receivers;
    state_->move_locked(std::nullopt, state_->next_seq);
    return Receiver(state_, state_->next_seq);
  }

  // Messages the channel holds now (sent, and not yet read by every
  // current receiver).
  std::size_t held_count() const {
    core::MutexLock lock(state_->queue.mutex());
    return state_->held.size();
  }

  std::size_t receiver_count() const {
    core::MutexLock lock(state_->queue.mutex());
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zetrel::runtime
