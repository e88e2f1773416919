// EDNS (RFC 6891) in the server's own answers: the one reader of a request's OPT record (every
// bound checked here, in one walk over the whole message), the writer of the server's OPT record
// (version 0, UDP size 1,232, the DO bit echoed, and only the options the server implements:
// Extended DNS Errors of RFC 8914, the DNS cookie of RFC 7873 and the NSID of RFC 5001), the
// swap of a built answer's OPT record for the server's, and the builder of error replies (header,
// question when there is one, OPT record with its Extended DNS Error).
//
// Owns nothing: plain functions over caller-owned buffers, no state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/dns_message.h"

// The UDP payload size the server advertises, and the longest UDP answer it sends.
constexpr uint16_t kEdnsUdpSize = 1232;

enum DnsEdnsOption : uint16_t {
  DNS_EDNS_OPTION_NSID = 3,
  DNS_EDNS_OPTION_COOKIE = 10,
  DNS_EDNS_OPTION_EDE = 15,
};

// RCODEs above 15: their upper eight bits stand in the OPT record (they need one).
enum DnsExtendedRcode : int {
  DNS_RCODE_BADVERS = 16,
  DNS_RCODE_BADCOOKIE = 23,
};

// Extended DNS Error codes (RFC 8914) the server gives.
enum DnsExtendedError : int {
  DNS_EDE_NONE = -1,
  DNS_EDE_BLOCKED = 15,
  DNS_EDE_FILTERED = 17,
  DNS_EDE_NOT_AUTHORITATIVE = 20,
  DNS_EDE_NO_REACHABLE_AUTHORITY = 22,
  DNS_EDE_NETWORK_ERROR = 23,
};

constexpr size_t kDnsClientCookie = 8;     // the client cookie
constexpr size_t kDnsMaxCookie = 40;       // client cookie and the longest server cookie
constexpr size_t kDnsMaxNsid = 128;        // the longest identifier the server gives

// What a request says through its OPT record.
struct EdnsRequest {
  bool present = false;   // exactly one OPT record, in the additional section, owned by the root
  bool formErr = false;   // a rule is broken: FORMERR (more than one OPT record, one outside the
                          // additional section or with another owner than the root, options that
                          // run past its data, a cookie option of a wrong length)
  uint8_t version = 0;
  bool dnssecOk = false;
  uint16_t udpSize = 0;
  bool nsid = false;            // the NSID option was asked
  uint8_t cookieLength = 0;     // 0: no cookie option; 8: a client cookie alone; 16 to 40: with a server cookie
  uint8_t cookie[kDnsMaxCookie] = {};
};

// Reads the OPT record of the message (length bytes): walks the header, every question and every
// record. A message that cannot be walked whole (a name or record running past its end) gives 0
// with `present` false; an OPT record met before the walk failed still sets formErr when it breaks
// a rule. Unknown options are skipped. Returns 0, or -3 when out is missing (or msg, for a
// length above 0).
int dns_edns_read(const uint8_t* msg, size_t length, EdnsRequest* out);

// The server's OPT record.
struct EdnsAnswer {
  bool dnssecOk = false;
  int rcode = 0;                  // the whole RCODE: its bits above the lowest four go in the OPT record
  int ede = DNS_EDE_NONE;         // an Extended DNS Error code, or none
  const uint8_t* cookie = nullptr;  // the cookie option's data (client cookie and server cookie)
  size_t cookieLength = 0;
  const uint8_t* nsid = nullptr;    // the NSID option's data
  size_t nsidLength = 0;
};

// Writes the OPT record (root owner, type 41, class 1232, TTL: extended RCODE, version 0, DO) with
// its options: NSID, then the cookie, then the Extended DNS Error (without text). Returns its
// length, or 0 when it does not fit capacity (or a length is out of range).
size_t dns_edns_write_opt(const EdnsAnswer& answer, uint8_t* out, size_t capacity);

// Puts the OPT record opt (optLength bytes) at the end of the message in msg (length bytes in a
// buffer of kDnsMaxMessage) in place of its own OPT record, if it has one, and sets the lowest
// four bits of the header's RCODE to rcode's. Returns the new length, or -1 (the message cannot be
// walked), -2 (it would not fit).
int dns_edns_set_opt(uint8_t* msg, size_t length, const uint8_t* opt, size_t optLength, int rcode);

// Builds into msg (kDnsMaxMessage bytes) an error reply: the header (id; QR; flags' opcode, RD, CD,
// AA and RA as given; the lowest four bits of rcode), question when there is one (null: a header
// without a question), and the OPT record edns describes (null: none; its rcode is taken from the
// rcode given). Returns the length, or the errors of dns_make_response.
int dns_make_error_reply(const DnsQuestion* question, uint8_t* msg, uint16_t id, uint16_t flags, int rcode,
                         const EdnsAnswer* edns);
