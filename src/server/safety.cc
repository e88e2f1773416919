// What keeps the server safe to put on a network, as the server uses it: the response rate limit
// on every UDP answer that leaves, and the counters of the rate limit, the access log writer and
// the forward table for the metrics.
#include <chrono>
#include <cstring>

#include "server/dns_server.h"

namespace {
// Uses the steady clock, so the rate limiter's timestamps keep moving forward even when the wall
// clock is set back.
uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

bool DNSServer::PassRateLimit(const ReplyTarget& target, uint16_t* length, const uint8_t** message, uint8_t* slip) {
  // A rate of 0 turns the limit off: every answer passes and Check is never called.
  if (rateLimiter_.Rate() == 0) return true;
  // The verdict depends on the client's address, the answer bytes and the time in milliseconds.
  switch (rateLimiter_.Check(&target.client.sa, *message, *length, MonotonicMs())) {
    case RateVerdict::kSend:
      return true;
    case RateVerdict::kDrop:
      return false;
    case RateVerdict::kSlip: {
      // Only the first kSlipAnswerSize bytes of a longer answer are copied into slip, so
      // MakeSlipAnswer never works past that buffer.
      const uint16_t kept = *length < kSlipAnswerSize ? *length : static_cast<uint16_t>(kSlipAnswerSize);
      std::memcpy(slip, *message, kept);
      const uint16_t built = MakeSlipAnswer(slip, kept);
      // When MakeSlipAnswer builds nothing (returns 0), the answer is dropped rather than sent
      // whole.
      if (built == 0) return false;
      *length = built;
      *message = slip;
      // *message now points into slip, so the caller must send before slip is reused.
      return true;
    }
  }
  // Reached only for a verdict outside the three cases; such an answer is sent.
  return true;
}

// Appends four counters to the status, each read from its owner at the moment of the call.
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

namespace {

bool IsLoopbackRecord(const AddressRecord& r) {
  if (r.family == AF_INET) return r.addr[0] == 127;
  if (r.family == AF_INET6) {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(r.addr, kLoopback, 16) == 0 || (std::memcmp(r.addr, kMapped, 12) == 0 && r.addr[12] == 127);
  }
  return false;
}

// Clients from far away on the internet: when the IP lists let all of them in, they let anyone in.
constexpr const char* kFarClients[] = {"1.1.1.1", "8.8.8.8", "45.33.32.156", "151.101.1.69", "203.0.113.7",
                                       "2001:4860:4860::8888", "2606:4700:4700::1111", "2a00:1450:4001::1"};

}  // namespace

// Returns "" unless all three hold: forwarding upstream is on, a service address lies beyond
// loopback, and the IP lists admit every sample client that could reach the service.
std::string DNSServer::OpenForwarderWarning() {
  if (!allowExternalDomains_) return "";
  // The second service address counts only when one is set.
  const bool beyondLoopback = !IsLoopbackRecord(serviceAddress_) ||
                              (!IsNoneAddress(secondServiceAddress_) && !IsLoopbackRecord(secondServiceAddress_));
  if (!beyondLoopback) return "";
  for (const char* text : kFarClients) {
    AddressRecord r;
    // A sample that cannot be parsed or turned into a socket address is skipped, so it neither
    // proves nor disproves openness.
    if (!TextToAddress(text, &r)) continue;
    sockaddr_storage storage;
    if (RecordToSockaddr(r, 40000, &storage) <= 0) continue;
    // An IPv6 client reaches only a service on IPv6.
    if (r.family == AF_INET6 && !serviceIPv6_) continue;
    // A single refused sample client is enough to show the lists are not open to everyone.
    if (!ipControl_.IsClientAllowed(reinterpret_cast<const sockaddr*>(&storage), 40000)) return "";
  }
  return "this server is an open resolver: it forwards names upstream (AllowExternalDomains), listens "
         "beyond loopback (SrvIP, SrvIP2) and its IP lists let any client of the internet in; anyone can use "
         "it and forged floods can reflect through it. Let in only your networks: AllowFrom with "
         "AllowDenyFromOrder AllowDeny (or DenyFrom 0.0.0.0/0,::/0 with AllowFrom), or set SrvIP to an "
         "internal address (see \"Running on a network\" in configuration.md)";
}

// Prints a line only when the limit is off or some setting differs from its default; the default
// settings print nothing.
void DNSServer::PrintSafetyConfiguration() {
  const ResponseRateLimiter& r = rateLimiter_;
  if (r.Rate() == 0) {
    LogRaw("\nResponse rate limit: off\n");
  } else if (r.Rate() != ResponseRateLimiter::kDefaultRate || r.Slip() != ResponseRateLimiter::kDefaultSlip ||
             r.IPv4Prefix() != ResponseRateLimiter::kDefaultIPv4Prefix ||
             r.IPv6Prefix() != ResponseRateLimiter::kDefaultIPv6Prefix) {
    LogRaw("\nResponse rate limit: %u answers a second per network (IPv4 /%d, IPv6 /%d), slip %u\n", r.Rate(),
           r.IPv4Prefix(), r.IPv6Prefix(), r.Slip());
  }
}
