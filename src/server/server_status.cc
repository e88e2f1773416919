// The snapshot of the server's state for the metrics and the status page (server_status.h).
#include "server/server_status.h"

#include <cstring>

#include "dns/dns_cache.h"
#include "server/dns_server.h"

namespace {
// Builds one list's status row. A list whose SourceKind is empty counts as off: it reports zero
// entries and no per-source lines, but its load times and failure flag are still copied. The lines
// field is the sum of the counts of every source, so a list with two sources of 10 and 5 read
// lines shows 15.
ListStatus DomainListStatus(const char* name, const DomainListCore& list) {
  ListStatus l;
  l.name = name;
  l.source = list.SourceKind();
  l.active = !l.source.empty();
  l.entries = l.active ? list.Count() : 0;
  l.lastGoodLoad = list.LoadStatus().LastGood();
  l.lastLoadTry = list.LoadStatus().LastTry();
  l.lastLoadFailed = list.LoadStatus().LastFailed();
  l.domainList = true;
  if (l.active) {
    l.sources = list.Sources();
    for (const ListSourceStatus& s : l.sources) l.lines.Add(s.counts);
  }
  return l;
}
}  // namespace

// The lists are appended in a fixed order: the allowed and denied domains, then each client
// group's pair named "group_<name>_allowed_domains" and "group_<name>_denied_domains", then
// allow_ip and deny_ip, then the forwarder's own list. The renderers keep that order.
void DNSServer::FillStatus(ServerStatus* out) {
  forwarder_.FillStatus(out);
  out->forwarding = allowExternalDomains_;
  const ResponseCache::Stats cache = answers_.GetStats();
  out->cacheEntries = cache.entries;
  out->cacheBytes = cache.bytes;
  out->cacheEvictions = cache.evictions;
  out->cacheMaxBytes = answers_.MaxBytes();
  out->coalescedQueries = forwarder_.Questions().Coalesced();
  out->questionsInFlight = forwarder_.Questions().Questions();
  out->cachedZones = CachedZoneCount(cache_);
  FillSafetyCounters(out);

  out->lists.push_back(DomainListStatus("allowed_domains", allowedDomains_));
  out->lists.push_back(DomainListStatus("denied_domains", deniedDomains_));
  for (const auto& g : clientGroups_.Groups()) {
    out->lists.push_back(DomainListStatus(("group_" + g->Name() + "_allowed_domains").c_str(), g->Allowed()));
    out->lists.push_back(DomainListStatus(("group_" + g->Name() + "_denied_domains").c_str(), g->Denied()));
  }
  size_t allow = 0, deny = 0;
  ipControl_.EntryCounts(&allow, &deny);
  // The IP lists carry no source or load times, so the page shows their last load as "-". A list
  // counts as active as soon as it holds one entry.
  for (auto [name, n] : {std::make_pair("allow_ip", allow), std::make_pair("deny_ip", deny)}) {
    ListStatus l;
    l.name = name;
    l.active = n != 0;
    l.entries = n;
    out->lists.push_back(l);
  }
  out->lists.push_back(forwarder_.ReportListStatus());
}
