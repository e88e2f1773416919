// The response rings: four fixed rings (A, PTR, MX and TXT questions) of whole upstream answers of
// at most 512 bytes, handed back with the asking client's id and question bytes. Entries are kept
// in the order they were stored. The key of an answer is its question's name (without regard to
// case), class, EDNS presence and DO bit: an answer stored for a request without EDNS, or without
// DO, never answers one with it, nor the other way round. An answer lives DNSCacheTTL seconds at
// most, and no longer than the shortest TTL of its records (for an answer without records in the
// answer section, an SOA's minimum counts too); it is served with every TTL lowered by its age.
// A lookup returns the oldest live answer of the key and drops expired entries from the front; a
// full ring overwrites its oldest answer. Answers whose OPT record carries options (a cookie) and
// answers with a record of TTL 0 are not stored. Memory is allocated once, at construction.
//
// Each ring keeps an index beside the entries: a fixed hash table from the key to the chain of its
// entries in store order, so a lookup costs a few probes instead of a walk over up to 1023 names.
//
// Thread safety: each ring has its own reader/writer lock. Lookups (the service packet threads,
// side by side) hold it in read mode for their whole read; stores (the upstream packet thread),
// clears and the removal of expired answers from the front, which a lookup that met them does
// after its read, hold it in write mode.
#pragma once

#include <cstdint>
#include <memory>

#include "dns/dns_message.h"
#include "shell/locks.h"

class ResponseRings {
 public:
  static constexpr int kEntries = 1024;
  static constexpr uint16_t kMaxAnswer = 512;

  ResponseRings();
  ~ResponseRings();

  // message holds the request (*length bytes). Copies the stored answer over it, keeping the
  // request's id and question name bytes, lowers its TTLs by its age and sets *length. False on a
  // miss, for a type without a ring, an empty name, or a request that cannot be walked.
  bool Lookup(uint32_t ttl, bool log, uint16_t* length, uint8_t* message, const DnsQuestion& question);
  // Stores an answer of 1 to 512 bytes for the question's name, type and class and the answer's
  // EDNS presence and DO bit (a type without a ring, or an answer that may not be kept: nothing
  // happens).
  void Store(bool log, uint16_t length, const uint8_t* answer, const DnsQuestion& question);
  // The same at a given time (seconds since 1970) instead of the clock's.
  bool LookupAt(int64_t now, uint32_t ttl, bool log, uint16_t* length, uint8_t* message,
                const DnsQuestion& question);
  void StoreAt(int64_t now, bool log, uint16_t length, const uint8_t* answer, const DnsQuestion& question);
  // Empties every ring.
  void Clear();
  // Live entries of the ring of a type (0 for a type without a ring).
  int Size(uint16_t type);

 private:
  struct Ring;
  Ring* RingOf(uint16_t type);
  std::unique_ptr<Ring[]> rings_;
};
