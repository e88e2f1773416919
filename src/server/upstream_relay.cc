// The server's side of the forwarding: the ways out of a copy through the upstream engine's port
// pool or the upstream TCP client, and the upstream answers. An answer the forwarder accepts gets
// its client's id and letter case back, is kept in the cache of forwarded answers when it may be,
// has a CNAME chain across local data completed, and is relayed to its client and to the clients
// that waited on the same question; any other is dropped (its debug lines limited by the
// forwarder). The clients of a question whose query failed get a stale answer when serve-stale
// keeps one.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "dns/dns_message.h"
#include "server/dns_server.h"
#include "server/udp_answer_size.h"
#include "shell/log.h"

namespace {

uint16_t PortOf(const sockaddr* address) {
  return address->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

}  // namespace

// The upstream side: a pool of sockets on random ports, each replaced by one on a fresh random
// port after kUpstreamSendsPerSocket queries or kUpstreamSocketLifetimeMs, whichever comes first.
// A replaced socket still takes the answers to its queries until DNSTimeout has passed.
void DNSServer::ConfigureUpstreamPool() {
  PortPoolOptions pool;
  pool.socketsPerFamily = kUpstreamSockets;
  pool.sendsPerSocket = kUpstreamSendsPerSocket;
  pool.lifetimeMs = kUpstreamSocketLifetimeMs;
  const uint32_t timeout = forwarder_.Timeout();
  pool.lingerMs = (timeout > 0 ? timeout : 1) * 1000u;
  pool.maxRetired = kUpstreamRetiredSockets;
  upstreamEngine_->SetPortPool(pool);
}

bool DNSServer::PrepareUpstream(bool overTcp, const sockaddr* destination, PoolTicket* ticket, uint32_t* serial) {
  if (overTcp) {
    *serial = kStreamCopySerial;
    return tcpUpstream_->Running();
  }
  if (!upstreamEngine_->ReservePoolSocket(destination->sa_family, ticket)) return false;
  *serial = ticket->serial;
  return true;
}

void DNSServer::SendUpstream(bool overTcp, PoolTicket* ticket, const sockaddr* destination, uint16_t length,
                             const uint8_t* message) {
  if (overTcp)
    tcpUpstream_->SendTo(destination, message, length);
  else
    upstreamEngine_->SendReserved(ticket, destination, length, message);
}

void DNSServer::CancelUpstream(bool overTcp, PoolTicket* ticket) {
  if (!overTcp) upstreamEngine_->CancelReserved(ticket);
}

void DNSServer::HandleUpstreamResponse(int, const sockaddr* upstream, const AddressRecord*, uint16_t length,
                                       const uint8_t* message) {
  // The answer may be rebuilt longer than the datagram (a CNAME chain continued from local data):
  // it is handled in a buffer of the longest message.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kDnsMaxMessage]);
  std::memcpy(buffer.get(), message, length);
  HandleUpstreamAnswer(UdpEngine::DeliveringSocketSerial(), upstream, length, buffer.get());
}

void DNSServer::HandleUpstreamAnswer(uint32_t serial, const sockaddr* upstream, uint16_t length, uint8_t* message) {
  if (length == 0) return;
  const bool log = log_, dump = dump_;
  const bool accessLog = accessLogOn_;
  const uint32_t ttl = cacheTTL_;
  const bool overTcp = serial == kStreamCopySerial;

  // Nothing of the datagram is believed before the forwarder matched it to a request of ours.
  Forwarder::Match match = forwarder_.MatchAnswer(serial, upstream, length, message);
  const bool forged = match.Forged();
  const bool timedOut = match.timedOut;
  const ReplyTarget& reply = match.reply;

  const bool show = (log || dump) && (!forged || forwarder_.ForgedLineAllowed());
  if (show) {
    char text[kAddressTextSize] = "";
    SockaddrToText(upstream, text, sizeof(text));
    if (overTcp)
      LogMessage("DNS RESPONSE %s:%hu [TCP] [%hu bytes]", text, PortOf(upstream), length);
    else
      LogMessage("DNS RESPONSE %s:%hu [%u] [%hu bytes]", text, PortOf(upstream), static_cast<unsigned>(serial), length);
    if (dump) LogHexDump(length, message);
  }

  DnsHeader header;
  DnsQuestion question;
  char names[kDnsNameBufferSize];
  std::memset(&header, 0, sizeof(header));
  std::memset(&question, 0, sizeof(question));
  if (timedOut) DropReply(reply, true);
  if (forged || timedOut) {
    if (log && show) {
      DnsRecord records[kParsedRecords];
      ParseAndLogResponse(length, message, &header, &question, records, names);
      LogMessage("DNS RESPONSE REJECTED [id=0x%i]: %s", match.facts.id,
                 timedOut ? "timed out" : AnswerVerdictText(match.verdict));
    }
    return;
  }

  // The accepted answer gets its question back in the client's letter case (the hex dump above
  // showed it as it arrived); then it is parsed for the debug lines and the access log, and kept
  // in the cache when it may be (response_cache.h says which answers are).
  forwarder_.RestoreClientCase(message, match);
  // A CNAME chain that enters a local zone goes on from local data (the upstream's records for the
  // local name are dropped), and such an answer is not kept: nothing for a local name comes from
  // the cache.
  const bool continued = ContinueIntoLocal(message, &length);
  if (log || accessLog) {
    DnsRecord records[kParsedRecords];
    ParseAndLogResponse(length, message, &header, &question, records, names);
  }
  if (ttl != 0 && !continued && answers_.Store(ttl, length, message, match.keyBits) && log)
    LogMessage("DNS CACHE %s STORED, ENTRIES: %llu", dns_type_name(question.qtype),
               static_cast<unsigned long long>(answers_.GetStats().entries));

  if (reply.Empty()) return;  // the partner's answer won
  ReleasedQuestion waiting;
  const bool shared = forwarder_.TakeWaiters(match.questionId, &waiting) && !waiting.waiters.empty();
  // CNAME chains across local data and the upstream: the answer to a chased target goes after its
  // local answer (which is sent alone when the target's answer is unusable), and a chain that ends
  // in a local zone is continued from it.
  bool rebuilt = false;
  if (match.chase) {
    const ChasedAnswer& chase = *match.chase;
    if (!AppendChasedAnswer(chase, message, &length)) {
      // The target failed upstream: SERVFAIL, not the local part alone (which would look like a
      // cacheable answer without data).
      SendUpstreamFailure(reply, chase.local.data(), chase.local.size(), chase.edns, DNS_EDE_NONE, true);
      return;
    }
    // The answer is the server's own: its OPT record too.
    length = edns_.Apply(chase.edns, &reply.client.sa, dns_wire_rcode(message), DNS_EDE_NONE, message, length);
    rebuilt = true;
  }
  rebuilt = continued || rebuilt;  // (a chased target's answer was continued before it was appended)
  // The clients that waited on the same question get the same answer, made theirs.
  if (shared) RelayToWaiters(waiting, message, length);
  // Over UDP every answer is held to the client's size (512 bytes, or its EDNS size up to 1,232):
  // a longer one goes as TC with its question and OPT record, and the client asks again over TCP.
  if (reply.transport == Transport::kUdp) length = TruncateAnswer(message, length, match.udpLimit);
  std::memcpy(message, &match.clientId, 2);
  if (accessLog) {
    // A rebuilt answer's line names the client's question and the rcode it now has.
    char rebuiltNames[kDnsNameBufferSize];
    if (rebuilt && dns_parse_request(&header, message, length, &question, rebuiltNames) != 0) question.name = nullptr;
    char text[kAddressTextSize] = "";
    SockaddrToText(&reply.client.sa, text, sizeof(text));
    AccessLog("%s [%hu] RESPONSE %s %s %hu", text, length, dns_type_name(question.qtype),
              question.name ? question.name : "", dns_rcode(header.flags));
  }
  SendReply(reply, length, message, true);
}


void DNSServer::RelayToWaiters(const ReleasedQuestion& question, const uint8_t* message, uint16_t length) {
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kDnsMaxMessage]);
  const bool accessLog = accessLogOn_;
  for (const WaitingClient& w : question.waiters) {
    std::memcpy(buffer.get(), message, length);
    const uint16_t out = AnswerForWaiter(buffer.get(), length, w);
    if (accessLog) LogWaiterLine(w, buffer.get(), out);
    SendReply(w.reply, out, buffer.get(), true);
  }
}

