// The request pipeline: the road of one client query, written once, in order, whatever transport
// it came over (a UDP datagram or a TCP message; the ReplyTarget says how to answer). The road is
// the list of steps in HandleClientRequest, the local part of it the list in MakeLocalResponse;
// each step lets the query go on (Step::kNext) or settles it (Step::kDone), and what the local
// steps made of it is a typed PipelineResult (pipeline_result.h).
//
//   HandleClientRequest (an empty message is ignored)
//     debug line and hex dump
//     every client (IPv4 and IPv6): the client IP control (refused: no reply, "IP REJECTED")
//     a message with QR set (an answer): counted and dropped, never answered ("NOT A QUERY")
//     MakeLocalResponse:
//          parse (a header-only request: NOTIMP for other opcodes, its cookie for a DNS cookie)
//          -> the OPT record (FORMERR, BADVERS, BADCOOKIE when required) -> denied lists (the client group's, then the global one) -> request header line
//          -> allowed lists (the group's, then the global one) -> opcodes other than QUERY:
//          NOTIMP -> MYIP rule (A, IPv4) -> cache of forwarded answers -> zone cache (zones read from files
//          and database zones) -> zone files -> a MYIP name asked for another type: NODATA
//          (local data answers IN and ANY questions only; the root and every other name that
//          nothing local answers goes on upstream)
//     nothing local while forwarding is off: the name is refused (not forwarded)
//     names that may not be answered (denied, not allowed, not forwarded): the answer their
//          setting chooses (none by default: no reply), one access-log line that names it
//     the access-log REQUEST line
//     a local answer whose CNAME chain leaves local data has its target asked upstream (or
//          answered from the cache), and the client gets both parts in one answer
//     every reply of the server's own to a request with EDNS carries the server's OPT record
//          (DO echoed, cookie, NSID, an Extended DNS Error)
//     local answers (cache, zone cache, zone files, MYIP): sent back from the arrival address;
//          over UDP cut to the client's size (512 bytes, or its EDNS size up to 1,232) with TC set,
//          over TCP whole
//     nothing local: forwarded upstream (the answer is relayed on arrival; SERVFAIL when none
//          comes within DNSTimeout, or at once when no copy can leave), or, when the same question
//          is already in flight, waits on its answer
//     anything else: an error reply (RCODE 2, 4 for an opcode other than QUERY, 5 for a zone
//          transfer of a local zone, or 3 without an upstream host)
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
#include "shell/lock_sites.h"

// One request on its way through the pipeline.
struct DNSServer::ClientQuery {
  ClientQuery(const ReplyTarget& replyTo, uint16_t size, uint8_t* buffer)
      : target(replyTo), client(&replyTo.client.sa), message(buffer), length(size), requestLength(size) {
    names[0] = '\0';
    chain.unresolved[0] = '\0';
  }

  const ReplyTarget& target;
  const sockaddr* client;
  uint8_t* message;  // the request, then the answer built over it (kDnsMaxMessage bytes)
  uint16_t length;   // of what message holds now
  const uint16_t requestLength;
  bool overTcp = false;
  QueryTransport transport = QueryTransport::kUdp;
  uint64_t arrived = 0;
  bool log = false, dump = false, accessLog = false;
  // The client as text appears only in debug and access-log lines.
  char clientText[kAddressTextSize] = "";
  uint16_t port = 0;
  // Over UDP the answer must fit the size the client takes (read before the answer overwrites the
  // request); over TCP it goes whole.
  uint16_t udpLimit = 0;
  // The first bytes of the request (its OPT record among them), for a CNAME target asked upstream
  // after the local answer was built over the request.
  uint8_t request[512];
  size_t requestKept = 0;
  // What was read of the request; the question name points into names.
  DnsHeader header{};
  DnsQuestion question{};
  char names[kDnsNameBufferSize];
  bool localClass = false;   // IN or ANY: a class local data holds
  uint16_t answerFlags = 0;  // the flags of local answers
  GroupVerdict group;        // the client group's lists on the name
  // The name of the client group whose list refused the name ("" when a global list did).
  char refusedBy[sizeof(GroupVerdict::group)] = "";
  bool notForwarded = false;  // refused because nothing local answers and forwarding is off
  DnsChainEnd chain;          // for an answer from local zones: where its CNAME chain ended
  PipelineResult result;
  int errorRcode = DNS_RCODE_SERVFAIL;
  bool answered = false;  // a reply went out, or a forward slot will reply
  // EDNS: the request's OPT record (read before the answer overwrites it), the Extended DNS Error
  // and the whole RCODE (above 15: its upper bits go in the OPT record) of an error reply, and
  // whether an error reply may go without a question (a header-only request).
  EdnsRequest edns;
  int ede = DNS_EDE_NONE;
  int fullRcode = -1;
  bool bareReply = false;

