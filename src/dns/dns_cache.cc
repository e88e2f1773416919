// The domain info cache inside DNSCache, and the two answers from local zones.
#include "dns/dns_cache.h"

#include <cstring>
#include <vector>

#include "dns/zone_file.h"
#include "shell/log.h"
#include "shell/platform.h"
#include "shell/lock_sites.h"

namespace {

constexpr size_t kInitialBuckets = 8;

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

const char* SkipDots(const char* p) {
  while (*p == '.') ++p;
  return p;
}

// Lower-cases text into key, reusing key's storage.
void AssignLower(std::string& key, const char* text, size_t n) {
  key.resize(n);
  for (size_t i = 0; i < n; ++i) key[i] = Lower(text[i]);
}

// A zone is valid forever when untimed (loaded <= 0), else while now - loaded is below the TTL.
bool IsValid(const DomainInfo* zone, uint32_t ttl, int64_t now) {
  return zone->loaded <= 0 || now - zone->loaded < static_cast<int64_t>(ttl);
}

}  // namespace

DNSCache::DNSCache() : zones_(kInitialBuckets) { lookupKey_.reserve(kDnsMaxName + 1); }

DNSCache::~DNSCache() { ClearDomainInfoCache(this); }

DomainInfo* LookupDomainInfo(DNSCache* cache, const char** nameCursor) {
  if (!cache || !nameCursor || !*nameCursor || cache->zones_.empty()) return nullptr;
  std::string& key = cache->lookupKey_;
  for (const char* s = SkipDots(*nameCursor); *s;) {
    const char* dot = std::strchr(s, '.');
    AssignLower(key, s, std::strlen(s));
    auto it = cache->zones_.find(key);
    if (it != cache->zones_.end()) {
      DomainInfo* zone = it->second;
      if (IsValid(zone, cache->TTL(), zone->loaded > 0 ? NowSeconds() : 0)) {
        *nameCursor = s;
        return zone;
      }
      // Expired: dropped here, and the caller reads the file again.
      ReadMostlyGuard change(cache->zonesLock_, lock_site::kZoneCacheZonesWrite, ReadMostlyGuard::Write);
      domain_info_free(&zone);
      cache->zones_.erase(it);
      return nullptr;
    }
    if (!dot) break;
    s = SkipDots(dot);
  }
  return nullptr;
}

bool CacheDomainInfo(const char* name, DNSCache* cache, DomainInfo* zone, bool timed) {
  if (!name || !cache || !zone) return false;
  name = SkipDots(name);
  if (!*name) return false;
  std::string key;
  AssignLower(key, name, std::strlen(name));
  CriticalLockGuard guard(cache->lock_, lock_site::kZoneCacheInsert);
  ReadMostlyGuard change(cache->zonesLock_, lock_site::kZoneCacheZonesWrite, ReadMostlyGuard::Write);
  const int64_t now = NowSeconds();
  auto it = cache->zones_.find(key);
  if (it != cache->zones_.end()) {
    if (it->second == zone) return true;  // already the cache's own zone
    if (timed && IsValid(it->second, cache->TTL(), now)) return false;
    domain_info_free(&it->second);
    zone->loaded = timed ? now : 0;
    it->second = zone;
    return true;
  }
  zone->loaded = timed ? now : 0;
  cache->zones_.emplace(std::move(key), zone);
  return true;
}

bool RemoveDomainInfo(const char* name, DNSCache* cache) {
  if (!name || !cache) return false;
  name = SkipDots(name);
  std::string key;
  AssignLower(key, name, std::strlen(name));
  CriticalLockGuard guard(cache->lock_, lock_site::kZoneCacheRemove);
  ReadMostlyGuard change(cache->zonesLock_, lock_site::kZoneCacheZonesWrite, ReadMostlyGuard::Write);
  auto it = cache->zones_.find(key);
  if (it == cache->zones_.end()) return false;
  domain_info_free(&it->second);
  cache->zones_.erase(it);
  return true;
}

