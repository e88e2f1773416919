// The access log's lines: time-stamped on the thread that serves the request, then handed to the
// access log writer, which writes them on a thread of its own.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/dns_server.h"
#include "shell/log.h"

namespace {

// The stamp "[MM/DD/YY HH:MM:SS] " of the current second, formatted once a second per thread.
size_t StampNow(char* out, size_t size) {
  thread_local time_t stampSecond = 0;
  thread_local char stamp[32] = "";
  thread_local size_t stampLength = 0;
  const time_t now = time(nullptr);
  if (now != stampSecond || stampLength == 0) {
    logging_detail::FormatTimestamp(stamp, sizeof(stamp));
    stampLength = std::strlen(stamp);
    stampSecond = now;
  }
  const size_t n = stampLength < size ? stampLength : size - 1;
  std::memcpy(out, stamp, n);
  out[n] = '\0';
  return n;
}

// The message of a line is cut where the main log cuts its time-stamped lines.
constexpr size_t kMessageLimit = 8171;

}  // namespace

void DNSServer::WriteAccessLogLine(const char* fmt, va_list args) {
  if (!accessLogWriter_.On()) return;
  char line[32 + kMessageLimit + 1];
  const size_t prefix = StampNow(line, 32);
  const int n = vsnprintf(line + prefix, kMessageLimit + 1, fmt, args);
  if (n < 0) return;
  const size_t length = prefix + (static_cast<size_t>(n) < kMessageLimit ? static_cast<size_t>(n) : kMessageLimit);
  accessLogWriter_.Append(line, length);
}

void DNSServer::ReopenAccessLog() { accessLogWriter_.Reopen(); }
