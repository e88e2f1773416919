// The failures of forwarding, told to the client instead of silence: SERVFAIL as soon as the
// server knows that no answer will come (the time of a forwarded request ran out, no copy of it
// could be sent, the target of a local CNAME chain could not be answered), with the Extended DNS
// Error "No Reachable Authority" or "Network Error" when the request had EDNS. The deadline thread
// sweeps the forwarded requests a few times a second, so a client waits DNSTimeout at most.
#include <cstring>
#include <memory>

#include "dns/dns_message.h"
#include "server/dns_server.h"
#include "server/udp_answer_size.h"
#include "shell/exceptions.h"
#include "shell/log.h"

namespace {
constexpr const char* kDeadlineThread = "DNS::DeadlineThread";
constexpr uint32_t kSweepMs = 200;
}  // namespace

void DNSServer::SendUpstreamFailure(const ReplyTarget& target, const uint8_t* request, size_t length,
                                    const EdnsRequest& edns, int ede, bool crossThread) {
  if (target.Empty()) return;
  DnsHeader header;
  DnsQuestion question;
  char names[kDnsNameBufferSize];
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kDnsMaxMessage]);
  int built = -1;
  if (dns_parse_request(&header, request, length, &question, names) == 0)
    built = dns_make_error_reply(&question, buffer.get(), header.id, dns_reply_flags(header.flags, false, true),
                                 DNS_RCODE_SERVFAIL, nullptr);
  if (built <= 0) {
    DropReply(target, crossThread);
    return;
  }
  const uint16_t reply = edns_.Apply(edns, &target.client.sa, DNS_RCODE_SERVFAIL, ede, buffer.get(),
                                     static_cast<uint16_t>(built));
  if (log_) LogMessage("RESPONSE ERROR STATUS (RCODE = %i)", DNS_RCODE_SERVFAIL);
  if (accessLogOn_) {
    char text[kAddressTextSize] = "";
    SockaddrToText(&target.client.sa, text, sizeof(text));
    AccessLog("%s [%hu] RESPONSE %s %s %hu", text, reply, dns_type_name(question.qtype), question.name,
              static_cast<unsigned short>(DNS_RCODE_SERVFAIL));
  }
  metrics_.CountErrorReply(target.transport == Transport::kTcp ? QueryTransport::kTcp : QueryTransport::kUdp,
                           DNS_RCODE_SERVFAIL);
  SendReply(target, reply, buffer.get(), crossThread);
}

void DNSServer::ReplyExpired(const ExpiredRequest& expired) {
  // A CNAME target asked for a local answer: the client asked the local answer's question.
  const std::string& request = expired.request;
  if (expired.chase && expired.chase->local.size() >= kDnsHeaderSize) {
    SendUpstreamFailure(expired.reply, expired.chase->local.data(), expired.chase->local.size(), expired.chase->edns,
                        DNS_EDE_NO_REACHABLE_AUTHORITY, true);
    return;
  }
  if (ServeStale(expired)) return;
  SendUpstreamFailure(expired.reply, reinterpret_cast<const uint8_t*>(request.data()), request.size(), expired.edns,
                      DNS_EDE_NO_REACHABLE_AUTHORITY, true);
}

bool DNSServer::ServeStale(const ExpiredRequest& expired) {
  const uint32_t ttl = cacheTTL_;
  const std::string& request = expired.request;
  if (ttl == 0 || answers_.StaleSeconds() == 0 || request.size() < kDnsHeaderSize + 5 || expired.reply.Empty())
    return false;
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kDnsMaxMessage]);
  // The client's header and question, with an OPT record as its key asks (the client's own
  // record was not kept).
  uint8_t* message = buffer.get();
  std::memcpy(message, request.data(), request.size());
  const bool edns = (expired.keyBits & ResponseCache::kKeyEdns) != 0;
  dns_wire_set_counts(message, 1, 0, 0, edns ? 1 : 0);
  size_t at = request.size();
  if (edns) at += WriteKeyOpt(expired.keyBits, message + at);
  uint16_t length = static_cast<uint16_t>(at);
  answers_.NoteRefreshFailed(message, length, expired.keyBits);
  if (answers_.Lookup(ttl, &length, message) != ResponseCache::Result::kStaleHit) return false;
  if (expired.reply.transport == Transport::kUdp) length = TruncateAnswer(message, length, expired.udpLimit);
  metrics_.CountStaleAnswer();
  SendReply(expired.reply, length, message, true);
  return true;
}

void DNSServer::DeadlineThread() {
  InstallExceptionTranslator();
  RunReported(kDeadlineThread, [&] {
    Event* stop = stopEvent_;  // a thread left behind at the stop must not see it cleared
    if (stop == nullptr) return;
    while (!stop->Wait(kSweepMs)) {
      if (!started_.load()) continue;
      const int64_t now = NowSeconds();
      forwarder_.SweepExpired(now);
      edns_.Tick(now);
    }
  });
}