void ClearDomainInfoCache(DNSCache* cache) {
  if (!cache) return;
  CriticalLockGuard guard(cache->lock_, lock_site::kZoneCacheClear);
  ReadMostlyGuard change(cache->zonesLock_, lock_site::kZoneCacheZonesWrite, ReadMostlyGuard::Write);
  for (auto& entry : cache->zones_) domain_info_free(&entry.second);
  DNSCache::ZoneMap empty(kInitialBuckets);
  cache->zones_.swap(empty);
}

size_t ForgetFileZones(DNSCache* cache) {
  if (!cache) return 0;
  CriticalLockGuard guard(cache->lock_, lock_site::kZoneCacheClear);
  ReadMostlyGuard change(cache->zonesLock_, lock_site::kZoneCacheZonesWrite, ReadMostlyGuard::Write);
  size_t freed = 0;
  for (auto it = cache->zones_.begin(); it != cache->zones_.end();) {
    if (it->second != nullptr && it->second->loaded > 0) {
      domain_info_free(&it->second);
      it = cache->zones_.erase(it);
      ++freed;
    } else {
      ++it;
    }
  }
  return freed;
}

bool ListCachedDomains(DNSCache* cache, std::map<std::string, DomainInfo*>* out) {
  if (!cache || !out) return false;
  // Only the names are copied under the lock, into one buffer (NUL after each); the map is built
  // after it. With tens of thousands of zones, building the map under the lock held up every
  // request for a tenth of a second.
  std::string names;
  {
    CriticalLockGuard guard(cache->lock_, lock_site::kZoneCacheList);
    names.reserve(cache->zones_.size() * 32);
    for (const auto& entry : cache->zones_) names.append(entry.first.c_str(), entry.first.size() + 1);
  }
  for (size_t at = 0; at < names.size();) {
    const size_t end = names.find('\0', at);
    (*out)[names.substr(at, end - at)] = nullptr;
    at = end + 1;
  }
  return true;
}

// The zones a CNAME chain leaving its zone may go on in: a valid cached zone (when the cache is
// on), else the zone file of the target, read privately for this one answer and freed with it.
// Used under the zone lock (read mode); it never frees or replaces a cached zone, so every zone
// the answer was built from stays valid until the lock is released.
class ChainZones {
 public:
  explicit ChainZones(DNSCache* cache) : cache_(cache) {}
  ~ChainZones() {
    for (DomainInfo*& zone : read_) domain_info_free(&zone);
  }
  ChainZones(const ChainZones&) = delete;
  ChainZones& operator=(const ChainZones&) = delete;

  static const DomainInfo* Find(void* context, const char* name) {
    return static_cast<ChainZones*>(context)->FindZone(name);
  }

 private:
  const DomainInfo* FindZone(const char* name) {
    if (cache_->TTL() != 0) {
      const DomainInfo* cached = PeekDomainInfo(name);
      if (cached) return cached;
    }
    const char* cursor = name;
    DomainInfo* zone = nullptr;
    if (read_.size() >= kMaxRead || cache_->Directory().LoadDomainInfo(&cursor, &zone) != 0) return nullptr;
    read_.push_back(zone);
    return zone;
  }

  const DomainInfo* PeekDomainInfo(const char* name) { return FindCachedZone(cache_, &name, nullptr); }

 public:
  // LookupDomainInfo without its removal of an expired zone: the zone of the longest cached suffix
  // when it is valid (*nameCursor then points at the suffix), else null; *expired (when given)
  // tells that the zone found had expired. Under the zone lock in read mode (or the DNSCache lock).
  static const DomainInfo* FindCachedZone(DNSCache* cache, const char** nameCursor, bool* expired) {
    if (expired) *expired = false;
    if (cache->zones_.empty()) return nullptr;
    thread_local std::string key;  // keeps its capacity: no allocation per lookup
    for (const char* s = SkipDots(*nameCursor); *s;) {
      AssignLower(key, s, std::strlen(s));
      auto it = cache->zones_.find(key);
      if (it != cache->zones_.end()) {
        const DomainInfo* zone = it->second;
        if (IsValid(zone, cache->TTL(), zone->loaded > 0 ? NowSeconds() : 0)) {
          *nameCursor = s;
          return it->second;
        }
        if (expired) *expired = true;
        return nullptr;
      }
      const char* dot = std::strchr(s, '.');
      if (!dot) break;
      s = SkipDots(dot);
    }
    return nullptr;
  }

