// The cache of forwarded answers: whole upstream answers to questions of every type and class, of
// any length the upstream sent (over UDP or TCP), handed back built for the asking client. It owns
// the entries, their index and the count of what it holds and dropped.
//
// Key: the question's name (without regard to letter case), type and class, and three bits of the
// request the answer was fetched for: EDNS present, its DO bit, and the CD bit of the header. An
// answer fetched without EDNS, without DO or with checking enabled never serves a request that
// differs in one of them.
//
// What is kept (Store): an answer with QR set, opcode QUERY, TC clear and a single question whose
// name is not compressed, with RCODE NOERROR or NXDOMAIN:
//   - a positive answer (NOERROR with records in the answer section) lives as long as its shortest
//     TTL;
//   - a negative answer (NXDOMAIN, or NOERROR without answers: NODATA) needs an SOA in the
//     authority section and lives as long as that SOA's TTL and its minimum field allow; without
//     one it is not kept;
//   - a TTL with its high bit set counts as 0, and an answer with a TTL of 0 is not kept;
//   - every life is capped by DNSCacheTTL (the ttl argument) and by the cache's maximum TTL.
// The stored copy's TTLs are lowered to the maximum TTL (those of a negative answer to its life),
// and the options of its OPT record (a cookie belongs to its asker) are removed. A newer answer of a key replaces the older one.
//
// A hit is built for the new client: its id, its question bytes (its letter case), its RD and CD
// bits, AA cleared, AD kept only when the request set AD or DO, and every TTL lowered by the age of
// the answer. With serve-stale on (StaleSeconds above 0), an answer past its life is kept that
// many seconds more; it is served (every TTL 30) only after a refresh of it failed in the last 30
// seconds (NoteRefreshFailed), so a working upstream is always asked first.
//
// Size: bounded in bytes (MaxBytes: each entry counts its answer, its own header and its share of
// the index). Eviction order: CLOCK, per shard. A hit only sets the entry's reference bit (under the
// shard's read lock, so lookups on many packet threads run side by side); when a store passes the
// bound, the hand sweeps the shard's index, clearing reference bits and dropping the first entry
// found unreferenced (and any expired one on its way). An answer asked again survives a sweep the
// way LRU would keep it, without a list to relink on every hit.
//
// Threads: 16 shards by key hash, each with its own reader/writer lock. Lookups run on the
// service packet threads (read mode; the removal of an expired entry they met takes write mode
// after the read), stores on the upstream threads, Clear and the limits on the thread that applies
// the settings, Stats on the status readers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "shell/secure_random.h"

class ResponseCache {
 public:
  // The key bits of a request besides its question.
  static constexpr uint8_t kKeyEdns = 1, kKeyDnssecOk = 2, kKeyCheckingDisabled = 4;
  static constexpr uint64_t kDefaultMaxBytes = 32ull << 20;
  static constexpr uint32_t kDefaultMaxTtl = 86400;
  // The TTL of a stale answer, and how long a failed refresh lets stale answers be served.
  static constexpr uint32_t kStaleTtl = 30;
  static constexpr uint32_t kFailureRecheckSeconds = 30;
  static constexpr int kShards = 16;

  ResponseCache();
  ~ResponseCache();
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  // The bound in bytes (entries past it are evicted at the next stores), the longest life of an
  // entry, the serve-stale window (0: off).
  void SetMaxBytes(uint64_t bytes);
  void SetMaxTtl(uint32_t seconds) { maxTtl_.store(seconds == 0 ? 1 : seconds); }
  void SetStaleSeconds(uint32_t seconds) { staleSeconds_.store(seconds); }
  uint64_t MaxBytes() const { return maxBytes_.load(); }
  uint32_t MaxTtl() const { return maxTtl_.load(); }
  uint32_t StaleSeconds() const { return staleSeconds_.load(); }

  enum class Result : uint8_t {
    kMiss,       // nothing kept for the key
    kHit,        // a live answer was built over the request
    kStaleHit,   // a stale answer was built over the request (serve-stale)
    kStaleKept,  // only a stale answer is kept, and no refresh failed lately: ask upstream
  };
  // message holds the request (*length bytes) in a buffer of kDnsMaxMessage bytes. On a hit the
  // answer is built over it and *length set. ttl: DNSCacheTTL (0: always a miss).
  Result Lookup(uint32_t ttl, uint16_t* length, uint8_t* message);
  Result LookupAt(int64_t now, uint32_t ttl, uint16_t* length, uint8_t* message);
  // Keeps an upstream answer (length bytes) for the key bits of the request it answers, when it
  // may be kept; true when it was.
  bool Store(uint32_t ttl, uint16_t length, const uint8_t* answer, uint8_t keyBits);
  bool StoreAt(int64_t now, uint32_t ttl, uint16_t length, const uint8_t* answer, uint8_t keyBits);
  // Serve-stale: a refresh of the key of this message (a request or an answer) failed now.
  void NoteRefreshFailed(const uint8_t* message, uint16_t length, uint8_t keyBits);
  void NoteRefreshFailedAt(int64_t now, const uint8_t* message, uint16_t length, uint8_t keyBits);
  // Drops every entry.
  void Clear();

  struct Stats {
    uint64_t entries = 0;
    uint64_t bytes = 0;      // as counted against MaxBytes
    uint64_t evictions = 0;  // entries dropped to stay within MaxBytes
  };
  Stats GetStats() const;

  // The key bits of a request (its header and OPT record); 0 when it cannot be walked.
  static uint8_t KeyBits(const uint8_t* message, uint16_t length);
  // What an entry of an answer of length bytes counts against MaxBytes.
  static uint64_t Charge(uint16_t length);

 private:
  struct Entry;
  struct Shard;
  struct Key;
  bool MakeKey(const uint8_t* message, uint16_t length, uint8_t keyBits, Key* key) const;
  Shard& ShardOf(uint64_t hash);

  const SipKey hashKey_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> maxBytes_{kDefaultMaxBytes};
  std::atomic<uint32_t> maxTtl_{kDefaultMaxTtl};
  std::atomic<uint32_t> staleSeconds_{0};
};
