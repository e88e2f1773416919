// A real HTTP server on loopback for the C++ tests of URL fetches and lists: tests/http_server.py
// run by /usr/bin/python3 on a free port, serving the files of a temporary folder, recording every
// request, stopped by its PID. HttpServerSuite shares one server among the tests of a suite.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "test_files.h"

extern char** environ;

namespace test_support {

// The HTTP server serves the files of its root folder; requests are listed by Requests().
class HttpTestServer {
 public:
  HttpTestServer() = default;
  ~HttpTestServer() { Stop(); }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  bool Start() {
    base_ = test_files::MakeTempDir("dnsserver-http-");
    root_ = base_ + "/root";
    if (base_.empty() || mkdir(root_.c_str(), 0700) != 0) return false;
    std::string portFile = base_ + "/port";
    std::string script = std::string(TEST_SOURCE_DIR) + "/http_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", script,      "--root", root_,
                                     "--port-file",      portFile, "--lifetime", "600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 200; ++i) {  // up to 10 s for the server to listen
      std::string port = test_files::ReadFile(portFile);
      if (!port.empty()) {
        port_ = std::atoi(port.c_str());
        return port_ > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::error_code ignored;
    if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
    base_.clear();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  void Serve(const std::string& name, const std::string& content) const {
    test_files::WriteFile(root_ + "/" + name, content);
  }
  void Remove(const std::string& name) const { unlink((root_ + "/" + name).c_str()); }
  // Paths requested so far, in order, the user agent of each, the status answered, the content
  // encoding of the body ("-": none) and the If-None-Match and If-Modified-Since sent ("-": none).
  std::vector<std::string> Requests() const { return Column(0); }
  std::vector<std::string> Agents() const { return Column(1); }
  std::vector<std::string> Statuses() const { return Column(2); }
  std::vector<std::string> Encodings() const { return Column(3); }
  std::vector<std::string> IfNoneMatch() const { return Column(4); }
  std::vector<std::string> IfModifiedSince() const { return Column(5); }

 private:
  std::vector<std::string> Column(int column) const {
    std::vector<std::string> out;
    std::istringstream in(test_files::ReadFile(base_ + "/requests.log"));
    std::string line;
    while (std::getline(in, line)) {
      size_t start = 0;
      for (int i = 0; i < column && start != std::string::npos; ++i) {
        start = line.find('\t', start);
        if (start != std::string::npos) ++start;
      }
      if (start == std::string::npos) {
        out.emplace_back();
        continue;
      }
      size_t end = line.find('\t', start);
      out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_;
  std::string root_;
};

// A suite whose tests share one HTTP test server, server_: started before the suite's first test,
// stopped after its last.
class HttpServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<HttpTestServer>();
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() { server_.reset(); }

  static inline std::unique_ptr<HttpTestServer> server_;
};

}  // namespace test_support