  // The question name as far as it was read ("" when the request had no readable question).
  const char* Name() const { return question.name ? question.name : ""; }
};

namespace {

constexpr uint16_t kDnsTypeIxfr = 251;

const char* AnswerSourceLine(AnswerSource source) {
  switch (source) {
    case AnswerSource::kRing: return "RESPONSE FROM CACHE";
    case AnswerSource::kZoneCache:
    case AnswerSource::kDatabaseZone: return "RESPONSE FROM DOMAIN INFO CACHE";
    case AnswerSource::kZoneFile: return "RESPONSE FROM DOMAIN INFO FILE";
    case AnswerSource::kMyIP: return "RESPONSE \"MYIP\"";
  }
  return "";
}

uint16_t ClientPort(const sockaddr* client) {
  if (client->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(client)->sin_port);
  if (client->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(client)->sin6_port);
  return 0;
}

void LogHeaderLine(const DnsHeader& h, const DnsQuestion& q, bool newline) {
  LogRaw("id=0x%hx, flags=0x%hx (qr:%i, opcode:%hu, aa:%i, tc:%i, rd:%i, ra:%i, z:%hu, rcode:%hu), "
         "qdcount=%hu, ancount=%hu, nscount=%hu, arcount=%hu\n    name=%s, qtype=%s, qclass=%s%s",
         h.id, h.flags, static_cast<int>(dns_flag(h.flags, DNS_FLAG_QR)), dns_opcode(h.flags),
         static_cast<int>(dns_flag(h.flags, DNS_FLAG_AA)), static_cast<int>(dns_flag(h.flags, DNS_FLAG_TC)),
         static_cast<int>(dns_flag(h.flags, DNS_FLAG_RD)), static_cast<int>(dns_flag(h.flags, DNS_FLAG_RA)),
         dns_z_bits(h.flags), dns_rcode(h.flags),
         h.qdcount, h.ancount, h.nscount, h.arcount, q.name ? q.name : "", dns_type_name(q.qtype),
         dns_class_name(q.qclass), newline ? "\n" : "");
}

void LogRecordLine(uint16_t id, int n, const DnsRecord& r) {
  const char* name = r.name ? r.name : "";
  const char* type = dns_type_name(r.type);
  const char* cls = dns_class_name(r.class_);
  unsigned short ttl = static_cast<unsigned short>(r.ttl);
  switch (r.type) {
    case DNS_TYPE_A: {
      char ip[kAddressTextSize];
      AddressToText(AF_INET, r.ip4, ip, sizeof(ip), false);
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, ip4=%s\n", id, n, name,
             type, cls, ttl, r.rdlength, ip);
      break;
    }
    case DNS_TYPE_NS: case DNS_TYPE_MD: case DNS_TYPE_MF: case DNS_TYPE_CNAME: case DNS_TYPE_MB:
    case DNS_TYPE_MG: case DNS_TYPE_MR: case DNS_TYPE_PTR: case DNS_TYPE_TXT:
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, str=%s\n", id, n, name, type,
             cls, ttl, r.rdlength, r.str ? r.str : "");
      break;
    case DNS_TYPE_SOA: {
      const DnsSoa* soa = r.soa;
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, mname=%s, rname=%s, "
             "serial=%u, refresh=%u, retry=%u, expire=%u, minimum=%u\n",
             id, n, name, type, cls, ttl, r.rdlength, soa ? soa->mname : "", soa ? soa->rname : "",
             soa ? soa->serial : 0, soa ? soa->refresh : 0, soa ? soa->retry : 0, soa ? soa->expire : 0,
             soa ? soa->minimum : 0);
      break;
    }
    case DNS_TYPE_MX: {
      const DnsMx* mx = r.mx;
      LogRaw("  RR [id=0x%hx] %i: name=%s, type=%s, class=%s, ttl=%hu, rdlength=%hu, preference=%hu, "
             "exchanger=%s\n",
             id, n, name, type, cls, ttl, r.rdlength, static_cast<unsigned short>(mx ? mx->preference : 0),
             mx ? mx->exchanger : "");
      break;
    }
    case DNS_TYPE_AAAA: {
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
  va_list args;
  va_start(args, fmt);
  WriteAccessLogLine(fmt, args);
  va_end(args);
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
  ClientQuery q(target, length, message);
  // A TCP request that gets no reply is dropped, so that its connection does not wait for it.
  struct DropUnlessAnswered {
    DNSServer* server;
    const ClientQuery& query;
    ~DropUnlessAnswered() {
      if (!query.answered) server->DropReply(query.target, false);
    }
  } pending{this, q};
  if (length == 0) return;
  q.overTcp = target.transport == Transport::kTcp;
  q.transport = q.overTcp ? QueryTransport::kTcp : QueryTransport::kUdp;
  q.arrived = metrics_.Now();
  q.log = log_;
  q.dump = dump_;
  q.accessLog = accessLogOn_;
  if (q.log || q.dump || q.accessLog) SockaddrToText(q.client, q.clientText, sizeof(q.clientText));
  q.port = ClientPort(q.client);

  // The road of one query, in order; the first step that settles it ends the road.
  using PipelineStep = Step (DNSServer::*)(ClientQuery&);
  static constexpr PipelineStep kRoad[] = {
      &DNSServer::LogArrival,        // the debug line and hex dump of the request
      &DNSServer::CheckClientIP,     // every client, IPv4 or IPv6, passes the IP lists first
      &DNSServer::DropNotQuery,      // a message with QR set is an answer: never answered
      &DNSServer::KeepRequest,       // what the answer built over the request must still know
      &DNSServer::AnswerLocally,     // MakeLocalResponse: parse, lists, opcode, local sources
      &DNSServer::CheckForwarding,   // nothing local while forwarding is off: refused
      &DNSServer::CountResult,       // the metrics of a request that stays here
      &DNSServer::RefuseRequest,     // unreadable, refused and rejected names end here
      &DNSServer::LogRequestLine,    // the access-log REQUEST line
      &DNSServer::ChaseCnameTarget,  // a local CNAME chain that leads out of local data
      &DNSServer::SendLocalAnswer,   // the caches, zone files, MYIP
      &DNSServer::Forward,           // nothing local: upstream
      &DNSServer::SendErrorReply,    // anything else
  };
  for (PipelineStep step : kRoad)
    if ((this->*step)(q) == Step::kDone) return;
}

