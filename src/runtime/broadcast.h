#pragma once

// A multi-producer, multi-consumer broadcast channel with a bounded history.
// Every receiver sees every message sent after it subscribed, unless it falls
// more than `capacity` messages behind: it is then told how many it missed and
// resumes at the oldest message still held. A message sent while nobody
// listens is dropped.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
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
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    WaitQueue queue;
    const std::size_t capacity;
    std::deque<T> held;          // messages first_seq .. next_seq-1
    std::uint64_t first_seq = 0;
    std::uint64_t next_seq = 0;
    std::size_t receivers = 0;
    bool closed = false;
  };

 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->queue.mutex());
      --state_->receivers;
    }

    // The next message, or why there is none.
    asio::awaitable<std::expected<T, RecvError>> recv() {
      std::expected<T, RecvError> out(std::unexpect, RecvError{RecvError::Kind::Closed});
      auto ready = [&] {
        State& s = *state_;
        if (next_ < s.first_seq) {
          out = std::unexpected(RecvError{RecvError::Kind::Lagged, s.first_seq - next_});
          next_ = s.first_seq;
        } else if (next_ < s.next_seq) {
          out = s.held[next_ - s.first_seq];
          ++next_;
        } else if (!s.closed) {
          return false;
        }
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
  // Closes the channel: receivers drain what is held, then see Closed.
  ~Broadcast() {
    std::lock_guard lock(state_->queue.mutex());
    state_->closed = true;
    state_->queue.wake_all_locked();
  }

  // Returns how many receivers the message was offered to; 0 means it was
  // dropped because nobody listens.
  std::size_t send(T value) {
    State& s = *state_;
    std::lock_guard lock(s.queue.mutex());
    if (s.receivers == 0) return 0;
    s.held.push_back(std::move(value));
    ++s.next_seq;
    if (s.held.size() > s.capacity) {
      s.held.pop_front();
      ++s.first_seq;
    }
    s.queue.wake_all_locked();
    return s.receivers;
  }

  // A receiver of every message sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->queue.mutex());
    ++state_->receivers;
    return Receiver(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zetrel::runtime
