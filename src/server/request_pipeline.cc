// The request pipeline: the road of one client query, written once, in order, whatever transport
// it came over (a UDP datagram or a TCP message; the ReplyTarget says how to answer).
//
//   HandleClientRequest
//     1. empty message: ignored
//     2. debug line and hex dump
//     3. Every client (IPv4 and IPv6): the client IP control (refused: no reply, "IP REJECTED")
//     4. MakeLocalResponse:
//          parse -> denied lists (the client group's, then the global one) -> request header line
//          -> allowed lists (the group's, then the global one) -> opcodes other than QUERY:
//          NOTIMP -> MYIP rule (A, IPv4) -> response rings -> zone cache -> zone files -> a MYIP
//          name asked for another type: NODATA
//          (local data answers IN and ANY questions only; the root and every other name that
//          nothing local answers goes on to step 8)
//     5. names that may not be answered (denied, not allowed, not forwarded): the answer their
//          setting chooses (none by default: no reply), one access-log line that names it
//     6. the access-log REQUEST line
//     7. local answers (rings, zone cache, zone files, MYIP): sent back from the arrival address;
//          over UDP cut to the client's size (512 bytes, or its EDNS size up to 1,232) with TC set,
//          over TCP whole
//     8. nothing local: forwarded upstream when allowed (the answer is relayed on arrival); a local
//          answer whose CNAME chain leaves local data has its target asked upstream (or answered
//          from the rings), and the client gets both parts in one answer
//     9/10. anything else: an error reply (RCODE 2, 4 for an opcode other than QUERY, or 3
//          without an upstream host)
//   A TCP request that gets no reply is dropped, so that its connection stops waiting for it.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dns/dns_cache.h"
#include "dns/zone_file.h"
#include "server/dns_server.h"
#include "server/udp_answer_size.h"
#include "shell/log.h"

namespace {

constexpr size_t kNameBufferSize = 2048;
constexpr uint32_t kMaxParsedRecords = 64;

int MapCodecError(int code) {
  if (code <= -1 && code >= -6) return kParseErrorBase - code;
  if (code == -16) return kBadDomain;
  return code;
}

uint16_t ClientPort(const sockaddr* client) {
  if (client->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(client)->sin_port);
  if (client->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(client)->sin6_port);
  return 0;
}

void LogHeaderLine(const DnsHeader& h, const DnsQuestion& q, bool newline) {
  LogRaw("id=0x%hx, flags=0x%hx (qr:%i, opcode:%hu, aa:%i, tc:%i, rd:%i, ra:%i, z:%hu, rcode:%hu), "
         "qdcount=%hu, ancount=%hu, nscount=%hu, arcount=%hu\n    name=%s, qtype=%s, qclass=%s%s",
         h.id, h.flags, (h.flags >> 15) & 1, static_cast<unsigned short>((h.flags >> 11) & 15),
         (h.flags >> 10) & 1, (h.flags >> 9) & 1, (h.flags >> 8) & 1, (h.flags >> 7) & 1,
         static_cast<unsigned short>((h.flags >> 4) & 7), static_cast<unsigned short>(h.flags & 15),
         h.qdcount, h.ancount, h.nscount, h.arcount, q.name ? q.name : "", dns_type_name(q.qtype),
         dns_class_name(q.qclass), newline ? "\n" : "");
}

void LogRecordLine(uint16_t id, int n, const DnsRecord& r) {
  const char* name = r.name ? r.name : "";
  const char* type = dns_type_name(r.type);
  const char* cls = dns_class_name(r.class_);
  unsigned short ttl = static_cast<unsigned short>(r.ttl);
  switch (r.type) {
    case 1: {
      char ip[kAddressTextSize];
      AddressToText(AF_INET, r.ip4, ip, sizeof(ip), false);
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, ip4=%s\n", id, n, name,
             type, cls, ttl, r.rdlength, ip);
      break;
    }
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 16:
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, str=%s\n", id, n, name, type,
             cls, ttl, r.rdlength, r.str ? r.str : "");
      break;
    case 6: {
      const DnsSoa* soa = r.soa;
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, mname=%s, rname=%s, "
             "serial=%u, refresh=%u, retry=%u, expire=%u, minimum=%u\n",
             id, n, name, type, cls, ttl, r.rdlength, soa ? soa->mname : "", soa ? soa->rname : "",
             soa ? soa->serial : 0, soa ? soa->refresh : 0, soa ? soa->retry : 0, soa ? soa->expire : 0,
             soa ? soa->minimum : 0);
      break;
    }
    case 15: {
      const DnsMx* mx = r.mx;
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, preference=%hu, "
             "exchanger=%s\n",
             id, n, name, type, cls, ttl, r.rdlength, static_cast<unsigned short>(mx ? mx->preference : 0),
             mx ? mx->exchanger : "");
      break;
    }
    case 28: {
      uint16_t groups[8];
      std::memcpy(groups, r.ip6, sizeof(groups));  // groups in network order, as the codec keeps them
      char ip[64];
      dns_format_ipv6(groups, ip);
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, ip6=%s\n", id, n, name,
             type, cls, ttl, r.rdlength, ip);
      break;
    }
    default:
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu\n", id, n, name, type, cls,
             ttl, r.rdlength);
  }
}

}  // namespace

