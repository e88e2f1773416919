#include "dns/edns.h"

#include <cstring>

#include "dns/wire_cursor.h"

using dnswire::Reader;
using dnswire::Writer;

namespace {

// The options of one OPT record (its data: length bytes at data).
void ReadOptions(const uint8_t* data, size_t length, EdnsRequest* out) {
  Reader r(data, length);
  while (r.remaining() > 0) {
    const uint16_t code = r.u16();
    const uint16_t size = r.u16();
    const uint8_t* value = r.take(size);
    if (!r.ok()) {
      out->formErr = true;  // an option that runs past the record's data
      return;
    }
    if (code == DNS_EDNS_OPTION_NSID) {
      out->nsid = true;
    } else if (code == DNS_EDNS_OPTION_COOKIE && out->cookieLength == 0) {
      // A client cookie of 8 bytes, alone or followed by a server cookie of 8 to 32 bytes.
      if (size != kDnsClientCookie && (size < 16 || size > kDnsMaxCookie)) {
        out->formErr = true;
        return;
      }
      std::memcpy(out->cookie, value, size);
      out->cookieLength = static_cast<uint8_t>(size);
    }
    // Any other option is ignored.
  }
}

}  // namespace

int dns_edns_read(const uint8_t* msg, size_t length, EdnsRequest* out) {
  if (!out) return DNS_ERR_MISSING;
  *out = EdnsRequest{};
  if (!msg) return length == 0 ? 0 : DNS_ERR_MISSING;  // nothing to read
  Reader r(msg, length);
  r.skip(4);
  const uint16_t qdcount = r.u16(), ancount = r.u16(), nscount = r.u16(), arcount = r.u16();
  if (!r.ok()) return 0;
  for (unsigned i = 0; i < qdcount; ++i) {
    if (!SkipName(r)) return 0;
    r.skip(4);
  }
  const size_t beforeAdditional = static_cast<size_t>(ancount) + nscount;
  const size_t total = beforeAdditional + arcount;
  bool seen = false;
  for (size_t i = 0; i < total; ++i) {
    const size_t start = r.pos();
    if (!SkipName(r)) break;
    const size_t nameLength = r.pos() - start;
    const uint16_t type = r.u16();
    const uint16_t cls = r.u16();
    const uint32_t ttl = r.u32();
    const uint16_t rdlength = r.u16();
    const uint8_t* data = r.take(rdlength);
    if (!r.ok()) break;
    if (type != DNS_TYPE_OPT) continue;
    // More than one OPT record, one outside the additional section, or one owned by another name
    // than the root breaks the rules of RFC 6891.
    if (seen || i < beforeAdditional || nameLength != 1 || msg[start] != 0) out->formErr = true;
    if (seen) continue;
    seen = true;
    out->present = true;
    out->udpSize = cls;
    out->version = static_cast<uint8_t>(ttl >> 16);
    out->dnssecOk = (ttl & 0x8000u) != 0;
    ReadOptions(data, rdlength, out);
  }
  return 0;
}

size_t dns_edns_write_opt(const EdnsAnswer& answer, uint8_t* out, size_t capacity) {
  if (!out || answer.cookieLength > kDnsMaxCookie || answer.nsidLength > 0xFFFF || answer.rcode < 0 ||
      answer.rcode > 0xFFF)
    return 0;
  Writer w(out, capacity);
  w.u8(0);  // the root
  w.u16(DNS_TYPE_OPT);
  w.u16(kEdnsUdpSize);
  const uint32_t ttl = static_cast<uint32_t>(answer.rcode >> 4) << 24 | (answer.dnssecOk ? 0x8000u : 0u);
  w.u32(ttl);
  const size_t rdlengthAt = w.reserve16();
  const size_t dataStart = w.pos();
  if (answer.nsid && answer.nsidLength > 0) {
    w.u16(DNS_EDNS_OPTION_NSID);
    w.u16(static_cast<uint16_t>(answer.nsidLength));
    w.bytes(answer.nsid, answer.nsidLength);
  }
  if (answer.cookie && answer.cookieLength > 0) {
    w.u16(DNS_EDNS_OPTION_COOKIE);
    w.u16(static_cast<uint16_t>(answer.cookieLength));
    w.bytes(answer.cookie, answer.cookieLength);
  }
  if (answer.ede >= 0 && answer.ede <= 0xFFFF) {
    w.u16(DNS_EDNS_OPTION_EDE);
    w.u16(2);
    w.u16(static_cast<uint16_t>(answer.ede));
  }
  if (!w.ok() || w.pos() - dataStart > 0xFFFF) return 0;
  w.patch16(rdlengthAt, static_cast<uint16_t>(w.pos() - dataStart));
  return w.pos();
}