 private:

  static constexpr size_t kMaxRead = 9;  // a chain holds at most 9 CNAMEs
  DNSCache* cache_;
  std::vector<DomainInfo*> read_;
};

size_t CachedZoneCount(DNSCache* cache) {
  if (!cache) return 0;
  CriticalLockGuard guard(cache->lock_, lock_site::kZoneCacheList);
  return cache->zones_.size();
}

int MakeResponseFromCache(const DnsQuestion* question, DNSCache* cache, uint8_t* message,
                          uint16_t id, uint16_t flags, bool* permanentZone, DnsChainEnd* end) {
  if (!question || !question->name || !cache || !message) return DNS_ERR_MISSING;
  bool expired = false;
  {
    // The response is built under the zone lock, so no zone can be freed while it is read.
    ReadMostlyGuard read(cache->zonesLock_, lock_site::kZoneCacheZonesRead, ReadMostlyGuard::Read);
    const char* cursor = question->name;
    const DomainInfo* zone = ChainZones::FindCachedZone(cache, &cursor, &expired);
    if (zone) {
      if (permanentZone) *permanentZone = zone->loaded == 0;
      ChainZones chain(cache);
      return dns_make_response_chained(question, message, id, flags, DNS_RCODE_OK, zone, ChainZones::Find, &chain,
                                       end);
    }
  }
  if (expired) {  // dropped now, and the caller reads the file again
    CriticalLockGuard guard(cache->Lock(), lock_site::kZoneCacheAnswer);
    const char* cursor = question->name;
    LookupDomainInfo(cache, &cursor);
  }
  return 0;
}

int MakeResponseFromFile(const DnsQuestion* question, DNSCache* cache, uint8_t* message,
                         uint16_t id, uint16_t flags, DnsChainEnd* end) {
  if (!question || !question->name || !cache || !message) return DNS_ERR_MISSING;
  const char* cursor = question->name;
  DomainInfo* zone = nullptr;
  int rc = cache->Directory().LoadDomainInfo(&cursor, &zone);
  if (rc != 0) {
    if (cache->Log() && rc != DNS_ERR_NO_FILE) LogMessage("Parse domain file failed with error: %i", rc);
    return 0;
  }
  // The zone is still private to this request; the lock keeps the cached zones a CNAME chain may
  // lead to.
  int length;
  {
    ReadMostlyGuard read(cache->zonesLock_, lock_site::kZoneCacheZonesRead, ReadMostlyGuard::Read);
    ChainZones chain(cache);
    length = dns_make_response_chained(question, message, id, flags, DNS_RCODE_OK, zone, ChainZones::Find, &chain,
                                       end);
  }
  if (cache->TTL() == 0 || !CacheDomainInfo(cursor, cache, zone, true)) domain_info_free(&zone);
  return length;
}

int ContinueResponseFromLocal(const DnsQuestion* question, DNSCache* cache, uint8_t* message,
                              size_t at, int ancount, uint16_t flags, const uint8_t* opt,
                              size_t optLength) {
  if (!question || !question->name || !cache || !message) return DNS_ERR_MISSING;
  ReadMostlyGuard read(cache->zonesLock_, lock_site::kZoneCacheZonesRead, ReadMostlyGuard::Read);
  ChainZones chain(cache);
  const DomainInfo* zone = ChainZones::Find(&chain, question->name);
  if (!zone) return 0;
  return dns_continue_response(message, at, ancount, flags, question, zone, ChainZones::Find, &chain, opt,
                               optLength);
}
