// DNS message codec: free functions that turn RFC 1035 wire messages (at most 65,535 bytes,
// the most a TCP message carries; a UDP answer is held to the client's size by the server)
// into plain structures and back, build a response for one question out of a zone held in memory,
// and the text tables and parsers (type and class names, TTL, IPv4 and IPv6 text) that the zone
// readers share. Names are exchanged as dotted text without a trailing dot; the root is "".
//
// Owns nothing: every function works on caller-owned buffers, never allocates and keeps no state
// between calls. Zones
// (DomainInfo) and their records are created, indexed and freed by zone_file.h.
//
// Thread safety: every function may run on any number of threads at once. dns_make_response only
// reads the zone; a zone must not be changed (domain_info_add) while responses are built from it.
//
// Errors are negative integers shared with the zone reader and the domain directory:
#pragma once

#include <cstddef>
#include <cstdint>

enum DnsError : int {
  DNS_ERR_MALFORMED = -1,       // short message, data past the end, bad pointer, bad text
  DNS_ERR_NO_ROOM = -2,         // output text too small, or a message would pass kDnsMaxMessage
  DNS_ERR_MISSING = -3,         // missing argument or empty input; SOA/MX numbers past the data
  DNS_ERR_NO_QUESTION = -4,     // qdcount is 0
  DNS_ERR_TOO_MANY = -5,        // a response holds more records than the caller allows
  DNS_ERR_MULTI_QUESTION = -6,  // a response holds more than one question
  DNS_ERR_ORIGIN = -8,          // "@" with an empty or over-long origin
  DNS_ERR_BAD_CHAR = -16,       // a decoded name holds a byte outside the name character set
};

// The largest message read or written, and the size of every buffer a message is built in: the
// most a TCP message can carry. Datagrams are smaller (the server truncates UDP answers).
constexpr size_t kDnsMaxMessage = 65535;
constexpr size_t kDnsNameBufferSize = 2048;  // name buffer of the two parsers
constexpr size_t kDnsCompressEntries = 256;  // compression table while writing one message
constexpr size_t kDnsHeaderSize = 12;
constexpr size_t kDnsMaxName = 255;          // dotted text, without the terminator

enum DnsType : uint16_t {
  DNS_TYPE_A = 1, DNS_TYPE_NS = 2, DNS_TYPE_MD = 3, DNS_TYPE_MF = 4, DNS_TYPE_CNAME = 5,
  DNS_TYPE_SOA = 6, DNS_TYPE_MB = 7, DNS_TYPE_MG = 8, DNS_TYPE_MR = 9, DNS_TYPE_NULL = 10,
  DNS_TYPE_WKS = 11, DNS_TYPE_PTR = 12, DNS_TYPE_HINFO = 13, DNS_TYPE_MINFO = 14,
  DNS_TYPE_MX = 15, DNS_TYPE_TXT = 16, DNS_TYPE_AAAA = 28, DNS_TYPE_OPT = 41, DNS_TYPE_AXFR = 252,
  DNS_TYPE_MAILB = 253, DNS_TYPE_MAILA = 254, DNS_TYPE_ANY = 255,
};
enum DnsClass : uint16_t {
  DNS_CLASS_IN = 1, DNS_CLASS_CS = 2, DNS_CLASS_CH = 3, DNS_CLASS_HS = 4, DNS_CLASS_ANY = 255,
};
enum DnsRcode : int {
  DNS_RCODE_OK = 0, DNS_RCODE_FORMERR = 1, DNS_RCODE_SERVFAIL = 2, DNS_RCODE_NXDOMAIN = 3,
  DNS_RCODE_NOTIMP = 4, DNS_RCODE_REFUSED = 5,
};

// Bits of the header's flags word.
enum DnsFlag : uint16_t {
  DNS_FLAG_QR = 0x8000, DNS_FLAG_OPCODE_MASK = 0x7800, DNS_FLAG_AA = 0x0400, DNS_FLAG_TC = 0x0200,
  DNS_FLAG_RD = 0x0100, DNS_FLAG_RA = 0x0080, DNS_FLAG_AD = 0x0020, DNS_FLAG_CD = 0x0010,
  DNS_FLAG_RCODE_MASK = 0x000F,
};
enum DnsOpcode : uint16_t { DNS_OPCODE_QUERY = 0 };

// The fields of the header's flags word (host order).
inline uint16_t dns_opcode(uint16_t flags) { return static_cast<uint16_t>((flags >> 11) & 15); }
inline uint16_t dns_rcode(uint16_t flags) { return static_cast<uint16_t>(flags & DNS_FLAG_RCODE_MASK); }
inline bool dns_flag(uint16_t flags, DnsFlag flag) { return (flags & flag) != 0; }
// Bits 4 to 6 (Z, AD, CD) as one number, as the debug lines show them.
inline uint16_t dns_z_bits(uint16_t flags) { return static_cast<uint16_t>((flags >> 4) & 7); }

