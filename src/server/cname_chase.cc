// CNAME chains across local data and the upstream: an upstream answer whose chain of CNAMEs ends
// at a name of a local zone is continued from that zone, so that stub clients get the final
// records in one answer (resolvers would follow the chain themselves).
#include <cstring>

#include "dns/dns_cache.h"
#include "server/dns_server.h"

bool DNSServer::ContinueIntoLocal(uint8_t* message, uint16_t* length) {
  char target[kDnsMaxName + 1];
  if (*length > kDnsMaxMessage || dns_cname_target(message, *length, target) != 1) return false;
  DnsHeader header;
  DnsQuestion question;
  char name[kDnsNameBufferSize];
  if (dns_parse_request(&header, message, *length, &question, name) != 0) return false;
  if (question.qclass != DNS_CLASS_IN && question.qclass != DNS_CLASS_ANY) return false;
  DnsSections sections;
  if (dns_message_sections(message, *length, &sections) != 0) return false;
  // The answer is rebuilt after its answer section; keep what is needed of the rest first.
  uint8_t original[kDnsMaxMessage];
  std::memcpy(original, message, *length);
  const size_t optLength = sections.optEnd - sections.optStart;
  const uint8_t* opt = optLength > 0 ? original + sections.optStart : nullptr;
  DnsQuestion rest{target, question.qtype, question.qclass};
  // Not authoritative as a whole, and not validated: no AA, no AD.
  const uint16_t flags = dns_reply_flags(header.flags, false, true);
  int built = ContinueResponseFromLocal(&rest, cache_, message, sections.answerEnd, sections.ancount, flags, opt,
                                        optLength);
  if (built <= 0) {
    std::memcpy(message, original, *length);
    return false;
  }
  *length = static_cast<uint16_t>(built);
  return true;
}
