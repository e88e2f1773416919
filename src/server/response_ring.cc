#include "server/response_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "shell/log.h"
#include "shell/platform.h"
#include "shell/lock_sites.h"

namespace {

inline unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// ASCII case-insensitive equality, the names' compare.
bool SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = Lower(static_cast<unsigned char>(*a)), y = Lower(static_cast<unsigned char>(*b));
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// FNV-1a over the lower-case name.
uint32_t NameHash(const char* name) {
  uint32_t h = 2166136261u;
  for (; *name; ++name) {
    h ^= Lower(static_cast<unsigned char>(*name));
    h *= 16777619u;
  }
  return h;
}

// The hash of a key: the lower-case name, the class and the EDNS variant.
uint32_t KeyHash(const char* name, uint16_t qclass, uint8_t variant) {
  uint32_t h = NameHash(name);
  for (uint32_t v : {static_cast<uint32_t>(qclass), static_cast<uint32_t>(variant)}) {
    h ^= v;
    h *= 16777619u;
  }
  return h;
}

// Bit 0: an OPT record; bit 1: its DO bit.
uint8_t Variant(const DnsMessageInfo& info) {
  return static_cast<uint8_t>((info.edns ? 1 : 0) | (info.edns && info.dnssecOk ? 2 : 0));
}

inline int Next(int i) { return i + 1 == ResponseRings::kEntries ? 0 : i + 1; }
}  // namespace

struct ResponseRings::Ring {
  struct Entry {
    char name[256];
    int64_t stored;
    uint32_t lifetime;  // the shortest TTL of its records (a negative answer: the SOA minimum too)
    uint16_t length;
    uint16_t qclass;
    uint16_t qnameEnd;  // where the question's name ends in the answer
    uint8_t variant;    // the EDNS presence and DO bit of the question it answers
    int16_t nextSame;   // the next entry of the same key (stored later), -1 for none
    uint32_t hash;
    uint8_t answer[kMaxAnswer];
  };
  // One key of the index: its entries from head (oldest) to tail (newest) through nextSame.
  struct Slot {
    int16_t head;  // -1: free
    int16_t tail;
    uint32_t hash;
  };
  static constexpr int kSlots = 2 * kEntries;  // at most half full: 1023 keys at most

  struct FreeDeleter {
    void operator()(Entry* p) const { std::free(p); }
  };
  // Zeroed pages from the system: an entry costs memory only once an answer is stored in it.
  std::unique_ptr<Entry[], FreeDeleter> entries{static_cast<Entry*>(std::calloc(kEntries, sizeof(Entry)))};
  Slot slots[kSlots];
  // Lookups read the ring side by side (read mode); stores, clears and the removal of expired
  // answers change it (write mode).
  ReadMostlyLock lock;
  int start = 0;
  int end = 0;

  Ring() {
    if (!entries) throw std::bad_alloc();
    ClearIndex();
  }
  int Live() const { return (end - start + kEntries) % kEntries; }
  void ClearIndex() {
    for (Slot& s : slots) s = Slot{-1, -1, 0};
  }

  // An answer lives DNSCacheTTL seconds at most, and no longer than its lifetime.
  static bool Expired(const Entry& e, int64_t now, uint32_t ttl) {
    const int64_t life = static_cast<int64_t>(ttl < e.lifetime ? ttl : e.lifetime);
    return now - e.stored >= life;
  }

  static bool SameKey(const Entry& e, const char* name, uint16_t qclass, uint8_t variant) {
    return e.qclass == qclass && e.variant == variant && SameName(e.name, name);
  }

  // The slot of the key, or -1.
  int Find(uint32_t hash, const char* name, uint16_t qclass, uint8_t variant) const {
    for (int pos = static_cast<int>(hash & (kSlots - 1));; pos = (pos + 1) & (kSlots - 1)) {
      const Slot& s = slots[pos];
      if (s.head < 0) return -1;
      if (s.hash == hash && SameKey(entries[s.head], name, qclass, variant)) return pos;
    }
  }

  // Links the entry at index i (key and hash set) behind the other entries of its key.
  void Append(int i) {
    Entry& e = entries[i];
    e.nextSame = -1;
    int pos = Find(e.hash, e.name, e.qclass, e.variant);
    if (pos >= 0) {
      entries[slots[pos].tail].nextSame = static_cast<int16_t>(i);
      slots[pos].tail = static_cast<int16_t>(i);
      return;
    }
    for (pos = static_cast<int>(e.hash & (kSlots - 1)); slots[pos].head >= 0; pos = (pos + 1) & (kSlots - 1)) {
    }
    slots[pos] = Slot{static_cast<int16_t>(i), static_cast<int16_t>(i), e.hash};
  }

  // Removes the entry at start, the oldest one, from the index and the ring.
  void DropFront() {
    const Entry& e = entries[start];
    int pos = Find(e.hash, e.name, e.qclass, e.variant);
    if (pos >= 0) {  // always found: the entry at start heads the chain of its key
      slots[pos].head = e.nextSame;
      if (slots[pos].head < 0) EraseSlot(pos);
    }
    start = Next(start);
  }

  // Frees a slot of the linear-probing table, moving later slots of the same run back.
  void EraseSlot(int hole) {
    for (int j = hole;;) {
      j = (j + 1) & (kSlots - 1);
      if (slots[j].head < 0) break;
      int home = static_cast<int>(slots[j].hash & (kSlots - 1));
      // The slot at j stays when its home lies cyclically in (hole, j].
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots[hole] = slots[j];
      hole = j;
    }
    slots[hole] = Slot{-1, -1, 0};
  }
};

ResponseRings::ResponseRings() : rings_(new Ring[4]) {}
ResponseRings::~ResponseRings() = default;

