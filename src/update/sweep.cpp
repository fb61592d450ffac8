// One pass over the temporary folder that removes the folders earlier
// hand-offs left behind. Entries are examined without following links, and
// only folders this user owns are removed.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "update/signature.h"
#include "update/update.h"

namespace quorix::update {
namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes parent_fd/name and everything in it, never leaving the tree through a link.
bool remove_tree_at(int parent_fd, const char* name) {
  // O_NOFOLLOW makes the open fail if the name is a link, and everything below is then reached
  // through this descriptor instead of a path that could be swapped.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns fd and closedir closes it; only the failure branch closes it by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  // One failure does not stop the loop: the remaining entries are still removed, but the folder
  // itself is then kept and the answer is false.
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    // Following ".." would take the recursion out of the tree.
    if (n == "." || n == "..") continue;
    struct stat st;
    // The entry itself is examined, so a link to a folder is not a directory here and only the
    // link is unlinked.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode))
      ok = remove_tree_at(fd, e->d_name) && ok;
    else if (::unlinkat(fd, e->d_name, 0) != 0)
      ok = false;
  }
  ::closedir(dir);
  return ok && ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

bool remove_folder(const std::filesystem::path& path) {
  int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return false;
  bool ok = remove_tree_at(parent, path.filename().c_str());
  ::close(parent);
  return ok;
}

}  // namespace

// Takes apart the names Updater::install creates: "QUORIX-1.4.0-updater-a1B2c3" gives "1.4.0". The
// version must be exactly three dot-separated runs of digits, and any other name gives nullopt,
// which keeps the entry from being swept.
std::optional<std::string> leftover_folder_version(std::string_view name, std::string_view package_name) {
  if (!detail::valid_utf8(name)) return std::nullopt;
  // The name must be longer than the package name, or reading the character after it would run
  // past the end.
  if (name.size() <= package_name.size() || name.substr(0, package_name.size()) != package_name ||
      name[package_name.size()] != '-')
    return std::nullopt;
  std::string_view rest = name.substr(package_name.size() + 1);
  static constexpr std::string_view kMarker = "-updater-";
  size_t at = rest.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view version = rest.substr(0, at), suffix = rest.substr(at + kMarker.size());
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return std::nullopt;
  // Six characters, the length of the XXXXXX that mkdtemp fills in.
  if (suffix.size() != 6) return std::nullopt;
  for (char c : suffix)
    if (!is_alnum(c)) return std::nullopt;
  return std::string(version);
}

std::size_t sweep_updater_folders(const std::string& package_name, const std::string& running_version,
                                  const SweepFs& fs) {
  DIR* dir = ::opendir(fs.temp_dir.c_str());
  if (!dir) return 0;
  // Borrowed from dir, which closes it; it must not be closed separately.
  int dfd = ::dirfd(dir);
  std::size_t removed = 0;
  while (dirent* e = ::readdir(dir)) {
    auto version = leftover_folder_version(e->d_name, package_name);
    // A folder of the running version stays, whatever its age.
    if (!version || *version == running_version) continue;
    struct stat st;
    // An entry that has vanished since it was listed is skipped.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link is never followed; another user's folder is never touched.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A folder dated in the future is kept, and this test also keeps the subtraction from going
    // negative. At 599 seconds old a folder stays; at 600 it goes.
    if (written > fs.now || fs.now - written < kSweepMinAge) continue;
    if (fs.remove_folder(fs.temp_dir / e->d_name)) ++removed;
  }
  ::closedir(dir);
  if (removed > 0) log(fmt::format("[update] removed {} leftover updater folder(s) from %TEMP%", removed));
  return removed;
}

// Supplies the real temporary folder, clock and remover to the pass above. If the temporary folder
// cannot be found, nothing is swept and nothing is logged.
void sweep_updater_folders(const std::string& package_name, const std::string& running_version) {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  sweep_updater_folders(package_name, running_version, SweepFs{temp, std::chrono::system_clock::now(), remove_folder});
}

void start_update_sweep(std::string package_name, std::string running_version) {
  try {
    // The strings are moved into the task because it may run after this call has returned.
    spawn_named("quorix-update-sweep",
                [package_name = std::move(package_name), running_version = std::move(running_version)] {
                  sweep_updater_folders(package_name, running_version);
                });
  } catch (...) {
    // No sweep at this start; the next start tries again.
  }
}

}  // namespace quorix::update
