// The server's side of the forwarding: the ways out of a copy through the upstream engine's port
// pool or the upstream TCP client, and the upstream answers. An answer the forwarder accepts gets
// its client's id and letter case back, is kept in the response rings when it may be, has a CNAME
// chain across local data completed, and is relayed to its client; any other is dropped (its
// debug lines limited by the forwarder).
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
  // showed it as it arrived); then it is parsed for the debug lines, the access log and the rings.
  forwarder_.RestoreClientCase(message, match);
  // A CNAME chain that enters a local zone goes on from local data (the upstream's records for the
  // local name are dropped), and such an answer is not kept: nothing for a local name comes from
  // the rings.
  const bool continued = ContinueIntoLocal(message, &length);
  const bool storable = ttl != 0 && length <= ResponseRings::kMaxAnswer && !continued;
  bool parsed = false;
  if (log || accessLog || storable) {
    DnsRecord records[kParsedRecords];
    parsed = ParseAndLogResponse(length, message, &header, &question, records, names);
  }
  // Only a whole answer to a query that succeeded is kept.
  const uint16_t flags = header.flags;
  if (parsed && storable && dns_flag(flags, DNS_FLAG_QR) && dns_opcode(flags) == DNS_OPCODE_QUERY &&
      !dns_flag(flags, DNS_FLAG_TC) && dns_rcode(flags) == DNS_RCODE_OK)
    rings_.Store(log, length, message, question);

  if (reply.Empty()) return;  // the partner's answer won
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

