#include "server/response_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dns/dns_message.h"
#include "dns/wire_cursor.h"
#include "server/forward_table.h"
#include "shell/lock_sites.h"
#include "shell/locks.h"
#include "shell/platform.h"

namespace {

using dnswire::Reader;

inline uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// RFC 2181 section 8: a TTL with its high bit set counts as 0.
inline uint32_t TtlValue(uint32_t ttl) { return (ttl & 0x80000000u) != 0 ? 0 : ttl; }

// What a walk over an answer found. Every bound of the answer is checked here, with the cursor.
struct KeptAnswerFacts {
  uint16_t ancount = 0;
  uint32_t minTtl = 0xFFFFFFFFu;       // over every record but OPT, high-bit TTLs as 0
  bool soaInAuthority = false;
  uint32_t soaMinimum = 0xFFFFFFFFu;   // the smallest minimum field of those SOAs
  bool opt = false;
  size_t optDataAt = 0;                // where the OPT record's data begins
  uint16_t optRdlength = 0;
};

// Walks a message of one question (its name not compressed) and every record, calling
// visit(ttlOffset) for each record but OPT. False when it cannot be walked whole.
template <class Visit>
bool WalkAnswer(const uint8_t* m, size_t length, KeptAnswerFacts* facts, Visit visit) {
  *facts = KeptAnswerFacts{};
  Reader r(m, length);
  r.skip(4);
  const uint16_t qdcount = r.u16(), ancount = r.u16(), nscount = r.u16(), arcount = r.u16();
  if (!r.ok() || qdcount != 1) return false;
  bool compressed;
  if (!SkipName(r, &compressed) || compressed) return false;
  r.skip(4);
  facts->ancount = ancount;
  const size_t total = static_cast<size_t>(ancount) + nscount + arcount;
  for (size_t i = 0; i < total; ++i) {
    if (!SkipName(r, &compressed)) return false;
    const uint16_t type = r.u16();
    r.u16();
    const size_t ttlAt = r.pos();
    const uint32_t ttl = r.u32();
    const uint16_t rdlength = r.u16();
    if (!r.ok() || !r.has(rdlength)) return false;
    const size_t dataAt = r.pos();
    if (type == DNS_TYPE_OPT) {
      if (facts->opt) return false;  // one OPT record at most
      facts->opt = true;
      facts->optDataAt = dataAt;
      facts->optRdlength = rdlength;
    } else {
      facts->minTtl = std::min(facts->minTtl, TtlValue(ttl));
      if (type == DNS_TYPE_SOA && i >= ancount && i < static_cast<size_t>(ancount) + nscount) {
        if (rdlength < 22) return false;  // two names of at least a byte and five numbers
        Reader minimum(m, dataAt + rdlength, dataAt + rdlength - 4);
        facts->soaInAuthority = true;
        facts->soaMinimum = std::min(facts->soaMinimum, TtlValue(minimum.u32()));
      }
      visit(ttlAt);
    }
    r.skip(rdlength);
  }
  return r.ok();
}

inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// One kept answer: this header, then the answer's bytes, in one allocation.
struct ResponseCache::Entry {
  uint64_t hash;
  int64_t stored;                       // seconds since 1970
  std::atomic<int64_t> refreshFailed;   // when a refresh last failed (serve-stale); 0: never
  uint32_t life;                        // seconds
  uint16_t length;
  uint8_t bits;                         // the key bits
  std::atomic<uint8_t> referenced;      // CLOCK: asked since the hand last passed
  uint8_t* Answer() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* Answer() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// The key of a request or an answer: its question as it lies in the message, and the key bits.
struct ResponseCache::Key {
  const uint8_t* name = nullptr;  // the question's name on the wire (at offset 12)
  uint16_t nameLength = 0;        // its bytes, the closing zero included
  uint8_t typeClass[4] = {0, 0, 0, 0};
  uint8_t bits = 0;
  uint64_t hash = 0;

