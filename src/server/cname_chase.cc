// CNAME chains across local data and the upstream, so that stub clients get the final records in
// one answer (resolvers would follow the chain themselves):
//   - an upstream answer whose chain of CNAMEs enters a local zone is continued from that zone
//     (ContinueIntoLocal): local data wins, so the records the upstream added for the local name
//     are dropped, and such an answer is never kept in the cache of forwarded answers;
//   - a local answer whose chain leaves local data has its target answered from the cache of
//     forwarded answers or asked upstream, and that answer is appended to it (ChaseUpstream,
//     AppendChasedAnswer).
// Each step is taken once per answer: the local part follows at most 9 CNAMEs and no name twice,
// and an appended upstream answer is continued into local data at most once more, so every chain
// ends.
#include <cstring>
#include <memory>

#include "dns/cname_chain.h"
#include "dns/dns_cache.h"
#include "server/dns_server.h"
#include "shell/log.h"

namespace {
constexpr int kMaxChainLinks = 9;  // as many CNAMEs as a local chain follows
}  // namespace

bool DNSServer::ContinueIntoLocal(uint8_t* message, uint16_t* length) {
  if (*length > kDnsMaxMessage || *length < kDnsHeaderSize) return false;
  const int rcode = dns_wire_rcode(message);
  if (rcode != DNS_RCODE_OK && rcode != DNS_RCODE_NXDOMAIN) return false;
  DnsHeader header;
  DnsQuestion question;
  char name[kDnsNameBufferSize];
  if (dns_parse_request(&header, message, *length, &question, name) != 0) return false;
  if (question.qclass != DNS_CLASS_IN && question.qclass != DNS_CLASS_ANY) return false;
  if (question.qtype == DNS_TYPE_CNAME || question.qtype == DNS_TYPE_ANY) return false;
  DnsSections sections;
  if (dns_message_sections(message, *length, &sections) != 0) return false;
  // Where the chain may enter local data: after each CNAME that opens the answer section (local
  // data wins over the records the upstream added for a local name, which are dropped with
  // everything after that link); else, as before, at the end of a chain that has no answer.
  DnsChainLink links[kMaxChainLinks];
  const int count = dns_leading_cname_chain(message, *length, links, kMaxChainLinks);
  char target[kDnsMaxName + 1];
  const bool openEnd = dns_cname_target(message, *length, target) == 1;
  if (count == 0 && !openEnd) return false;
  // The answer is rebuilt after the kept records; keep what is needed of the rest first.
  thread_local std::unique_ptr<uint8_t[]> original;
  if (!original) original.reset(new uint8_t[kDnsMaxMessage]);
  std::memcpy(original.get(), message, *length);
  const size_t optLength = sections.optEnd - sections.optStart;
  const uint8_t* opt = optLength > 0 ? original.get() + sections.optStart : nullptr;
  // Not authoritative as a whole, and not validated: no AA, no AD.
  const uint16_t flags = dns_reply_flags(header.flags, false, true);
  auto continueAt = [&](const char* at, size_t keep, int ancount) {
    DnsQuestion rest{const_cast<char*>(at), question.qtype, question.qclass};
    const int built = ContinueResponseFromLocal(&rest, cache_, message, keep, ancount, flags, opt, optLength);
    if (built > 0) {
      if (log_) LogMessage("CNAME TARGET FROM LOCAL DATA: %s", at);
      *length = static_cast<uint16_t>(built);
      return true;
    }
    std::memcpy(message, original.get(), *length);
    return false;
  };
  for (int i = 0; i < count; ++i)
    if (continueAt(links[i].target, links[i].end, links[i].records)) return true;
  return openEnd && continueAt(target, sections.answerEnd, sections.ancount);
}