// The same on a message's wire bytes; the caller has checked that the bytes read are there: the
// flags word is bytes 2 and 3, and a single flag reads (or sets) only the byte that holds it.
inline uint16_t dns_wire_flags(const uint8_t* message) { return static_cast<uint16_t>(message[2] << 8 | message[3]); }
inline uint16_t dns_wire_rcode(const uint8_t* message) { return static_cast<uint16_t>(message[3] & DNS_FLAG_RCODE_MASK); }
inline bool dns_wire_flag(const uint8_t* message, DnsFlag flag) {
  return flag > 0xFF ? (message[2] & (flag >> 8)) != 0 : (message[3] & flag) != 0;
}
inline void dns_wire_set_flag(uint8_t* message, DnsFlag flag) {
  if (flag > 0xFF)
    message[2] = static_cast<uint8_t>(message[2] | (flag >> 8));
  else
    message[3] = static_cast<uint8_t>(message[3] | flag);
}
// The four section counts: bytes 4 to 11.
inline void dns_wire_set_counts(uint8_t* message, uint16_t qdcount, uint16_t ancount, uint16_t nscount,
                                uint16_t arcount) {
  const uint16_t counts[4] = {qdcount, ancount, nscount, arcount};
  for (int i = 0; i < 4; ++i) {
    message[4 + 2 * i] = static_cast<uint8_t>(counts[i] >> 8);
    message[5 + 2 * i] = static_cast<uint8_t>(counts[i]);
  }
}

// The 12-byte header, every field in host order. flags: bit 15 qr, bits 11-14 opcode, bit 10 aa,
// bit 9 tc, bit 8 rd, bit 7 ra, bits 4-6 z, bits 0-3 rcode.
struct DnsHeader {
  uint16_t id;
  uint16_t flags;
  uint16_t qdcount;
  uint16_t ancount;
  uint16_t nscount;
  uint16_t arcount;
};

struct DnsQuestion {
  char* name;  // dotted text in the caller's name buffer
  uint16_t qtype;
  uint16_t qclass;
};

// SOA data: the block is followed by its two texts (same allocation or name buffer).
struct DnsSoa {
  char* mname;
  char* rname;
  uint32_t serial;
  uint32_t refresh;
  uint32_t retry;
  uint32_t expire;
  uint32_t minimum;
};

// MX data: the block is followed by its text.
struct DnsMx {
  uint16_t preference;
  char* exchanger;
};

// One resource record: parsed from a response (texts in the caller's name buffer) or held by a
// zone (texts in the record's own allocation, see zone_file.h). The value depends on the type:
// A ip4, AAAA ip6 (network order); NS, MD, MF, CNAME, MB, MG, MR, PTR str (target name); TXT str
// (the text, NUL-terminated); SOA soa; MX mx; any other type nothing. A zone record with `wire`
// set holds its data as wire bytes instead (rdata, rdlength bytes, no compressed names), whatever
// its type: SRV, CAA, TXT of several strings, ... (rdata_text.h).
// `class_` is the record class (the word `class` is reserved in C++).
struct DnsRecord {
  char* name;        // owner name, dotted text
  uint16_t type;
  uint16_t class_;
  uint32_t ttl;      // written to the wire as stored
  uint16_t rdlength; // parsed: RDLENGTH from the wire; zone: size of the data held. Never written.
  bool wire;         // zone records: the data is rdata, written as it stands
  union {
    uint8_t ip4[4];
    uint8_t ip6[16];
    char* str;
    DnsSoa* soa;
    DnsMx* mx;
    const uint8_t* rdata;
  };
  DnsRecord* next;        // zone records: the following record of the zone in list order
  DnsRecord* owner_next;  // zone records: the following record with the same owner (index chain)
};

struct DnsOwnerIndex;  // zone_file.cc: hash of lower-case owner names, built by domain_info_add

// A zone in memory. Create, fill and free it only with the functions of zone_file.h: they keep
// the lookup index (owners, first SOA) in step with the record list. The zone owns its records.
struct DomainInfo {
  char origin[256];      // origin name, NUL-terminated, at most 255 characters
  uint32_t default_ttl;  // TTL for records that state none; 0 until a $TTL line
  int32_t count;         // records in the list
  int64_t loaded;        // seconds since 1970 when the zone entered the cache; 0 = never expires
  DnsRecord* head;       // records in the order in which they were added
  DnsRecord* tail;
  DnsRecord* first_soa;  // the first SOA record of the list, or none
  DnsOwnerIndex* index;  // owner lookup; none when it could not be allocated (then: list scan)
};

