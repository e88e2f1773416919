// What keeps the server safe to put on a network, as the server uses it: the response rate limit
// on every UDP answer that leaves, and the counters of the rate limit, the access log writer and
// the forward table for the metrics.
#include <chrono>
#include <cstring>

#include "server/dns_server.h"

namespace {
uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

bool DNSServer::PassRateLimit(const ReplyTarget& target, uint16_t* length, const uint8_t** message, uint8_t* slip) {
  if (rateLimiter_.Rate() == 0) return true;
  switch (rateLimiter_.Check(&target.client.sa, *message, *length, MonotonicMs())) {
    case RateVerdict::kSend:
      return true;
    case RateVerdict::kDrop:
      return false;
    case RateVerdict::kSlip: {
      const uint16_t kept = *length < kSlipAnswerSize ? *length : static_cast<uint16_t>(kSlipAnswerSize);
      std::memcpy(slip, *message, kept);
      const uint16_t built = MakeSlipAnswer(slip, kept);
      if (built == 0) return false;
      *length = built;
      *message = slip;
      return true;
    }
  }
  return true;
}

void DNSServer::FillSafetyCounters(ServerStatus* out) {
  out->counters.push_back({"dnsserver_rate_limited_answers_total",
                           "UDP answers the response rate limit held back (dropped or sent truncated).",
                           rateLimiter_.Limited()});
  out->counters.push_back({"dnsserver_rate_limit_slipped_answers_total",
                           "UDP answers the response rate limit sent as empty truncated answers (slip).",
                           rateLimiter_.Slipped()});
  out->counters.push_back({"dnsserver_access_log_lines_dropped_total",
                           "Access-log lines dropped: the buffer was full, or the file could not take them.",
                           accessLogWriter_.DroppedBufferFull() + accessLogWriter_.DroppedFileError()});
  out->counters.push_back({"dnsserver_forward_share_refusals_total",
                           "Forwards refused because their client network held its share of the forward slots "
                           "(ForwardNetworkShare).",
                           forwarder_.ShareRefusals()});
}