// The local steps, in order: the first that settles the request gives its result; when none does,
// nothing local answers it.
PipelineResult DNSServer::MakeLocalResponse(ClientQuery& q) {
  using LocalStep = Step (DNSServer::*)(ClientQuery&);
  static constexpr LocalStep kLocalSteps[] = {
      &DNSServer::ParseRequest,         // the header and the question; unreadable requests end here
      &DNSServer::CheckEdns,            // the OPT record: FORMERR, BADVERS, BADCOOKIE
      &DNSServer::CheckDeniedLists,     // the client group's denied list, then the global one
      &DNSServer::LogRequestHeader,     // the debug line of the header and question
      &DNSServer::CheckAllowedLists,    // the client group's allowed list, then the global one
      &DNSServer::CheckOpcode,          // QUERY only: anything else gets NOTIMP, never forwarded
      &DNSServer::AnswerMyIP,           // a MYIP name asked for A by an IPv4 client
      &DNSServer::AnswerFromCache,      // an upstream answer kept (any class)
      &DNSServer::AnswerFromZoneCache,  // zones read from files and database zones (IN, ANY)
      &DNSServer::AnswerFromZoneFiles,  // a zone file read now (IN, ANY)
      &DNSServer::AnswerMyIPOtherType,  // a MYIP name asked for another type: NODATA
  };
  q.result = PipelineResult::NotLocal();
  for (LocalStep step : kLocalSteps)
    if ((this->*step)(q) == Step::kDone) break;
  return q.result;
}

DNSServer::Step DNSServer::LogArrival(ClientQuery& q) {
  if (q.log || q.dump) {
    if (q.overTcp)
      LogMessage("DNS REQUEST %s:%hu [TCP %u] [%hu bytes]", q.clientText, q.port, q.target.connection.slot, q.length);
    else
      LogMessage("DNS REQUEST %s:%hu [%u] [%hu bytes]", q.clientText, q.port,
                 static_cast<unsigned>(q.target.udpSocket), q.length);
    if (q.dump) LogHexDump(q.length, q.message);
  }
  return Step::kNext;
}

DNSServer::Step DNSServer::CheckClientIP(ClientQuery& q) {
  if (ipControl_.IsClientAllowed(q.client, q.port)) return Step::kNext;
  if (q.log) LogMessage("IP REJECTED: %s", q.clientText);
  if (q.accessLog) AccessLog("%s [%hu] IP REJECTED", q.clientText, q.length);
  metrics_.CountQuery(q.transport, QueryOutcome::kRefusedIP);
  return Step::kDone;
}

