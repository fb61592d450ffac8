// The secure-text key store: one file per scope in <config>/trust/, written the
// way quorix.json is (a new temporary, fsync, rename over, fsync the folder).
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "config/config.h"

namespace fs = std::filesystem;

namespace quorix {
namespace {

std::mutex g_trust_save_lock;

// "could not write the kept keys: No space left on device (os error 28)"
Failure os_failure(std::string_view what, const std::error_code& ec) {
  return fail(fmt::format("{}: {} (os error {})", what, ec.message(), ec.value()));
}

// The scope becomes a file name: only the page's hash form is accepted, so no
// call can name a path of its own.
Status check_scope(std::string_view scope) {
  bool ok = scope.size() == 64;
  for (char c : scope) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return fail("a key store scope is 64 lowercase hex digits");
  return Status::success();
}

std::string temp_prefix(std::string_view scope) { return fmt::format("{}.json.tmp-", scope); }

// A save cut short between its temporary and the rename leaves the temporary;
// only old ones go, as a save of this scope may be running.
void sweep_temporaries(const fs::path& folder, std::string_view scope) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string prefix = temp_prefix(scope);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || now - st.st_mtime < 10 * 60) continue;
    file_system().remove(it->path());
  }
}

}  // namespace

Result<std::optional<std::string>> load_trust(const fs::path& dir, std::string_view scope) {
  if (Status s = check_scope(scope); !s) return fail(s.error());
  const fs::path folder = dir / std::string(kTrustDirName);
  sweep_temporaries(folder, scope);
  std::string text;
  std::error_code ec = file_system().read_file(folder / fmt::format("{}.json", scope), text, kTrustMaxBytes);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  if (ec == std::errc::file_too_large)
    return fail(fmt::format("the kept keys file is larger than {} MiB, so it was not read", kTrustMaxBytes >> 20));
  if (ec) return os_failure("could not read the kept keys", ec);
  return std::optional<std::string>(std::move(text));
}

Status save_trust(const fs::path& dir, std::string_view scope, std::string_view text) {
  if (Status s = check_scope(scope); !s) return s;
  if (text.size() > kTrustMaxBytes)
    return fail(fmt::format("the kept keys are {} bytes; the cap is {}", text.size(), kTrustMaxBytes));
  FileSystem& f = file_system();
  const fs::path folder = dir / std::string(kTrustDirName);
  if (auto ec = f.create_dirs(folder)) return os_failure("could not create the kept keys folder", ec);
  std::lock_guard<std::mutex> guard(g_trust_save_lock);
  if (auto ec = replace_file_synced(folder, temp_prefix(scope), text, folder / fmt::format("{}.json", scope)))
    return os_failure("could not write the kept keys", ec);
  return Status::success();
}

}  // namespace quorix
