// The self-update's view of the running program: settings from the
// application context, the notice, events to "main", the task pool, and the
// last release and position save before an installer takes over.
#include <unistd.h>

#include "context/context.h"
#include "main/startup.h"
#include "update/update.h"

namespace quorix {
namespace {

class AppUpdateHost : public update::UpdateHost {
 public:
  AppUpdateHost(const AppContext& context, CommandEnv& env, std::optional<update::InstallerFailure> installer_failure)
      : context_(context), env_(env), installer_failure_(std::move(installer_failure)) {}

  nlohmann::json plugin_settings() override { return updater_plugin_settings(context_); }
  update::UpdaterOptions updater_options() override {
    update::UpdaterOptions options;
    if (!context_.updater.test_ca_file.empty()) options.ca_file = context_.updater.test_ca_file;
    return options;
  }
  std::string app_version() override { return context_.identity.version; }
  update::UpdateNotice* update_notice() override { return env_.notice; }
  void emit_to_main(const std::string& event, const nlohmann::json& payload) override {
    if (env_.app) env_.app->emit_to("main", event, payload);
  }
  void spawn_task(std::function<void()> task) override {
    if (env_.app) env_.app->spawn_task(std::move(task));
  }
  bool release_binds_and_save_positions() override {
    if (!env_.dispatcher || !env_.config) return false;
    release_held_binds(env_);
    save_side_window_positions(env_);
    return true;
  }
  void cleanup_before_exit() override {}
  // The installer replaces this program: end at once, without the event
  // loop's exit handling, which already ran in release_binds_and_save_positions.
  void exit_process(int code) override { ::_exit(code); }
  std::optional<update::InstallerFailure> installer_failure() override { return installer_failure_; }

 private:
  const AppContext& context_;
  CommandEnv& env_;
  const std::optional<update::InstallerFailure> installer_failure_;
};

}  // namespace

std::shared_ptr<update::UpdateHost> make_update_host(const AppContext& context, CommandEnv& env,
                                                     std::optional<update::InstallerFailure> installer_failure) {
  return std::make_shared<AppUpdateHost>(context, env, std::move(installer_failure));
}

}  // namespace quorix