// A message with QR set is an answer, not a question: it is counted and dropped without a reply,
// so that one forged datagram cannot start a loop of answers between two servers (or between the
// server and itself).
DNSServer::Step DNSServer::DropNotQuery(ClientQuery& q) {
  if (q.length < 3 || !dns_wire_flag(q.message, DNS_FLAG_QR)) return Step::kNext;
  if (q.log) LogMessage("NOT A QUERY (QR SET): %s", q.clientText);
  if (q.accessLog) AccessLog("%s [%hu] NOT A QUERY", q.clientText, q.length);
  metrics_.CountQuery(q.transport, QueryOutcome::kNotQuery);
  return Step::kDone;
}

DNSServer::Step DNSServer::KeepRequest(ClientQuery& q) {
  q.udpLimit = q.overTcp ? 0 : UdpAnswerLimit(q.message, q.length);
  q.requestKept = q.length < sizeof(q.request) ? q.length : sizeof(q.request);
  dns_edns_read(q.message, q.length, &q.edns);
  std::memcpy(q.request, q.message, q.requestKept);
  return Step::kNext;
}

DNSServer::Step DNSServer::AnswerLocally(ClientQuery& q) {
  MakeLocalResponse(q);
  return Step::kNext;
}

DNSServer::Step DNSServer::CheckForwarding(ClientQuery& q) {
  if (q.result.IsNotLocal() && !allowExternalDomains_) {
    q.notForwarded = true;
    q.result = PipelineResult::Failed(RequestFailure::kDomainRefused);
  }
  return Step::kNext;
}

DNSServer::Step DNSServer::CountResult(ClientQuery& q) {
  // A forward is counted when it is sent.
  if (!q.result.IsNotLocal()) metrics_.CountQuery(q.transport, PipelineOutcome(q.result));
  return Step::kNext;
}

DNSServer::Step DNSServer::RefuseRequest(ClientQuery& q) {
  if (q.result.kind != PipelineResult::Kind::kFailed) return Step::kNext;
  switch (q.result.failure) {
    case RequestFailure::kBadDomain:
      if (q.accessLog) AccessLog("%s [%hu] REQUEST REJECTED - BAD DOMAIN: %s", q.clientText, q.length, q.Name());
      return Step::kDone;
    case RequestFailure::kEmptyDomain:
      if (q.accessLog) AccessLog("%s [%hu] REQUEST REJECTED - DOMAIN IS EMPTY", q.clientText, q.length);
      return Step::kDone;
    case RequestFailure::kDomainRefused:
    case RequestFailure::kDomainRejected:
      SendRefusalAnswer(q);
      return Step::kDone;
    default:
      return Step::kNext;
  }
}

// A name that may not be answered gets the answer the settings choose for its kind of refusal
// (none by default), and one access-log line that names it.
void DNSServer::SendRefusalAnswer(ClientQuery& q) {
  const bool rejected = q.result.Is(RequestFailure::kDomainRejected);
  RefusalAnswer answer = rejected ? deniedAnswer_.load() : q.notForwarded ? notForwardedAnswer_.load()
                                                                          : notAllowedAnswer_.load();
  // Only queries get an answer: other opcodes stay without one, as do requests without a question.
  if (q.question.name == nullptr || dns_opcode(q.header.flags) != DNS_OPCODE_QUERY) answer = RefusalAnswer::kNoReply;
  const int built = dns_make_refusal_response(&q.question, q.message, q.header.id, q.header.flags, answer,
                                              nullAddressTTL_, allowExternalDomains_ ? DNS_FLAG_RA : 0);
  if (q.accessLog) {
    char suffix[96] = "";
    size_t at = 0;
    if (q.refusedBy[0] != '\0') at += std::snprintf(suffix, sizeof(suffix), " GROUP %s", q.refusedBy);
    if (built > 0)
      std::snprintf(suffix + at, sizeof(suffix) - at, " ANSWER %s",
                    dns_refusal_answer_given(answer, q.question.qtype, q.question.qclass));
    AccessLog("%s [%hu] %s: %s%s", q.clientText, q.length, rejected ? "DOMAIN REJECTED" : "DOMAIN REFUSED", q.Name(),
              suffix);
  }
  if (built <= 0) return;
  uint16_t replyLength = static_cast<uint16_t>(built);
  // Blocked (a denied list), Filtered (outside an allowed list) or Not Authoritative (nothing
  // local answers and nothing is forwarded) tells a block from a real answer.
  const int ede = rejected ? DNS_EDE_BLOCKED : q.notForwarded ? DNS_EDE_NOT_AUTHORITATIVE : DNS_EDE_FILTERED;
  replyLength = edns_.Apply(q.edns, q.client, dns_wire_rcode(q.message), ede, q.message, replyLength);
  if (!q.overTcp) replyLength = TruncateAnswer(q.message, replyLength, q.udpLimit);
  if (q.log) LogMessage("RESPONSE %s", dns_refusal_answer_given(answer, q.question.qtype, q.question.qclass));
  if (q.log || q.dump) {
    LogMessage("DNS RESPONSE %s:%hu [%hu bytes]", q.clientText, q.port, replyLength);
    if (q.dump) LogHexDump(replyLength, q.message);
  }
  q.answered = true;
  SendReply(q.target, replyLength, q.message, false);
}

