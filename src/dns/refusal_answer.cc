/*
 * Converts refusal answers to and from their configured names and builds the reply sent for a
 * refused query. The reply is the question, plus an A or AAAA record of zeros for a null address.
 * The body is written at offset 12 first and the header last, so msg may be the request itself.
 */
#include "dns/refusal_answer.h"

#include <strings.h>

#include "dns/wire_cursor.h"

namespace {

struct Choice {
  RefusalAnswer answer;
  const char* name;
};

// Names are matched without regard to case. kNoData is not in the table, so
// dns_refusal_answer_from_text never returns it.
constexpr Choice kChoices[] = {
    {RefusalAnswer::kNoReply, "NoReply"},
    {RefusalAnswer::kNxDomain, "NXDOMAIN"},
    {RefusalAnswer::kRefused, "REFUSED"},
    {RefusalAnswer::kNullAddress, "NullAddress"},
};

// TTLs are capped at 2^31 - 1.
constexpr uint32_t kMaxTtl = 0x7FFFFFFF;
constexpr size_t kMaxWireName = 255;  // octets of a name on the wire (RFC 1035)

// The record a null address puts in the answer: its type and data length, or type 0 for none.
struct NullRecord {
  uint16_t type;
  uint16_t length;
};

// Only class IN A and AAAA queries get a zero address. Any other query falls back to an empty
// answer with rcode 0, which is what dns_refusal_answer_given calls "NODATA".
NullRecord NullRecordFor(uint16_t qtype, uint16_t qclass) {
  if (qclass != DNS_CLASS_IN) return {0, 0};
  if (qtype == DNS_TYPE_A) return {DNS_TYPE_A, 4};
  if (qtype == DNS_TYPE_AAAA) return {DNS_TYPE_AAAA, 16};
  return {0, 0};
}

}  // namespace

bool dns_refusal_answer_from_text(const char* text, RefusalAnswer* out) {
  if (text == nullptr || out == nullptr) return false;
  for (const Choice& c : kChoices) {
    if (strcasecmp(text, c.name) == 0) {
      *out = c.answer;
      return true;
    }
  }
  return false;
}

const char* dns_refusal_answer_name(RefusalAnswer answer) {
  if (answer == RefusalAnswer::kNoData) return "NODATA";
  for (const Choice& c : kChoices)
    if (c.answer == answer) return c.name;
  // Values not in the table are named as NoReply.
  return "NoReply";
}

const char* dns_refusal_answer_given(RefusalAnswer answer, uint16_t qtype, uint16_t qclass) {
  switch (answer) {
    case RefusalAnswer::kNxDomain: return "NXDOMAIN";
    case RefusalAnswer::kRefused: return "REFUSED";
    case RefusalAnswer::kNoData: return "NODATA";
    case RefusalAnswer::kNullAddress: {
      NullRecord r = NullRecordFor(qtype, qclass);
      // For example, kNullAddress with an IN AAAA query gives "::".
      if (r.type == DNS_TYPE_A) return "0.0.0.0";
      if (r.type == DNS_TYPE_AAAA) return "::";
      return "NODATA";
    }
    case RefusalAnswer::kNoReply: break;
  }
  return "NO REPLY";
}

int dns_make_refusal_response(const DnsQuestion* question, uint8_t* msg, uint16_t id,
                              uint16_t requestFlags, RefusalAnswer answer, uint32_t ttl,
                              uint16_t extraFlags) {
  // A return of 0 means no message was built.
  if (answer == RefusalAnswer::kNoReply) return 0;
  if (msg == nullptr || question == nullptr || question->name == nullptr) return DNS_ERR_MISSING;

  int rcode = DNS_RCODE_OK;
  NullRecord record{0, 0};
  switch (answer) {
    case RefusalAnswer::kNxDomain: rcode = DNS_RCODE_NXDOMAIN; break;
    case RefusalAnswer::kRefused: rcode = DNS_RCODE_REFUSED; break;
    case RefusalAnswer::kNullAddress: record = NullRecordFor(question->qtype, question->qclass); break;
    default: break;
  }
  // QR is set, the reply flags come from the request plus the AA and RA bits of extraFlags, and
  // the rcode sits in the low bits.
  const uint16_t flags = static_cast<uint16_t>(
      DNS_FLAG_QR | dns_reply_flags(requestFlags, (extraFlags & DNS_FLAG_AA) != 0, (extraFlags & DNS_FLAG_RA) != 0) |
      static_cast<uint16_t>(rcode));

  // The question is written from its text; the header (12 bytes) before it is written last, so
  // that msg may be the request itself.
  const char* names[kDnsCompressEntries] = {};
  uint16_t offsets[kDnsCompressEntries] = {};
  // The question name goes directly after the 12-byte header.
  int nameLength = dns_write_name(msg, question->name, kDnsHeaderSize, names, offsets);
  if (nameLength < 0) return nameLength;
  if (nameLength > static_cast<int>(kMaxWireName)) return DNS_ERR_MALFORMED;
  dnswire::Writer w(msg, kDnsMaxMessage, kDnsHeaderSize + static_cast<size_t>(nameLength));
  w.u16(question->qtype);
  w.u16(question->qclass);
  if (record.type != 0) {
    // 0xC000 | 12 is a compression pointer to the question name at offset 12.
    w.u16(0xC000 | kDnsHeaderSize);  // the owner is the question name
    w.u16(record.type);
    w.u16(DNS_CLASS_IN);
    w.u32(ttl > kMaxTtl ? kMaxTtl : ttl);
    w.u16(record.length);
    static const uint8_t kZeros[16] = {};
    w.bytes(kZeros, record.length);
  }
  // On overflow the header is never written, so a reused request buffer keeps its old header.
  if (!w.ok()) return DNS_ERR_NO_ROOM;

  dnswire::Writer header(msg, kDnsHeaderSize);
  header.u16(id);
  header.u16(flags);
  header.u16(1);                         // questions
  header.u16(record.type != 0 ? 1 : 0);  // answers
  header.u16(0);                         // authority
  header.u16(0);                         // additional
  // The length covers the header, the question and any record.
  return static_cast<int>(w.pos());
}
