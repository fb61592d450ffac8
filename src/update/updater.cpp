// The updater component: the release manifest and the package over HTTPS with
// libcurl (system CA store, no redirects, time-outs and size caps), the
// minisign check, and the hand-off that starts the installer from an argument
// vector (start_program), never through a shell.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/user_env.h"
#include "update/update.h"

namespace quorix::update {
namespace {

// The manifest's platform key for this build.
#if defined(__x86_64__)
constexpr std::string_view kTarget = "linux-x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kTarget = "linux-aarch64";
#else
// On other machines the lookup uses this key, so a manifest without it ends in the "no package"
// failure of read_manifest.
constexpr std::string_view kTarget = "linux-unknown";
#endif

void init_curl() {
  // curl_global_init must run before any handle is made, and several threads may get here
  // together; call_once lets one run it while the others wait.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Standard reason phrases (the IANA HTTP status code registry).
std::string_view reason_phrase(long code) {
  // Used only to word error texts. A code without a registered phrase, such as 599, gets the
  // placeholder at the end.
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// The backticks are part of the message: a 404 reads "`Download request failed with status: 404
// Not Found`".
std::string status_error(long code) {
  return fmt::format("`Download request failed with status: {} {}`", code, reason_phrase(code));
}

// One GET: its body, the status and what the headers declared.
struct Transfer {
  // Grows piece by piece in on_body and is moved out to the caller on success.
  std::vector<unsigned char> body;
  std::optional<std::uint64_t> declared;
  // The status of the final answer; interim 1xx answers are not stored.
  long status = 0;
  // Set when on_header stops the transfer itself. Callers test it before curl's own result, which
  // would only report a failed write.
  bool bad_status = false;
  std::uint64_t cap = 0;  // 0: the caller watches the size itself
  bool over_cap = false;
  // Borrowed from the caller and must outlive the transfer; null for the manifest, which nobody
  // watches piece by piece.
  const ChunkCallback* on_chunk = nullptr;
  // The handle this transfer runs on, kept so that on_header can ask it for the status. Whoever
  // called make_request cleans it up.
  CURL* easy = nullptr;
  // curl writes its error text here through a stored pointer, so a Transfer must not move or end
  // while its handle lives.
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Turns a Content-Length value into a number: " 1024\r\n" gives 1024. An empty value, a sign, any
// other character or an overflow gives nullopt, which counts as no declared length.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The same test before multiplying as in the version parser, so a huge declared length cannot
    // wrap to a small one.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// curl calls this once for each header line, line end included and without a closing zero.
// Returning anything but the line's size aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->declared.reset();  // a new answer (after an interim one) starts afresh
    return line.size();
  }
  // The blank line ends one answer's headers, the point where its status is judged and before any
  // of its body arrives.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer such as 100 is followed by another status line, so the transfer goes on
    // and nothing is recorded.
    if (code >= 100 && code < 200) return line.size();
    t->status = code;
    // Redirects are not followed, so a 302 ends here as an error like a 404 does.
    if (code < 200 || code > 299) {
      t->bad_status = true;
      return 0;  // stops the transfer; the status becomes the error
    }
    return line.size();
  }
  static constexpr std::string_view kLength = "content-length:";
  // The line must be longer than the 15 characters of the name, which keeps the loop below within
  // it.
  if (line.size() > kLength.size()) {
    bool match = true;
    // Header names ignore case, so "Content-Length:" matches too. The cast matters because tolower
    // is undefined for negative character values.
    for (size_t i = 0; i < kLength.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != kLength[i]) match = false;
    if (match) t->declared = parse_length(line.substr(kLength.size()));
  }
  return line.size();
}

// Receives body pieces in order; returning fewer bytes than were given makes curl abort.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Checked before storing, so the body never grows past the cap. With a cap of 1048576 and
  // 1048000 bytes held, a piece of 1000 is refused. A body of exactly the cap is accepted.
  if (t->cap && t->body.size() + n > t->cap) {
    t->over_cap = true;
    return 0;
  }
  // The callback hears of a piece before it is stored. It cannot stop the transfer by itself; in a
  // download, keep_going does that.
  if (t->on_chunk) (*t->on_chunk)(n, t->declared);
  t->body.insert(t->body.end(), reinterpret_cast<unsigned char*>(data), reinterpret_cast<unsigned char*>(data) + n);
  return n;
}

std::string agent() { return fmt::format("{}-updater", kPackageName); }

// Prepares a GET but does not start it. The caller owns the returned handle. Because the handle
// keeps the addresses of t and its error buffer, t must stay in place until the handle is cleaned
// up. Null means curl could not make a handle.
CURL* make_request(Transfer& t, const std::string& url, const UpdaterOptions& options,
                   std::chrono::milliseconds total) {
  init_curl();
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  t.easy = h;
  // curl copies string options, so url and the temporary from agent() need not outlive these
  // calls.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limits the request to https. With redirects off as well, a server cannot send the request on
  // to another address.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the requested host; the peer check alone
  // accepts any certificate with a valid chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent().c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Limits the whole transfer, connecting included, while the option above limits only the
  // connection phase.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  return h;
}

// The buffer holds the more detailed text but may stay empty, in which case curl's general text
// for the code is used.
std::string curl_error(const Transfer& t, CURLcode rc) {
  return t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
}

// Blocks until the manifest is complete, has failed or has timed out. on_header and on_body do the
// work and leave their findings in t.
Result<std::vector<unsigned char>> fetch_manifest(const std::string& url, const UpdaterOptions& options) {
  Transfer t;
  t.cap = options.manifest_cap;
  CURL* h = make_request(t, url, options, options.manifest_timeout);
  if (!h) return Failure{"the HTTP client could not be set up"};
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  // The two flags come before rc: when a callback stops the transfer, rc only says that writing
  // failed, which would hide the real reason.
  if (t.bad_status) return Failure{fmt::format("the update server answered {} {}", t.status, reason_phrase(t.status))};
  if (t.over_cap) return Failure{fmt::format("the release manifest is larger than {} bytes", options.manifest_cap)};
  if (rc != CURLE_OK) return Failure{curl_error(t, rc)};
  return std::move(t.body);
}

// Checks only that the needed fields exist and are strings; Updater::check tests the version's
// grammar. The release's timeout stays unset, so the download falls back to the options' time-out.
Result<Release> read_manifest(const std::vector<unsigned char>& body) {
  // With exceptions turned off, broken JSON comes back as a discarded value instead of a throw.
  auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Failure{"the release manifest is not a JSON object"};
  auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return Failure{"the release manifest names no version"};
  Release r;
  r.version = version->get<std::string>();
  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object() || !platforms->contains(kTarget))
    return Failure{fmt::format("the release manifest has no package for {}", kTarget)};
  const auto& p = (*platforms)[std::string(kTarget)];
  if (!p.is_object() || !p.contains("url") || !p["url"].is_string() || !p.contains("signature") ||
      !p["signature"].is_string())
    return Failure{fmt::format("the release manifest's package for {} lacks its url or signature", kTarget)};
  r.download_url = p["url"].get<std::string>();
  r.signature = p["signature"].get<std::string>();
  return r;
}

