#include "db/mysql_dns_server.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "db/zone_query.h"
#include "db/zone_rows.h"
#include "dns/zone_file.h"
#include "server/database_module.h"
#include "shell/exceptions.h"
#include "shell/log.h"
#include "shell/platform.h"
#include "shell/lock_sites.h"

namespace {
constexpr const char* kReloadZonesThread = "DNS::ReloadDNSZonesThread";
constexpr int64_t kGraceMs = 5000;
// A zone refresh holds the cache lock for batches of this length at most, with this pause after
// each (lock site code of the batches: 12014).
constexpr auto kRefreshBatch = std::chrono::microseconds(200);
constexpr auto kRefreshPause = std::chrono::microseconds(50);

// The leading decimal number of a text (blanks and a sign allowed before it), 0 without one;
// negative values and values past 32 bits read as 0.
uint32_t LeadingSeconds(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  return value < 0 || value > 0xFFFFFFFFll ? 0u : static_cast<uint32_t>(value);
}
}  // namespace

extern "C" DNSServer* dnsserver_create_database_server() { return new MysqlDNSServer(); }

MysqlDNSServer::MysqlDNSServer(std::unique_ptr<MysqlDNSCache> cache)
    : DNSServer(cache.get()), client_(cache->Client()), dbCache_(std::move(cache)) {}

MysqlDNSServer::~MysqlDNSServer() {
  // The base part no longer uses its cache once Run has returned; the cache goes first, with the
  // client and the cached zones.
  client_ = nullptr;
  dbCache_.reset();
}

ThreadContext* MysqlDNSServer::CreateThreadContext(int32_t tag) { return new MysqlDbContext(client_, tag); }

bool MysqlDNSServer::LoadSettings(ThreadContext* context, SettingsMap& settings) {
  MysqlDbContext* db = dynamic_cast<MysqlDbContext*>(context);
  client_->ReadConnectionSettings(settings);
  dbMode_ = client_->Configured();
  if (dbMode_ && !EnsureDbReady(client_, db, "LoadSettings", true)) {
    dbMode_ = false;
    startFailure_ = StartFailure::kDatabase;
    return false;
  }
  bool answer = ApplySettings(settings, false);
  if (!answer) return false;
  if (dbMode_ && db != nullptr) {
    SettingsMap dbSettings;
    bool loaded;
    {
      SpinRWGuard read(db->Lock(), lock_site::kDbServerLoadSettings, SpinRWGuard::Read);
      loaded = client_->LoadSettingsFromDb(db->Connection(), dbSettings, nullptr);
    }
    if (loaded) {
      answer = ApplySettings(dbSettings, true);
      if (answer) {
        const SettingValue* reload = FindSetting(dbSettings, "DNSZonesReload");
        reloadSeconds_ = reload != nullptr ? LeadingSeconds(reload->text) : 0;
      }
    }
  }
  if (db != nullptr) CloseDb(db, "LoadSettings");
  return answer;
}

bool MysqlDNSServer::OnStart(ThreadContext* context) {
  DNSServer::OnStart(context);
  MysqlDbContext* db = dynamic_cast<MysqlDbContext*>(context);
  if (dbMode_ && db != nullptr) {
    if (Log()) LogMessage("Loading DNS zones from DB...");
    SpinRWGuard read(db->Lock(), lock_site::kDbServerOnStart, SpinRWGuard::Read);
    RefreshDbZones(dbCache_.get(), db->Connection(), Log());
    lastZoneLoad_ = static_cast<int64_t>(std::time(nullptr));
    lastPingOk_ = true;  // the database has just answered
  }
  lastPingTick_ = lastReloadTick_ = GetTickCount32();
  return true;
}

void MysqlDNSServer::StartThreads() {
  DNSServer::StartThreads();
  if (!dbMode_) return;
  int error = 0;
  if (!reloadThread_.Start([this] { ReloadDNSZonesThread(); }, &error))
    LogError("Reload DNS zones thread was not able to be created. GetLastError returned [%i]", error);
}

void MysqlDNSServer::StopThreads() {
  DNSServer::StopThreads();
  if (reloadThread_.Running() && !reloadThread_.Join(kGraceMs))
    LogError("Reload DNS zones thread did not properly terminate in %i seconds.", 5);
}

void MysqlDNSServer::OnStatusTick(ThreadContext* context) {
  if (!dbMode_ || client_->AppRowId() <= 0) return;
  const uint32_t now = GetTickCount32();
  if (lastPingTick_ != 0 && now - lastPingTick_ < pingIntervalSeconds_ * 1000u) return;
  if (Log()) LogMessage("Logging status...");
  const bool pinged = PingVersions(dynamic_cast<MysqlDbContext*>(context)) > 0;
  lastPingOk_ = pinged;
  if (pinged) lastGoodPing_ = static_cast<int64_t>(std::time(nullptr));
  lastPingTick_ = now;
}

