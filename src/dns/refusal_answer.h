// The answers the server gives instead of silence to a question it will not answer from its data:
// a denied name, a name outside the allowed list, a name nothing local answers while forwarding is
// off (each kind chooses its answer in the settings), and the empty answer of a MYIP name asked
// for another type than A. Builds NXDOMAIN, REFUSED, a null address (0.0.0.0 for A, :: for AAAA,
// with a short TTL) and NODATA (no error, no record) for one question.
//
// Owns nothing: plain functions over caller-owned buffers, no state; safe from any thread.
#pragma once

#include <cstdint>

#include "dns/dns_message.h"

// How a refused question is answered. The first four are the choices of the settings.
enum class RefusalAnswer : uint8_t {
  kNoReply = 0,   // nothing is sent
  kNxDomain,      // RCODE 3, no record
  kRefused,       // RCODE 5, no record
  kNullAddress,   // A: 0.0.0.0; AAAA: ::; any other type or class: NODATA
  kNoData,        // RCODE 0, no record
};

// The setting's value: "NoReply", "NXDOMAIN", "REFUSED" or "NullAddress", in any letter case.
// False (out unchanged) for anything else, the empty text and null included.
bool dns_refusal_answer_from_text(const char* text, RefusalAnswer* out);
// The setting's spelling of a choice ("NoReply", "NXDOMAIN", "REFUSED", "NullAddress", "NODATA").
const char* dns_refusal_answer_name(RefusalAnswer answer);
// What a question of this type and class actually gets, as the access log names it: "NXDOMAIN",
// "REFUSED", "0.0.0.0", "::", "NODATA", or "NO REPLY".
const char* dns_refusal_answer_given(RefusalAnswer answer, uint16_t qtype, uint16_t qclass);

// Builds into msg (8192 bytes; may be the request's own buffer) the answer of the given kind to
// question, with the request's id. The header takes the request's opcode, RD and CD bits, sets
// QR, adds the bits of extraFlags that are DNS_FLAG_AA or DNS_FLAG_RA (what dns_reply_flags
// decides for the server's own answers), and clears everything else (TC, AD, Z). One
// question; for a null address of an IN question of type A or AAAA, one answer record whose owner
// points at the question name, with the given TTL (0x7FFFFFFF at most). Returns the length; 0
// for kNoReply (nothing built); -3 when question or its name is missing; -2 when the name does
// not fit; -1 for a name the wire cannot carry (a label over 63 bytes, more than 255 octets).
int dns_make_refusal_response(const DnsQuestion* question, uint8_t* msg, uint16_t id,
                              uint16_t requestFlags, RefusalAnswer answer, uint32_t ttl,
                              uint16_t extraFlags);
