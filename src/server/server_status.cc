// The snapshot of the server's state for the metrics and the status page (server_status.h).
#include "server/server_status.h"

#include <cstring>

#include "dns/dns_cache.h"
#include "server/dns_server.h"

namespace {
constexpr int32_t kSiteStatusUpstream = 10213;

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
  {
    CriticalLockGuard guard(upstreamLock_, kSiteStatusUpstream);
    out->dnsHost = dnsHost_;
    out->dnsHost2 = dnsHost2_;
    out->dnsPort = dnsPort_;
    out->dnsPort2 = dnsPort2_;
  }
  out->dnsTimeoutSeconds = dnsTimeout_;
  out->forwarding = allowExternalDomains_;
  static const struct {
    uint16_t type;
    const char* name;
  } kRingTypes[] = {{1, "A"}, {12, "PTR"}, {15, "MX"}, {16, "TXT"}};
  for (const auto& r : kRingTypes) out->ringEntries.emplace_back(r.name, static_cast<uint64_t>(rings_.Size(r.type)));
  out->cachedZones = CachedZoneCount(cache_);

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
  ListStatus report;
  report.name = "report_urls";
  const std::string urls = reportUrls_.Text();
  for (size_t at = 0; at < urls.size();) {
    size_t sep = urls.find_first_of(",\n", at);
    if (sep == std::string::npos) sep = urls.size();
    if (sep > at) ++report.entries;
    at = sep + 1;
  }
  report.active = report.entries != 0;
  report.source = report.active ? "url" : "";
  report.lastGoodLoad = reportUrls_.LoadStatus().LastGood();
  report.lastLoadTry = reportUrls_.LoadStatus().LastTry();
  report.lastLoadFailed = reportUrls_.LoadStatus().LastFailed();
  out->lists.push_back(report);
}