void MysqlDNSServer::ReloadDNSZones(MysqlDbContext* context) {
  const uint32_t seconds = reloadSeconds_;
  if (seconds == 0 || context == nullptr) return;
  const uint32_t now = GetTickCount32();
  if (lastReloadTick_ != 0 && now - lastReloadTick_ < seconds * 1000u) return;
  if (Log()) LogMessage("Reloading DNS zones from DB...");
  if (CheckConnection(context, "DNS::ReloadDNSZones")) {
    SpinRWGuard read(context->Lock(), lock_site::kDbServerReloadZones, SpinRWGuard::Read);
    RefreshDbZones(dbCache_.get(), context->Connection(), Log());
    lastZoneLoad_ = static_cast<int64_t>(std::time(nullptr));
  }
  lastReloadTick_ = now;
}

void MysqlDNSServer::FillStatus(ServerStatus* out) {
  DNSServer::FillStatus(out);
  out->databaseConfigured = dbMode_;
  out->databaseUp = dbMode_ && lastPingOk_;
  out->databaseLastPing = lastGoodPing_;
  out->databaseLastZoneReload = lastZoneLoad_;
}

void MysqlDNSServer::ReloadDNSZonesThread() {
  InstallExceptionTranslator();
  std::unique_ptr<MysqlDbContext> context;
  RunReported(kReloadZonesThread, [&] {
    context.reset(static_cast<MysqlDbContext*>(CreateThreadContext(0)));
    if (!context->Begin(kReloadZonesThread)) return;
    // Wait for the server to be started, then reload once a second until it stops.
    Event* stop = stopEvent_;
    while (!started_.load()) {
      if (stop == nullptr || stop->Wait(100)) return;
    }
    while (!stop->Wait(1000) && started_.load()) ReloadDNSZones(context.get());
  });
  if (context != nullptr) {
    RunReported(kReloadZonesThread, [&] {
      context->End(kReloadZonesThread);
      context.reset();
    });
    // A context whose End failed above is left to the process (as its connection may be).
    (void)context.release();
  }
}

// ---- Zones ----

namespace {

// A zone that receives records, with the DefaultTTL of its row.
struct ZoneById {
  DomainInfo* zone;
  int64_t defaultTTL;
};

// Turns a zone row into an empty zone and stores it under its key (*key) in zonesByName, where a
// zone of the same key read before is freed and replaced. The zone, or null when the row is
// skipped. Stored before its records are read, so a failure later leaves it with the caller, who
// frees it.
DomainInfo* StoreZoneRow(const DbZoneRow& row, DbZoneMap& zonesByName, std::string* key) {
  DomainInfo* zone = nullptr;
  if (!DbZoneFromRow(row, key, &zone)) return nullptr;
  DomainInfo*& slot = zonesByName[*key];
  if (slot != nullptr) domain_info_free(&slot);
  slot = zone;
  return zone;
}

}  // namespace

bool LoadDNSDomainInfoFromDb(SqlConnection* connection, DbZoneMap& zonesByName) {
  static const char* const kTag = "DC::LoadDNSDomainInfoFromDb";
  bool ok = false;
  DbGuarded(kTag, nullptr, [&] {
    if (!ConnectionOpen(connection, kTag)) return;
    // Two queries whatever the number of zones: every zone, then every record ordered by its
    // zone (and within a zone by Id, the order in which a zone's own query returns them).
    std::unique_ptr<SqlStatement> st = connection->CreateStatement();
    // Zone name -> the Id and DefaultTTL of the row that supplied it: a later row of the same
    // name replaces the zone, and only the records of the row that won are read into it.
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> rowByName;
    {
      std::unique_ptr<SqlResult> zones = st->ExecuteQuery(kDbZonesSelect);
      while (zones->Next()) {
        const DbZoneRow row = ReadDbZoneRow(*zones);
        std::string key;
        if (StoreZoneRow(row, zonesByName, &key) != nullptr) rowByName[key] = {row.id, row.defaultTTL};
      }
    }
    std::unordered_map<int64_t, ZoneById> byId;
    byId.reserve(rowByName.size());
    for (const auto& [key, row] : rowByName) {
      if (row.first < INT32_MIN || row.first > INT32_MAX) continue;  // no ZoneId (an INT) names it
      byId.emplace(row.first, ZoneById{zonesByName[key], row.second});
    }
    rowByName.clear();
    // Run even without zones: a database whose records cannot be read fails the load.
    std::unique_ptr<SqlResult> records = st->ExecuteQuery(kDbAllRecordsSelect);
    int64_t lastId = 0;
    const ZoneById* current = nullptr;
    bool haveLast = false;
    while (records->Next()) {
      if (records->IsNull(1)) continue;  // a record without a zone belongs to none
      const int64_t zoneId = records->GetInt64(1);
      if (!haveLast || zoneId != lastId) {
        auto it = byId.find(zoneId);
        current = it != byId.end() ? &it->second : nullptr;
        lastId = zoneId;
        haveLast = true;
      }
      if (current == nullptr) continue;
      const DbResourceRow r = ReadDbResourceRow(*records, 2);
      if (DnsRecord* rec = DbRecordFromRow(r, current->zone, current->defaultTTL)) domain_info_add(current->zone, rec);
    }
    ok = true;
  });
  return ok;
}

