// Test support for the list and URL tests: the real HTTP test server on loopback
// (http_test_server.h), temporary folders, and the log written to a file (log_capture.h).
#pragma once

#include <cstdlib>
#include <string>

#include "../http_test_server.h"
#include "../log_capture.h"
#include "../test_files.h"

namespace test_support {

inline std::string MakeTempDir() { return test_files::MakeTempDir("dnsserver-acl-"); }
using test_files::ReadFile;
using test_files::WriteFile;

inline void RemoveTree(const std::string& dir) {
  if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace test_support
