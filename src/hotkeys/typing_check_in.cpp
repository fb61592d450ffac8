// Bodies of the comms page's typing and check-in commands.
#include "hotkeys/internal.h"

namespace quorix {

void set_typing(Dispatcher& d, bool typing) {
  if (typing) {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> guard(d.lock);
      ids = held_binds_of_kind(d.state, HeldKind::Keyboard);
    }
    for (const std::string& id : ids) release_bind(d, id);
  }
  d.typing.exchange(typing);
}

void webview_ping(Dispatcher& d, bool signed_in) {
  d.last_check_in.stamp(d.input.steady_millis());
  d.signed_in.store(signed_in);
}

}  // namespace quorix