void DNSServer::LogWaiterLine(const WaitingClient& w, const uint8_t* message, uint16_t length) {
  DnsHeader header;
  DnsQuestion question;
  char names[kDnsNameBufferSize];
  if (dns_parse_request(&header, message, length, &question, names) != 0) question.name = nullptr;
  char text[kAddressTextSize] = "";
  SockaddrToText(&w.reply.client.sa, text, sizeof(text));
  AccessLog("%s [%hu] RESPONSE %s %s %hu", text, length, dns_type_name(question.qtype),
            question.name ? question.name : "", dns_rcode(dns_wire_flags(message)));
}

void DNSServer::FailedQuestion(ReleasedQuestion& released) {
  // Serve-stale: the failed refresh lets a stale answer of the question be served for a while, to
  // these clients and to the next ones, without asking upstream again.
  const uint32_t ttl = cacheTTL_;
  const bool stale = ttl != 0 && answers_.StaleSeconds() != 0 && released.question.size() >= 5;
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (stale) {
    if (!buffer) buffer.reset(new uint8_t[kDnsMaxMessage]);
    const uint16_t length = QuestionRequest(released, nullptr, buffer.get());
    answers_.NoteRefreshFailed(buffer.get(), length, released.keyBits);
  }
  // The client whose own query led the question is answered by the sweep of expired requests
  // (a stale answer or SERVFAIL); here the clients that waited on it.
  for (const WaitingClient& w : released.waiters) {
    if (stale) {
      uint16_t length = QuestionRequest(released, &w, buffer.get());
      const ResponseCache::Result kept = answers_.Lookup(ttl, &length, buffer.get());
      if (kept == ResponseCache::Result::kStaleHit || kept == ResponseCache::Result::kHit) {
        if (w.reply.transport == Transport::kUdp) length = TruncateAnswer(buffer.get(), length, w.udpLimit);
        if (kept == ResponseCache::Result::kStaleHit) metrics_.CountStaleAnswer();
        SendReply(w.reply, length, buffer.get(), true);
        continue;
      }
    }
    // No answer will come: SERVFAIL, with its request's OPT record.
    if (!buffer) buffer.reset(new uint8_t[kDnsMaxMessage]);
    const uint16_t length = QuestionRequest(released, &w, buffer.get());
    EdnsRequest edns;
    dns_edns_read(buffer.get(), length, &edns);
    SendUpstreamFailure(w.reply, buffer.get(), length, edns, DNS_EDE_NO_REACHABLE_AUTHORITY, true);
  }
}