DNSServer::Step DNSServer::LogRequestLine(ClientQuery& q) {
  if (!q.accessLog) return Step::kNext;
  char decoded[32] = "";
  DecodeDomainIP(q.Name(), decoded, sizeof(decoded));
  if (q.result.kind != PipelineResult::Kind::kFailed)
    AccessLog("%s [%hu] REQUEST %s %s %s", q.clientText, q.length, dns_type_name(q.question.qtype), q.Name(), decoded);
  else
    AccessLog("%s [%hu] REQUEST FAILED (%i) %s %s %s", q.clientText, q.length, PipelineCode(q.result),
              dns_type_name(q.question.qtype), q.Name(), decoded);
  return Step::kNext;
}

DNSServer::Step DNSServer::ChaseCnameTarget(ClientQuery& q) {
  if (!q.result.Is(AnswerSource::kZoneCache) && !q.result.Is(AnswerSource::kDatabaseZone) &&
      !q.result.Is(AnswerSource::kZoneFile))
    return Step::kNext;
  // A CNAME chain that left local data: its target is asked upstream, and the client gets one
  // answer with both parts.
  const Chase chase = ChaseUpstream(q.target, q.message, &q.length, q.chain, q.request,
                                    q.requestKept == q.requestLength ? q.requestKept : 0);
  if (chase == Chase::kFailed) {  // the target could not be asked: SERVFAIL, not the local part alone
    q.ede = DNS_EDE_NETWORK_ERROR;
    return SendErrorReply(q);
  }
  if (chase != Chase::kForwarded) return Step::kNext;
  q.answered = true;  // the forward slot replies (or drops the request)
  return Step::kDone;
}

DNSServer::Step DNSServer::SendLocalAnswer(ClientQuery& q) {
  if (q.result.kind != PipelineResult::Kind::kAnswered) return Step::kNext;
  if (q.log) LogMessage("%s", AnswerSourceLine(q.result.source));
  SendAnswer(q, q.length);
  metrics_.ObserveLocalAnswer(q.transport, q.arrived);
  return Step::kDone;
}

DNSServer::Step DNSServer::Forward(ClientQuery& q) {
  if (!q.result.IsNotLocal()) return Step::kNext;
  using Sent = Forwarder::ForwardResult;
  const Sent sent = forwarder_.ForwardRequest(q.target, q.requestLength, q.message);
  const bool forwarded = sent == Sent::kSent || sent == Sent::kNotNow || sent == Sent::kJoined;
  metrics_.CountQuery(q.transport, forwarded ? QueryOutcome::kForwarded : QueryOutcome::kErrorReply);
  if (sent == Sent::kSent || sent == Sent::kJoined) {
    q.answered = true;  // the forward slot replies (or drops the request), or the question it waits on
    return Step::kDone;
  }
  if (sent == Sent::kNotNow) return Step::kDone;  // not sent while the engines start or stop
  q.errorRcode = sent == Sent::kNoUpstream ? DNS_RCODE_NXDOMAIN : DNS_RCODE_SERVFAIL;
  // No copy could leave (no host resolves, no socket, connection or slot is free).
  if (sent != Sent::kNoUpstream) q.ede = DNS_EDE_NETWORK_ERROR;
  return Step::kNext;
}

