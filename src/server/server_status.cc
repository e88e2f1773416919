// The snapshot of the server's state for the metrics and the status page (server_status.h).
#include "server/server_status.h"

#include <cstring>

#include "dns/dns_cache.h"
#include "server/dns_server.h"

namespace {
ListStatus DomainListStatus(const char* name, const DomainListCore& list) {
  ListStatus l;
  l.name = name;
  l.source = list.SourceKind();
  l.active = !l.source.empty();
  l.entries = l.active ? list.Count() : 0;
  l.lastGoodLoad = list.LoadStatus().LastGood();
  l.lastLoadTry = list.LoadStatus().LastTry();
  l.lastLoadFailed = list.LoadStatus().LastFailed();
  return l;
}
}  // namespace

void DNSServer::FillStatus(ServerStatus* out) {
  forwarder_.FillStatus(out);
  out->forwarding = allowExternalDomains_;
  static const struct {
    uint16_t type;
    const char* name;
  } kRingTypes[] = {{DNS_TYPE_A, "A"}, {DNS_TYPE_PTR, "PTR"}, {DNS_TYPE_MX, "MX"}, {DNS_TYPE_TXT, "TXT"}};
  for (const auto& r : kRingTypes) out->ringEntries.emplace_back(r.name, static_cast<uint64_t>(rings_.Size(r.type)));
  out->cachedZones = CachedZoneCount(cache_);
  FillSafetyCounters(out);

  out->lists.push_back(DomainListStatus("allowed_domains", allowedDomains_));
  out->lists.push_back(DomainListStatus("denied_domains", deniedDomains_));
  size_t allow = 0, deny = 0;
  ipControl_.EntryCounts(&allow, &deny);
  for (auto [name, n] : {std::make_pair("allow_ip", allow), std::make_pair("deny_ip", deny)}) {
    ListStatus l;
    l.name = name;
    l.active = n != 0;
    l.entries = n;
    out->lists.push_back(l);
  }
  out->lists.push_back(forwarder_.ReportListStatus());
}