  bool Matches(const Entry& e) const {
    if (e.hash != hash || e.bits != bits || e.length < kDnsHeaderSize + nameLength + 4u) return false;
    const uint8_t* other = e.Answer() + kDnsHeaderSize;
    // The closing zero ends the other name at the same place: same length, same labels.
    for (uint16_t i = 0; i < nameLength; ++i)
      if (Lower(other[i]) != Lower(name[i])) return false;
    return std::memcmp(other + nameLength, typeClass, 4) == 0;
  }
};

struct ResponseCache::Shard {
  ReadMostlyLock lock;
  // Open addressing with linear probing, at most half full; the CLOCK hand walks it.
  std::unique_ptr<Entry*[]> slots;
  size_t mask = 0;
  size_t count = 0;
  size_t hand = 0;
  uint64_t bytes = 0;
  uint64_t limit = kDefaultMaxBytes / kShards;
  uint64_t evictions = 0;

  static constexpr size_t kFirstCapacity = 16;

  Shard() { Reset(); }
  ~Shard() { FreeAll(); }

  void Reset() {
    slots.reset(new Entry*[kFirstCapacity]());
    mask = kFirstCapacity - 1;
    count = 0;
    hand = 0;
    bytes = 0;
  }
  void FreeAll() {
    for (size_t i = 0; slots && i <= mask; ++i)
      if (slots[i] != nullptr) Free(slots[i]);
  }
  static void Free(Entry* e) {
    e->~Entry();
    std::free(e);
  }

  long Find(const Key& key) const {
    for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
      const Entry* e = slots[i];
      if (e == nullptr) return -1;
      if (key.Matches(*e)) return static_cast<long>(i);
    }
  }

  void Place(Entry* e) {
    size_t i = e->hash & mask;
    while (slots[i] != nullptr) i = (i + 1) & mask;
    slots[i] = e;
  }

  void Insert(Entry* e) {
    if ((count + 1) * 2 > mask + 1) {
      const size_t old = mask + 1;
      std::unique_ptr<Entry*[]> previous(std::move(slots));
      slots.reset(new Entry*[old * 2]());
      mask = old * 2 - 1;
      hand = 0;
      for (size_t i = 0; i < old; ++i)
        if (previous[i] != nullptr) Place(previous[i]);
    }
    Place(e);
    ++count;
    bytes += Charge(e->length);
  }

  // Removes the entry at slot i, moving the later entries of its run back (no tombstones).
  void RemoveAt(size_t hole) {
    Entry* e = slots[hole];
    bytes -= Charge(e->length);
    --count;
    Free(e);
    for (size_t j = (hole + 1) & mask; slots[j] != nullptr; j = (j + 1) & mask) {
      const size_t home = slots[j]->hash & mask;
      // The entry at j stays when its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots[hole] = slots[j];
      hole = j;
    }
    slots[hole] = nullptr;
  }

  static bool Dead(const Entry& e, int64_t now, uint32_t ttl, uint32_t stale) {
    const int64_t age = now - e.stored;
    return age >= static_cast<int64_t>(std::min(e.life, ttl)) + static_cast<int64_t>(stale);
  }

  // CLOCK: drops entries until the shard is within its limit (keep is never dropped). Dead
  // entries met on the way go too.
  void Evict(int64_t now, uint32_t ttl, uint32_t stale, const Entry* keep) {
    for (size_t visited = 0; bytes > limit && count > 0 && visited <= 3 * (mask + 1); ++visited) {
      hand = (hand + 1) & mask;
      Entry* e = slots[hand];
      if (e == nullptr || e == keep) continue;
      const bool dead = Dead(*e, now, ttl, stale);
      if (!dead && e->referenced.load(std::memory_order_relaxed) != 0) {
        e->referenced.store(0, std::memory_order_relaxed);
        continue;
      }
      RemoveAt(hand);
      if (!dead) ++evictions;
      hand = (hand - 1) & mask;  // the entry moved into this slot is looked at next
    }
  }

  // A few slots ahead of the hand at each store: dead entries leave without waiting for the bound.
  void SweepDead(int64_t now, uint32_t ttl, uint32_t stale, const Entry* keep) {
    for (int n = 0; n < 2 && count > 0; ++n) {
      hand = (hand + 1) & mask;
      Entry* e = slots[hand];
      if (e != nullptr && e != keep && Dead(*e, now, ttl, stale)) {
        RemoveAt(hand);
        hand = (hand - 1) & mask;
      }
    }
  }
};

ResponseCache::ResponseCache() : hashKey_(NewSipKey()), shards_(new Shard[kShards]) {}
ResponseCache::~ResponseCache() = default;

ResponseCache::Shard& ResponseCache::ShardOf(uint64_t hash) { return shards_[hash >> 60]; }

uint64_t ResponseCache::Charge(uint16_t length) {
  // The entry, its answer, and two index slots (the index is at most half full).
  return sizeof(Entry) + length + 2 * sizeof(Entry*);
}

void ResponseCache::SetMaxBytes(uint64_t bytes) {
  maxBytes_.store(bytes);
  for (int i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    ReadMostlyGuard guard(s.lock, lock_site::kCacheStore, ReadMostlyGuard::Write);
    s.limit = bytes / kShards;
    s.Evict(NowSeconds(), 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr);
  }
}

uint8_t ResponseCache::KeyBits(const uint8_t* message, uint16_t length) {
  if (message == nullptr || length < kDnsHeaderSize) return 0;
  uint8_t bits = dns_wire_flag(message, DNS_FLAG_CD) ? kKeyCheckingDisabled : 0;
  DnsMessageInfo info;
  if (dns_message_info(message, length, &info) == 0 && info.edns)
    bits = static_cast<uint8_t>(bits | kKeyEdns | (info.dnssecOk ? kKeyDnssecOk : 0));
  return bits;
}

bool ResponseCache::MakeKey(const uint8_t* message, uint16_t length, uint8_t keyBits, Key* key) const {
  WireQuestion q;
  if (message == nullptr || !ReadWireQuestion(message, length, &q)) return false;
  key->name = message + kDnsHeaderSize;
  key->nameLength = q.nameLength;
  std::memcpy(key->typeClass, message + kDnsHeaderSize + q.nameLength, 4);
  key->bits = keyBits;
  uint8_t text[kDnsMaxName + 1 + 4 + 1];
  for (uint16_t i = 0; i < q.nameLength; ++i) text[i] = Lower(key->name[i]);
  std::memcpy(text + q.nameLength, key->typeClass, 4);
  text[q.nameLength + 4] = keyBits;
  key->hash = SipHash24(hashKey_, text, q.nameLength + 5u);
  return true;
}

ResponseCache::Result ResponseCache::Lookup(uint32_t ttl, uint16_t* length, uint8_t* message) {
  return LookupAt(NowSeconds(), ttl, length, message);
}

bool ResponseCache::Store(uint32_t ttl, uint16_t length, const uint8_t* answer, uint8_t keyBits) {
  return StoreAt(NowSeconds(), ttl, length, answer, keyBits);
}

void ResponseCache::NoteRefreshFailed(const uint8_t* message, uint16_t length, uint8_t keyBits) {
  NoteRefreshFailedAt(NowSeconds(), message, length, keyBits);
}

ResponseCache::Result ResponseCache::LookupAt(int64_t now, uint32_t ttl, uint16_t* length, uint8_t* message) {
  if (ttl == 0 || length == nullptr || message == nullptr || *length < kDnsHeaderSize) return Result::kMiss;
  Key key;
  if (!MakeKey(message, *length, KeyBits(message, *length), &key)) return Result::kMiss;
  Shard& s = ShardOf(key.hash);
  const uint32_t stale = staleSeconds_.load(std::memory_order_relaxed);
  Result result = Result::kMiss;
  bool dead = false;
  {
    ReadMostlyGuard guard(s.lock, lock_site::kCacheLookup, ReadMostlyGuard::Read);
    const long i = s.Find(key);
    if (i >= 0) {
      Entry& e = *s.slots[i];
      const int64_t age = now > e.stored ? now - e.stored : 0;
      const int64_t life = std::min(e.life, ttl);
      const int64_t failed = e.refreshFailed.load(std::memory_order_relaxed);
      if (age < life) {
        result = Result::kHit;
      } else if (age < life + static_cast<int64_t>(stale)) {
        const bool recentFailure = failed != 0 && now >= failed && now - failed < kFailureRecheckSeconds;
        result = recentFailure ? Result::kStaleHit : Result::kStaleKept;
      } else {
        dead = true;
      }
      if (result == Result::kHit || result == Result::kStaleHit) {
        // The answer built for this client: its id, flags and question bytes over the copy.
        const uint16_t questionEnd = static_cast<uint16_t>(kDnsHeaderSize + key.nameLength + 4);
        uint8_t asked[kDnsHeaderSize + kDnsMaxName + 1 + 4];
        std::memcpy(asked, message, questionEnd);
        const uint16_t askedFlags = dns_wire_flags(asked);
        std::memcpy(message, e.Answer(), e.length);
        *length = e.length;
        std::memcpy(message, asked, 2);
        std::memcpy(message + kDnsHeaderSize, asked + kDnsHeaderSize, key.nameLength);
        uint16_t flags = dns_wire_flags(message);
        flags = static_cast<uint16_t>(flags & ~(DNS_FLAG_AA | DNS_FLAG_RD | DNS_FLAG_CD));
        flags = static_cast<uint16_t>(flags | (askedFlags & (DNS_FLAG_RD | DNS_FLAG_CD)));
        if ((askedFlags & DNS_FLAG_AD) == 0 && (key.bits & kKeyDnssecOk) == 0)
          flags = static_cast<uint16_t>(flags & ~DNS_FLAG_AD);
        message[2] = static_cast<uint8_t>(flags >> 8);
        message[3] = static_cast<uint8_t>(flags);
        KeptAnswerFacts facts;
        if (result == Result::kStaleHit)
          WalkAnswer(message, *length, &facts, [&](size_t at) { WriteU32(message + at, kStaleTtl); });
        else if (age > 0)
          dns_age_ttls(message, *length, static_cast<uint32_t>(age));
        e.referenced.store(1, std::memory_order_relaxed);
      }
    }
  }
  if (dead) {
    ReadMostlyGuard guard(s.lock, lock_site::kCacheDropExpired, ReadMostlyGuard::Write);
    const long i = s.Find(key);
    if (i >= 0 && Shard::Dead(*s.slots[i], now, ttl, stale)) s.RemoveAt(static_cast<size_t>(i));
  }
  return result;
}

bool ResponseCache::StoreAt(int64_t now, uint32_t ttl, uint16_t length, const uint8_t* answer, uint8_t keyBits) {
  if (ttl == 0 || answer == nullptr || length < kDnsHeaderSize) return false;
  const uint16_t flags = dns_wire_flags(answer);
  const uint16_t rcode = dns_rcode(flags);
  if (!dns_flag(flags, DNS_FLAG_QR) || dns_opcode(flags) != DNS_OPCODE_QUERY || dns_flag(flags, DNS_FLAG_TC) ||
      (rcode != DNS_RCODE_OK && rcode != DNS_RCODE_NXDOMAIN))
    return false;
  KeptAnswerFacts facts;
  if (!WalkAnswer(answer, length, &facts, [](size_t) {})) return false;
  uint32_t life = facts.minTtl;
  const bool negative = rcode == DNS_RCODE_NXDOMAIN || facts.ancount == 0;
  if (negative) {
    // RFC 2308: kept as long as the SOA's TTL and its minimum allow; no SOA, not kept.
    if (!facts.soaInAuthority) return false;
    life = std::min(life, facts.soaMinimum);
  }
  life = std::min({life, maxTtl_.load(std::memory_order_relaxed), ttl});
  if (life == 0) return false;

  Key key;
  if (!MakeKey(answer, length, keyBits, &key)) return false;
  // The copy: the OPT record's options (a cookie belongs to its asker) left out.
  const uint16_t kept = static_cast<uint16_t>(length - (facts.opt ? facts.optRdlength : 0));
  Shard& s = ShardOf(key.hash);
  void* memory = std::malloc(sizeof(Entry) + kept);
  if (memory == nullptr) return false;
  Entry* e = new (memory) Entry();
  e->hash = key.hash;
  e->stored = now;
  e->refreshFailed.store(0, std::memory_order_relaxed);
  e->life = life;
  e->length = kept;
  e->bits = keyBits;
  e->referenced.store(0, std::memory_order_relaxed);
  uint8_t* copy = e->Answer();
  if (facts.opt && facts.optRdlength > 0) {
    std::memcpy(copy, answer, facts.optDataAt);
    std::memcpy(copy + facts.optDataAt, answer + facts.optDataAt + facts.optRdlength,
                length - facts.optDataAt - facts.optRdlength);
    copy[facts.optDataAt - 2] = 0;
    copy[facts.optDataAt - 1] = 0;
  } else {
    std::memcpy(copy, answer, length);
  }
  // TTLs count down from what they were, at most the maximum TTL; those of a negative answer at
  // most its life (RFC 2308: the SOA's TTL no higher than its minimum).
  const uint32_t cap = negative ? life : maxTtl_.load(std::memory_order_relaxed);
  KeptAnswerFacts copied;
  if (!WalkAnswer(copy, kept, &copied, [&](size_t at) { WriteU32(copy + at, std::min(TtlValue(ReadU32(copy + at)), cap)); })) {
    Shard::Free(e);
    return false;
  }
  Key storedKey;
  MakeKey(copy, kept, keyBits, &storedKey);

  const uint32_t stale = staleSeconds_.load(std::memory_order_relaxed);
  ReadMostlyGuard guard(s.lock, lock_site::kCacheStore, ReadMostlyGuard::Write);
  if (Charge(kept) > s.limit) {
    Shard::Free(e);
    return false;
  }
  const long old = s.Find(storedKey);
  if (old >= 0) s.RemoveAt(static_cast<size_t>(old));
  s.Insert(e);
  s.SweepDead(now, ttl, stale, e);
  s.Evict(now, ttl, stale, e);
  return true;
}

void ResponseCache::NoteRefreshFailedAt(int64_t now, const uint8_t* message, uint16_t length, uint8_t keyBits) {
  Key key;
  if (!MakeKey(message, length, keyBits, &key)) return;
  Shard& s = ShardOf(key.hash);
  ReadMostlyGuard guard(s.lock, lock_site::kCacheLookup, ReadMostlyGuard::Read);
  const long i = s.Find(key);
  if (i >= 0) s.slots[i]->refreshFailed.store(now, std::memory_order_relaxed);
}

void ResponseCache::Clear() {
  for (int i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    ReadMostlyGuard guard(s.lock, lock_site::kCacheStore, ReadMostlyGuard::Write);
    s.FreeAll();
    s.Reset();
  }
}

ResponseCache::Stats ResponseCache::GetStats() const {
  Stats out;
  for (int i = 0; i < kShards; ++i) {
    Shard& s = shards_[i];
    ReadMostlyGuard guard(s.lock, lock_site::kCacheLookup, ReadMostlyGuard::Read);
    out.entries += s.count;
    out.bytes += s.bytes;
    out.evictions += s.evictions;
  }
  return out;
}
