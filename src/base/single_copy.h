// One running copy per configuration folder. The first start on a folder
// holds an flock on quorix.lock there (the kernel lets go when the process
// ends, however it ends) and listens on quorix.sock beside it; a later start
// on the same folder asks that copy to show its main window instead of running
// a second copy over the same files and keys. No Qt: the shell only watches
// the listening socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorix {

inline constexpr std::string_view kCopyLockName = "quorix.lock";
inline constexpr std::string_view kCopySocketName = "quorix.sock";
// What a later start sends, and what the running copy answers once its window is shown.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShownAnswer = "shown\n";

struct CopyClaim {
  enum class Kind : uint8_t {
    First,     // this process holds the folder; `listen_fd` takes the requests
    Shown,     // another copy holds it and has shown its window
    Silent,    // another copy holds it and did not answer in time
    Unlocked,  // no lock could be taken (`why`): this process runs without one
  };
  Kind kind = Kind::Unlocked;
  int listen_fd = -1;   // First: a listening, non-blocking socket
  long holder_pid = 0;  // Shown, Silent: the copy that holds the folder, 0 if unknown
  std::string why;      // Silent, Unlocked
};

// Creates the folder (0700) if need be and claims it. While another copy holds
// the lock, asks it to show its window until it answers or `wait` has passed;
// if that copy ends meanwhile, this one takes the folder over. Writes nothing
// but the lock file (and the socket, when first).
CopyClaim claim_config_folder(const std::filesystem::path& dir, std::chrono::milliseconds wait);

}  // namespace quorix
