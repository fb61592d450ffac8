// The controller channel: first in, first out, with a bound per controller.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <set>

#include "base/log.h"
#include "joystick/joystick.h"

namespace quorix {
namespace joy_detail {

// What one controller has in the queue.
struct Backlog {
  std::size_t waiting = 0;     // its control messages not yet received
  std::set<std::string> held;  // controls whose last message let in was a press
};

struct ChannelState {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<ControllerMessage> queue;
  std::map<std::string, Backlog, std::less<>> backlogs;  // by device; none once idle
  std::set<std::string, std::less<>> overflowed;         // devices whose overflow was logged
  bool sender_alive = true;
  bool receiver_alive = true;

  // Whether a control message goes into the queue. A press stays out once its
  // controller has kMaxControllerBacklog messages waiting or kMaxHeldControls
  // held; a release goes in exactly when its press did, so whatever reached
  // the dispatcher is let go there too. `first_overflow` is set when a press
  // is kept out for the first time from this device.
  bool admit(const ControllerMessage::Control& c, bool& first_overflow) {
    auto it = backlogs.find(c.device);
    if (!c.pressed) {
      if (it == backlogs.end() || !it->second.held.erase(c.control)) return false;
    } else {
      if (it == backlogs.end()) it = backlogs.try_emplace(c.device).first;
      Backlog& b = it->second;
      const bool room =
          b.waiting < kMaxControllerBacklog && (b.held.contains(c.control) || b.held.size() < kMaxHeldControls);
      if (!room) {
        first_overflow = overflowed.insert(c.device).second;
        return false;
      }
      b.held.insert(c.control);
    }
    ++it->second.waiting;
    return true;
  }

  void received(const ControllerMessage& m) {
    const auto* c = std::get_if<ControllerMessage::Control>(&m.kind);
    if (!c) return;
    auto it = backlogs.find(c->device);
    if (it == backlogs.end()) return;
    if (--it->second.waiting == 0 && it->second.held.empty()) backlogs.erase(it);
  }

  std::optional<ControllerMessage> pop() {
    if (queue.empty()) return std::nullopt;
    ControllerMessage m = std::move(queue.front());
    queue.pop_front();
    received(m);
    return m;
  }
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
  bool admitted = true, first_overflow = false;
  std::string device;
  {
    std::lock_guard g(state_->lock);
    if (!state_->receiver_alive) return false;
    if (const auto* c = std::get_if<ControllerMessage::Control>(&message.kind)) {
      admitted = state_->admit(*c, first_overflow);
      if (first_overflow) device = c->device;
    }
    if (admitted) state_->queue.push_back(std::move(message));
  }
  if (admitted) state_->ready.notify_one();
  if (first_overflow) {
    log(
        fmt::format("[hook] controller {} sent more than the hotkey dispatcher takes in ({} controls waiting or {} "
                    "held) -- dropped its presses beyond that; its releases still arrive, so nothing is left held",
                    device, kMaxControllerBacklog, kMaxHeldControls));
  }
  return true;
}

ControllerReceiver::ControllerReceiver(std::shared_ptr<joy_detail::ChannelState> state) : state_(std::move(state)) {}

ControllerReceiver::~ControllerReceiver() {
  if (!state_) return;
  std::lock_guard g(state_->lock);
  state_->receiver_alive = false;
  state_->queue.clear();
  state_->backlogs.clear();
}

std::optional<ControllerMessage> ControllerReceiver::recv() {
  if (!state_) return std::nullopt;
  std::unique_lock g(state_->lock);
  state_->ready.wait(g, [&] { return !state_->queue.empty() || !state_->sender_alive; });
  return state_->pop();
}

std::optional<ControllerMessage> ControllerReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!state_) return std::nullopt;
  std::unique_lock g(state_->lock);
  state_->ready.wait_for(g, timeout, [&] { return !state_->queue.empty() || !state_->sender_alive; });
  return state_->pop();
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
