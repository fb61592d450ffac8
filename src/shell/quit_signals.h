// SIGTERM and SIGINT, turned into a call on the GUI thread.
#pragma once

#include <functional>

class QObject;

namespace quorix {

// From now on SIGTERM and SIGINT run on_quit on the GUI thread (the handler
// only writes a byte to a pipe the event loop watches). The watch lives as long
// as `owner`. Without a pipe it logs why and leaves the signals as they are.
void watch_quit_signals(QObject* owner, std::function<void()> on_quit);

}  // namespace quorix
