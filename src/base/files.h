// Opening files of the configuration folder: only regular files, and never an
// open that can block (a FIFO or a device where a file belongs would otherwise
// hang the caller for good). No Qt.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quorix {

// The error for a path that holds something other than a regular file; its
// message names what is there ("not a regular file but a FIFO (named pipe)").
std::error_code not_regular_file_error(mode_t mode);
bool is_not_regular_file(const std::error_code& ec);

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_APPEND, ...), adding
// O_NONBLOCK and O_CLOEXEC, and keeps the descriptor only when it is a regular
// file; anything else is closed again and answered with
// not_regular_file_error. `follow_links` false adds O_NOFOLLOW, for files
// that only this program makes. `fd` is -1 on every failure.
std::error_code open_regular_file(const std::filesystem::path& path, int flags, int& fd, bool follow_links = true,
                                  mode_t create_mode = 0600);
// The same for `name` in the folder open at `dir_fd` (openat), never
// following a link there.
std::error_code open_regular_file_at(int dir_fd, const char* name, int flags, int& fd, mode_t create_mode = 0600);

// Reads the open file `fd` whole into `out`; more than `limit` bytes are
// refused with std::errc::file_too_large (out emptied), without reading
// further than one buffer past the limit.
std::error_code read_limited(int fd, std::string& out, size_t limit);

}  // namespace quorix