bool LoadDNSDomainInfoFromDbByZone(SqlConnection* connection, DbZoneMap& zonesByName) {
  static const char* const kTag = "DC::LoadDNSDomainInfoFromDb";
  bool ok = false;
  DbGuarded(kTag, nullptr, [&] {
    if (!ConnectionOpen(connection, kTag)) return;
    std::unique_ptr<SqlPrepared> zonesQuery = connection->Prepare(kDbZonesSelect);
    std::unique_ptr<SqlPrepared> recordsQuery = connection->Prepare(kDbZoneRecordsSelect);
    std::unique_ptr<SqlResult> zones = zonesQuery->ExecuteQuery();
    while (zones->Next()) {
      const DbZoneRow row = ReadDbZoneRow(*zones);
      std::string key;
      DomainInfo* zone = StoreZoneRow(row, zonesByName, &key);
      if (zone == nullptr) continue;
      if (row.id < INT32_MIN || row.id > INT32_MAX) continue;
      recordsQuery->SetInt(1, static_cast<int32_t>(row.id));
      std::unique_ptr<SqlResult> records = recordsQuery->ExecuteQuery();
      while (records->Next()) {
        const DbResourceRow r = ReadDbResourceRow(*records, 1);
        if (DnsRecord* rec = DbRecordFromRow(r, zone, row.defaultTTL)) domain_info_add(zone, rec);
      }
    }
    ok = true;
  });
  return ok;
}

bool RefreshDbZones(DNSCache* cache, SqlConnection* connection, bool verbose, DbZoneLoader loader) {
  DbZoneMap zonesByName;
  ListCachedDomains(cache, &zonesByName);
  const bool loadOk = loader(connection, zonesByName);
  int zones = 0, cached = 0, removed = 0;
  if (!loadOk) {
    // Nothing in the cache changes.
    for (auto& read : zonesByName)
      if (read.second != nullptr) domain_info_free(&read.second);
    zonesByName.clear();
  }
  // The zones enter the cache in short batches, each under one hold of the cache lock (the
  // insert and remove calls take it again, which it allows), with a pause after each batch in
  // which the requests waiting for the lock get it. Taken once per zone, the lock went back to
  // this thread before a woken request could run, and tens of thousands of zones held requests
  // up for a tenth of a second and more.
  auto entry = zonesByName.begin();
  while (entry != zonesByName.end()) {
    {
      CriticalLockGuard hold(cache->Lock(), lock_site::kDbServerRefreshBatch);
      const auto until = std::chrono::steady_clock::now() + kRefreshBatch;
      for (int done = 0; entry != zonesByName.end(); ++entry) {
        if (++done % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
        const std::string& name = entry->first;
        DomainInfo*& zone = entry->second;
        if (zone != nullptr) {
          ++zones;
          if (verbose) LogMessage("DNS zone \"%s\" loaded from DB.", name.c_str());
          if (CacheDomainInfo(name.c_str(), cache, zone, false)) {
            ++cached;
          } else {
            if (verbose) LogMessage("Unable to cache DNS zone \"%s\".", name.c_str());
            domain_info_free(&zone);
          }
        } else if (RemoveDomainInfo(name.c_str(), cache)) {
          ++removed;
          if (verbose) LogMessage("DNS zone \"%s\" removed from cache.", name.c_str());
        } else if (verbose) {
          LogMessage("Unable to remove DNS zone \"%s\" removed from cache.", name.c_str());
        }
      }
    }
    if (entry != zonesByName.end()) std::this_thread::sleep_for(kRefreshPause);
  }
  if (verbose) LogMessage("Loaded %i DNS zones from DB, %i cached, %i removed from cache.", zones, cached, removed);
  return true;
}
