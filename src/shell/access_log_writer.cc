/*
 * Lines appended from any thread go into active_ under lock_, and a writer thread started by
 * SetPath swaps that buffer with writing_ and writes it to the file as one batch. Append wakes the
 * writer when the buffer crosses a quarter of its capacity; otherwise the writer wakes every
 * kFlushMs. Each accepted line bumps appendTicket_, and after each batch the writer stores the
 * ticket it saw at the swap in doneTicket_, which Flush waits on. The descriptor and the file's
 * identity are touched only by the writer thread.
 */
#include "shell/access_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "shell/log.h"

namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

constexpr uint64_t kReportMs = 60000;  // drops are reported at most once a minute

}  // namespace

// At least two maximum lines, so a cut line always fits in an empty buffer: asking for 100 bytes
// gives 16384.
AccessLogWriter::AccessLogWriter(size_t bufferBytes) : capacity_(bufferBytes < 2 * kMaxLine ? 2 * kMaxLine : bufferBytes) {}

// Stop drains and joins the writer first, so the descriptor is closed only after the last batch.
AccessLogWriter::~AccessLogWriter() {
  Stop();
  if (fd_ >= 0) close(fd_);
}

void AccessLogWriter::SetPath(const char* path) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string fresh = path != nullptr ? path : "";
  // Switched off: the lines still buffered go to the file they were written for.
  if (fresh.empty() && !path_.empty()) drainPath_ = path_;
  path_ = fresh;
  on_.store(!path_.empty(), std::memory_order_relaxed);
  if (path_.empty()) return;
  stop_ = false;
  if (active_.capacity() < capacity_) active_.reserve(capacity_);
  // After Stop the joined thread is no longer joinable, so a later path starts a new one.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  wake_.notify_one();
}

bool AccessLogWriter::Append(const char* text, size_t length) {
  if (!on_.load(std::memory_order_relaxed)) return false;
  // Cut to kMaxLine - 1 so that with its newline a line takes at most kMaxLine bytes.
  if (length > kMaxLine - 1) length = kMaxLine - 1;
  std::unique_lock<std::mutex> guard(lock_);
  if (path_.empty() || stop_) return false;
  // Example: capacity 16384 with 16000 used, a 500-byte line needs 501 and is dropped and counted
  // rather than waited for.
  if (active_.size() + length + 1 > capacity_) {
    droppedFull_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const bool wasQuiet = active_.size() < capacity_ / 4;
  active_.append(text, length);
  active_.push_back('\n');
  ++activeLines_;
  ++appendTicket_;
  // Only the append that crosses a quarter wakes the writer: with capacity 16384, going from 4000
  // to 4200 bytes does, the next ones do not.
  const bool wake = wasQuiet && active_.size() >= capacity_ / 4;
  guard.unlock();
  if (wake) wake_.notify_one();
  return true;
}

void AccessLogWriter::Reopen() {
  std::lock_guard<std::mutex> guard(lock_);
  reopen_ = true;
  wake_.notify_one();
}

bool AccessLogWriter::Flush(int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // Without a writer nothing drains, so the answer is only whether the buffer is empty.
  if (!thread_.joinable()) return activeLines_ == 0;
  const uint64_t want = appendTicket_;
  flushAsked_ = true;
  wake_.notify_one();
  // Lines appended after this call raise appendTicket_ beyond want, so they do not lengthen the
  // wait.
  return flushed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return doneTicket_ >= want; });
}

void AccessLogWriter::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
    on_.store(false, std::memory_order_relaxed);
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void AccessLogWriter::Run() {
  writing_.reserve(capacity_);
  for (;;) {
    size_t lines = 0;
    uint64_t ticket = 0;
    bool reopen = false, stopping = false;
    std::string path;
    {
      std::unique_lock<std::mutex> guard(lock_);
      // The swap happens on timeout too, so each wake publishes doneTicket_ even for an empty
      // batch.
      wake_.wait_for(guard, std::chrono::milliseconds(kFlushMs),
                     [&] { return stop_ || reopen_ || flushAsked_ || active_.size() >= capacity_ / 4; });
      writing_.swap(active_);
      lines = activeLines_;
      activeLines_ = 0;
      ticket = appendTicket_;
      reopen = reopen_;
      reopen_ = false;
      flushAsked_ = false;
      stopping = stop_;
      path = path_.empty() ? drainPath_ : path_;
    }
    const uint64_t now = NowMs();
    // The path is checked before every batch (one stat), and once a second without one.
    const bool check = lines > 0 || now - lastCheckMs_ >= kCheckMs;
    if (check) lastCheckMs_ = now;
    // With no lines and no open file there is nothing to check or reopen.
    if (lines > 0 || fd_ >= 0) KeepFileOpen(path, reopen, check);
    if (lines > 0) WriteBatch(lines);
    writing_.clear();
    ReportDrops(stopping);
    {
      std::lock_guard<std::mutex> guard(lock_);
      doneTicket_ = ticket;
      flushed_.notify_all();
      // Append refuses lines once stop_ is set, so this loop ends after the swap that finds none.
      if (stopping && activeLines_ == 0) break;
    }
  }
}

