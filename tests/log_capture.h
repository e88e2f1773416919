// The process log written to a file while a LogCapture lives, for the tests that check log lines.
// One capture at a time: the log of the process is one (StartLogAndWinsock / StopLogAndWinsock).
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "shell/log.h"
#include "test_files.h"

namespace test_support {

class LogCapture {
 public:
  // The log goes to a new file in a temporary folder of its own, removed at the end.
  LogCapture() : dir_(test_files::MakeTempDir("dnsserver-log-")), path_(dir_ + "/log.txt") {
    StartLogAndWinsock(path_.c_str());
  }
  // The log goes to path (emptied first), which stays when the capture ends.
  explicit LogCapture(const std::string& path) : path_(path) {
    test_files::WriteFile(path_, "");
    StartLogAndWinsock(path_.c_str());
  }
  ~LogCapture() {
    StopLogAndWinsock();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const { return test_files::ReadFile(path_); }
  // Empties the file; later lines start it again.
  void Clear() const { test_files::WriteFile(path_, ""); }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  // The lines that hold needle.
  std::vector<std::string> Lines(const std::string& needle) const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;  // empty when the file is the caller's
  std::string path_;
};

}  // namespace test_support