// Decodes the name at *pos (0 when pos is null) into out (outSize bytes). Returns the text length
// plus one (1 for the root). On success *pos moves past the name as it lies in place: past its
// zero byte, or past the first compression pointer. Pointers must point strictly backwards.
// Errors: -1 (runs past the end, bad pointer), -2 (out too small), -3 (no out buffer),
// -16 (a byte outside A-Z a-z 0-9 - _ * . ; the text then ends with '?'). out is always
// terminated.
int dns_read_name(size_t msgLen, const uint8_t* msg, char* out, size_t outSize, size_t* pos);

// Writes name at offset in msg (a buffer of kDnsMaxMessage bytes), compressed against names/offsets (256
// entries each, all zero/null at the start of a message), and remembers new suffixes there.
// Returns the bytes written (1 for the root). Errors: -2 (a byte would lie past the end of
// the kDnsMaxMessage-byte buffer),
// -1 (a label longer than 63 bytes, which the wire cannot carry), -3 (missing argument).
int dns_write_name(uint8_t* msg, const char* name, size_t offset, const char** names,
                   uint16_t* offsets);

// Parses the header and first question of a request. nameBuffer holds kDnsNameBufferSize bytes;
// question->name points into it and keeps any partially decoded text on error.
// Returns 0, or -1, -2, -3, -4, -16.
int dns_parse_request(DnsHeader* header, const uint8_t* msg, size_t msgLen, DnsQuestion* question,
                      char* nameBuffer);

// Parses a whole response: header, its one question and every answer, authority and additional
// record into records[0 .. *capacity). On entry *capacity is the number of slots (0 is -3); on
// success it becomes the number of records. All texts and blocks live in nameBuffer
// (kDnsNameBufferSize bytes). Returns 0, or -1, -2, -3, -4, -5, -6, -16.
int dns_parse_response(const uint8_t* msg, size_t msgLen, DnsHeader* header, DnsQuestion* question,
                       DnsRecord* records, size_t* capacity, char* nameBuffer);

// Builds a complete response to question into msg (kDnsMaxMessage bytes; may be the request's buffer) from
// zone (may be null: rcode 3). A non-zero rcode gives a response without records. Answers are the
// records of the question name with its type and class, in zone order (every type for ANY, every
// class for class ANY); a CNAME is followed for any other type but CNAME (at most 9, and no name
// twice); a name without answers gets the zone's SOA in the authority section, an unknown name
// rcode 3 with the zone's SOA. Answers that would pass kDnsMaxMessage bytes are left out (rcode 2 if not
// even the first fits). The additional section holds the addresses the zone has for the targets of
// MX and SRV answers (additional_section.h). flags are copied but for QR (set) and the rcode. Returns the response
// length, or -1, -2, -3.
int dns_make_response(const DnsQuestion* question, uint8_t* msg, uint16_t id, uint16_t flags,
                      int rcode, const DomainInfo* zone);

// Finds the local zone that holds a name, for a CNAME chain that leaves its zone; null when none
// does. The zone it returns must stay valid (and unchanged) until the response is built.
typedef const DomainInfo* (*DnsZoneFinder)(void* context, const char* name);

// Where an answer built by dns_make_response_chained ended.
struct DnsChainEnd {
  char unresolved[kDnsMaxName + 1];  // the CNAME target no local zone holds; "" when none
  size_t answerEnd;                  // message length after the answer section
  int ancount;                       // records in the answer section
};

// dns_make_response, where a CNAME chain whose target has no record in the zone and lies outside
// the zone's origin goes on in the zone the finder (may be null) gives for the target, at most 9
// CNAMEs in all, and no name twice. *end (may be null) tells where the chain ended.
int dns_make_response_chained(const DnsQuestion* question, uint8_t* msg, uint16_t id,
                              uint16_t flags, int rcode, const DomainInfo* zone,
                              DnsZoneFinder finder, void* finderContext, DnsChainEnd* end);

// The flags to give dns_make_response for an answer the server makes itself: the request's
// opcode, RD and CD; AA when the answer comes from local data; RA when the server forwards.
// TC, Z, AD and the request's rcode bits are cleared.
uint16_t dns_reply_flags(uint16_t requestFlags, bool authoritative, bool recursionAvailable);

