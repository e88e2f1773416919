// Local zones: the domain info cache that keeps parsed zones in memory by lower-case name, for
// DNSCacheTTL seconds (zones read from files) or for ever (database zones), with the domain
// directory (dns_directory.h) that reads a zone file when no cached zone covers a name.
// MakeResponseFromCache and MakeResponseFromFile answer one question from them.
//
// Owns: every zone entered into the cache, and its domain directory. Does not own the question,
// the message buffer or the cache of forwarded answers (those belong to the server).
//
// Thread safety: DNSCache is shared by the service packet thread (answers), settings reloads and
// the database zone-reload thread. The zone map is reached only under the DNSCache lock (Lock());
// every function below takes it itself except LookupDomainInfo, whose caller holds it. TTL and
// log flag are atomics. A zone read from a file is private to its request until the cache takes
// it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dns/dns_directory.h"
#include "dns/dns_message.h"
#include "shell/locks.h"

struct DomainInfo;

class DNSCache {
 public:
  DNSCache();
  // Clears the domain info cache, then releases the rest.
  virtual ~DNSCache();
  DNSCache(const DNSCache&) = delete;
  DNSCache& operator=(const DNSCache&) = delete;

  // DNSCacheTTL: seconds a zone read from a file stays valid; 0 = such zones are not kept.
  void SetTTL(uint32_t seconds) { ttl_.store(seconds, std::memory_order_relaxed); }
  uint32_t TTL() const { return ttl_.load(std::memory_order_relaxed); }
  // The Log setting: enables "Parse domain file failed with error: %i".
  void SetLog(bool on) { log_.store(on, std::memory_order_relaxed); }
  bool Log() const { return log_.load(std::memory_order_relaxed); }
  DNSDirectory& Directory() { return directory_; }
  CriticalLock& Lock() { return lock_; }

 private:
  using ZoneMap = std::unordered_map<std::string, DomainInfo*>;

  friend DomainInfo* LookupDomainInfo(DNSCache* cache, const char** nameCursor);
  friend bool CacheDomainInfo(const char* name, DNSCache* cache, DomainInfo* zone, bool timed);
  friend bool RemoveDomainInfo(const char* name, DNSCache* cache);
  friend void ClearDomainInfoCache(DNSCache* cache);
  friend size_t ForgetFileZones(DNSCache* cache);
  friend bool ListCachedDomains(DNSCache* cache, std::map<std::string, DomainInfo*>* out);
  friend class ChainZones;
  friend size_t CachedZoneCount(DNSCache* cache);
  friend int MakeResponseFromCache(const DnsQuestion* question, DNSCache* cache, uint8_t* message, uint16_t id,
                                   uint16_t flags, bool* permanentZone, DnsChainEnd* end);
  friend int MakeResponseFromFile(const DnsQuestion* question, DNSCache* cache, uint8_t* message, uint16_t id,
                                  uint16_t flags, DnsChainEnd* end);
  friend int ContinueResponseFromLocal(const DnsQuestion* question, DNSCache* cache, uint8_t* message, size_t at,
                                       int ancount, uint16_t flags, const uint8_t* opt, size_t optLength);

  std::atomic<uint32_t> ttl_{0};
  std::atomic<bool> log_{false};
  ZoneMap zones_;
  std::string lookupKey_;  // lower-case suffix being looked up; used under the lock only
  CriticalLock lock_;
  mutable ReadMostlyLock zonesLock_;
  DNSDirectory directory_;
};

// The cached zone covering the name at *nameCursor: the longest suffix (leading dots skipped)
// with a valid zone; *nameCursor then points at it. An expired zone met on the way is freed and
// removed, and ends the search with none. The caller holds cache->Lock().
DomainInfo* LookupDomainInfo(DNSCache* cache, const char** nameCursor);
// Enters zone under the lower-case name (leading dots skipped). A timed insert over a cached zone
// that is still valid is refused (false: the caller keeps its zone); otherwise a cached zone of
// that name is freed and replaced. timed: loaded = now (expires after the TTL); untimed: loaded =
// 0 (never expires). True when the cache took ownership.
bool CacheDomainInfo(const char* name, DNSCache* cache, DomainInfo* zone, bool timed);
// Frees and removes the zone of that name; true when there was one.
bool RemoveDomainInfo(const char* name, DNSCache* cache);
// Frees every cached zone.
void ClearDomainInfoCache(DNSCache* cache);
// Frees the zones read from zone files (timed ones), so that the next question reads their files
// again; database zones stay. Returns how many were freed.
size_t ForgetFileZones(DNSCache* cache);
// Enters the name of every cached zone into *out with a null zone; true (false without out).
bool ListCachedDomains(DNSCache* cache, std::map<std::string, DomainInfo*>* out);
// The number of zones in the cache (expired ones not yet removed included).
size_t CachedZoneCount(DNSCache* cache);

// Answers question from the cached zone that covers its name, built into message (kDnsMaxMessage bytes)
// with the whole build under the lock. A CNAME chain that leaves the zone goes on in the local zone
// of its target (a valid cached zone, else its zone file); *end (may be null) tells where the
// chain ended (dns_make_response_chained). Returns the response length, 0 when no cached zone
// covers the name, or a negative error of dns_make_response (-3 for missing arguments).
// *permanentZone (when given) tells whether the answering zone never expires (a database zone).
int MakeResponseFromCache(const DnsQuestion* question, DNSCache* cache, uint8_t* message,
                          uint16_t id, uint16_t flags, bool* permanentZone = nullptr,
                          DnsChainEnd* end = nullptr);
// Answers question from the zone file found for its name (a CNAME chain goes on as above), then
// offers the zone to the cache (timed) when the TTL is not 0. Returns the response length, 0 when
// no file answers (with the log flag, failures other than -9 are written as "Parse domain file
// failed with error: %i"), or a negative error of dns_make_response.
int MakeResponseFromFile(const DnsQuestion* question, DNSCache* cache, uint8_t* message,
                         uint16_t id, uint16_t flags, DnsChainEnd* end = nullptr);

// Continues the response in message (an upstream answer whose CNAME chain ends at question's
// name, kept up to `at` with `ancount` answers; dns_continue_response) from the local zone that
// holds that name: a valid cached zone when the TTL is not 0, else its zone file (read for this
// answer only). Returns the new length, 0 when no local zone holds the name, or a negative error.
int ContinueResponseFromLocal(const DnsQuestion* question, DNSCache* cache, uint8_t* message,
                              size_t at, int ancount, uint16_t flags, const uint8_t* opt,
                              size_t optLength);