// One hand-off at a time: the first flow to reach it ends the process.
std::mutex& handoff_lock() {
  // Static, so every Updater in the process shares this one lock.
  static std::mutex m;
  return m;
}

// A write may take only part of the data: if 6 of 10 bytes go out, the loop continues at p + 6
// with 4 left. An interrupted call is repeated.
bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The running program's real path, as the installer must find it.
Result<std::filesystem::path> own_program() {
  std::error_code ec;
  // On Linux this link names the file being executed, whatever the working folder or the name it
  // was started under.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failure{fmt::format("the running program cannot be found: {}", ec.message())};
  return exe;
}

}  // namespace

std::optional<std::string> check_installed_copy(const std::filesystem::path& program) {
  // Anything else (a build folder, a copied file) has no install an installer
  // could replace: handing off would end this program and start it unchanged,
  // to update again at its next start.
  auto bin = program.parent_path();
  std::error_code ec;
  // For /opt/q/bin/quorix the script looked for is /opt/q/share/quorix/uninstall.sh. An error
  // while looking counts as not installed, since the call with ec answers false instead of
  // throwing.
  if (program.filename() != "quorix" || bin.filename() != "bin" ||
      !std::filesystem::is_regular_file(bin.parent_path() / "share/quorix/uninstall.sh", ec))
    return fmt::format("QUORIX at {} was not installed (run from a build?); install the release with its installer",
                       program.string());
  // The folder is tested, not the program file, because putting a new file in place of an old one
  // needs write permission on the folder.
  if (::access(bin.c_str(), W_OK) != 0)
    return fmt::format("this user cannot write to {}; install the release with its installer as that folder's owner",
                       bin.string());
  return std::nullopt;
}

std::optional<InstallerFailure> take_installer_failure() {
  // Out of the user's environment too: an installer this run starts must not
  // report the last one's failure again.
  const std::optional<std::string> version = take_own_variable(kInstallFailedVar);
  // Both variables are taken before either is judged, so a reason without a version is cleared
  // away too.
  const std::optional<std::string> reason = take_own_variable(kInstallFailedReasonVar);
  std::optional<InstallerFailure> failure;
  // The version alone decides whether there is a failure; a missing or empty reason gets a
  // standard sentence.
  if (version && !version->empty())
    failure = InstallerFailure{*version, reason && !reason->empty() ? *reason : "the installer did not say why"};
  return failure;
}

