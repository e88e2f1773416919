// The access log writer: the lines of the access log, from any thread, go into a bounded buffer
// and one writer thread of its own writes them to the file in batches, so that the packet threads
// never open, write or wait for the file. It owns the buffer, the file and the thread.
//
// Bounds: a line that does not fit in the buffer is dropped and counted (the buffer holds
// kBufferBytes; a second buffer of that size is being written meanwhile). A batch the file cannot
// take whole (a full disk, a quota, an I/O error) is cut back to its last complete line, so the
// file never ends in a torn line; the lines that did not fit are dropped and counted. The path is
// checked before every batch and at least once a second: when the file was moved away or deleted
// (a log rotation), a new one is created at the path; Reopen does the same at once. A batch is written every kFlushMs milliseconds, or
// sooner when a quarter of the buffer is full.
//
// Threads: Append, the counters and Flush from any thread; SetPath, Reopen and Stop from any thread
// too (one lock guards the buffer, the path and the requests; the file is the writer thread's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class AccessLogWriter {
 public:
  static constexpr size_t kBufferBytes = 8u << 20;
  static constexpr uint32_t kFlushMs = 100;
  static constexpr uint32_t kCheckMs = 1000;
  static constexpr size_t kMaxLine = 8192;  // longer lines are cut

  explicit AccessLogWriter(size_t bufferBytes = kBufferBytes);
  ~AccessLogWriter();  // Stop
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;

  // The file of the log; empty switches it off (what is buffered is still written to the old
  // file). The writer thread starts with the first path.
  void SetPath(const char* path);
  bool On() const { return on_.load(std::memory_order_relaxed); }
  // One line (without its line end). Never waits for the file. False: dropped (off, or the buffer
  // is full).
  bool Append(const char* text, size_t length);
  // The file is opened again at its path before the next batch.
  void Reopen();
  // Waits up to timeoutMs until every line appended before the call was written (or dropped).
  bool Flush(int timeoutMs = 5000);
  // Writes what is buffered and ends the thread; later lines are dropped until SetPath again.
  void Stop();

  uint64_t LinesWritten() const { return written_.load(std::memory_order_relaxed); }
  uint64_t DroppedBufferFull() const { return droppedFull_.load(std::memory_order_relaxed); }
  uint64_t DroppedFileError() const { return droppedFile_.load(std::memory_order_relaxed); }
  uint64_t FilesOpened() const { return opened_.load(std::memory_order_relaxed); }

 private:
  void Run();
  // Writes the batch in writing_ (lines count lines) to the file; the writer thread only.
  void WriteBatch(size_t lines);
  // Opens the file at path_ when it is not open, was moved or deleted, or a reopen was asked for.
  void KeepFileOpen(const std::string& path, bool reopen, bool check);
  void ReportDrops(bool force);

  const size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::string active_;       // lines appended since the last swap; capacity_ reserved
  size_t activeLines_ = 0;
  std::string path_;
  std::string drainPath_;  // the path before the log was switched off
  bool reopen_ = false;
  bool stop_ = false;
  bool flushAsked_ = false;
  uint64_t appendTicket_ = 0;   // lines accepted so far (under lock_)
  uint64_t doneTicket_ = 0;     // lines written or dropped by the writer so far (under lock_)
  std::atomic<bool> on_{false};
  std::thread thread_;

  // The writer thread's own state.
  std::string writing_;
  std::string openPath_;
  int fd_ = -1;
  uint64_t fileDev_ = 0, fileIno_ = 0;
  uint64_t lastCheckMs_ = 0;
  uint64_t lastReportMs_ = 0;
  uint64_t reportedFull_ = 0, reportedFile_ = 0;
  int lastError_ = 0;

  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> droppedFull_{0};
  std::atomic<uint64_t> droppedFile_{0};
  std::atomic<uint64_t> opened_{0};
};