void DNSServer::AccessLog(const char* fmt, ...) {
  // The access-log path may be replaced by a settings reload; take a copy first.
  char path[kTextSize];
  {
    SpinRWGuard guard(accessLogLock_, 10113, SpinRWGuard::Read);
    std::memcpy(path, accessLogFile_, sizeof(path));
  }
  path[sizeof(path) - 1] = '\0';
  if (path[0] == '\0') return;
  char line[8192];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  LogToFile(path, false, "%s", line);
}

void DNSServer::HandleClientRequest(int socket, const sockaddr* client, const AddressRecord* local, uint16_t length,
                                    const uint8_t* message) {
  // The answer is built over the request, and may be longer than the engine's datagram buffer (it
  // is truncated to the client's size when it is sent): the request is copied into a buffer of the
  // longest message.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kDnsMaxMessage]);
  std::memcpy(buffer.get(), message, length);
  HandleClientRequest(ReplyTarget::Udp(serviceEngine_.get(), socket, client, local), length, buffer.get());
}

void DNSServer::HandleClientRequest(const ReplyTarget& target, uint16_t length, uint8_t* message) {
  const bool overTcp = target.transport == Transport::kTcp;
  // A TCP request that gets no reply is dropped, so that its connection does not wait for it.
  struct DropUnlessAnswered {
    DNSServer* server;
    const ReplyTarget& target;
    bool answered = false;
    ~DropUnlessAnswered() {
      if (!answered) server->DropReply(target, false);
    }
  } pending{this, target};
  if (length == 0) return;
  const QueryTransport transport = overTcp ? QueryTransport::kTcp : QueryTransport::kUdp;
  const sockaddr* client = &target.client.sa;
  const uint64_t arrived = metrics_.Now();
  const bool log = log_, dump = dump_;
  const bool accessLog = accessLogOn_;
  // The client as text appears only in debug and access-log lines.
  char clientText[kAddressTextSize] = "";
  if (log || dump || accessLog) SockaddrToText(client, clientText, sizeof(clientText));
  const uint16_t port = ClientPort(client);

  if (log || dump) {
    if (overTcp)
      LogMessage("DNS REQUEST %s:%hu [TCP %u] [%hu bytes]", clientText, port, target.connection.slot, length);
    else
      LogMessage("DNS REQUEST %s:%hu [%u] [%hu bytes]", clientText, port, static_cast<unsigned>(target.udpSocket),
                 length);
    if (dump) LogHexDump(length, message);
  }

  // Every client, IPv4 or IPv6, passes the IP lists before anything else is done with its request.
  if (!ipControl_.IsClientAllowed(client, port)) {
    if (log) LogMessage("IP REJECTED: %s", clientText);
    if (accessLog) AccessLog("%s [%hu] IP REJECTED", clientText, length);
    metrics_.CountQuery(transport, QueryOutcome::kRefusedIP);
    return;
  }

  DnsHeader header;
  std::memset(&header, 0, sizeof(header));
  DnsQuestion question;
  std::memset(&question, 0, sizeof(question));
  char nameBuffer[kNameBufferSize];
  nameBuffer[0] = '\0';
  const uint16_t requestLength = length;
  // Over UDP the answer must fit the size the client takes (read before the answer overwrites the
  // request); over TCP it goes whole.
  const uint16_t udpLimit = overTcp ? 0 : UdpAnswerLimit(message, length);
  // The first bytes of the request (its OPT record among them), for a CNAME target asked upstream
  // after the local answer was built over the request.
  uint8_t request[512];
  const size_t requestKept = length < sizeof(request) ? length : sizeof(request);
  std::memcpy(request, message, requestKept);
  DnsChainEnd chain;
  chain.unresolved[0] = '\0';
  bool permanentZone = false;
  char refusedBy[sizeof(GroupVerdict::group)] = "";
  int result =
      MakeLocalResponse(client, &length, message, &header, &question, nameBuffer, &permanentZone, &chain, refusedBy);
  const bool notForwarded = result == kNotLocal && !allowExternalDomains_;
  if (notForwarded) result = kDomainRefused;
  if (result != kNotLocal) metrics_.CountQuery(transport, PipelineOutcome(result, permanentZone));
  // The question name as far as it was read ("" when the request had no readable question).
  const char* name = question.name ? question.name : "";

  switch (result) {
    case kBadDomain:
      if (accessLog) AccessLog("%s [%hu] REQUEST REJECTED - BAD DOMAIN: %s", clientText, length, name);
      return;
    case kEmptyDomain:
      if (accessLog) AccessLog("%s [%hu] REQUEST REJECTED - DOMAIN IS EMPTY", clientText, length);
      return;
    case kDomainRefused:
    case kDomainRejected: {
      // The answer the settings choose for this kind of refusal; none by default.
      RefusalAnswer answer = result == kDomainRejected ? deniedAnswer_.load()
                             : notForwarded           ? notForwardedAnswer_.load()
                                                      : notAllowedAnswer_.load();
      // Only queries get an answer: other opcodes stay without one, as do requests without a question.
      if (question.name == nullptr || dns_opcode(header.flags) != DNS_OPCODE_QUERY) answer = RefusalAnswer::kNoReply;
      const int built = dns_make_refusal_response(&question, message, header.id, header.flags, answer, nullAddressTTL_,
                                                  allowExternalDomains_ ? DNS_FLAG_RA : 0);
      if (accessLog) {
        char suffix[96] = "";
        size_t at = 0;
        if (refusedBy[0] != '\0') at += std::snprintf(suffix, sizeof(suffix), " GROUP %s", refusedBy);
        if (built > 0)
          std::snprintf(suffix + at, sizeof(suffix) - at, " ANSWER %s",
                        dns_refusal_answer_given(answer, question.qtype, question.qclass));
        AccessLog("%s [%hu] %s: %s%s", clientText, length,
                  result == kDomainRejected ? "DOMAIN REJECTED" : "DOMAIN REFUSED", name, suffix);
      }
      if (built <= 0) return;
      uint16_t replyLength = static_cast<uint16_t>(built);
      if (!overTcp) replyLength = TruncateAnswer(message, replyLength, udpLimit);
      if (log) LogMessage("RESPONSE %s", dns_refusal_answer_given(answer, question.qtype, question.qclass));
      if (log || dump) {
        LogMessage("DNS RESPONSE %s:%hu [%hu bytes]", clientText, port, replyLength);
        if (dump) LogHexDump(replyLength, message);
      }
      pending.answered = true;
      SendReply(target, replyLength, message, false);
      return;
    }
    default:
      break;
  }

  if (accessLog) {
    char decoded[32] = "";
    DecodeDomainIP(name, decoded, sizeof(decoded));
    if (result >= kNotLocal && result <= kFromMyIP)
      AccessLog("%s [%hu] REQUEST %s %s %s", clientText, length, dns_type_name(question.qtype), name, decoded);
    else
      AccessLog("%s [%hu] REQUEST FAILED (%i) %s %s %s", clientText, length, result, dns_type_name(question.qtype),
                name, decoded);
  }

  // Sends a local or error reply: debug lines, the RESPONSE access-log line, then the datagram (cut
  // to the client's size, with TC) or the TCP message.
  auto reply = [&](uint16_t replyLength) {
    if (!overTcp) replyLength = TruncateAnswer(message, replyLength, udpLimit);
    if (log || dump) {
      LogMessage("DNS RESPONSE %s:%hu [%hu bytes]", clientText, port, replyLength);
      if (dump) LogHexDump(replyLength, message);
    }
    if (log || accessLog) {
      DnsHeader rh;
      DnsQuestion rq;
      DnsRecord records[kMaxParsedRecords];
      char replyNames[kNameBufferSize];
      std::memset(&rh, 0, sizeof(rh));
      std::memset(&rq, 0, sizeof(rq));
      ParseAndLogResponse(replyLength, message, &rh, &rq, records, replyNames, false);
      if (accessLog)
        AccessLog("%s [%hu] RESPONSE %s %s %hu", clientText, replyLength, dns_type_name(rq.qtype),
                  rq.name ? rq.name : "", static_cast<unsigned short>(rh.flags & 15));
    }
    pending.answered = true;
    SendReply(target, replyLength, message, false);
  };

  int rcode = 2;
  if (result == kFromZoneCache || result == kFromZoneFile) {
    // A CNAME chain that left local data: its target is asked upstream, and the client gets one
    // answer with both parts.
    const Chase chase = ChaseUpstream(target, message, &length, chain, request,
                                      requestKept == requestLength ? requestKept : 0);
    if (chase == Chase::kForwarded) {
      pending.answered = true;  // the forward slot replies (or drops the request)
      return;
    }
  }
  if (result >= kFromRing && result <= kFromMyIP) {
    if (log) {
      static const char* const kSources[] = {"", "RESPONSE FROM CACHE", "RESPONSE FROM DOMAIN INFO CACHE",
                                             "RESPONSE FROM DOMAIN INFO FILE", "RESPONSE \"MYIP\""};
      LogMessage("%s", kSources[result]);
    }
    reply(length);
    metrics_.ObserveLocalAnswer(transport, arrived);
    return;
  }
  if (result == kNotLocal) {
    int sent = forwarder_.ForwardRequest(target, requestLength, message);
    metrics_.CountQuery(transport, sent >= 0 ? QueryOutcome::kForwarded : QueryOutcome::kErrorReply);
    if (sent == 0) {
      pending.answered = true;  // the forward slot replies (or drops the request)
      return;
    }
    if (sent > 0) return;  // not sent while the engines start or stop
    rcode = sent == -1 ? 3 : 2;
  }
  if (result == kNotImplemented) rcode = DNS_RCODE_NOTIMP;

  // The error reply is built over the request from its parsed question.
  if (question.name == nullptr) return;
  int built = dns_make_response(&question, message, header.id, dns_reply_flags(header.flags, false, allowExternalDomains_),
                                rcode, nullptr);
  if (built <= 0) return;
  if (log) LogMessage("RESPONSE ERROR STATUS (RCODE = %i)", rcode);
  metrics_.CountErrorReply(transport, rcode);
  reply(static_cast<uint16_t>(built));
}