DNSServer::Step DNSServer::SendErrorReply(ClientQuery& q) {
  const int rcode = q.result.Is(RequestFailure::kNotImplemented) ? DNS_RCODE_NOTIMP : q.errorRcode;
  // The error reply is built over the request from its parsed question (a header-only request
  // that may be answered gets a header without one).
  if (q.question.name == nullptr && !q.bareReply) return Step::kDone;
  const int built = dns_make_error_reply(q.question.name ? &q.question : nullptr, q.message, q.header.id,
                                         dns_reply_flags(q.header.flags, false, allowExternalDomains_), rcode, nullptr);
  if (built <= 0) return Step::kDone;
  if (q.log) LogMessage("RESPONSE ERROR STATUS (RCODE = %i)", rcode);
  q.fullRcode = rcode;
  metrics_.CountErrorReply(q.transport, rcode);
  SendAnswer(q, static_cast<uint16_t>(built));
  return Step::kDone;
}

// Sends a local or error reply: debug lines, the RESPONSE access-log line, then the datagram (cut
// to the client's size, with TC) or the TCP message.
void DNSServer::SendAnswer(ClientQuery& q, uint16_t replyLength) {
  // A request with EDNS gets the server's OPT record in every reply (a kept upstream answer's own
  // OPT record is replaced).
  if (q.edns.present)
    replyLength = edns_.Apply(q.edns, q.client, q.fullRcode >= 0 ? q.fullRcode : dns_wire_rcode(q.message), q.ede,
                              q.message, replyLength);
  if (!q.overTcp) replyLength = TruncateAnswer(q.message, replyLength, q.udpLimit);
  if (q.log || q.dump) {
    LogMessage("DNS RESPONSE %s:%hu [%hu bytes]", q.clientText, q.port, replyLength);
    if (q.dump) LogHexDump(replyLength, q.message);
  }
  if (q.log || q.accessLog) {
    DnsHeader rh;
    DnsQuestion rq;
    DnsRecord records[kParsedRecords];
    char replyNames[kDnsNameBufferSize];
    std::memset(&rh, 0, sizeof(rh));
    std::memset(&rq, 0, sizeof(rq));
    ParseAndLogResponse(replyLength, q.message, &rh, &rq, records, replyNames);
    if (q.accessLog)
      AccessLog("%s [%hu] RESPONSE %s %s %hu", q.clientText, replyLength, dns_type_name(rq.qtype),
                rq.name ? rq.name : "", q.fullRcode > 15 ? static_cast<uint16_t>(q.fullRcode) : dns_rcode(rh.flags));
  }
  q.answered = true;
  SendReply(q.target, replyLength, q.message, false);
}

DNSServer::Step DNSServer::ParseRequest(ClientQuery& q) {
  const int rc = dns_parse_request(&q.header, q.message, q.length, &q.question, q.names);
  if (rc < 0) {
    q.result = PipelineResult::Unreadable(rc);
    if (rc == DNS_ERR_NO_QUESTION) AnswerHeaderOnly(q);
    if (q.log) LogMessage("REQUEST PARSE ERROR [%i]", PipelineCode(q.result));
    // Without a header or a question there is nothing to answer: no error reply either.
    if (q.length < kDnsHeaderSize || q.header.qdcount == 0) q.question.name = nullptr;
    return Step::kDone;
  }
  // The root name ("") is a name like any other: nothing local holds it, so it is forwarded.
  if (q.question.name == nullptr) {
    q.result = PipelineResult::Failed(RequestFailure::kEmptyDomain);
    return Step::kDone;
  }
  // Local data holds class IN only: other classes go upstream (or are refused). Local answers are
  // authoritative; RA says whether the server forwards.
  q.localClass = q.question.qclass == DNS_CLASS_IN || q.question.qclass == DNS_CLASS_ANY;
  q.answerFlags = dns_reply_flags(q.header.flags, true, allowExternalDomains_);
  return Step::kNext;
}

// A request whose header is readable but that holds no question: an opcode other than QUERY gets
// NOTIMP, a broken OPT record FORMERR, and a DNS cookie alone an answer with the server cookie
// (so a client can learn it before it asks); anything else keeps getting nothing.
void DNSServer::AnswerHeaderOnly(ClientQuery& q) {
  if (dns_opcode(q.header.flags) != DNS_OPCODE_QUERY) {
    q.result = PipelineResult::Failed(RequestFailure::kNotImplemented);
  } else if (q.edns.formErr) {
    q.errorRcode = DNS_RCODE_FORMERR;
  } else if (q.edns.present && q.edns.cookieLength >= kDnsClientCookie) {
    q.errorRcode = DNS_RCODE_OK;
  } else {
    return;
  }
  q.bareReply = true;
}

