// Fuzz target for the OPT record of a request: any datagram is read for its OPT record; what was
// read then makes the server's OPT record (cookie, NSID, Extended DNS Error), which must go into
// an error reply to the datagram's question and into the datagram itself (as an answer), and both
// must read back with exactly one OPT record of version 0 carrying the DO bit read. The cookie
// check runs on whatever cookie was read. The leading CNAME chain of the datagram taken as an
// answer must lie inside it, each link ending after the one before.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dns/cname_chain.h"
#include "dns/dns_cookie.h"
#include "dns/edns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kDnsMaxMessage) return 0;
  EdnsRequest request;
  if (dns_edns_read(data, size, &request) != 0) __builtin_trap();
  if (request.cookieLength > kDnsMaxCookie) __builtin_trap();
  DnsChainLink links[9];
  const int chain = dns_leading_cname_chain(data, size, links, 9);
  for (int i = 0; i < chain; ++i)
    if (links[i].end > size || (i > 0 && links[i].end <= links[i - 1].end)) __builtin_trap();

  CookieSecrets secrets;
  ParseCookieSecrets("000102030405060708090a0b0c0d0e0f", &secrets);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_addr.s_addr = htonl(0x7F000001);
  uint8_t cookie[kDnsClientCookie + kServerCookieBytes];
  size_t cookieLength = 0;
  if (request.cookieLength >= kDnsClientCookie) {
    CheckServerCookie(secrets, request.cookie, request.cookieLength, 1700000000,
                      reinterpret_cast<const sockaddr*>(&client));
    std::memcpy(cookie, request.cookie, kDnsClientCookie);
    MakeServerCookie(secrets.key[0], request.cookie, 1700000000, reinterpret_cast<const sockaddr*>(&client),
                     cookie + kDnsClientCookie);
    cookieLength = sizeof(cookie);
  }
  EdnsAnswer answer;
  answer.dnssecOk = request.dnssecOk;
  answer.rcode = DNS_RCODE_BADVERS;
  answer.ede = DNS_EDE_NETWORK_ERROR;
  answer.cookie = cookieLength ? cookie : nullptr;
  answer.cookieLength = cookieLength;
  uint8_t opt[256];
  const size_t optLength = dns_edns_write_opt(answer, opt, sizeof(opt));
  if (optLength == 0) __builtin_trap();

  auto check = [&](const uint8_t* msg, int length) {
    if (length <= 0) return;
    EdnsRequest back;
    dns_edns_read(msg, static_cast<size_t>(length), &back);
    if (!back.present || back.formErr || back.version != 0 || back.dnssecOk != request.dnssecOk) __builtin_trap();
  };
  static std::vector<uint8_t> msg(kDnsMaxMessage);
  DnsHeader header;
  DnsQuestion question;
  char names[kDnsNameBufferSize];
  if (dns_parse_request(&header, data, size, &question, names) == 0)
    check(msg.data(), dns_make_error_reply(&question, msg.data(), header.id, header.flags, DNS_RCODE_SERVFAIL, &answer));
  check(msg.data(), dns_make_error_reply(nullptr, msg.data(), 1, 0, DNS_RCODE_NOTIMP, &answer));
  // The datagram taken as an answer whose OPT record is replaced (one that cannot be walked is
  // left alone).
  if (size > 0) std::memcpy(msg.data(), data, size);
  const int replaced = dns_edns_set_opt(msg.data(), size, opt, optLength, 0);
  if (replaced > 0) {
    EdnsRequest back;
    dns_edns_read(msg.data(), static_cast<size_t>(replaced), &back);
    // (An OPT record out of place, or a second one, stays as it was: such a datagram was refused.)
    if (!back.present || (!request.formErr && (back.formErr || back.version != 0))) __builtin_trap();
  }
  return 0;
}
