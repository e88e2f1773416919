/*
 * Formats printf-style log calls into one shared line buffer under a process-wide recursive lock
 * and sends each line to a registered sink, the log file or stdout. Every entry point goes through
 * WriteLine except LogToFile, which writes only the file it is given; all of them return at once
 * while the active count is zero. StartLogAndWinsock sets the path and raises that count,
 * RequestLogTruncate arms a one-time truncation of the log file, and SetLogSink diverts lines away
 * from file and console.
 */
#include "shell/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t kLineSize = 8192;
// The 20-character timestamp plus 8171 message characters make 8191, and the terminating NUL fills
// the last of kLineSize's 8192 bytes.
constexpr size_t kStampedLimit = 8171;  // 8191 minus the 20-character prefix
constexpr size_t kPlainLimit = 8191;

struct LogState {
  // Recursive, so a log call made on a thread that already holds the lock does not deadlock.
  std::recursive_mutex lock;
  // Start calls raise it and stop calls lower it; lines are written only while it is above zero.
  std::atomic<int> active{0};
  char path[260] = {0};
  bool truncatePending = false;
  // Set by the first truncation, so every later truncation request is dropped for the life of the
  // process.
  bool truncatedOnce = false;
  LogSink sink = nullptr;
  void* sinkContext = nullptr;
  // The one line buffer shared by every call, touched only with the lock held.
  char line[kLineSize];
};

LogState& State() {
  static LogState state;
  return state;
}

// Formats at most `limit` characters of the message into dst (dst has limit + 1 bytes free).
void FormatLimited(char* dst, size_t limit, const char* fmt, va_list args) {
  int n = vsnprintf(dst, limit + 1, fmt, args);
  // vsnprintf returns the untruncated length, so a long message is simply cut at the limit; a
  // negative result is a formatting error and leaves an empty line.
  if (n < 0) dst[0] = '\0';
}

// Writes the finished line with the call's output format to the log file or the console.
// Called with the lock held.
void Emit(LogState& s, const char* outFmt, const char* text) {
  if (s.path[0] != '\0') {
    const char* mode = "ab";
    // A pending request is consumed by this write whether or not it truncates.
    if (s.truncatePending) {
      if (!s.truncatedOnce) {
        mode = "wb";
        s.truncatedOnce = true;
      }
      s.truncatePending = false;
    }
    // The file is opened and closed for each line; a failed open drops the line without a report.
    if (FILE* f = std::fopen(s.path, mode)) {
      std::fprintf(f, outFmt, text);
      std::fclose(f);
    }
  } else {
    std::fprintf(stdout, outFmt, text);
    std::fflush(stdout);
  }
}

void WriteLine(bool stamped, size_t limit, const char* outFmt, const char* fmt, va_list args, bool error = false) {
  LogState& s = State();
  // Checked before the lock is taken, so calls while inactive cost only this load.
  if (s.active.load() == 0) return;
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // A sink gets the bare message: no timestamp is formatted, and trailing newlines are stripped
  // before the call.
  if (s.sink != nullptr) {
    FormatLimited(s.line, limit, fmt, args);
    size_t n = std::strlen(s.line);
    while (n > 0 && s.line[n - 1] == '\n') s.line[--n] = '\0';
    s.sink(s.sinkContext, error, s.line);
    return;
  }
  size_t prefix = 0;
  if (stamped) {
    // The message is formatted right after the timestamp, so the stamp's length is the offset.
    logging_detail::FormatTimestamp(s.line, sizeof(s.line));
    prefix = std::strlen(s.line);
  }
  FormatLimited(s.line + prefix, limit, fmt, args);
  Emit(s, outFmt, s.line);
}

}  // namespace

namespace logging_detail {
void FormatTimestamp(char* out, size_t size) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  // Each field has two digits, the year taken modulo 100, which keeps the prefix at 20 characters
  // including the trailing space.
  snprintf(out, size, "[%02d/%02d/%02d %02d:%02d:%02d] ", tmv.tm_mon + 1, tmv.tm_mday,
           tmv.tm_year % 100, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}
}  // namespace logging_detail

