// Upstream forwarding: requests that nothing local answers go to DNSHost and DNSHost2 through the
// forward slots, over UDP (each copy from a random pool socket) or, for a request that came over
// TCP, over TCP (the upstream TCP client reuses its connections); each copy carries a random id
// and its question in a random letter case. An answer is relayed to the client (with its own id
// and letter case) only when it passes the rules of the forward table, and anything else is
// dropped and counted.
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "dns/dns_message.h"
#include "server/dns_server.h"
#include "shell/log.h"

namespace {

constexpr int32_t kSiteForward = 10203;
constexpr int32_t kSiteAnswer = 10204;

uint16_t PortOf(const sockaddr* address) {
  return address->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

// One copy of a request on its way to one upstream host.
struct UpstreamCopy {
  const char* host = nullptr;
  uint16_t port = 0;
  SocketAddress destination;
  PoolTicket ticket;
  bool ready = false;       // resolved and its way out reserved (PrepareUpstream)
  uint32_t serial = 0;      // what its answer is checked with
  uint64_t caseNonce = 0;
  uint64_t digest = 0;
};

}  // namespace

// The upstream side: a pool of sockets on random ports, each replaced by one on a fresh random
// port after kUpstreamSendsPerSocket queries or kUpstreamSocketLifetimeMs, whichever comes first.
// A replaced socket still takes the answers to its queries until DNSTimeout has passed.
void DNSServer::ConfigureUpstreamPool() {
  PortPoolOptions pool;
  pool.socketsPerFamily = kUpstreamSockets;
  pool.sendsPerSocket = kUpstreamSendsPerSocket;
  pool.lifetimeMs = kUpstreamSocketLifetimeMs;
  const uint32_t timeout = dnsTimeout_.load();
  pool.lingerMs = (timeout > 0 ? timeout : 1) * 1000u;
  pool.maxRetired = kUpstreamRetiredSockets;
  upstreamEngine_->SetPortPool(pool);
}

bool DNSServer::ForgedLineAllowed() {
  const int64_t now = NowSeconds();
  if (now != forgedLineSecond_) {
    forgedLineSecond_ = now;
    forgedLinesShown_ = 0;
  }
  if (forgedLinesShown_ >= kForgedLinesPerSecond) {
    ++forgedLinesHidden_;
    return false;
  }
  ++forgedLinesShown_;
  if (forgedLinesHidden_ != 0) {
    LogMessage("DNS RESPONSE REJECTED: %llu more dropped answers not shown",
               static_cast<unsigned long long>(forgedLinesHidden_));
    forgedLinesHidden_ = 0;
  }
  return true;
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

int DNSServer::ForwardRequest(const ReplyTarget& target, uint16_t length, uint8_t* message,
                              std::shared_ptr<const ChasedAnswer> chase) {
  if (length < 2) return -2;
  // A request that came over TCP goes upstream over TCP: its answer may be longer than a datagram.
  const bool overTcp = target.transport == Transport::kTcp;
  const uint16_t udpLimit = overTcp ? 0 : UdpAnswerLimit(message, length);
  const bool log = log_;
  const int64_t now = NowSeconds();
  char host[256], host2[256];
  UpstreamCopy copies[2];
  int wanted = 0;
  {
    CriticalLockGuard guard(upstreamLock_, kSiteForward);
    std::memcpy(host, dnsHost_, sizeof(host));
    std::memcpy(host2, dnsHost2_, sizeof(host2));
    if (host[0] != '\0') {
      copies[wanted].host = host;
      copies[wanted++].port = dnsPort_;
    }
    if (host2[0] != '\0') {
      copies[wanted].host = host2;
      copies[wanted++].port = dnsPort2_;
    }
  }
  if (wanted == 0) {
    if (log) LogMessage("DNS Host is not specified.");
    return -1;
  }
  // The question as it will be sent: without one that can be compared, no answer could be taken.
  WireQuestion question;
  if (!ReadWireQuestion(message, length, &question)) return -2;

  // While the engines start or stop nothing is sent (the client may ask again).
  if (!crossSends_.Enter()) return 1;
  SecureRandom& random = SecureRandom::ThisThread();
  for (int i = 0; i < wanted; ++i) {
    UpstreamCopy& c = copies[i];
    c.ready = upstreamEngine_->ResolveDestination(c.host, c.port, &c.destination) &&
              PrepareUpstream(overTcp, &c.destination.sa, &c.ticket, &c.serial);
    if (!c.ready) std::memset(&c.destination, 0, sizeof(c.destination));
    // Each copy's question in its own letter case; the digest is of the bytes as they will leave.
    c.caseNonce = random.Next64();
    ScrambleQuestionCase(message, question, caseKey_, c.caseNonce);
    c.digest = QuestionDigest(message, question, digestKey_);
    ScrambleQuestionCase(message, question, caseKey_, c.caseNonce);
  }

  uint16_t clientId;
  std::memcpy(&clientId, message, 2);
  int taken;
  uint16_t ids[2] = {0, 0};
  // The TCP requests of slots that timed out: they will get no answer (dropped after the lock).
  ReplyTarget expired[2];
  int expiredCount = 0;
  {
    CriticalLockGuard guard(upstreamLock_, kSiteForward);
    int index[2];
    taken = forwards_.Take(wanted, now, static_cast<int64_t>(dnsTimeout_.load()), index,
                           [&](const ForwardSlot& timedOut) {
      if (log) LogMessage("DNS REQUEST TIMEOUT [id=0x%i]", timedOut.sent.id);
      // A pair is dropped once: by the slot that times out last.
      if (timedOut.partner == nullptr && timedOut.reply.transport == Transport::kTcp && expiredCount < 2)
        expired[expiredCount++] = timedOut.reply;
    });
    if (taken == 0 && log) LogMessage("No free slots.");
    for (int i = 0; i < taken; ++i) {
      ForwardSlot& slot = forwards_[index[i]];
      slot.reply = target;
      slot.sent.clientId = clientId;
      slot.sent.udpLimit = udpLimit;
      slot.sent.upstream = copies[i].destination;
      slot.sent.socketSerial = copies[i].ready ? copies[i].serial : 0;
      slot.sent.questionDigest = copies[i].digest;
      slot.sent.caseNonce = copies[i].caseNonce;
      slot.sent.questionLength = static_cast<uint16_t>(question.nameLength + 4);
      slot.sentTime = now;
      slot.partner = nullptr;
      ids[i] = forwards_.AssignId(index[i], random);
      // A slot taken over from a request that timed out may still hold its chased answer.
      if (!chases_.empty()) chases_.erase(index[i]);
      if (chase) chases_[index[i]] = chase;
    }
    if (taken == 2) {
      forwards_[index[0]].partner = &forwards_[index[1]];
      forwards_[index[1]].partner = &forwards_[index[0]];
    }
    if (taken > 0)
      metrics_.CountUpstreamQuery(overTcp ? QueryTransport::kTcp : QueryTransport::kUdp, index[0],
                                  taken == 2 ? index[1] : -1);
  }

  // Sends happen after the lock is released; their outcome is not looked at. When both hosts are
  // set but only one slot was found, only the first host is asked.
  for (int i = 0; i < wanted; ++i) {
    UpstreamCopy& c = copies[i];
    if (!c.ready) continue;
    if (i >= taken) {
      CancelUpstream(overTcp, &c.ticket);
      continue;
    }
    const uint16_t id = htons(ids[i]);
    std::memcpy(message, &id, 2);
    ScrambleQuestionCase(message, question, caseKey_, c.caseNonce);
    SendUpstream(overTcp, &c.ticket, &c.destination.sa, length, message);
    ScrambleQuestionCase(message, question, caseKey_, c.caseNonce);
  }
  for (int i = 0; i < expiredCount; ++i) DropReply(expired[i], false);  // inside the gate already
  crossSends_.Leave();
  return taken == 0 ? -2 : 0;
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

  // Nothing of the datagram is believed before it proved to answer a request of ours: its id must
  // name a request in flight, and that request's rules must hold.
  const AnswerFacts facts = ReadAnswerFacts(message, length, digestKey_);
  AnswerVerdict verdict = AnswerVerdict::kUnknownId;
  bool timedOut = false;
  ReplyTarget reply;
  uint16_t clientId = 0, udpLimit = 0;
  uint64_t caseNonce = 0;
  std::shared_ptr<const ChasedAnswer> chase;
  {
    CriticalLockGuard guard(upstreamLock_, kSiteAnswer);
    const int index = length >= 2 ? forwards_.Find(facts.id) : -1;
    if (index >= 0) {
      ForwardSlot& slot = forwards_[index];
      verdict = CheckAnswer(slot, facts, serial, upstream);
      if (verdict == AnswerVerdict::kAccepted) {
        if (!chases_.empty()) {
          auto it = chases_.find(index);
          if (it != chases_.end()) {
            chase = std::move(it->second);
            chases_.erase(it);
          }
        }
        if (NowSeconds() - slot.sentTime >= static_cast<int64_t>(dnsTimeout_)) {
          timedOut = true;
          // A TCP request gets no answer now; a pair's last slot drops it.
          if (slot.partner == nullptr) reply = slot.reply;
        } else {
          metrics_.CountUpstreamAnswer(overTcp ? QueryTransport::kTcp : QueryTransport::kUdp, index,
                                       slot.partner ? forwards_.IndexOf(slot.partner) : -1);
          reply = slot.reply;
          clientId = slot.sent.clientId;
          udpLimit = slot.sent.udpLimit;
          caseNonce = slot.sent.caseNonce;
          if (slot.partner != nullptr) slot.partner->reply.Clear();
        }
        forwards_.Free(index);
      }
    }
  }
  const bool forged = verdict != AnswerVerdict::kAccepted;
  if (forged) {
    forgedAnswers_.fetch_add(1, std::memory_order_relaxed);
    metrics_.OnForgedAnswerDropped();
  }

  const bool show = (log || dump) && (!forged || ForgedLineAllowed());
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
  char names[2048];
  std::memset(&header, 0, sizeof(header));
  std::memset(&question, 0, sizeof(question));
  if (timedOut) DropReply(reply, true);
  if (forged || timedOut) {
    if (log && show) {
      DnsRecord records[64];
      ParseAndLogResponse(length, message, &header, &question, records, names, false);
      LogMessage("DNS RESPONSE REJECTED [id=0x%i]: %s", facts.id,
                 timedOut ? "timed out" : AnswerVerdictText(verdict));
    }
    return;
  }

  // The accepted answer gets its question back in the client's letter case (the hex dump above
  // showed it as it arrived); then it is parsed for the debug lines, the access log and the rings.
  ScrambleQuestionCase(message, facts.question, caseKey_, caseNonce);
  const bool storable = ttl != 0 && length <= 512;
  int parsed = -1;
  if (log || accessLog || storable) {
    DnsRecord records[64];
    parsed = ParseAndLogResponse(length, message, &header, &question, records, names, false);
  }
  if (parsed == 0 && storable && (header.flags & 0x8000) && ((header.flags >> 11) & 15) == 0 &&
      !(header.flags & 0x0200) && (header.flags & 15) == 0)
    rings_.Store(log, length, message, question);

  if (reply.Empty()) return;  // the partner's answer won
  // CNAME chains across local data and the upstream: the answer to a chased target goes after its
  // local answer (which is sent alone when the target's answer is unusable), and a chain that ends
  // in a local zone is continued from it.
  bool rebuilt = false;
  if (chase) {
    if (!AppendChasedAnswer(*chase, message, &length)) {
      std::memcpy(message, chase->local.data(), chase->local.size());
      length = static_cast<uint16_t>(chase->local.size());
    }
    rebuilt = true;
  }
  rebuilt = ContinueIntoLocal(message, &length) || rebuilt;
  // An answer rebuilt here is held to the UDP client's size (an upstream answer is relayed as it
  // came, TC and all).
  if (rebuilt && reply.transport == Transport::kUdp) length = TruncateAnswer(message, length, udpLimit);
  std::memcpy(message, &clientId, 2);
  if (accessLog) {
    // A rebuilt answer's line names the client's question and the rcode it now has.
    char rebuiltNames[kDnsNameBufferSize];
    if (rebuilt && dns_parse_request(&header, message, length, &question, rebuiltNames) != 0) question.name = nullptr;
    char text[kAddressTextSize] = "";
    SockaddrToText(&reply.client.sa, text, sizeof(text));
    AccessLog("%s [%hu] RESPONSE %s %s %hu", text, length, dns_type_name(question.qtype),
              question.name ? question.name : "", static_cast<unsigned short>(header.flags & 15));
  }
  SendReply(reply, length, message, true);
}

// Sets one upstream host: empty clears it; otherwise the text must resolve (in the service family
// first) and fit its 256-character field. An IPv6 result turns the upstream engine to IPv6.
bool DNSServer::SetUpstreamHost(char* field, const char* text, int32_t clearSite, int32_t setSite) {
  if (text == nullptr || text[0] == '\0') {
    CriticalLockGuard guard(upstreamLock_, clearSite);
    field[0] = '\0';
    return true;
  }
  AddressRecord resolved;
  if (!serviceEngine_->ResolveHostUncached(&resolved, text)) return false;
  if (resolved.family == AF_INET6) upstreamIPv6_ = true;
  CriticalLockGuard guard(upstreamLock_, setSite);
  if (std::strlen(text) >= sizeof(dnsHost_)) return false;
  std::strncpy(field, text, sizeof(dnsHost_) - 1);
  field[sizeof(dnsHost_) - 1] = '\0';
  return true;
}

bool DNSServer::SetDNSHost(const char* text) { return SetUpstreamHost(dnsHost_, text, 10205, 10206); }

bool DNSServer::SetDNSHost2(const char* text) { return SetUpstreamHost(dnsHost2_, text, 10207, 10208); }