void AccessLogWriter::KeepFileOpen(const std::string& path, bool reopen, bool check) {
  if (path.empty()) return;
  bool open = fd_ < 0 || reopen || path != openPath_;
  bool gone = false;
  if (!open && check) {
    // Moved away or deleted: the path no longer names the file that is open.
    struct stat st;
    // The device and inode from the last fstat identify the open file; another pair at the path
    // means it was rotated.
    gone = stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != fileDev_ ||
           static_cast<uint64_t>(st.st_ino) != fileIno_;
    open = gone;
  }
  if (!open) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != lastError_) LogError("Unable to open the access log %s (error %i)", path.c_str(), errno);
    lastError_ = errno;
    // A file that is no longer at the path is let go (its space is freed); each batch then tries
    // the path again. Otherwise the open file stays in use until the path can be opened.
    if (gone && fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    return;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  openPath_ = path;
  struct stat st;
  if (fstat(fd_, &st) == 0) {
    fileDev_ = static_cast<uint64_t>(st.st_dev);
    fileIno_ = static_cast<uint64_t>(st.st_ino);
  }
  opened_.fetch_add(1, std::memory_order_relaxed);
}

void AccessLogWriter::WriteBatch(size_t lines) {
  if (fd_ < 0) {
    droppedFile_.fetch_add(lines, std::memory_order_relaxed);
    return;
  }
  const char* data = writing_.data();
  const size_t size = writing_.size();
  // The batch's start offset lets a partial write be cut back to a line end.
  const off_t start = lseek(fd_, 0, SEEK_END);
  size_t done = 0;
  int error = 0;
  while (done < size) {
    const ssize_t n = write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns zero is treated as a full disk.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done == size) {
    written_.fetch_add(lines, std::memory_order_relaxed);
    lastError_ = 0;
    return;
  }
  // The file took part of the batch: it keeps the complete lines only.
  size_t keep = done;
  while (keep > 0 && data[keep - 1] != '\n') --keep;
  // Example: 1000 of 1500 bytes written with the last newline at index 950 gives keep 951, and the
  // file is cut to start + 951.
  if (keep < done && start >= 0 && ftruncate(fd_, start + static_cast<off_t>(keep)) != 0) {
    // Cannot cut it back: end the torn line instead, so the next line starts on its own.
    const char newline = '\n';
    if (write(fd_, &newline, 1) == 1) keep = done;
  }
  // A torn line ended by the extra newline has no newline in data, so it still counts as dropped.
  const size_t kept = static_cast<size_t>(std::count(data, data + keep, '\n'));
  written_.fetch_add(kept, std::memory_order_relaxed);
  droppedFile_.fetch_add(lines - kept, std::memory_order_relaxed);
  // Logged once per change of error number, not once per failed batch.
  if (error != lastError_) LogError("The access log %s could not be written (error %i): lines dropped", openPath_.c_str(), error);
  lastError_ = error;
}

void AccessLogWriter::ReportDrops(bool force) {
  const uint64_t now = NowMs();
  if (!force && now - lastReportMs_ < kReportMs) return;
  lastReportMs_ = now;
  const uint64_t full = droppedFull_.load(std::memory_order_relaxed);
  const uint64_t file = droppedFile_.load(std::memory_order_relaxed);
  // Only the drops since the last report are printed, and nothing when there were none.
  if (full == reportedFull_ && file == reportedFile_) return;
  LogMessage("Access log: %llu lines dropped because the buffer was full, %llu because the file could not take them",
             static_cast<unsigned long long>(full - reportedFull_), static_cast<unsigned long long>(file - reportedFile_));
  reportedFull_ = full;
  reportedFile_ = file;
}
