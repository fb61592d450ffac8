// One running copy per configuration folder. The first start on a folder
// holds an flock on quorix.lock there (the kernel lets go when the process
// ends, however it ends), writes its process id into it and listens on
// quorix.sock beside it; a later start on the same folder asks that copy to
// show its main window instead of running a second copy over the same files
// and keys. The first copy answers at once, from a thread of its own, while
// its heavy start-up still runs: a start on a busy machine then knows the
// holder is alive and waits for it rather than calling it stuck. No Qt: the
// shell takes the socket over once the main window exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorix {

inline constexpr std::string_view kCopyLockName = "quorix.lock";
inline constexpr std::string_view kCopySocketName = "quorix.sock";
// What a later start sends, and what the running copy answers once its window is shown.
inline constexpr std::string_view kShowRequest = "show\n";
inline constexpr std::string_view kShownAnswer = "shown\n";
// What a copy that is still starting answers first; "shown" follows once its
// window exists.
inline constexpr std::string_view kStartingAnswer = "starting\n";

struct CopyClaim {
  enum class Kind : uint8_t {
    First,     // this process holds the folder; `listen_fd` takes the requests
    Shown,     // another copy holds it and has shown its window
    Starting,  // another copy holds it, is still starting and will show its window then
    Silent,    // another copy holds it and neither answered nor did any work
    Unlocked,  // no lock could be taken (`why`): this process runs without one
  };
  Kind kind = Kind::Unlocked;
  int listen_fd = -1;                   // First: a listening, non-blocking socket
  long holder_pid = 0;                  // Shown, Starting, Silent: the copy that holds the folder, 0 if unknown
  std::string why;                      // First without a socket, Silent, Unlocked
  std::string set_aside;                // First: what lay where the socket belongs, and where it went
  std::chrono::milliseconds waited{0};  // Silent: how long this start waited
};

struct CopyWaits {
  // A holder that neither answers nor uses the processor for this long is
  // taken for stuck.
  std::chrono::milliseconds answer{5000};
  // The longest a start waits for a holder that is alive: one that answered
  // that it is starting, or that keeps working without answering yet.
  std::chrono::milliseconds starting{60000};
  // Called once, when the holder turns out to be alive but not ready yet.
  std::function<void(long holder_pid)> on_waiting;
};

// Creates the folder (0700) if need be and claims it. While another copy holds
// the lock, asks it to show its window and waits as `waits` says; if that copy
// ends meanwhile, this one takes the folder over. Whatever lies where the
// socket belongs and is not a socket is moved aside (a link removed). Writes
// nothing else but the lock file (and the socket, when first).
CopyClaim claim_config_folder(const std::filesystem::path& dir, const CopyWaits& waits);
// Waits `wait` for an answer and no longer.
CopyClaim claim_config_folder(const std::filesystem::path& dir, std::chrono::milliseconds wait);

// The first copy's answers while it starts: from a thread of its own, each
// request to show is answered kStartingAnswer at once and kept. hand_over,
// once the main window exists, stops the thread and gives the socket and the
// kept requests (each still owed kShownAnswer) to whoever shows the window.
class StartAnswers {
 public:
  explicit StartAnswers(int listen_fd);
  ~StartAnswers();
  StartAnswers(const StartAnswers&) = delete;
  StartAnswers& operator=(const StartAnswers&) = delete;

  struct Handed {
    int listen_fd = -1;
    std::vector<int> waiting;  // connected later starts, each owed kShownAnswer
  };
  // Once; the caller owns every descriptor it returns.
  Handed hand_over();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorix
