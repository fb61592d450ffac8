#include <condition_variable>
#include <deque>

#include "joystick/joystick.h"

namespace quorix {
namespace joy_detail {

struct ChannelState {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<ControllerMessage> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace joy_detail

ControllerSender::ControllerSender(std::shared_ptr<joy_detail::ChannelState> state) : state_(std::move(state)) {}

ControllerSender& ControllerSender::operator=(ControllerSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ControllerSender::~ControllerSender() { close(); }

void ControllerSender::close() {
  if (!state_) return;
  {
    std::lock_guard g(state_->lock);
    state_->sender_alive = false;
  }
  state_->ready.notify_all();
  state_.reset();
}

bool ControllerSender::send(ControllerMessage message) const {
  if (!state_) return false;
  {
    std::lock_guard g(state_->lock);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(message));
  }
  state_->ready.notify_one();
  return true;
}

ControllerReceiver::ControllerReceiver(std::shared_ptr<joy_detail::ChannelState> state) : state_(std::move(state)) {}

ControllerReceiver::~ControllerReceiver() {
  if (!state_) return;
  std::lock_guard g(state_->lock);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<ControllerMessage> ControllerReceiver::recv() {
  if (!state_) return std::nullopt;
  std::unique_lock g(state_->lock);
  state_->ready.wait(g, [&] { return !state_->queue.empty() || !state_->sender_alive; });
  if (state_->queue.empty()) return std::nullopt;
  ControllerMessage m = std::move(state_->queue.front());
  state_->queue.pop_front();
  return m;
}

std::optional<ControllerMessage> ControllerReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock g(state_->lock);
  state_->ready.wait_for(g, timeout, [&] { return !state_->queue.empty() || !state_->sender_alive; });
  if (state_->queue.empty()) return std::nullopt;
  ControllerMessage m = std::move(state_->queue.front());
  state_->queue.pop_front();
  return m;
}

std::pair<ControllerSender, ControllerReceiver> make_controller_channel() {
  auto state = std::make_shared<joy_detail::ChannelState>();
  return {ControllerSender(state), ControllerReceiver(state)};
}

void ControllerSenderSlot::fill(ControllerSender sender) {
  std::lock_guard g(lock_);
  sender_ = std::move(sender);
}

void ControllerSenderSlot::send(ControllerMessage message) {
  std::lock_guard g(lock_);
  if (sender_) sender_->send(std::move(message));
}

ControllerSenderSlot& controller_event_sender() {
  static ControllerSenderSlot slot;
  return slot;
}

void send_controller_message(ControllerMessage message) { controller_event_sender().send(std::move(message)); }

}  // namespace quorix