int DNSServer::MakeLocalResponse(const sockaddr* client, uint16_t* length, uint8_t* message,
                                 DnsHeader* header, DnsQuestion* question, char* nameBuffer,
                                 bool* permanentZone, DnsChainEnd* chain, char* refusedBy) {
  const bool log = log_;
  int rc = dns_parse_request(header, message, *length, question, nameBuffer);
  if (rc < 0) {
    int mapped = MapCodecError(rc);
    if (log) LogMessage("REQUEST PARSE ERROR [%i]", mapped);
    // Without a header or a question there is nothing to answer: no error reply either.
    if (*length < 12 || header->qdcount == 0) question->name = nullptr;
    return mapped;
  }
  // The root name ("") is a name like any other: nothing local holds it, so it is forwarded.
  const char* name = question->name;
  if (name == nullptr) return kEmptyDomain;
  // A client in a group is judged by its group's lists, then by the global ones.
  GroupVerdict group;
  clientGroups_.Judge(client, name, &group);
  if (group.denied || deniedDomains_.IsDenied(name)) {
    if (log) LogMessage("DOMAIN REJECTED: %s%s%s", name, group.denied ? " BY GROUP " : "", group.denied ? group.group : "");
    if (refusedBy && group.denied) std::memcpy(refusedBy, group.group, sizeof(group.group));
    return kDomainRejected;
  }
  if (log) LogHeaderLine(*header, *question, true);
  if (group.notAllowed || !allowedDomains_.IsAllowed(name)) {
    if (log)
      LogMessage("DOMAIN REFUSED: %s%s%s", name, group.notAllowed ? " BY GROUP " : "", group.notAllowed ? group.group : "");
    if (refusedBy && group.notAllowed) std::memcpy(refusedBy, group.group, sizeof(group.group));
    return kDomainRefused;
  }

  // UPDATE, NOTIFY, STATUS, IQUERY and the rest are not served: NOTIMP, and never forwarded.
  if (dns_opcode(header->flags) != DNS_OPCODE_QUERY) {
    if (log) LogMessage("OPCODE NOT IMPLEMENTED: %hu", dns_opcode(header->flags));
    return kNotImplemented;
  }
  // Local answers are authoritative; RA says whether the server forwards.
  const uint16_t flags = dns_reply_flags(header->flags, true, allowExternalDomains_);
  // Local data holds class IN only: other classes go upstream (or are refused).
  const bool localClass = question->qclass == DNS_CLASS_IN || question->qclass == DNS_CLASS_ANY;

  // A MYIP name asked for another type than A has no records of it: when no source below answers,
  // it gets an empty answer at once instead of going upstream or unanswered.
  const bool myIPOther = localClass && question->qtype != DNS_TYPE_A && IsMyIPDomain(name);
  if (localClass && question->qtype == 1 && client->sa_family == AF_INET && IsMyIPDomain(name)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(client);
    char ip[kAddressTextSize];
    AddressToText(AF_INET, &in->sin_addr, ip, sizeof(ip), false);
    DomainInfo* zone = domain_info_new();
    int built = -3;
    if (zone != nullptr) {
      std::strncpy(zone->origin, name, sizeof(zone->origin) - 1);
      zone->origin[sizeof(zone->origin) - 1] = '\0';
      DnsRecord* record = dns_record_new_a("@", 1, 0, ip, zone->origin);
      if (record != nullptr) domain_info_add(zone, record);
      built = dns_make_response(question, message, header->id, flags, 0, zone);
      domain_info_free(&zone);
    }
    if (built > 0) {
      *length = static_cast<uint16_t>(built);
      return kFromMyIP;
    }
    if (log) LogMessage("dns_make_response failed with error %i", built);
    return built;
  }

  const uint32_t ttl = cacheTTL_;
  if (ttl != 0 && rings_.Lookup(ttl, log, length, message, *question)) {
    ContinueIntoLocal(message, length);  // a kept answer whose CNAME leads into a local zone
    return kFromRing;
  }
  if (!localClass) return kNotLocal;
  if (ttl != 0) {
    int built = MakeResponseFromCache(question, cache_, message, header->id, flags, permanentZone, chain);
    if (built > 0) {
      *length = static_cast<uint16_t>(built);
      return kFromZoneCache;
    }
    if (built < 0) {
      if (log) LogMessage("MakeResponseFromCache failed with error %i", built);
      return built;
    }
  }
  int built = MakeResponseFromFile(question, cache_, message, header->id, flags, chain);
  if (built > 0) {
    *length = static_cast<uint16_t>(built);
    return kFromZoneFile;
  }
  if (built < 0) {
    if (log) LogMessage("MakeResponseFromFile failed with error %i", built);
    return built;
  }
  if (myIPOther) {
    built = dns_make_refusal_response(question, message, header->id, header->flags, RefusalAnswer::kNoData, 0,
                                      flags & (DNS_FLAG_AA | DNS_FLAG_RA));
    if (built > 0) {
      *length = static_cast<uint16_t>(built);
      return kFromMyIP;
    }
    if (log) LogMessage("dns_make_refusal_response failed with error %i", built);
    return built;
  }
  return kNotLocal;
}