void LogMessage(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLine(true, kStampedLimit, "%s\n", fmt, args);
  va_end(args);
}

void LogError(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The "Error: " prefix comes from the output format, so it precedes the timestamp.
  WriteLine(true, kStampedLimit, "Error: %s\n", fmt, args, true);
  va_end(args);
}

void LogErrorPlain(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLine(false, kPlainLimit, "Error: %s\n", fmt, args, true);
  va_end(args);
}

void LogRaw(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  WriteLine(false, kPlainLimit, "%s", fmt, args);
  va_end(args);
}

void LogToFile(const char* path, bool truncate, const char* fmt, ...) {
  LogState& s = State();
  // Ignores the sink and the start path: only the path given here is written.
  if (s.active.load() == 0 || path == nullptr || path[0] == '\0') return;
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  logging_detail::FormatTimestamp(s.line, sizeof(s.line));
  size_t prefix = std::strlen(s.line);
  va_list args;
  va_start(args, fmt);
  FormatLimited(s.line + prefix, kStampedLimit, fmt, args);
  va_end(args);
  // Truncation here is decided per call, unlike the one-time truncation of the main log.
  if (FILE* f = std::fopen(path, truncate ? "wb" : "ab")) {
    std::fprintf(f, "%s\n", s.line);
    std::fclose(f);
  }
}

void LogHexDump(uint16_t size, const void* data) {
  // The leading newline is written even when there is nothing to dump.
  LogRaw("\n");
  if (size == 0 || data == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  static const char kHex[] = "0123456789ABCDEF";
  constexpr size_t kLineChars = 66;     // 48 hex columns, a blank, 16 characters, "\n"
  constexpr size_t kBlockLines = 100;
  // Thread-local, so concurrent dumps do not share the buffer; 100 lines of 66 characters plus a
  // NUL.
  static thread_local char block[kLineChars * kBlockLines + 1];
  size_t used = 0, lines = 0;
  for (size_t off = 0; off < size; off += 16) {
    char* line = block + used;
    std::memset(line, ' ', kLineChars);
    size_t n = size - off < 16 ? size - off : 16;
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = bytes[off + i];
      line[i * 3] = kHex[b >> 4];
      line[i * 3 + 1] = kHex[b & 15];
      // Bytes below 0x20 and from 0xC0 up print as dots; the byte 0x41 gives "41" in the hex
      // columns and 'A' at column 49.
      line[49 + i] = (b < 0x20 || b >= 0xC0) ? '.' : static_cast<char>(b);
    }
    // The character column keeps its place; a short last line ends after its characters.
    line[49 + n] = '\n';
    used += 49 + n + 1;
    // The block is flushed every 100 lines; a 65535-byte dump has 4096 lines, giving 40 full
    // flushes and a last one of 96 lines.
    if (++lines == kBlockLines) {
      block[used] = '\0';
      LogRaw("%s", block);
      used = lines = 0;
    }
  }
  // The remainder goes out with an extra newline; after an exact multiple of 100 lines only that
  // newline is written.
  block[used] = '\0';
  LogRaw("%s\n", block);
}

bool StartLogAndWinsock(const char* logPath) {
  LogState& s = State();
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    // Each start replaces the path; a null or empty one sends lines to the console.
    s.path[0] = '\0';
    if (logPath) {
      std::strncpy(s.path, logPath, sizeof(s.path) - 1);
      s.path[sizeof(s.path) - 1] = '\0';
    }
    // A truncation requested before this start is forgotten.
    s.truncatePending = false;
  }
  s.active.fetch_add(1);
  return true;
}

void StopLogAndWinsock() {
  LogState& s = State();
  // Never lowered below zero, so extra stops leave the count at zero.
  if (s.active.load() > 0) s.active.fetch_sub(1);
}

void SetLogSink(LogSink sink, void* context) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.sink = sink;
  s.sinkContext = context;
}

void RequestLogTruncate() {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // Consumed by the next file write in Emit; console and sink output never look at it.
  s.truncatePending = true;
}
