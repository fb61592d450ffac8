// A program that runs the start-up install with a real process exit, so the
// hand-off to the installer can be watched from outside.
// Arguments: manifest URL, pubkey setting, CA file, the installed program.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "update/update.h"

namespace {

class ProcessHost : public quorix::update::UpdateHost {
 public:
  ProcessHost(std::string endpoint, std::string pubkey, std::string ca, std::string installed)
      : endpoint_(std::move(endpoint)), pubkey_(std::move(pubkey)), ca_(std::move(ca)), installed_(std::move(installed)) {}
  nlohmann::json plugin_settings() override {
    return {{"updater", {{"endpoints", {endpoint_}}, {"pubkey", pubkey_}, {"windows", {{"installMode", "passive"}}}}}};
  }
  quorix::update::UpdaterOptions updater_options() override {
    quorix::update::UpdaterOptions o;
    o.ca_file = ca_;
    o.installed_program = installed_;
    return o;
  }
  std::string app_version() override { return "1.2.2"; }
  quorix::update::UpdateNotice* update_notice() override { return &notice_; }
  void emit_to_main(const std::string& event, const nlohmann::json& payload) override {
    quorix::log("[probe] emit " + event + " " + payload.dump());
  }
  void spawn_task(std::function<void()> task) override { task_ = std::thread(std::move(task)); }
  bool release_binds_and_save_positions() override {
    quorix::log("[probe] released binds and saved positions");
    return true;
  }
  void cleanup_before_exit() override { quorix::log("[probe] cleaned up"); }
  void exit_process(int code) override { std::_Exit(code); }
  std::thread task_;

 private:
  std::string endpoint_, pubkey_, ca_, installed_;
  quorix::update::UpdateNotice notice_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  auto host = std::make_shared<ProcessHost>(argv[1], argv[2], argv[3], argv[4]);
  quorix::update::spawn_launch_update(host);
  host->task_.join();
  return 2;  // the install returned: no hand-off happened
}