int DNSServer::ParseAndLogResponse(uint16_t length, const uint8_t* message, DnsHeader* header,
                                   DnsQuestion* question, DnsRecord* records, char* nameBuffer, bool store) {
  const bool log = log_;
  nameBuffer[0] = '\0';
  size_t count = kMaxParsedRecords;
  int rc = dns_parse_response(message, length, header, question, records, &count, nameBuffer);
  if (rc < 0) {
    int mapped = MapCodecError(rc);
    if (log) LogMessage("RESPONSE PARSE ERROR [%i]", mapped);
    question->name = nullptr;
    return mapped;
  }
  if (question->name == nullptr) {  // (the root name "" is a name like any other)
    if (log) LogMessage("RESPONSE REJECTED - EMPTY DOMAIN");
    return kEmptyDomain;
  }
  if (log) {
    LogHeaderLine(*header, *question, false);
    for (size_t i = 0; i < count; ++i) LogRecordLine(header->id, static_cast<int>(i), records[i]);
  }
  const uint32_t ttl = cacheTTL_;
  const uint16_t flags = header->flags;
  if (store && ttl != 0 && length <= 512 && (flags & 0x8000) && ((flags >> 11) & 15) == 0 && !(flags & 0x0200) &&
      (flags & 15) == 0) {
    rings_.Store(log, length, message, *question);
  }
  return 0;
}