// The total includes the new piece, so exactly 67108864 bytes pass and one more raises the flag. A
// declared length over the cap raises it at the first piece. The flag is never lowered here. The
// running total is not atomic, so only one thread may report pieces for a state.
void note_piece(DownloadState& state, std::uint64_t length, std::optional<std::uint64_t> declared) {
  state.received += length;
  if (state.received > kDownloadCap || (declared && *declared > kDownloadCap))
    state.too_large.store(true, std::memory_order_seq_cst);
}

Result<std::unique_ptr<Updater>> Updater::build(const nlohmann::json& plugin_settings, std::string_view running_version,
                                                UpdaterOptions options, InstallSeams seams) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Updater> u(new Updater());
  const nlohmann::json* s = nullptr;
  // Points into the caller's JSON, so it is used only during this call; what the Updater keeps is
  // copied out.
  if (plugin_settings.is_object() && plugin_settings.contains("updater")) s = &plugin_settings["updater"];
  if (!s || !s->is_object()) return Failure{"the updater settings are missing"};
  u->endpoints_ = read_update_endpoints(plugin_settings);
  if (u->endpoints_.empty()) return Failure{"no usable update endpoint is configured"};
  if (!s->contains("pubkey") || !(*s)["pubkey"].is_string()) return Failure{"no update verification key is configured"};
  auto key = parse_pubkey_setting((*s)["pubkey"].get<std::string>());
  if (!key.ok()) return Failure{key.error()};
  u->key_ = key.value();
  // Parsed once here, so check() can compare without handling an unreadable running version.
  auto running = parse_semver(running_version);
  if (!running) return Failure{fmt::format("the running version {} is not a semantic version", running_version)};
  u->running_ = *running;
  // A missing mode, or one that is not a string, leaves "passive" in force. A string naming any
  // other mode makes the build fail.
  std::string mode = "passive";
  if (s->contains("windows") && (*s)["windows"].is_object() && (*s)["windows"].contains("installMode") &&
      (*s)["windows"]["installMode"].is_string())
    mode = (*s)["windows"]["installMode"].get<std::string>();
  if (mode != "passive") return Failure{fmt::format("the install mode {} is not supported", mode)};
  u->install_arg_ = "--passive";
  u->options_ = std::move(options);
  u->seams_ = std::move(seams);
  return u;
}

// Asks the endpoints in order, and the first with a readable manifest and version decides, even
// when it offers nothing newer. Only failures move on to the next. If all fail, the caller gets
// the last one's reason.
Result<std::optional<Release>> Updater::check() {
  std::string last_error = "no update endpoint answered";
  for (const auto& endpoint : endpoints_) {
    auto body = fetch_manifest(endpoint.href, options_);
    if (!body.ok()) {
      last_error = body.error();
      continue;
    }
    auto release = read_manifest(body.value());
    if (!release.ok()) {
      last_error = release.error();
      continue;
    }
    auto version = parse_semver(release.value().version);
    if (!version) {
      last_error = fmt::format("the release manifest's version {} is not a semantic version", release.value().version);
      continue;
    }
    // Nothing newer is a success holding nullopt, not a Failure. Build identifiers do not count:
    // for a running 1.4.0, a manifest with 1.4.0+7 offers no update.
    if (compare_semver(*version, running_) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(release.value()));
  }
  return Failure{last_error};
}