uint16_t DNSServer::QuestionRequest(const ReleasedQuestion& released, const WaitingClient* w, uint8_t* message) {
  // A request of the question with the key bits (and the client's id, flags and letter case).
  std::memset(message, 0, kDnsHeaderSize);
  if (w != nullptr) {
    std::memcpy(message, &w->clientId, 2);
    message[2] = static_cast<uint8_t>(w->flags >> 8);
    message[3] = static_cast<uint8_t>(w->flags);
  } else if (released.keyBits & ResponseCache::kKeyCheckingDisabled) {
    dns_wire_set_flag(message, DNS_FLAG_CD);
  }
  const bool edns = (released.keyBits & ResponseCache::kKeyEdns) != 0;
  dns_wire_set_counts(message, 1, 0, 0, edns ? 1 : 0);
  size_t at = kDnsHeaderSize;
  std::memcpy(message + at, released.question.data(), released.question.size());
  if (w != nullptr) std::memcpy(message + at, w->name, w->nameLength);
  at += released.question.size();
  if (edns) at += WriteKeyOpt(released.keyBits, message + at);
  return static_cast<uint16_t>(at);
}

size_t DNSServer::WriteKeyOpt(uint8_t keyBits, uint8_t* out) {
  // The root, type OPT, size 1232, extended RCODE and version 0, the DO bit, no options.
  const uint8_t opt[11] = {0, 0, DNS_TYPE_OPT, 0x04, 0xD0, 0, 0,
                           static_cast<uint8_t>((keyBits & ResponseCache::kKeyDnssecOk) ? 0x80 : 0), 0, 0, 0};
  std::memcpy(out, opt, sizeof(opt));
  return sizeof(opt);
}
