// Fuzz target for response parsing and name decoding: any datagram is parsed as an upstream
// response into 64 record slots and a 2048-byte name buffer; every text it yields must lie inside
// that buffer. Names are also decoded from each of the first bytes as a start position. The whole-
// message walk of the response rings (dns_message_info, dns_age_ttls) runs over a copy: it must
// stay inside the message, agree with itself, and change nothing but TTL fields. The end of a
// CNAME chain is looked for, and the answer is copied after a local answer, which must stay a
// message the walk reads whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dns/dns_message.h"

namespace {

void CheckText(const char* text, const char* buffer, size_t size) {
  if (!text) return;
  if (text < buffer || text >= buffer + size) abort();
  if (strnlen(text, static_cast<size_t>(buffer + size - text)) >= static_cast<size_t>(buffer + size - text))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DnsHeader header;
  DnsQuestion question;
  DnsRecord records[64];
  size_t count = 64;
  char names[kDnsNameBufferSize];
  int rc = dns_parse_response(data, size, &header, &question, records, &count, names);
  if (rc == 0) {
    if (count > 64) abort();
    CheckText(question.name, names, sizeof names);
    for (size_t i = 0; i < count; ++i) {
      const DnsRecord& r = records[i];
      CheckText(r.name, names, sizeof names);
      switch (r.type) {
        case DNS_TYPE_SOA:
          CheckText(r.soa->mname, names, sizeof names);
          CheckText(r.soa->rname, names, sizeof names);
          break;
        case DNS_TYPE_MX:
          CheckText(r.mx->exchanger, names, sizeof names);
          break;
        case DNS_TYPE_NS: case DNS_TYPE_MD: case DNS_TYPE_MF: case DNS_TYPE_CNAME:
        case DNS_TYPE_MB: case DNS_TYPE_MG: case DNS_TYPE_MR: case DNS_TYPE_PTR:
        case DNS_TYPE_TXT:
          CheckText(r.str, names, sizeof names);
          break;
        default:
          break;
      }
    }
  }
  DnsMessageInfo info;
  int walked = dns_message_info(data, size, &info);
  if (walked == 0 && size <= 65535) {
    if (info.qnameEnd != 0 && (info.qnameEnd <= kDnsHeaderSize || info.qnameEnd > size)) abort();
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    memcpy(copy, data, size);
    if (dns_age_ttls(copy, size, 1000) != 0) abort();
    DnsMessageInfo aged;
    if (dns_message_info(copy, size, &aged) != 0 || aged.qnameEnd != info.qnameEnd || aged.edns != info.edns ||
        aged.dnssecOk != info.dnssecOk || aged.ancount != info.ancount)
      abort();
    if (info.minTtl != 0xFFFFFFFFu && aged.minTtl > info.minTtl) abort();
    if (memcmp(copy, data, kDnsHeaderSize) != 0) abort();
    free(copy);
  }
  // The CNAME-chain end and the copy of an upstream answer after a local answer: what they write
  // must be a message the walk reads whole.
  char target[kDnsMaxName + 1];
  int dangling = dns_cname_target(data, size, target);
  if (dangling != 0 && (dangling != 1 || strnlen(target, sizeof target) >= sizeof target)) abort();
  static const uint8_t kPrefix[] = {0, 7, 0x85, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  static uint8_t out[kDnsMaxMessage];
  memcpy(out, kPrefix, sizeof kPrefix);
  int appended = dns_append_response(out, sizeof kPrefix, 0, 0x0180, data, size);
  if (appended > 0) {
    DnsMessageInfo check;
    if (appended > static_cast<int>(kDnsMaxMessage) || dns_message_info(out, static_cast<size_t>(appended), &check) != 0)
      abort();
  }
  for (size_t start = 0; start < size && start < 48; ++start) {
    char out[256];
    size_t pos = start;
    int n = dns_read_name(size, data, out, sizeof out, &pos);
    if (strnlen(out, sizeof out) >= sizeof out) abort();
    if (n > 0 && (pos > size || pos <= start || static_cast<size_t>(n) != strlen(out) + 1)) abort();
  }
  return 0;
}
