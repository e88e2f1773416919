/*
 * Tests AccessLogWriter against real files in a directory made for each test. Lines go in through
 * Append from one or more threads. Each test calls Flush or Stop before reading the file, then
 * compares the lines read with the writer's counters: lines written, lines dropped for a full
 * buffer and lines dropped on a file error. The rotation cases move or delete the file under a
 * running writer, and one case limits the process's file size so that writes fail.
 */
#include "shell/access_log_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      // A last piece without a newline is kept with a marker, so a line cut off at the end of the
      // file fails any exact comparison.
      out.push_back(text.substr(at) + "<no line end>");
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class AccessLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name)
      if (ch == '/') ch = '_';
    // The test name goes into the directory name so each test has its own files. Parameterized
    // test names contain '/', which is replaced so the name stays a single path component.
    dir_ = std::string(::testing::TempDir()) + "access_log_writer_" + std::to_string(getpid()) + "_" + name;
    mkdir(dir_.c_str(), 0700);
    path_ = dir_ + "/access.log";
  }
  void TearDown() override {
    // Only these three names are removed; rmdir fails and leaves the directory if a test made any
    // other file.
    for (const char* name : {"/access.log", "/access.log.1", "/other.log"}) std::remove((dir_ + name).c_str());
    rmdir(dir_.c_str());
  }
  // Asserts that the line was accepted, so an unexpected drop fails at the line that caused it.
  static void Append(AccessLogWriter& w, const std::string& line) { ASSERT_TRUE(w.Append(line.data(), line.size())); }
  std::string dir_, path_;
};

TEST_F(AccessLogWriterTest, WritesEveryLineWholeAndInOrderFromSeveralThreads) {
  AccessLogWriter w;
  w.SetPath(path_.c_str());
  constexpr int kThreads = 4, kLines = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i);
        w.Append(line.data(), line.size());
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(w.Flush());
  const auto lines = Lines(ReadFile(path_));
  // Every line either reached the file or was counted as dropped for a full buffer; none may go
  // missing.
  EXPECT_EQ(lines.size() + w.DroppedBufferFull(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(w.LinesWritten(), lines.size());
  // Each thread's lines keep their order, and every line is whole.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    // Parsing the line and then rebuilding it catches a line split or joined with another.
    // ASSERT_GE instead of equality allows the gaps left by dropped lines while still requiring
    // each thread's lines in rising order.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i));
    ASSERT_GE(i, next[t]);
    next[t] = i + 1;
  }
}

TEST_F(AccessLogWriterTest, AFullBufferDropsWholeLinesAndCountsThem) {
  // The smallest buffer, and lines of half its size: the writer cannot keep up with them.
  AccessLogWriter w(1);
  w.SetPath(path_.c_str());
  const std::string big(AccessLogWriter::kMaxLine - 1, 'x');
  int accepted = 0;
  constexpr int kTotal = 2000;
  // Each refused Append returns false and is counted in DroppedBufferFull, so accepted plus
  // dropped must equal 2000.
  for (int i = 0; i < kTotal; ++i) accepted += w.Append(big.data(), big.size()) ? 1 : 0;
  ASSERT_TRUE(w.Flush());
  EXPECT_GT(w.DroppedBufferFull(), 0u);
  EXPECT_EQ(static_cast<uint64_t>(accepted) + w.DroppedBufferFull(), static_cast<uint64_t>(kTotal));
  const auto lines = Lines(ReadFile(path_));
  EXPECT_EQ(lines.size(), static_cast<size_t>(accepted));
  for (const auto& line : lines) ASSERT_EQ(line, big);
}

TEST_F(AccessLogWriterTest, LongLinesAreCutAndStillEndTheirLine) {
  AccessLogWriter w;
  w.SetPath(path_.c_str());
  // A line three times the limit must come out as its first kMaxLine - 1 characters and still end
  // with a newline, so "after" is read as a line of its own.
  const std::string huge(3 * AccessLogWriter::kMaxLine, 'y');
  Append(w, huge);
  Append(w, "after");
  ASSERT_TRUE(w.Flush());
  const auto lines = Lines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(AccessLogWriter::kMaxLine - 1, 'y'));
  EXPECT_EQ(lines[1], "after");
}

// A rotation: the file is moved away (or deleted); the writer starts a new one at the path, by
// itself within a second, or at once when asked to reopen.
struct RotationCase {
  const char* name;
  bool deleteIt;
  bool askReopen;
};