int dns_edns_set_opt(uint8_t* msg, size_t length, const uint8_t* opt, size_t optLength, int rcode) {
  if (!msg || !opt || optLength == 0) return DNS_ERR_MISSING;
  if (length < kDnsHeaderSize || length > kDnsMaxMessage) return DNS_ERR_MALFORMED;
  // Where its own OPT record lies (found in the same walk as the reader's).
  Reader r(msg, length);
  r.skip(4);
  const uint16_t qdcount = r.u16(), ancount = r.u16(), nscount = r.u16(), arcount = r.u16();
  for (unsigned i = 0; i < qdcount; ++i) {
    if (!SkipName(r)) return DNS_ERR_MALFORMED;
    r.skip(4);
  }
  size_t optStart = 0, optEnd = 0;
  const size_t total = static_cast<size_t>(ancount) + nscount + arcount;
  for (size_t i = 0; i < total; ++i) {
    const size_t start = r.pos();
    if (!SkipName(r)) return DNS_ERR_MALFORMED;
    const uint16_t type = r.u16();
    r.skip(6);
    const uint16_t rdlength = r.u16();
    r.skip(rdlength);
    if (!r.ok()) return DNS_ERR_MALFORMED;
    if (type == DNS_TYPE_OPT && optEnd == 0 && i >= static_cast<size_t>(ancount) + nscount) {
      optStart = start;
      optEnd = r.pos();
    }
  }
  if (!r.ok()) return DNS_ERR_MALFORMED;
  size_t end = r.pos();  // what follows the last record is dropped
  uint16_t newArcount = arcount;
  if (optEnd > optStart) {
    std::memmove(msg + optStart, msg + optEnd, end - optEnd);
    end -= optEnd - optStart;
  } else {
    if (arcount == 0xFFFF) return DNS_ERR_NO_ROOM;
    ++newArcount;
  }
  if (optLength > kDnsMaxMessage - end) return DNS_ERR_NO_ROOM;
  std::memmove(msg + end, opt, optLength);
  msg[10] = static_cast<uint8_t>(newArcount >> 8);
  msg[11] = static_cast<uint8_t>(newArcount);
  msg[3] = static_cast<uint8_t>((msg[3] & 0xF0) | (rcode & 0x0F));
  return static_cast<int>(end + optLength);
}

int dns_make_error_reply(const DnsQuestion* question, uint8_t* msg, uint16_t id, uint16_t flags, int rcode,
                         const EdnsAnswer* edns) {
  if (!msg) return DNS_ERR_MISSING;
  // dns_make_response with a non-zero RCODE writes no record; RCODE 0 without a zone would give a
  // name error, so an answer of RCODE 0 (a cookie alone) is made without a question below.
  int length;
  if (question && question->name && (rcode & 0xF) != 0) {
    length = dns_make_response(question, msg, id, flags, rcode & 0xF, nullptr);
    if (length <= 0) return length;
  } else if (question && question->name) {
    length = dns_make_response(question, msg, id, flags, DNS_RCODE_SERVFAIL, nullptr);
    if (length <= 0) return length;
    msg[3] = static_cast<uint8_t>(msg[3] & 0xF0);
  } else {
    Writer w(msg, kDnsMaxMessage);
    const uint16_t out = static_cast<uint16_t>((flags & 0x7FF0u) | 0x8000u | (static_cast<unsigned>(rcode) & 0xFu));
    w.u16(id);
    w.u16(out);
    for (int i = 0; i < 4; ++i) w.u16(0);
    length = static_cast<int>(w.pos());
  }
  if (!edns) return length;
  uint8_t opt[512];
  EdnsAnswer a = *edns;
  a.rcode = rcode;
  const size_t optLength = dns_edns_write_opt(a, opt, sizeof(opt));
  if (optLength == 0) return length;
  return dns_edns_set_opt(msg, static_cast<size_t>(length), opt, optLength, rcode);
}