ResponseRings::Ring* ResponseRings::RingOf(uint16_t type) {
  switch (type) {
    case DNS_TYPE_A: return &rings_[0];
    case DNS_TYPE_PTR: return &rings_[1];
    case DNS_TYPE_MX: return &rings_[2];
    case DNS_TYPE_TXT: return &rings_[3];
    default: return nullptr;
  }
}

bool ResponseRings::Lookup(uint32_t ttl, bool log, uint16_t* length, uint8_t* message, const DnsQuestion& question) {
  return LookupAt(NowSeconds(), ttl, log, length, message, question);
}

void ResponseRings::Store(bool log, uint16_t length, const uint8_t* answer, const DnsQuestion& question) {
  StoreAt(NowSeconds(), log, length, answer, question);
}

bool ResponseRings::LookupAt(int64_t now, uint32_t ttl, bool log, uint16_t* length, uint8_t* message,
                             const DnsQuestion& question) {
  if (*length == 0 || message == nullptr || question.name == nullptr || question.name[0] == '\0') return false;
  Ring* ring = RingOf(question.qtype);
  if (ring == nullptr) return false;
  // The request's own EDNS presence, DO bit and question bytes: an answer is served only to a
  // request like the one it answered, with this request's spelling of the name.
  DnsMessageInfo request;
  if (dns_message_info(message, *length, &request) != 0 || request.qnameEnd == 0) return false;
  const uint8_t variant = Variant(request);
  bool expiredFront;
  int hit = -1;
  {
    ReadMostlyGuard guard(ring->lock, lock_site::kRingLookup, ReadMostlyGuard::Read);
    // Expired answers at the front leave the ring (below, under the write lock); an answer lives
    // DNSCacheTTL seconds at most, and no longer than its shortest record TTL.
    expiredFront = ring->start != ring->end && Ring::Expired(ring->entries[ring->start], now, ttl);
    const int pos =
        ring->Find(KeyHash(question.name, question.qclass, variant), question.name, question.qclass, variant);
    for (int i = pos >= 0 ? ring->slots[pos].head : -1; i >= 0; i = ring->entries[i].nextSame) {
      if (!Ring::Expired(ring->entries[i], now, ttl)) {
        hit = i;
        break;
      }
    }
    if (hit >= 0 && ring->entries[hit].qnameEnd != request.qnameEnd) hit = -1;  // (a name of dots)
    if (hit >= 0) {
      const Ring::Entry& e = ring->entries[hit];
      uint8_t asked[kMaxAnswer];
      const size_t nameBytes = request.qnameEnd - kDnsHeaderSize;
      std::memcpy(asked, message, request.qnameEnd);
      *length = e.length;
      std::memcpy(message, e.answer, e.length);
      message[0] = asked[0];  // the request's id
      message[1] = asked[1];
      std::memcpy(message + kDnsHeaderSize, asked + kDnsHeaderSize, nameBytes);
      if (now > e.stored)
        dns_age_ttls(message, e.length, static_cast<uint32_t>(std::min<int64_t>(now - e.stored, 0xFFFFFFFF)));
    }
  }
  if (expiredFront) {
    ReadMostlyGuard guard(ring->lock, lock_site::kRingDropExpired, ReadMostlyGuard::Write);
    bool shrank = false;
    while (ring->start != ring->end && Ring::Expired(ring->entries[ring->start], now, ttl)) {
      ring->DropFront();
      shrank = true;
    }
    if (shrank && log) LogMessage("DNS CACHE %s SIZE: %i", dns_type_name(question.qtype), ring->Live());
  }
  return hit >= 0;
}

void ResponseRings::StoreAt(int64_t now, bool log, uint16_t length, const uint8_t* answer,
                            const DnsQuestion& question) {
  if (length == 0 || length > kMaxAnswer || answer == nullptr || question.name == nullptr || question.name[0] == '\0')
    return;
  if (std::strlen(question.name) > kDnsMaxName) return;
  Ring* ring = RingOf(question.qtype);
  if (ring == nullptr) return;
  // Answers whose OPT record carries options (a cookie, for instance) belong to their asker, and
  // an answer with a record of TTL 0 may not be kept at all.
  DnsMessageInfo info;
  if (dns_message_info(answer, length, &info) != 0 || info.qnameEnd == 0 || info.ednsOptions || info.minTtl == 0)
    return;
  ReadMostlyGuard guard(ring->lock, lock_site::kRingStore, ReadMostlyGuard::Write);
  Ring::Entry& e = ring->entries[ring->end];
  std::strncpy(e.name, question.name, sizeof(e.name) - 1);
  e.name[sizeof(e.name) - 1] = '\0';
  e.qclass = question.qclass;
  e.variant = Variant(info);
  e.hash = KeyHash(e.name, e.qclass, e.variant);
  e.stored = now;
  e.lifetime = info.minTtl;
  e.qnameEnd = info.qnameEnd;
  e.length = length;
  std::memcpy(e.answer, answer, length);
  ring->Append(ring->end);
  ring->end = Next(ring->end);
  if (ring->end == ring->start) ring->DropFront();  // full: the oldest answer goes
  if (log) LogMessage("DNS CACHE %s SIZE: %i", dns_type_name(question.qtype), ring->Live());
}

void ResponseRings::Clear() {
  for (int r = 0; r < 4; ++r) {
    ReadMostlyGuard guard(rings_[r].lock, lock_site::kRingStore, ReadMostlyGuard::Write);
    rings_[r].start = rings_[r].end = 0;
    rings_[r].ClearIndex();
  }
}

int ResponseRings::Size(uint16_t type) {
  Ring* ring = RingOf(type);
  if (ring == nullptr) return 0;
  ReadMostlyGuard guard(ring->lock, lock_site::kRingLookup, ReadMostlyGuard::Read);
  return ring->Live();
}
