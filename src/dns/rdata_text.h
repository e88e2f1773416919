// Record data in presentation text (the zone-file form of RFC 1035 and the RFCs of each type)
// turned into wire bytes, and records built from it. Covers the types whose data the zone readers
// hold as wire bytes: TXT and SPF with any number of character strings, HINFO, SRV, NAPTR, CAA,
// URI, TLSA, SMIMEA, SSHFP, DS, CDS, DNSKEY, CDNSKEY, LOC, SVCB and HTTPS, and the generic form
// "\# length hex" of RFC 3597 for any type that is not a meta type (OPT, AXFR, ANY, ...).
//
// The text is the data part of one record line after the zone reader's line pass: comments and
// parentheses gone, quoted parts still quoted with their backslash escapes (\", \\, \DDD) in place.
// Every bound of the output is checked in one place (the WireOut cursor of rdata_text.cc).
//
// Owns nothing; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/dns_message.h"

// Largest record data: what the RDLENGTH field can state.
constexpr size_t kDnsMaxRdata = 65535;

// Whether text (after leading blanks) is the generic form: "\#" followed by a blank or the end.
bool dns_rdata_is_generic(const char* text);

// Whether dns_rdata_from_text reads the presentation form of type (not only the generic form).
bool dns_rdata_reads_type(uint16_t type);

// Reads the data text of a record of type into out (outSize bytes). Names (SRV and NAPTR
// targets, SVCB targets) are resolved against origin (may be null) as zone-file names are, and
// written uncompressed. Returns the data length, or -1 with *reason (when given) saying why.
int dns_rdata_from_text(uint16_t type, const char* text, const char* origin, uint8_t* out, size_t outSize,
                        const char** reason);

// A record of type from its data text: the generic form for any type but the meta types (A, AAAA,
// the name types, MX, SOA and TXT given in the generic form become the records their own
// constructors make), or the presentation form of the types dns_rdata_reads_type names. Returns
// null with *reason (when given) set when the text or owner cannot be read. The caller owns the
// record until domain_info_add.
DnsRecord* dns_record_new_text(const char* owner, uint16_t type, uint16_t cls, uint32_t ttl, const char* data,
                               const char* origin, const char** reason);