// The OPT record is read before anything else decides: a broken one gets FORMERR, a later EDNS
// version BADVERS (even when the answer is kept in the rings), and, when the settings require
// cookies, a UDP request without a valid server cookie BADCOOKIE with a fresh one.
DNSServer::Step DNSServer::CheckEdns(ClientQuery& q) {
  int rcode;
  if (q.edns.formErr)
    rcode = DNS_RCODE_FORMERR;
  else if (q.edns.present && q.edns.version > 0)
    rcode = DNS_RCODE_BADVERS;
  else if (!q.overTcp && edns_.Refuses(q.edns, q.client))
    rcode = DNS_RCODE_BADCOOKIE;
  else
    return Step::kNext;
  if (q.log) LogMessage("EDNS ERROR (RCODE = %i)", rcode);
  q.errorRcode = rcode;
  q.result = PipelineResult::Failed(RequestFailure::kBadEdns);
  return Step::kDone;
}

// A client in a group is judged by its group's lists, then by the global ones.
DNSServer::Step DNSServer::CheckDeniedLists(ClientQuery& q) {
  clientGroups_.Judge(q.client, q.question.name, &q.group);
  const GroupVerdict& group = q.group;
  if (!group.denied && !deniedDomains_.IsDenied(q.question.name)) return Step::kNext;
  if (q.log)
    LogMessage("DOMAIN REJECTED: %s%s%s", q.question.name, group.denied ? " BY GROUP " : "", group.denied ? group.group : "");
  if (group.denied) std::memcpy(q.refusedBy, group.group, sizeof(group.group));
  q.result = PipelineResult::Failed(RequestFailure::kDomainRejected);
  return Step::kDone;
}

DNSServer::Step DNSServer::LogRequestHeader(ClientQuery& q) {
  if (q.log) LogHeaderLine(q.header, q.question, true);
  return Step::kNext;
}

DNSServer::Step DNSServer::CheckAllowedLists(ClientQuery& q) {
  const GroupVerdict& group = q.group;
  if (!group.notAllowed && allowedDomains_.IsAllowed(q.question.name)) return Step::kNext;
  if (q.log)
    LogMessage("DOMAIN REFUSED: %s%s%s", q.question.name, group.notAllowed ? " BY GROUP " : "",
               group.notAllowed ? group.group : "");
  if (group.notAllowed) std::memcpy(q.refusedBy, group.group, sizeof(group.group));
  q.result = PipelineResult::Failed(RequestFailure::kDomainRefused);
  return Step::kDone;
}

// UPDATE, NOTIFY, STATUS, IQUERY and the rest are not served: NOTIMP, and never forwarded.
DNSServer::Step DNSServer::CheckOpcode(ClientQuery& q) {
  if (dns_opcode(q.header.flags) == DNS_OPCODE_QUERY) return Step::kNext;
  if (q.log) LogMessage("OPCODE NOT IMPLEMENTED: %hu", dns_opcode(q.header.flags));
  q.result = PipelineResult::Failed(RequestFailure::kNotImplemented);
  return Step::kDone;
}

// The outcome of building a local answer: its length, or the codec's error (a build that wrote
// nothing leaves the request to the next steps' end: nothing local).
DNSServer::Step DNSServer::SettleLocalAnswer(ClientQuery& q, int built, AnswerSource source, const char* builder) {
  // A zone transfer of a local zone is refused (the server does not serve transfers), not
  // answered as a name without data.
  if (built > 0 && source != AnswerSource::kMyIP &&
      (q.question.qtype == DNS_TYPE_AXFR || q.question.qtype == kDnsTypeIxfr)) {
    if (q.log) LogMessage("ZONE TRANSFER REFUSED: %s", q.question.name);
    q.errorRcode = DNS_RCODE_REFUSED;
    q.result = PipelineResult::Failed(RequestFailure::kTransferRefused);
    return Step::kDone;
  }
  if (built > 0) {
    q.length = static_cast<uint16_t>(built);
    q.result = PipelineResult::Answered(source);
    return Step::kDone;
  }
  if (q.log) LogMessage("%s failed with error %i", builder, built);
  if (built < 0) q.result = PipelineResult::Failed(RequestFailure::kAnswerNotBuilt, static_cast<DnsError>(built));
  return Step::kDone;
}

