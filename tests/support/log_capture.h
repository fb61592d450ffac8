// Points the program's log at a fresh folder for one test and reads it back.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorix::testing {

class LogCapture {
 public:
  LogCapture() { ::setenv("APPDATA", dir_.path().c_str(), 1); }
  ~LogCapture() { ::unsetenv("APPDATA"); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = read_all(dir_.path() / "net.quorix.client" / "quorix.log");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  // Lines that contain the text.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(const std::string& line) const {
    for (auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  TempDir dir_;
};

}  // namespace quorix::testing
