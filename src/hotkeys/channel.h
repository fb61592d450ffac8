// An unbounded first-in first-out channel between one input capture and its
// dispatch thread. Sending never blocks (the capture must hand its event on
// at once); receiving blocks, and reports the channel closed once it is empty
// and every sender is gone.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorix {

namespace hk_detail {
template <class T>
struct ChannelCore {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace hk_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<hk_detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // False, with no effect, once the receiver is gone.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard<std::mutex> g(core_->lock);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard<std::mutex> g(core_->lock);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> g(core_->lock);
      --core_->senders;
    }
    core_->ready.notify_all();
    core_.reset();
  }
  std::shared_ptr<hk_detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<hk_detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value in send order, or nothing once the channel is closed.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> g(core_->lock);
    core_->ready.wait(g, [this] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }

 private:
  void close() {
    if (!core_) return;
    std::lock_guard<std::mutex> g(core_->lock);
    core_->receiver_alive = false;
    core_->queue.clear();
  }
  std::shared_ptr<hk_detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<hk_detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// A process-wide slot holding a channel's sending end, behind its own lock.
template <class T>
class SenderSlot {
 public:
  // Releases a sending end already there. (An assignment: a reset and then an
  // emplace reads to GCC 14 as a use of the emptied slot.)
  void put(Sender<T> sender) {
    std::lock_guard<std::mutex> g(lock_);
    sender_ = std::move(sender);
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    sender_.reset();
  }
  // Runs make() and sends its value under the slot's lock; nothing when empty.
  template <class Make>
  void send_with(Make make) {
    std::lock_guard<std::mutex> g(lock_);
    if (sender_) sender_->send(make());
  }

 private:
  std::mutex lock_;
  std::optional<Sender<T>> sender_;
};

}  // namespace quorix
