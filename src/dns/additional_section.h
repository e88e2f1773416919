// The additional section of a local answer: the addresses (A and AAAA records) that the zone of
// the answer holds for the targets of its MX and SRV records, so that a client need not ask for
// them. Works on the wire bytes of a response dns_make_response built, after it was built.
//
// Owns nothing; reads the zone only. Safe from any thread as long as the zone is not changed.
#pragma once

#include <cstddef>
#include <cstdint>

struct DomainInfo;

// Appends to the response msg (length bytes in a buffer of kDnsMaxMessage bytes, built from zone,
// its additional section empty) the A and AAAA records of zone whose owner is the target of an
// MX or SRV record of the answer section and lies in the zone, at most 32 targets, each once; the
// owner of each is written as a pointer to the target in the answer. Records that would pass
// kDnsMaxMessage bytes are left out. Returns the new length (length when nothing was added or
// the message cannot be read).
size_t dns_add_additional(uint8_t* msg, size_t length, const DomainInfo* zone);
