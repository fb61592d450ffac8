// The setup step: configuration, managed state, input threads, windows, tray,
// restore and update work, in this order.
#include <fmt/format.h>

#include "base/log.h"
#include "config/config.h"
#include "hotkeys/hotkeys.h"
#include "hotkeys/x11/x11_input.h"
#include "joystick/hidraw/hidraw.h"
#include "main/side_windows.h"
#include "main/startup.h"
#include "main/windows.h"
#include "overlay/overlay.h"
#include "update/update.h"

namespace quorix {

Status setup(Shell& shell, const AppContext& context, CommandEnv& env) {
  if (!env.side_windows || !env.overlay_mode) return fail("the side-window state was never registered");
  // Configuration directory, quorix.json, the start line.
  auto dir = app_data_dir();
  if (!dir) {
    return fail("no config directory available: none of APPDATA, XDG_CONFIG_HOME or HOME names a folder");
  }
  Config config = load_config(*dir);
  log(fmt::format("[boot] QUORIX {} starting, config_dir={}, origin={}", context.identity.version, dir->string(),
                  config.server_origin));

  // Managed state: the live configuration, and the dispatcher with a copy of
  // it. The input threads are never joined, so the input platform is kept for
  // the life of the process: no exit-time destructor pulls it from under them.
  env.config = std::make_shared<LiveConfig>(*dir, config);
  static InputPlatform* const input = make_x11_input_platform().release();
  env.dispatcher = make_dispatcher(*env.app, *input, config);
  // The action hotkeys drive the side windows from the first key on; until
  // they are built, each answers that it was not created at startup.
  overlay::WindowService& windows = *env.side_windows;
  static const std::unique_ptr<SideWindows> hotkey_windows = make_hotkey_windows(windows, *env.overlay_mode);
  use_side_windows(*env.dispatcher, *hotkey_windows);

  // Input threads, each channel's sender in its slot before its
  // producer starts; one that cannot start ends start-up.
  if (auto s = start_input_threads(env.dispatcher, start_controller_input); !s) return s;

  // The main window; closing it ends the program.
  if (auto s = shell.build_window(main_window_spec(context, config, [&env] { clear_typing_flag(env); })); !s) {
    return s;
  }
  shell.watch_window("main", WindowEvents{
                                 .on_close_requested =
                                     [&env] {
                                       main_window_closing(env);
                                       return true;
                                     },
                                 .on_destroyed = [&env] { main_window_destroyed(env); },
                             });

  // The Hotkeys window, built hidden; the program runs on without it.
  if (auto s = shell.build_window(settings_window_spec([&env] { end_key_tests(env); })); !s) {
    log(fmt::format("[boot] settings prebuild FAILED: {}", s.error()));
  } else {
    // Hidden, it can stop no test: whatever its page knew, the test ends.
    shell.watch_window("settings", WindowEvents{
                                       .on_close_requested = [&env] { return settings_window_closing(env); },
                                       .on_hidden = [&env] { end_key_tests(env); },
                                   });
    log(fmt::format("[boot] settings window prebuilt, url={}", shell.window_url("settings")));
  }

  // The side windows (overlay, roster, cam), hidden; after a failed build none
  // of them hides on close, so what was built really closes.
  if (auto s = overlay::prebuild_side_windows(windows, *env.overlay_mode, config); !s) {
    log(fmt::format("[boot] overlay prebuild failed: {}", s.error()));
  } else {
    std::string labels;  // "overlay + roster + cam": the table's, so a new side window joins the line
    for (const overlay::SideWindow& w : overlay::side_windows()) {
      labels += labels.empty() ? std::string(w.label) : fmt::format(" + {}", w.label);
      if (!windows.exists(w.label)) continue;
      shell.watch_window(w.label, WindowEvents{
                                      .on_close_requested =
                                          [&env, &windows, label = w.label] {
                                            return overlay::close_side_window(windows, *env.overlay_mode, label,
                                                                              env.config.get());
                                          },
                                  });
    }
    log(fmt::format("[boot] {} prebuilt", labels));
  }

  // Tray. A missing window icon is fatal; a missing tray host is not.
  if (context.window_icon_png.empty()) return fail("no window icon");
  TraySpec tray{"quorix",
                "QUORIX",
                context.window_icon_png,
                {{"show", "Open QUORIX"}, {"quit", "Quit QUORIX"}},
                [&env](const std::string& id) { on_tray_menu(env, id); }};
  if (auto s = shell.create_tray(tray); !s) {
    log(fmt::format("[boot] tray icon unavailable: {}", s.error()));
  } else {
    log("[boot] tray icon ready");
  }

  // The side windows saved visible come back (the overlay click-through).
  overlay::restore_side_windows(windows, *env.overlay_mode, config);

  // Binding warnings.
  if (auto warnings = binding_warnings(config)) log("[boot] " + *warnings);

  // Update work, last, so its notices to "main" have a receiver.
  update::spawn_launch_update(env.update_host);
  update::start_update_sweep(std::string(update::kPackageName), context.identity.version);
  update::start_update_loop(env.update_host);

  // `config` goes out of scope; the live configuration and the dispatcher
  // keep theirs.
  return Status::success();
}

void on_exit(CommandEnv& env) {
  release_held_binds(env);
  save_side_window_positions(env);
  detach_input_from_shell(env);
}

void on_tray_menu(CommandEnv& env, const std::string& id) {
  if (id == "show") {
    if (!env.app->window_exists("main")) return;
    env.app->show_window("main", true);
    env.app->unminimize("main");
    env.app->set_focus("main");
  } else if (id == "quit") {
    release_held_binds(env);
    env.app->exit(0);
  }
}

}  // namespace quorix
