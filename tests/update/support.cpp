/*
 * Backs the update tests with real files, keys, processes and sockets. Key, signature and
 * certificate steps all run command-line tools through one spawn helper and turn a nonzero status
 * into an exception, so a test does not go on with a half-made fixture. The HTTPS server accepts
 * on one thread and answers each connection on its own worker; routes, recorded requests and the
 * worker list sit behind one mutex. The fake host journals calls in order under a mutex of its own
 * and joins its task threads before it goes away. Certificates must exist before the server is
 * built, because its constructor loads them.
 */
#include "update/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quorix::test {

ScratchDir::ScratchDir() {
  std::string pattern = "/tmp/quorix-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer; the length stays
  // the same.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error_code a failed removal is ignored instead of throwing out of the destructor,
  // which would end the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Blocks until the program ends. An exit status of 3 returns 3, while a failed spawn or a death by
// signal returns -1. argv must not be empty, since args[0] names the program to look up in PATH.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that prompts reads end of file here instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string; LogCapture relies on this before a log
// exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string base64(const std::string& bytes) {
  // The encoded length counts the closing NUL: 3 bytes need 5, four characters and the NUL, which
  // the resize below cuts off.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

MinisignKey::MinisignKey(const fs::path& dir) : pub_(dir / "release.pub"), sec_(dir / "release.key") {
  // -W makes a key without a password, so later signing needs no input; -f replaces an existing
  // pair.
  if (run_program({"minisign", "-G", "-f", "-W", "-p", pub_.string(), "-s", sec_.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
}

std::string MinisignKey::pubkey_setting() const { return base64(read_file(pub_)); }

std::string MinisignKey::sign(const fs::path& file, const std::string& trusted_comment, bool legacy) const {
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", sec_.string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return base64(read_file(sig));
}

std::string installer_comment(const std::string& version) {
  return fmt::format("timestamp:1700000000\tfile:QUORIX_{}_x64-setup.exe\thashed", version);
}

TestCa::TestCa(const fs::path& dir)
    : ca_cert(dir / "ca.pem"), server_cert(dir / "server.pem"), server_key(dir / "server.key") {
  fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  // Clients connect by address, so the certificate needs the IP entry; a DNS name alone would not
  // match 127.0.0.1.
  write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The order matters: the last step signs the server's request with the CA key and certificate
  // from the first. -nodes leaves the keys unencrypted, so no step asks for a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       ca_key.string(), "-out", ca_cert.string(), "-days", "2", "-subj", "/CN=QUORIX test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey", ca_key.string(),
       "-CAcreateserial", "-out", server_cert.string(), "-days", "2", "-extfile", ext.string()},
  };
  for (const auto& step : steps)
    if (run_program(step) != 0) throw std::runtime_error("openssl failed: " + step[1]);
}

TlsServer::TlsServer(const TestCa& ca) {
  ::signal(SIGPIPE, SIG_IGN);  // clients hang up mid-body on purpose
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, ca.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("TLS server setup failed");
  ctx_ = ctx;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so the kernel picks a free one and getsockname reads it back; servers in
  // parallel runs do not collide.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listener and its workers use the TLS context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
  // The acceptor notices the flag within one 50 ms poll. Once it is joined no worker can be added,
  // so the list is walked without the lock; the context is freed only after the workers that use
  // it have ended.
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// The key must equal the request target exactly, query included. Replacing a route leaves a
// response already under way on its old one.
void TlsServer::route(const std::string& path, Route r) {
  std::lock_guard<std::mutex> g(lock_);
  routes_[path] = std::make_shared<const Route>(std::move(r));
}

std::string TlsServer::url(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

std::vector<std::string> TlsServer::requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

void TlsServer::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(lock_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  auto done = [&] {
    SSL_free(ssl);
    ::close(fd);
  };
  // A client that rejects the certificate ends here, so its attempt does not appear in requests().
  if (SSL_accept(ssl) != 1) return done();
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return done();
    request.append(buf, static_cast<size_t>(n));
  }
  // "GET /a.json HTTP/1.1" loses everything up to the first space, then everything from the next,
  // leaving "/a.json".
  std::string target = request.substr(request.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  std::shared_ptr<const Route> found;
  {
    // The lock covers only recording and lookup, so a slow body does not hold up other
    // connections.
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(target);
    auto it = routes_.find(target);
    if (it != routes_.end()) found = it->second;
  }
  const Route missing{404, "no such file", std::nullopt, {}, {}};
  const Route& r = found ? *found : missing;
  std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", r.status);
  // With a 5-byte body, nullopt announces 5, while "99" announces 99 and the client sees the body
  // cut short.
  if (!r.content_length) head += fmt::format("Content-Length: {}\r\n", r.body.size());
  else if (!r.content_length->empty()) head += fmt::format("Content-Length: {}\r\n", *r.content_length);
  for (const auto& h : r.headers) head += h + "\r\n";
  head += "\r\n";
  auto send = [&](const char* p, size_t n) {
    while (n > 0) {
      // Writes are capped at one TLS record, which also keeps the int cast in range: 40000 bytes
      // go out as 16384, 16384 and 7232.
      int w = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 16384)));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  if (send(head.data(), head.size())) {
    if (r.trickle.count() == 0) {
      send(r.body.data(), r.body.size());
    } else {
      // Checking stop_ between bytes lets the destructor cut a long trickle short.
      for (size_t i = 0; i < r.body.size() && !stop_; ++i) {
        if (!send(&r.body[i], 1)) break;
        std::this_thread::sleep_for(r.trickle);
      }
    }
  }
  SSL_shutdown(ssl);
  done();
}

// Tasks may still call this object, so they are joined while its members are alive.
FakeHost::~FakeHost() { wait_for_tasks(); }

void FakeHost::note(std::string entry) {
  std::lock_guard<std::mutex> g(lock_);
  journal_.push_back(std::move(entry));
}

void FakeHost::emit_to_main(const std::string& event, const nlohmann::json& payload) {
  // note() takes lock_ itself and the mutex is not recursive, so it must run before the guard
  // below.
  note("emit " + event + " " + payload.dump());
  std::lock_guard<std::mutex> g(lock_);
  events_.push_back(payload);
}

void FakeHost::spawn_task(std::function<void()> task) {
  // Journaled before the thread starts, so this entry comes ahead of those the task writes.
  note("task");
  std::lock_guard<std::mutex> g(lock_);
  tasks_.emplace_back(std::move(task));
}

bool FakeHost::release_binds_and_save_positions() {
  note(shell_ready ? "release binds and save positions" : "shell not ready");
  return shell_ready;
}

void FakeHost::cleanup_before_exit() { note("cleanup before exit"); }

// Only records the code and returns, so the caller carries on past the exit.
void FakeHost::exit_process(int code) { note(fmt::format("exit {}", code)); }

// Joins outside the lock, because a running task needs it to journal or to spawn. The list is
// checked again after each join, which also catches tasks started by other tasks.
void FakeHost::wait_for_tasks() {
  while (true) {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (tasks_.empty()) return;
      t = std::move(tasks_.back());
      tasks_.pop_back();
    }
    t.join();
  }
}

std::vector<std::string> FakeHost::journal() {
  std::lock_guard<std::mutex> g(lock_);
  return journal_;
}

std::vector<nlohmann::json> FakeHost::events() {
  std::lock_guard<std::mutex> g(lock_);
  return events_;
}

// The variable is set for the whole process, so the latest capture decides where the log goes.
LogCapture::LogCapture(const fs::path& dir) : file_(dir / "net.quorix.client" / "quorix.log") {
  ::setenv("APPDATA", dir.c_str(), 1);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(file_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Matches a whole line, not a part of one.
bool LogCapture::has(const std::string& line) const {
  for (const auto& l : lines())
    if (l == line) return true;
  return false;
}

}  // namespace quorix::test
