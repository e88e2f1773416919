// Record type mnemonics: the table of every type this server names in its logs, debug dumps and
// zone readers (RFC 1035 and later: SRV, CAA, HTTPS, TLSA, ...), and the generic TYPEnnn form of
// RFC 3597 for any number without a mnemonic.
//
// Owns a fixed table; no other state but the per-thread buffers of dns_rr_type_text. Thread safe.
#pragma once

#include <cstddef>
#include <cstdint>

// The mnemonic of a type number, or null when the table has none.
const char* dns_rr_type_mnemonic(uint16_t type);

// The mnemonic, or "TYPEnnn" for a number without one. The text lives in a small per-thread ring
// of buffers: it stays valid on the calling thread until four further calls for unnamed numbers.
const char* dns_rr_type_text(uint16_t type);

// The type named by the whole of text[0 .. length): a mnemonic of the table (any case) or
// "TYPEnnn" with a decimal number of 0 to 65535 (any case). -1 when it names no type.
int dns_rr_type_parse(const char* text, size_t length);

// Types whose data the zone readers never hold: pseudo and meta types (OPT, TKEY, TSIG, IXFR,
// AXFR, MAILB, MAILA, ANY) and 0.
bool dns_rr_type_is_meta(uint16_t type);
