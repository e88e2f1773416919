/*
 * Walks the answer section from the question's name. Each CNAME owned by the current name becomes
 * a link, the walk follows it to its target, and the offset where the link's records end is kept.
 * Records owned by the question's name or by an earlier target are folded into the last link. Any
 * other record ends the walk, as does a target that was seen before.
 */
#include "dns/cname_chain.h"

#include <cstring>

#include "dns/wire_cursor.h"
#include "dns/zone_index.h"

int dns_leading_cname_chain(const uint8_t* msg, size_t length, DnsChainLink* links, int max) {
  if (!msg || !links || max <= 0 || length < kDnsHeaderSize) return 0;
  dnswire::Reader header(msg, length);
  header.skip(4);
  const uint16_t qdcount = header.u16(), ancount = header.u16();
  // Only a message with a single question has one name to start the chain from.
  if (!header.ok() || qdcount != 1) return 0;
  char current[kDnsNameBufferSize];
  size_t pos = kDnsHeaderSize;
  if (dns_read_name(length, msg, current, sizeof(current), &pos) < 0) return 0;
  char first[kDnsNameBufferSize];  // the question's name: the owner of the first link
  std::strcpy(first, current);
  pos += 4;  // type and class
  int count = 0;
  for (unsigned i = 0; i < ancount && count < max; ++i) {
    char owner[kDnsNameBufferSize];
    if (pos > length || dns_read_name(length, msg, owner, sizeof(owner), &pos) < 0) break;
    dnswire::Reader r(msg, length, pos);
    const uint16_t type = r.u16();
    r.skip(6);
    const uint16_t rdlength = r.u16();
    const size_t dataAt = r.pos();
    r.skip(rdlength);
    if (!r.ok()) break;
    if (type != DNS_TYPE_CNAME || !dnsindex::NameEqual(owner, current)) {
      // A record of a name the chain has left (its CNAME's signature) belongs to the last link.
      bool before = count > 0 && dnsindex::NameEqual(owner, first);
      // k + 1 < count leaves out the last target, the current name: a record of that name that is
      // not a CNAME ends the chain.
      for (int k = 0; k + 1 < count && !before; ++k) before = dnsindex::NameEqual(owner, links[k].target);
      if (!before) break;
      links[count - 1].end = r.pos();
      ++links[count - 1].records;
      pos = r.pos();
      continue;
    }
    size_t at = dataAt;
    DnsChainLink& link = links[count];
    const int n = dns_read_name(dataAt + rdlength, msg, link.target, sizeof(link.target), &at);
    if (n < 0) break;
    // A name met before ends the chain (a loop).
    bool loop = dnsindex::NameEqual(link.target, current) || dnsindex::NameEqual(link.target, first);
    for (int k = 0; k < count && !loop; ++k) loop = dnsindex::NameEqual(links[k].target, link.target);
    link.end = r.pos();
    // records counts the answers up to and including this one: a CNAME at i = 2 gives 3.
    link.records = static_cast<int>(i) + 1;
    ++count;
    // A link that loops is still counted, then ends the chain.
    if (loop) break;
    std::strcpy(current, link.target);
    pos = r.pos();
  }
  return count;
}
