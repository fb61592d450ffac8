// The running copy's side of the one-copy rule: a later start connects, sends
// the show request, and waits for the answer that the window is up.
#include "shell/other_starts.h"

#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/single_copy.h"
#include "shell/display_check.h"
#include "shell/shell.h"

namespace quorix {
namespace {

// One connection of a later start; it ends itself after the answer, on any
// other text, or when nothing complete came within the time a start waits.
void take_request(QObject* owner, int fd, std::shared_ptr<std::function<void()>> on_show) {
  // The timer is the notifier's child, so deleting the notifier ends both, along with the handlers
  // that hold `got` and `on_show`.
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
  auto* timer = new QTimer(notifier);
  auto got = std::make_shared<std::string>();
  // Once only: the timer can fire after the answer, before the notifier goes.
  auto finish = [notifier, timer, fd, done = std::make_shared<bool>(false)] {
    if (std::exchange(*done, true)) return;
    timer->stop();
    // Disabled before the close, so that the notifier never watches a closed descriptor. It is
    // deleted later because finish can run inside its own signal.
    notifier->setEnabled(false);
    notifier->deleteLater();
    ::close(fd);
  };
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, notifier, finish);
  timer->start(10000);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd, got, on_show, finish] {
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) got->append(buf, static_cast<size_t>(n));
    // A stream may deliver the request in pieces, so a short read waits for more. An end of stream
    // or an error falls through with incomplete text, fails the comparison and closes without an
    // answer; so does the request with even one extra byte.
    if (n > 0 && got->size() < kShowRequest.size()) return;
    if (*got == kShowRequest) {
      // Shown before the answer goes out, since the answer tells the other start that the window
      // is up.
      if (*on_show) (*on_show)();
      [[maybe_unused]] ssize_t sent = ::send(fd, kShownAnswer.data(), kShownAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    finish();
  });
}

}  // namespace

// Takes over the descriptors in `waiting`: they are answered without being read, after a single
// on_show for all of them, and closed. `listen_fd` is only watched, never closed here.
void answer_other_starts(QObject* owner, int listen_fd, std::vector<int> waiting, std::function<void()> on_show) {
  auto shared = std::make_shared<std::function<void()>>(std::move(on_show));
  if (!waiting.empty()) {
    // Runs from the event loop, not inside this call.
    QTimer::singleShot(0, owner, [waiting = std::move(waiting), shared] {
      if (*shared) (*shared)();
      for (int fd : waiting) {
        [[maybe_unused]] ssize_t sent =
            ::send(fd, kShownAnswer.data(), kShownAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
      }
    });
  }
  if (listen_fd < 0) return;
  auto* notifier = new QSocketNotifier(listen_fd, QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [owner, listen_fd, shared] {
    // Takes every queued connection per wake-up and stops on accept4's error, so `listen_fd` must
    // be non-blocking or the last pass would block the event loop.
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      take_request(owner, fd, shared);
    }
  });
}

void bring_to_front(QWidget& window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return;
  const auto w = static_cast<xcb_window_t>(window.winId());
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto atom = [c](const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
  };
  // A window manager names itself on the root window.
  auto* check = xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
  // The property holds one 32-bit window id, 4 bytes; when it is absent the length is 0.
  const bool managed = check && xcb_get_property_value_length(check) == 4;
  std::free(check);
  if (managed) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = 2;  // source: a direct user action
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // Under a manager the request goes to the root window with the substructure masks, which is
    // where the manager listens.
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else {
    // With no manager to ask, the window is raised and given the focus directly.
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
  }
  xcb_flush(c);
}

bool show_start_message(const std::string& title, const std::string& text) {
  if (!check_display()) return false;
  // QApplication keeps references to argc and argv, so they must outlive it. It is built here, so
  // no other may exist during the call.
  static int argc = 1;
  static char name[] = "quorix";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QMessageBox::warning(nullptr, QString::fromStdString(title), QString::fromStdString(text));
  return true;
}

}  // namespace quorix
