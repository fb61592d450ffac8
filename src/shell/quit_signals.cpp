// The self-pipe behind the quit signals: a signal handler may only write.
#include "shell/quit_signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log.h"

namespace quorix {
namespace {

int g_signal_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

void watch_quit_signals(QObject* owner, std::function<void()> on_quit) {
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log(fmt::format("[boot] could not watch for SIGTERM ({}); the program ends on it without releasing binds",
                    std::strerror(errno)));
    return;
  }
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [on_quit = std::move(on_quit)] {
    char buf[16];
    while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
    }
    if (on_quit) on_quit();
  });
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace quorix
