// A file-system seam whose operations can be made to fail one by one; tests
// run as root, where permissions cannot stage such failures.
#pragma once

#include <functional>
#include <system_error>

#include "config/config.h"

namespace quorix::testing {

// Wraps the real file system: each override returns its preset error if the test set one, and
// otherwise passes the call on to FileSystem. Path-based and directory-relative forms of an
// operation share one error, so a test need not know which form the code under test uses. ScopedFs
// puts such an object in place for the length of a scope.
class FailingFs : public FileSystem {
 public:
  // A default error_code tests false, meaning no failure. A set one fails every matching call
  // until the test clears it.
  std::error_code fail_read, fail_write, fail_rename, fail_copy, fail_mkdir, fail_set_aside;
  int reads = 0;

  std::error_code read_file(const std::filesystem::path& p, std::string& out, size_t limit) override {
    // Counted before the error check, so failed reads count too.
    ++reads;
    if (fail_read) return fail_read;
    return FileSystem::read_file(p, out, limit);
  }
  std::error_code write_new_file_synced(const std::filesystem::path& dir, std::string_view prefix, std::string_view d,
                                        std::filesystem::path& created) override {
    if (fail_write) {
      // A full disk leaves a partly written file behind before the error.
      FileSystem::write_new_file_synced(dir, prefix, d.substr(0, d.size() / 2), created);
      return fail_write;
    }
    return FileSystem::write_new_file_synced(dir, prefix, d, created);
  }
  std::error_code rename_replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (fail_rename) return fail_rename;
    return FileSystem::rename_replace(a, b);
  }
  std::error_code copy_replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (fail_copy) return fail_copy;
    return FileSystem::copy_replace(a, b);
  }
  std::error_code read_file_at(int dir, const std::string& name, std::string& out, size_t limit) override {
    ++reads;
    if (fail_read) return fail_read;
    return FileSystem::read_file_at(dir, name, out, limit);
  }
  std::error_code write_new_file_synced_at(int dir, std::string_view prefix, std::string_view d,
                                           std::string& created) override {
    if (fail_write) {
      // Half the data is really written, 5 bytes of 10 or 2 of 5, and the result is dropped: the
      // caller gets fail_write either way.
      FileSystem::write_new_file_synced_at(dir, prefix, d.substr(0, d.size() / 2), created);
      return fail_write;
    }
    return FileSystem::write_new_file_synced_at(dir, prefix, d, created);
  }
  std::error_code rename_replace_at(int dir, const std::string& from, const std::string& to) override {
    if (fail_rename) return fail_rename;
    return FileSystem::rename_replace_at(dir, from, to);
  }
  std::error_code rename_noreplace_at(int dir, const std::string& from, const std::string& to) override {
    // Has its own error, so a test can fail this rename while rename_replace_at still works, or
    // the reverse.
    if (fail_set_aside) return fail_set_aside;
    return FileSystem::rename_noreplace_at(dir, from, to);
  }
  std::error_code create_dirs(const std::filesystem::path& d) override {
    if (fail_mkdir) return fail_mkdir;
    return FileSystem::create_dirs(d);
  }
};

// Installs a seam for one test's scope.
class ScopedFs {
 public:
  // Takes no ownership: the object must outlive this scope.
  explicit ScopedFs(FileSystem* fs) { set_file_system(fs); }
  // Sets null, not the seam that was there before, so an inner scope's end also ends an outer
  // one's.
  ~ScopedFs() { set_file_system(nullptr); }
};

}  // namespace quorix::testing
