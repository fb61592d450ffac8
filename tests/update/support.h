// Test support for the self-update: scratch folders, the minisign command
// with a key pair made per test, a test certificate authority made with
// openssl, a loopback HTTPS server, and a fake shell host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/update.h"

namespace quorix::test {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs a program from an argument vector; its exit status (or -1).
int run_program(const std::vector<std::string>& argv);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);
std::string base64(const std::string& bytes);

// A key pair made by Debian's minisign command; signs with it.
class MinisignKey {
 public:
  explicit MinisignKey(const fs::path& dir);
  // The updater setting: base64 of the public-key file.
  std::string pubkey_setting() const;
  // The manifest form of a signature: base64 of the .minisig file.
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const;

 private:
  fs::path pub_, sec_;
};

// The trusted comment a release signature carries for a version's installer.
std::string installer_comment(const std::string& version);

// A certificate authority and a server certificate for 127.0.0.1, made with openssl.
struct TestCa {
  explicit TestCa(const fs::path& dir);
  fs::path ca_cert, server_cert, server_key;
};

struct Route {
  Route(int status_ = 200, std::string body_ = {}, std::optional<std::string> content_length_ = std::nullopt,
        std::vector<std::string> headers_ = {}, std::chrono::milliseconds trickle_ = {})
      : status(status_),
        body(std::move(body_)),
        content_length(std::move(content_length_)),
        headers(std::move(headers_)),
        trickle(trickle_) {}
  int status = 200;
  std::string body;
  // nullopt: the body's real length; "": no Content-Length (the body ends at close); else sent as is.
  std::optional<std::string> content_length;
  std::vector<std::string> headers;
  // When set, the body goes out one byte at a time with this pause between bytes.
  std::chrono::milliseconds trickle{0};
};

// HTTPS on 127.0.0.1 with the test CA's certificate; one answer per connection.
class TlsServer {
 public:
  explicit TlsServer(const TestCa& ca);
  ~TlsServer();
  void route(const std::string& path, Route r);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<std::string> requests();

 private:
  void accept_loop();
  void serve(int fd);
  void* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  // Shared, not copied per request: some bodies are the 64 MB download cap.
  std::map<std::string, std::shared_ptr<const Route>> routes_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A shell that records what the updater asks of it.
class FakeHost : public update::UpdateHost {
 public:
  ~FakeHost() override;
  nlohmann::json plugin_settings() override { return settings; }
  update::UpdaterOptions updater_options() override { return options; }
  std::string app_version() override { return version; }
  update::UpdateNotice* update_notice() override { return notice_registered ? &notice : nullptr; }
  void emit_to_main(const std::string& event, const nlohmann::json& payload) override;
  void spawn_task(std::function<void()> task) override;
  bool release_binds_and_save_positions() override;
  void cleanup_before_exit() override;
  void exit_process(int code) override;
  std::optional<update::InstallerFailure> installer_failure() override { return failure; }

  void wait_for_tasks();
  std::vector<std::string> journal();
  std::vector<nlohmann::json> events();

  nlohmann::json settings;
  update::UpdaterOptions options;
  std::string version = "1.2.2";
  update::UpdateNotice notice;
  bool notice_registered = true;
  bool shell_ready = true;
  std::optional<update::InstallerFailure> failure;

 private:
  void note(std::string entry);
  std::mutex lock_;
  std::vector<std::string> journal_;
  std::vector<nlohmann::json> events_;
  std::vector<std::thread> tasks_;
};

// Points the log at a scratch folder (through $APPDATA) and reads it back.
class LogCapture {
 public:
  explicit LogCapture(const fs::path& dir);
  std::vector<std::string> lines() const;
  bool has(const std::string& line) const;

 private:
  fs::path file_;
};

}  // namespace quorix::test