DNSServer::Step DNSServer::AnswerMyIP(ClientQuery& q) {
  if (!q.localClass || q.question.qtype != DNS_TYPE_A || q.client->sa_family != AF_INET ||
      !IsMyIPDomain(q.question.name))
    return Step::kNext;
  const auto* in = reinterpret_cast<const sockaddr_in*>(q.client);
  char ip[kAddressTextSize];
  AddressToText(AF_INET, &in->sin_addr, ip, sizeof(ip), false);
  DomainInfo* zone = domain_info_new();
  int built = DNS_ERR_MISSING;
  if (zone != nullptr) {
    std::strncpy(zone->origin, q.question.name, sizeof(zone->origin) - 1);
    zone->origin[sizeof(zone->origin) - 1] = '\0';
    DnsRecord* record = dns_record_new_a("@", DNS_CLASS_IN, 0, ip, zone->origin);
    if (record != nullptr) domain_info_add(zone, record);
    built = dns_make_response(&q.question, q.message, q.header.id, q.answerFlags, DNS_RCODE_OK, zone);
    domain_info_free(&zone);
  }
  return SettleLocalAnswer(q, built, AnswerSource::kMyIP, "dns_make_response");
}

DNSServer::Step DNSServer::AnswerFromCache(ClientQuery& q) {
  const uint32_t ttl = cacheTTL_;
  if (ttl == 0) return Step::kNext;
  const ResponseCache::Result kept = answers_.Lookup(ttl, &q.length, q.message);
  const bool hit = kept == ResponseCache::Result::kHit || kept == ResponseCache::Result::kStaleHit;
  metrics_.CountCacheLookup(q.question.qtype, hit);
  if (!hit) return Step::kNext;
  if (kept == ResponseCache::Result::kStaleHit) metrics_.CountStaleAnswer();
  ContinueIntoLocal(q.message, &q.length);  // a kept answer whose CNAME leads into a local zone
  q.result = PipelineResult::Answered(AnswerSource::kRing);
  return Step::kDone;
}

DNSServer::Step DNSServer::AnswerFromZoneCache(ClientQuery& q) {
  const uint32_t ttl = cacheTTL_;
  if (!q.localClass || ttl == 0) return Step::kNext;
  bool permanentZone = false;
  const int built =
      MakeResponseFromCache(&q.question, cache_, q.message, q.header.id, q.answerFlags, &permanentZone, &q.chain);
  if (built == 0) return Step::kNext;
  return SettleLocalAnswer(q, built, permanentZone ? AnswerSource::kDatabaseZone : AnswerSource::kZoneCache,
                           "MakeResponseFromCache");
}

DNSServer::Step DNSServer::AnswerFromZoneFiles(ClientQuery& q) {
  if (!q.localClass) return Step::kNext;
  const int built = MakeResponseFromFile(&q.question, cache_, q.message, q.header.id, q.answerFlags, &q.chain);
  if (built == 0) return Step::kNext;
  return SettleLocalAnswer(q, built, AnswerSource::kZoneFile, "MakeResponseFromFile");
}

// A MYIP name asked for another type than A has no records of it: when no source above answered,
// it gets an empty answer at once instead of going upstream or unanswered.
DNSServer::Step DNSServer::AnswerMyIPOtherType(ClientQuery& q) {
  if (!q.localClass || q.question.qtype == DNS_TYPE_A || !IsMyIPDomain(q.question.name)) return Step::kNext;
  const int built = dns_make_refusal_response(&q.question, q.message, q.header.id, q.header.flags,
                                              RefusalAnswer::kNoData, 0, q.answerFlags & (DNS_FLAG_AA | DNS_FLAG_RA));
  return SettleLocalAnswer(q, built, AnswerSource::kMyIP, "dns_make_refusal_response");
}

bool DNSServer::ParseAndLogResponse(uint16_t length, const uint8_t* message, DnsHeader* header,
                                    DnsQuestion* question, DnsRecord* records, char* nameBuffer) {
  const bool log = log_;
  nameBuffer[0] = '\0';
  size_t count = kParsedRecords;
  int rc = dns_parse_response(message, length, header, question, records, &count, nameBuffer);
  if (rc < 0) {
    if (log) LogMessage("RESPONSE PARSE ERROR [%i]", PipelineCode(PipelineResult::Unreadable(rc)));
    question->name = nullptr;
    return false;
  }
  if (question->name == nullptr) {  // (the root name "" is a name like any other)
    if (log) LogMessage("RESPONSE REJECTED - EMPTY DOMAIN");
    return false;
  }
  if (log) {
    // The first record follows on the header's line; a response without records ends it there.
    LogHeaderLine(*header, *question, count == 0);
    for (size_t i = 0; i < count; ++i) LogRecordLine(header->id, static_cast<int>(i), records[i]);
  }
  return true;
}
