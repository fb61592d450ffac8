// The action hotkeys: switching the overlay's mode, showing and hiding the
// side windows, and stepping through the armed nets.
#include <fmt/format.h>

#include "base/log.h"
#include "hotkeys/internal.h"

namespace quorix {

void run_action(Dispatcher& d, Action action) {
  SideWindows& windows = *d.side_windows.load();
  switch (action) {
    case Action::OverlayInteractive: {
      Status s = windows.set_overlay_mode(!windows.overlay_interactive());
      if (!s) log(fmt::format("[hotkey] {}", s.error()));
      return;
    }
    case Action::NetNext:
      hk::eval_in_main(d.app, hk::page_call("cycleNet", "1"));
      return;
    case Action::NetPrev:
      hk::eval_in_main(d.app, hk::page_call("cycleNet", "-1"));
      return;
    case Action::OverlayVisible:
    case Action::RosterVisible: {
      // The side window the action belongs to is the side-window table's to say.
      auto r = windows.toggle(action);
      if (!r) log(fmt::format("[hotkey] {}", r.error()));
      return;
    }
  }
}

}  // namespace quorix