Result<std::vector<unsigned char>> Updater::download(const Release& release, const ChunkCallback& on_chunk,
                                                     const CompleteCallback& on_complete,
                                                     const std::function<bool()>& keep_going) {
  // curl is handed the URL as parsed here, so it fetches what the origin rule saw.
  auto url = parse_url(release.download_url);
  if (!url) return Failure{fmt::format("the download address {} is not a URL", release.download_url)};
  Transfer t;
  // Only the address is kept, which holds because the transfer ends before this call returns. The
  // function must have a target, since on_body tests just the pointer and calling an empty
  // std::function throws.
  t.on_chunk = &on_chunk;
  // No cap is set on t, so the size limit of a download rests on keep_going turning false.
  CURL* h = make_request(t, url->href, options_, release.timeout.value_or(options_.download_timeout));
  if (!h) return Failure{"the HTTP client could not be set up"};
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, h);
  bool abandoned = false;
  std::optional<std::string> multi_error;
  // Drive the transfer ourselves so the size watch runs before every resume
  // and before every wait for the network.
  while (true) {
    // Asked before curl may read anything more, so no further piece is taken once the caller has
    // given up.
    if (!keep_going()) {
      abandoned = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    // Zero means the transfer has ended, in success or failure; which of the two is read from the
    // messages below.
    if (running == 0) break;
    // The pieces just delivered may have turned keep_going false through on_chunk. Asking again
    // avoids waiting on the network for a transfer that is to be dropped.
    if (!keep_going()) {
      abandoned = true;
      break;
    }
    // Wakes on network activity or after a second at most, so a change made by another thread is
    // noticed about that soon.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // curl_multi_perform reports only errors of the multi handle; the result of the transfer itself
  // arrives as a DONE message.
  CURLcode rc = CURLE_OK;
  if (!abandoned && !multi_error) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  // The easy handle leaves the multi handle before either is cleaned up, the order curl asks for.
  // This runs on every way out of the loop.
  curl_multi_remove_handle(multi, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
  // The caller's own stop comes first, so it is not reported as a network error.
  if (abandoned) return Failure{"abandoned"};
  if (multi_error) return Failure{*multi_error};
  if (t.bad_status) return Failure{status_error(t.status)};
  if (rc != CURLE_OK) return Failure{curl_error(t, rc)};
  // Reached only after a complete 2xx answer; the bytes are not verified yet.
  on_complete();
  // Covers a keep_going that turned false with the last piece or during the callback, when the
  // loop no longer asks.
  if (!keep_going()) return Failure{"abandoned"};
  // The bytes leave this method only after passing the check against the configured key.
  auto verified = verify_package(t.body, release.signature, key_);
  if (!verified.ok()) return Failure{verified.error()};
  return std::move(t.body);
}

Result<std::filesystem::path> Updater::program() const {
  return options_.installed_program ? Result<std::filesystem::path>(*options_.installed_program) : own_program();
}

std::optional<std::string> Updater::cannot_install() const {
  auto program = this->program();
  if (!program.ok()) return program.error();
  return check_installed_copy(program.value());
}

Result<std::monostate> Updater::install(const Release& release, const std::vector<unsigned char>& package) {
  // The version names a folder and a file: only a strict semantic version may.
  if (!parse_semver(release.version))
    return Failure{fmt::format("the release version {} is not a semantic version", release.version)};
  auto program = this->program();
  if (!program.ok()) return Failure{program.error()};
  // Decided before the download too; the folder may have changed since.
  if (auto why = check_installed_copy(program.value())) return Failure{*why};
  // Held to the end of the hand-off. A second flow waits here and goes on only if the first one
  // returns, as it does after a failure.
  std::lock_guard<std::mutex> one_at_a_time(handoff_lock());
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return Failure{fmt::format("the temporary folder cannot be found: {}", ec.message())};
  // mkdtemp replaces the six X in this string itself, so afterwards pattern holds the real folder
  // name. The layout must stay in step with leftover_folder_version, which recognises these
  // folders for the sweep.
  std::string pattern = (temp / fmt::format("{}-{}-updater-XXXXXX", kPackageName, release.version)).string();
  // mkdtemp makes the folder 0700 with a random letters-and-digits suffix.
  if (!::mkdtemp(pattern.data()))
    return Failure{
        fmt::format("the installer folder cannot be created in {}: {}", temp.string(), std::strerror(errno))};
  std::filesystem::path installer = std::filesystem::path(pattern) / expected_installer_name(release.version);
  // O_EXCL insists on a new file, and mode 0700 makes it executable for this user alone.
  int fd = ::open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  // Stops at the first step that fails, so errno still belongs to that step.
  bool written = fd >= 0 && write_all(fd, package.data(), package.size()) && ::fsync(fd) == 0;
  // Saved at once, because close and remove_all may change errno before the message is built.
  int saved = errno;
  // Must happen before the start: Linux refuses to execute a file that is still open for writing.
  if (fd >= 0) ::close(fd);
  if (!written) {
    // Nothing half-written is left for the next start to trip over.
    std::filesystem::remove_all(pattern, ec);
    return Failure{fmt::format("the installer cannot be written: {}", std::strerror(saved))};
  }

  // Runs only once the installer is completely on disk, so a failed write leaves the binds and
  // windows alone. If the start below fails, the hook has already run.
  if (seams_.before_exit) seams_.before_exit();

  // The user's environment, with the program to replace and this process,
  // which the installer waits for, named for it.
  auto started = start_program({installer.string(), install_arg_},
                               {fmt::format("{}={}", kInstalledProgramVar, program.value().string()),
                                fmt::format("{}={}", kProgramPidVar, ::getpid())});
  if (!started) return Failure{"the installer " + started.error()};
  // The folder is left in place because the installer runs from it; a later sweep can remove it.
  if (seams_.exit_process) seams_.exit_process(0);
  return std::monostate{};
}

}  // namespace quorix::update
