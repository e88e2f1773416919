// Times the database zone load of the server's own code: the zones of DNSZones and DNSResources
// read into an empty zone cache (the load at start) and read again into the full cache (a
// reload), once with the per-zone reading of earlier releases ("before": one records query per
// zone) and once with the two-query reading ("after"). During the reload a second thread looks
// names up in the cache every 200 microseconds, as requests do, and the slowest look-ups (each
// with its wait for the cache lock) are printed too, beside those of one second without a
// reload. One line per reading:
//   reading=after zones=50000 records=550000 load_s=1.234 reload_s=1.456 idle_lookup_p999_ms=0.010
//   idle_lookup_max_ms=0.200 lookups=5000 lookup_p999_ms=0.050 lookup_max_ms=0.400
// The database is named on the command line; it must hold the server's tables (bench/db_zone_load.sh
// fills one). Nothing is written to the database apart from this program's Versions row.
//
// Usage: db_zone_load_bench HOST USER PASSWORD DATABASE [before|after|both]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/settings_file.h"
#include "db/db_client.h"
#include "db/mysql_dns_server.h"
#include "dns/dns_cache.h"
#include "dns/zone_file.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Zones and records in the cache.
void Count(DNSCache* cache, size_t* zones, size_t* records) {
  DbZoneMap names;
  ListCachedDomains(cache, &names);
  *zones = names.size();
  *records = 0;
  CriticalLockGuard guard(cache->Lock(), 1);
  for (const auto& entry : names) {
    const char* cursor = entry.first.c_str();
    if (const DomainInfo* zone = LookupDomainInfo(cache, &cursor)) *records += static_cast<size_t>(zone->count);
  }
}

bool Measure(MysqlDbContext* context, const char* name, DbZoneLoader loader) {
  DNSCache cache;
  cache.SetTTL(3600);
  auto start = std::chrono::steady_clock::now();
  if (!CheckConnection(context, "bench")) return false;
  RefreshDbZones(&cache, context->Connection(), false, loader);
  const double load = Seconds(start);
  // While the zones are read again, a second thread looks a name up in the cache every 200
  // microseconds, as a request does, and keeps how long each look-up took with the lock. The
  // same for one second before, with nothing else going on: what the machine itself adds.
  std::atomic<bool> reloading{true};
  std::vector<double> waits;
  auto probe = [&](std::vector<double>& into, const std::atomic<bool>& go_on) {
    unsigned i = 0;
    while (go_on.load()) {
      char qname[64];
      std::snprintf(qname, sizeof(qname), "www.zone%u.bench.test", (i++ * 7919u) % 50000u + 1u);
      const auto t = std::chrono::steady_clock::now();
      {
        CriticalLockGuard guard(cache.Lock(), 2);
        const char* cursor = qname;
        LookupDomainInfo(&cache, &cursor);
      }
      into.push_back(Seconds(t) * 1000.0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  std::vector<double> idle;
  {
    std::atomic<bool> idling{true};
    std::thread quiet([&] { probe(idle, idling); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idling = false;
    quiet.join();
  }
  std::thread prober([&] { probe(waits, reloading); });
  start = std::chrono::steady_clock::now();
  bool checked = CheckConnection(context, "bench");
  if (checked) RefreshDbZones(&cache, context->Connection(), false, loader);
  const double reload = Seconds(start);
  reloading = false;
  prober.join();
  if (!checked) return false;
  auto p999 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() * 999 / 1000];
  };
  auto worst = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v.back(); };
  size_t zones = 0, records = 0;
  Count(&cache, &zones, &records);
  const double idleP999 = p999(idle), reloadP999 = p999(waits);
  std::printf("reading=%s zones=%zu records=%zu load_s=%.3f reload_s=%.3f idle_lookup_p999_ms=%.3f "
              "idle_lookup_max_ms=%.3f lookups=%zu lookup_p999_ms=%.3f lookup_max_ms=%.3f\n",
              name, zones, records, load, reload, idleP999, worst(idle), waits.size(), reloadP999, worst(waits));
  std::fflush(stdout);
  ClearDomainInfoCache(&cache);
  return zones > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST USER PASSWORD DATABASE [before|after|both]\n", argv[0]);
    return 2;
  }
  const std::string which = argc > 5 ? argv[5] : "both";
  SettingsMap settings;
  SetSetting(settings, "MySQLHost", argv[1]);
  SetSetting(settings, "MySQLUser", argv[2]);
  SetSetting(settings, "MySQLPass", argv[3]);
  SetSetting(settings, "MySQLDbName", argv[4]);
  SetSetting(settings, "Log", "No");
  DNSDbClient client;
  client.ReadConnectionSettings(settings);
  MysqlDbContext context(&client, 0);
  if (!context.Begin("bench")) {
    std::fprintf(stderr, "cannot use the database %s on %s\n", argv[4], argv[1]);
    return 1;
  }
  bool ok = true;
  if (which == "before" || which == "both") ok = Measure(&context, "before", LoadDNSDomainInfoFromDbByZone) && ok;
  if (which == "after" || which == "both") ok = Measure(&context, "after", LoadDNSDomainInfoFromDb) && ok;
  context.End("bench");
  return ok ? 0 : 1;
}