class AccessLogRotationTest : public AccessLogWriterTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(AccessLogRotationTest, ANewFileIsStartedAtThePath) {
  const RotationCase c = GetParam();
  AccessLogWriter w;
  w.SetPath(path_.c_str());
  Append(w, "before");
  ASSERT_TRUE(w.Flush());
  const std::string moved = path_ + ".1";
  if (c.deleteIt)
    ASSERT_EQ(std::remove(path_.c_str()), 0);
  else
    ASSERT_EQ(std::rename(path_.c_str(), moved.c_str()), 0);
  if (c.askReopen) w.Reopen();
  // Lines keep coming; within a little over a second they land in a new file at the path.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.askReopen ? 500 : 2500);
  bool recreated = false;
  while (!recreated && std::chrono::steady_clock::now() < deadline) {
    Append(w, "after");
    ASSERT_TRUE(w.Flush());
    struct stat st;
    recreated = stat(path_.c_str(), &st) == 0;
    if (!recreated) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(recreated) << c.name;
  Append(w, "last");
  ASSERT_TRUE(w.Flush());
  const auto fresh = Lines(ReadFile(path_));
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh.back(), "last");
  // The new file must not hold the line written before the rotation. When the file was moved, that
  // line opens the moved file, which may also hold "after" lines written before the switch.
  for (const auto& line : fresh) EXPECT_NE(line, "before");
  if (!c.deleteIt) {
    const auto old = Lines(ReadFile(moved));
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(old.front(), "before");
    for (const auto& line : old) EXPECT_TRUE(line == "before" || line == "after") << line;
  }
  // No line may be counted as lost to a file error across the rotation.
  EXPECT_EQ(w.DroppedFileError(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessLogRotationTest,
                         ::testing::Values(RotationCase{"moved", false, false}, RotationCase{"deleted", true, false},
                                           RotationCase{"moved, reopen", false, true},
                                           RotationCase{"deleted, reopen", true, true}),
                         [](const ::testing::TestParamInfo<RotationCase>& info) {
                           // gtest parameter names allow only letters, digits and underscores, so
                           // "moved, reopen" becomes "moved__reopen".
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A file that cannot grow (the file size limit of the process stands in for a full disk): the
// lines that do not fit are dropped and counted, and the file ends with a whole line.
TEST_F(AccessLogWriterTest, AFileThatCannotGrowKeepsWholeLinesOnly) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails instead and the writer sees an error.
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  constexpr rlim_t kLimit = 10000;
  AccessLogWriter w;
  w.SetPath(path_.c_str());
  rlimit small = saved;
  small.rlim_cur = kLimit;
  // The limit is lowered only after SetPath. Both the limit and the signal action are restored
  // before any assertion, so a failure doesn't leave them for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  constexpr int kTotal = 2000;
  // At about 30 bytes a line, 2000 lines need some 60,000 bytes, far over the 10,000 allowed.
  for (int i = 0; i < kTotal; ++i) Append(w, "line number " + std::to_string(i) + " of the test");
  const bool flushed = w.Flush();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_TRUE(flushed);
  const std::string text = ReadFile(path_);
  EXPECT_LE(text.size(), kLimit);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = Lines(text);
  // Lines must run from 0 without gaps, so the only lines dropped are those after the last one
  // that fit, and none is half written.
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line number " + std::to_string(i) + " of the test");
  EXPECT_EQ(w.LinesWritten(), lines.size());
  EXPECT_EQ(w.LinesWritten() + w.DroppedFileError(), static_cast<uint64_t>(kTotal));
  EXPECT_GT(w.DroppedFileError(), 0u);
  // Once the file can grow again, lines are written after the last whole one.
  Append(w, "room again");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(Lines(ReadFile(path_)).back(), "room again");
}

TEST_F(AccessLogWriterTest, OffDropsNothingAndWritesNoFile) {
  AccessLogWriter w;
  EXPECT_FALSE(w.Append("x", 1));
  w.SetPath(path_.c_str());
  ASSERT_TRUE(w.Flush());
  struct stat st;
  // SetPath alone creates no file; the file appears with the first line.
  EXPECT_NE(stat(path_.c_str(), &st), 0) << "no file before the first line";
  Append(w, "one");
  // A null path switches writing off again, while Stop still writes out the line accepted before
  // it.
  w.SetPath(nullptr);
  EXPECT_FALSE(w.Append("two", 3));
  w.Stop();
  EXPECT_EQ(Lines(ReadFile(path_)), std::vector<std::string>{"one"});
}

TEST_F(AccessLogWriterTest, ANewPathTakesTheNextLines) {
  AccessLogWriter w;
  w.SetPath(path_.c_str());
  Append(w, "first");
  ASSERT_TRUE(w.Flush());
  const std::string other = dir_ + "/other.log";
  w.SetPath(other.c_str());
  Append(w, "second");
  // Stop writes out the pending line before other.log is read.
  w.Stop();
  EXPECT_EQ(Lines(ReadFile(path_)), std::vector<std::string>{"first"});
  EXPECT_EQ(Lines(ReadFile(other)), std::vector<std::string>{"second"});
}

}  // namespace