// What the caches and the pipeline need to know about a whole message, read in one
// bounds-checked walk over its header, questions and records.
struct DnsMessageInfo {
  uint16_t qnameEnd;  // offset just past the first question's name; 0 when that name is compressed
  uint16_t qclass;    // the first question's class
  bool edns;          // an OPT record is present
  bool dnssecOk;      // its DO bit
  bool ednsOptions;   // its data holds options (a cookie, for instance)
  uint16_t ancount;   // records of the answer section
  // The smallest TTL among the records other than OPT, and, in a response without answers, the
  // minimum field of an SOA; 0xFFFFFFFF when there is none.
  uint32_t minTtl;
};
// 0, or -1 (a name or record runs past the end, a label length of 64 to 191), -4 (qdcount 0).
int dns_message_info(const uint8_t* msg, size_t msgLen, DnsMessageInfo* info);

// The sections of a message, as offsets: where the answer section begins and ends, where the
// authority section ends, and where the OPT record lies (optStart == optEnd when there is none).
struct DnsSections {
  size_t answerStart, answerEnd, authorityEnd, optStart, optEnd;
  uint16_t ancount, nscount;
};
// 0, or the errors of dns_message_info.
int dns_message_sections(const uint8_t* msg, size_t msgLen, DnsSections* sections);

// For a response to a question of any type but CNAME and ANY: when its answer section holds a
// chain of CNAMEs from the question's name that ends at a name without a record of the asked type
// there, copies that name to target (kDnsMaxName + 1 bytes) and returns 1. 0 when the answer is
// complete, holds no such chain, or cannot be read whole (64 records at most).
int dns_cname_target(const uint8_t* msg, size_t msgLen, char* target);

// Continues the response in msg (kDnsMaxMessage bytes), whose first `at` bytes (header, question and
// `ancount` answer records) are kept, with the local answer to question (another name: the end of
// a CNAME chain) from zone as dns_make_response_chained builds it: its answers after the kept
// ones, its authority section, then the opt bytes (an OPT record, may be empty). The header gets
// flags (QR set, the local rcode) and the counts. Returns the new length or -1, -2, -3.
int dns_continue_response(uint8_t* msg, size_t at, int ancount, uint16_t flags,
                          const DnsQuestion* question, const DomainInfo* zone, DnsZoneFinder finder,
                          void* finderContext, const uint8_t* opt, size_t optLength);

// Continues the response in msg (kDnsMaxMessage bytes), whose first `at` bytes (header, question and
// `ancount` answer records) are kept, with the answer and authority records of the response src
// (names decompressed and written again, the data of other types copied as it is) and then its
// OPT record. The header gets flags (QR set) with src's rcode, and the counts. Returns the new
// length, or -1 (src cannot be read), -2 (it does not fit), -16 (a name outside the name
// characters).
int dns_append_response(uint8_t* msg, size_t at, int ancount, uint16_t flags, const uint8_t* src,
                        size_t srcLength);

// Builds a query for question into msg (kDnsMaxMessage bytes): id, flags (QR and the rcode cleared), the
// question, then the opt bytes (an OPT record, may be empty) in the additional section. Returns the
// length, or -1, -2, -3.
int dns_make_query(uint8_t* msg, uint16_t id, uint16_t flags, const DnsQuestion* question,
                   const uint8_t* opt, size_t optLength);

// Lowers the TTL of every record but OPT by age seconds, not below 0. 0 or the errors of
// dns_message_info (the message is then unchanged up to the faulty record).
int dns_age_ttls(uint8_t* msg, size_t msgLen, uint32_t age);

// Constant names for numbers: a type by its mnemonic (rr_types.h), or "TYPEnnn" when it has none;
// a class "UNKNOWN" outside the table.
const char* dns_type_name(uint16_t type);
const char* dns_class_name(uint16_t cls);

// The number whose name begins text (case-insensitive prefix, first hit in table order: AAAA
// before A, A before AXFR); *rest (when given) is set just past the name. -1 no match, -3 empty.
int dns_type_from_text(const char* text, const char** rest);
int dns_class_from_text(const char* text, const char** rest);

// TTL text: a decimal number and one optional unit letter (D, H, M, W in either case). Returns
// the seconds; *end (when given) is left after the number or unit. -1 when the text does not
// begin with a digit or the value passes 2147483647, -3 for empty text.
int dns_parse_ttl(const char* text, const char** end);

// Dotted IPv4 text into 4 bytes in network order; what follows the fourth number is not examined.
// 0, -1, or -3 for empty text.
int dns_parse_ipv4(const char* text, uint8_t out[4]);

// IPv6 text into eight 16-bit groups in network order (so the array is the 16 wire bytes). A
// dotted IPv4 tail (::ffff:1.2.3.4) fills the last two groups. 0, -1, or -3 for empty text.
int dns_parse_ipv6(const char* text, uint16_t out[8]);

// Text form of eight groups in network order, for log lines: lowercase hex without leading
// zeros, the first run of two or more zero groups as "::". out must hold 40 bytes; returns out.
char* dns_format_ipv6(const uint16_t groups[8], char* out);