bool DNSServer::AppendChasedAnswer(const ChasedAnswer& chase, uint8_t* message, uint16_t* length) {
  const int rcode = *length >= kDnsHeaderSize ? dns_wire_rcode(message) : -1;
  if (rcode != DNS_RCODE_OK && rcode != DNS_RCODE_NXDOMAIN) return false;
  if (chase.local.size() < kDnsHeaderSize || chase.answerEnd > chase.local.size()) return false;
  uint8_t out[kDnsMaxMessage];
  std::memcpy(out, chase.local.data(), chase.answerEnd);
  const uint16_t localFlags = dns_wire_flags(out);
  // The local part is authoritative, the rest is not: the whole answer is neither (nor validated).
  const uint16_t flags = dns_reply_flags(localFlags, false, true);
  int built = dns_append_response(out, chase.answerEnd, chase.ancount, flags, message, *length);
  if (built <= 0) return false;
  std::memcpy(message, out, static_cast<size_t>(built));
  *length = static_cast<uint16_t>(built);
  return true;
}

DNSServer::Chase DNSServer::ChaseUpstream(const ReplyTarget& replyTo, uint8_t* message, uint16_t* length, const DnsChainEnd& chain,
                                          const uint8_t* request, size_t requestLength) {
  if (chain.unresolved[0] == '\0' || !allowExternalDomains_ || *length < kDnsHeaderSize) return Chase::kNone;
  DnsHeader header;
  DnsQuestion question;
  char name[kDnsNameBufferSize];
  if (dns_parse_request(&header, message, *length, &question, name) != 0) return Chase::kNone;
  auto chase = std::make_shared<ChasedAnswer>();
  chase->local.assign(message, message + *length);
  chase->answerEnd = chain.answerEnd;
  chase->ancount = chain.ancount;
  if (request) dns_edns_read(request, requestLength, &chase->edns);

  // The target asked as the client asked its name: the same type, class, RD and CD, and the
  // client's OPT record (EDNS, DO) when it sent one.
  DnsSections sections;
  const uint8_t* opt = nullptr;
  size_t optLength = 0;
  if (request && dns_message_sections(request, requestLength, &sections) == 0 && sections.optEnd > sections.optStart) {
    opt = request + sections.optStart;
    optLength = sections.optEnd - sections.optStart;
  }
  char target[kDnsMaxName + 1];
  std::memcpy(target, chain.unresolved, sizeof(target));
  DnsQuestion ask{target, question.qtype, question.qclass};
  const uint16_t requestFlags = request && requestLength >= 4 ? dns_wire_flags(request) : 0;
  int built = dns_make_query(message, header.id, dns_reply_flags(requestFlags, false, false), &ask, opt, optLength);
  if (built <= 0) {
    std::memcpy(message, chase->local.data(), chase->local.size());
    return Chase::kNone;
  }
  uint16_t queryLength = static_cast<uint16_t>(built);
  if (log_) LogMessage("CNAME TARGET OUTSIDE LOCAL DATA: %s", target);

  // An answer kept in the cache of forwarded answers serves the target at once.
  const uint32_t ttl = cacheTTL_;
  uint16_t answerLength = queryLength;
  const ResponseCache::Result kept = ttl != 0 ? answers_.Lookup(ttl, &answerLength, message) : ResponseCache::Result::kMiss;
  if (kept == ResponseCache::Result::kHit || kept == ResponseCache::Result::kStaleHit) {
    // The kept answer continued into local data first, then appended to the local part.
    ContinueIntoLocal(message, &answerLength);
    if (AppendChasedAnswer(*chase, message, &answerLength)) {
      *length = answerLength;
      return Chase::kAnswered;
    }
  }
  if (ttl != 0) dns_make_query(message, header.id, dns_reply_flags(requestFlags, false, false), &ask, opt, optLength);
  const Forwarder::ForwardResult sent = forwarder_.ForwardRequest(replyTo, queryLength, message, chase);
  if (sent == Forwarder::ForwardResult::kSent) return Chase::kForwarded;
  std::memcpy(message, chase->local.data(), chase->local.size());
  // The local answer alone would look like a cacheable answer without data: the client gets
  // SERVFAIL instead (but for a request that came while the engines start or stop).
  return sent == Forwarder::ForwardResult::kNotNow ? Chase::kNone : Chase::kFailed;
}
