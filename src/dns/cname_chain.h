// The chain of CNAMEs that opens the answer section of a response: from the question's name, each
// record a CNAME of the name the one before pointed to, in order. For each link the offset where
// its record ends and the name it points to, so that an answer can be cut after any link and
// continued from local data (an upstream answer whose chain enters a local zone keeps only its
// links up to that zone; the upstream's records for the local name are not taken). Reads the
// message through dns_read_name and the wire cursor: every bound checked there.
//
// Owns nothing: a plain function over caller-owned buffers; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/dns_message.h"

struct DnsChainLink {
  size_t end;                        // the offset just past this CNAME record and the records
                                     // that follow it for names of the chain before its target
                                     // (the RRSIGs of the CNAMEs, for instance)
  int records;                       // answer records up to end
  char target[kDnsMaxName + 1];      // the name it points to
};

// Fills links[0 .. max) with the leading chain of the response's answer section and returns its
// length (0 when the answer does not open with a CNAME of the question's name, or the message
// cannot be read that far). The chain ends at the first record that is neither the CNAME of its
// last target nor a record of a name before that target, and at a link that points back to a
// name of the chain.
int dns_leading_cname_chain(const uint8_t* msg, size_t length, DnsChainLink* links, int max);
