// A snapshot of what the server holds, for the metrics and the status page: the upstream hosts,
// the cache of forwarded answers and the questions in flight, the zone cache, the domain and IP lists with the state of their last loads,
// and the database. DNSServer::FillStatus writes it (the database-backed server adds its part); the
// metrics collector reads it at scrape time and the status page when it is shown.
//
// Filling takes the small locks of the parts it reads (the upstream lock, each cache shard's lock, the
// zone cache lock, each list's lock) one at a time and briefly; it never runs on a packet thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acl/domain_list.h"

// One list of names or addresses and its source.
struct ListStatus {
  std::string name;            // "allowed_domains", "denied_domains", "allow_ip", "deny_ip", "report_urls"
  bool active = false;         // the list is in use
  uint64_t entries = 0;        // names or addresses held
  std::string source;          // "text", "file", "url" or "" (none)
  int64_t lastGoodLoad = 0;    // seconds since 1970 of the last load that worked; 0: never
  int64_t lastLoadTry = 0;     // seconds since 1970 of the last load tried; 0: never
  bool lastLoadFailed = false;
  // Domain lists only: the lines of their sources at their last loads.
  bool domainList = false;
  ListLineCounts lines;
  std::vector<ListSourceStatus> sources;
};

// A counter of a part of the server that keeps its own (the rate limit, the access log writer,
// the forward table), shown as a Prometheus counter of that name.
struct StatusCounter {
  std::string name;  // "dnsserver_..._total"
  std::string help;
  uint64_t value = 0;
};

struct ServerStatus {
  // Upstream.
  std::string dnsHost, dnsHost2;
  uint16_t dnsPort = 0, dnsPort2 = 0;
  uint32_t dnsTimeoutSeconds = 10;
  bool forwarding = false;  // AllowExternalDomains
  // The cache of forwarded answers, the questions in flight, and the zone cache.
  uint64_t cacheEntries = 0, cacheBytes = 0, cacheMaxBytes = 0, cacheEvictions = 0;
  uint64_t coalescedQueries = 0, questionsInFlight = 0;
  uint64_t cachedZones = 0;
  std::vector<ListStatus> lists;
  // The database (database-backed server only).
  bool databaseConfigured = false;
  bool databaseUp = false;
  int64_t databaseLastPing = 0;        // seconds since 1970 of the last ping that worked
  int64_t databaseLastZoneReload = 0;  // seconds since 1970 of the last zone load or reload
  // The counters the parts keep themselves (safety.cc fills them).
  std::vector<StatusCounter> counters;
};
