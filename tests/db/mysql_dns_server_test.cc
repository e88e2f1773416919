// The database-backed server against a real MariaDB: settings merged over the file's, zones
// read into the zone cache and brought in step with the database.
#include "db/mysql_dns_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "db/zone_import.h"
#include "dns/zone_file.h"

namespace {

using db_test::LogCapture;
using db_test::TestDatabase;

// Returns the zone names the cache holds, in the order the DbZoneMap iterates them; the tests
// compare this against lists written in that order.
std::vector<std::string> CachedNames(DNSCache* cache) {
  DbZoneMap names;
  ListCachedDomains(cache, &names);
  std::vector<std::string> out;
  for (const auto& entry : names) out.push_back(entry.first);
  return out;
}

int CachedRecords(DNSCache* cache, const char* name) {
  CriticalLockGuard guard(cache->Lock(), 1);
  const char* cursor = name;
  DomainInfo* zone = LookupDomainInfo(cache, &cursor);
  return zone == nullptr ? -1 : zone->count;
}

// The database tests skip when no test database is configured. Each test gets a TestDatabase that
// has been made ready through EnsureDbReady, so every table the loaders read exists before the
// test adds rows.
class DbZonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_test::DatabaseAvailable()) GTEST_SKIP() << "MYSQL_TEST_* not set";
    db_ = std::make_unique<TestDatabase>();
    client_.ReadConnectionSettings(db_->Settings());
    context_ = std::make_unique<MysqlDbContext>(&client_, 0);
    ASSERT_TRUE(EnsureDbReady(&client_, context_.get(), "test", false));
  }
  // The SOA columns are fixed values, and only the name and DefaultTTL vary. LAST_INSERT_ID runs
  // on the same session as the INSERT, so it returns the new row's Id, which AddRecord needs as
  // ZoneId. The name is spliced into the SQL as it stands, so callers pass names without single
  // quotes.
  int AddZone(const std::string& name, int defaultTTL = 300) {
    db_->Exec("INSERT INTO `DNSZones` (`ZoneName`, `NameServer1`, `ResponsibleMailAddr`, `Serial`, `Refresh`, "
              "`Retry`, `Expire`, `DefaultTTL`) VALUES ('" + name + "', 'ns1', 'hostmaster', 1, 3600, 600, 86400, " +
              std::to_string(defaultTTL) + ")");
    return std::stoi(db_->One("SELECT LAST_INSERT_ID()"));
  }
  // Every row is class IN. Preference only matters for MX rows, as in the MX row of the first
  // test, which passes 10.
  void AddRecord(int zone, const std::string& name, const std::string& type, const std::string& data, int ttl = 60,
                 int preference = 0) {
    db_->Exec("INSERT INTO `DNSResources` (`ZoneId`, `RName`, `RType`, `RClass`, `TTL`, `RData`, `Preference`) VALUES (" +
              std::to_string(zone) + ", '" + name + "', '" + type + "', 'IN', " + std::to_string(ttl) + ", '" + data +
              "', " + std::to_string(preference) + ")");
  }
  // Refreshes the fixture's cache over the context's connection. verbose stays true by default
  // because several tests count the lines this logs.
  bool Refresh(bool verbose = true) { return RefreshDbZones(&cache_, context_->Connection(), verbose); }

  std::unique_ptr<TestDatabase> db_;
  DNSDbClient client_;
  // Holds a pointer to client_. It is declared after client_, so it is destroyed before client_.
  std::unique_ptr<MysqlDbContext> context_;
  // Starts empty in each test. Only Refresh and the tests themselves put zones into it.
  DNSCache cache_;
};

// Four resource rows are added, but example.com ends with 3 records: the SOA built from the zone
// row, plus the A and the MX. The NSEC row and the SOA row are dropped. The NULL and empty zone
// names give no zone, so the map holds 2 entries.
TEST_F(DbZonesTest, LoadReadsZonesWithTheirRecords) {
  int a = AddZone("example.com");
  AddRecord(a, "www", "A", "192.0.2.1");
  AddRecord(a, "@", "MX", "mail", 60, 10);
  AddRecord(a, "@", "NSEC", "www.example.com. A");  // skipped: a type the rows do not hold
  AddRecord(a, "@", "SOA", "x y 1 2 3 4 5");  // skipped
  int b = AddZone("example.net.");
  AddRecord(b, "txt", "TXT", "with blanks inside");
  db_->Exec("INSERT INTO `DNSZones` (`ZoneName`) VALUES (NULL), ('')");  // skipped
  DbZoneMap zones;
  ASSERT_TRUE(LoadDNSDomainInfoFromDb(context_->Connection(), zones));
  ASSERT_EQ(zones.size(), 2u);
  // "example.net." was stored with a final dot and is keyed without it.
  EXPECT_EQ(zones["example.com"]->count, 3);  // SOA, A, MX
  EXPECT_EQ(zones["example.net"]->count, 2);  // SOA, TXT
  // The caller owns the zones the loader puts in the map and must free each one.
  for (auto& entry : zones) domain_info_free(&entry.second);
}

// "dup.example" and "DUP.example." fold to one key. The later row's zone replaces the earlier one
// instead of merging with it. So the count of 3 is the SOA plus the second zone's two A records,
// and the first zone's A record is gone.
TEST_F(DbZonesTest, LaterRowWithTheSameNameWins) {
  int first = AddZone("dup.example");
  AddRecord(first, "a", "A", "192.0.2.1");
  int second = AddZone("DUP.example.");
  AddRecord(second, "a", "A", "192.0.2.2");
  AddRecord(second, "b", "A", "192.0.2.3");
  DbZoneMap zones;
  ASSERT_TRUE(LoadDNSDomainInfoFromDb(context_->Connection(), zones));
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones["dup.example"]->count, 3);
  for (auto& entry : zones) domain_info_free(&entry.second);
}

TEST_F(DbZonesTest, RefreshAddsAndRemovesZones) {
  int a = AddZone("a.example");
  AddRecord(a, "www", "A", "192.0.2.1");
  int b = AddZone("B.Example");
  AddRecord(b, "www", "A", "192.0.2.2");
  // A zone that came from a file and is cached right now: the database does not have it.
  DomainInfo* fileZone = domain_info_new();
  std::strcpy(fileZone->origin, "file.example");
  // Cached directly, this zone stands for one loaded from a file. The refresh must drop it because
  // no DNSZones row names it.
  ASSERT_TRUE(CacheDomainInfo("file.example", &cache_, fileZone, true));

  LogCapture log;
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(CachedNames(&cache_), (std::vector<std::string>{"a.example", "b.example"}));
  // b.example came from the row "B.Example". The lookup of the lowercase name finds it, and its 2
  // records are the SOA and the one A record.
  EXPECT_EQ(CachedRecords(&cache_, "www.b.example"), 2);
  EXPECT_EQ(log.Lines("DNS zone \"a.example\" loaded from DB.").size(), 1u);
  EXPECT_EQ(log.Lines("DNS zone \"file.example\" removed from cache.").size(), 1u);
  // "2 cached" counts every zone put into the cache, and "1 removed" counts file.example.
  EXPECT_EQ(log.Lines("Loaded 2 DNS zones from DB, 2 cached, 1 removed from cache.").size(), 1u) << log.Text();

  // Mixed-case names stay the same zone from one reload to the next.
  db_->Exec("DELETE FROM `DNSZones` WHERE `Id`=" + std::to_string(a));
  int c = AddZone("c.example");
  AddRecord(c, "www", "AAAA", "2001:db8::3");
  // After deleting zone a and adding c, the same summary line appears a second time. b.example
  // counts as cached again and a.example is the one removed, so the mixed-case row maps to the
  // same key across reloads.
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(CachedNames(&cache_), (std::vector<std::string>{"b.example", "c.example"}));
  EXPECT_EQ(log.Lines("Loaded 2 DNS zones from DB, 2 cached, 1 removed from cache.").size(), 2u) << log.Text();
  EXPECT_EQ(log.Lines("DNS zone \"a.example\" removed from cache.").size(), 1u);
  // Deleting the zone row also removed its DNSResources rows, so nothing of zone a is left to
  // load.
  EXPECT_EQ(db_->One("SELECT COUNT(*) FROM `DNSResources` WHERE `ZoneId`=" + std::to_string(a)), "0")
      << "records go with their zone";
}

// After the first refresh the cache holds a.example. Every zone row is then deleted and the
// records table is renamed away.
TEST_F(DbZonesTest, FailedLoadLeavesTheCacheAlone) {
  int a = AddZone("a.example");
  AddRecord(a, "www", "A", "192.0.2.1");
  ASSERT_TRUE(Refresh());
  db_->Exec("DELETE FROM `DNSZones`");
  db_->Exec("RENAME TABLE `DNSResources` TO `Gone`");
  LogCapture log;
  // Refresh still returns true when the load fails. The check is that a.example stays cached
  // instead of being removed to match the now empty DNSZones table.
  EXPECT_TRUE(Refresh());
  EXPECT_EQ(CachedNames(&cache_), std::vector<std::string>{"a.example"});
  // A null connection is also reported as success and leaves the cache as it was. Of the two
  // calls, only this one logs "Connection closed".
  EXPECT_TRUE(Refresh() && RefreshDbZones(&cache_, nullptr, true));
  EXPECT_EQ(CachedNames(&cache_), std::vector<std::string>{"a.example"});
  EXPECT_EQ(log.Lines("[DC::LoadDNSDomainInfoFromDb] Connection closed").size(), 1u) << log.Text();
  db_->Exec("RENAME TABLE `Gone` TO `DNSResources`");
}

// The new zone row loads, but its records cannot be read. The refresh must then add nothing, keep
// a.example, and log the SQLException once.
TEST_F(DbZonesTest, FailedLoadOfRecordsKeepsTheCacheAndFreesTheZones) {
  int a = AddZone("a.example");
  AddRecord(a, "www", "A", "192.0.2.1");
  ASSERT_TRUE(Refresh());
  AddZone("new.example");
  db_->Exec("RENAME TABLE `DNSResources` TO `Gone`");
  LogCapture log;
  EXPECT_TRUE(Refresh());
  EXPECT_EQ(CachedNames(&cache_), std::vector<std::string>{"a.example"});
  EXPECT_EQ(log.Lines("[DC::LoadDNSDomainInfoFromDb] SQLException").size(), 1u) << log.Text();
  db_->Exec("RENAME TABLE `Gone` TO `DNSResources`");
}

// Zones in a comparable form: name -> origin, then every record as text in list order.
std::map<std::string, std::vector<std::string>> Described(const DbZoneMap& zones) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, zone] : zones) {
    std::vector<std::string>& lines = out[name];
    if (zone == nullptr) {
      lines.push_back("(no zone)");
      continue;
    }
    lines.push_back(std::string("origin ") + zone->origin + " count " + std::to_string(zone->count));
    for (const DnsRecord* r = zone->head; r != nullptr; r = r->next) lines.push_back(DbRecordText(*r));
  }
  return out;
}

void FreeZones(DbZoneMap& zones) {
  for (auto& entry : zones) domain_info_free(&entry.second);
}

// Statements this session has sent so far.
long Questions(SqlConnection* connection) {
  std::unique_ptr<SqlResult> rs = connection->CreateStatement()->ExecuteQuery("SHOW SESSION STATUS LIKE 'Questions'");
  return rs->Next() ? std::stol(rs->GetString(2)) : -1;
}

// Every kind of row the reading meets, in an order where a zone's records are not stored
// together: the two-query reading gives exactly the zones and records of the per-zone reading.
TEST_F(DbZonesTest, BulkLoadEqualsPerZoneLoad) {
  // Besides valid rows, the mix holds a short A address, an unknown type, a lowercase type and an
  // empty type. Whatever the readers do with these, both readers must do the same.
  const char* types[][2] = {{"A", "192.0.2.%d"},        {"AAAA", "2001:db8::%d"}, {"NS", "ns%d"},
                            {"CNAME", "host%d.example."}, {"PTR", "ptr%d"},        {"MX", "mail%d"},
                            {"TXT", "text %d with \"quotes\""}, {"MB", "mb%d"},   {"SOA", "x y %d 2 3 4 5"},
                            {"HINFO", "cpu %d"},           {"BOGUS", "%d"},         {"A", "192.0.%d"},
                            {"a", "198.51.100.%d"},        {"", "%d"}};
  // Empty, lowercase and unknown classes sit beside IN and CH for the same reason.
  const char* classes[] = {"IN", "", "CH", "in", "XX"};
  std::vector<int> ids;
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run inserts the same rows.
  // Shifting off the low 8 bits before the modulo avoids the short cycles of an LCG's low bits.
  // next(5) yields 0 to 4.
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % range;
  };
  // The 60 rows cover 50 names, because z and z+50 share "zone<z%50>". When z%7==0 the spelling is
  // ".Example.", so zone7.Example. and zone57's zone7.example fold together. DefaultTTL is 0 when
  // z%5==0 (z=10 gives 0) and 300+z otherwise (z=11 gives 311).
  for (int z = 0; z < 60; ++z) {
    // Mixed case, a final dot, and names that come twice (the later row wins).
    std::string name = "zone" + std::to_string(z % 50) + (z % 7 == 0 ? ".Example." : ".example");
    ids.push_back(AddZone(name, z % 5 == 0 ? 0 : 300 + z));
  }
  // A NULL name, an empty name and a 255-character name. None of them becomes a zone, as the count
  // of 51 below shows.
  db_->Exec("INSERT INTO `DNSZones` (`ZoneName`) VALUES (NULL), (''), ('" + std::string(255, 'n') + "')");
  db_->Exec("INSERT INTO `DNSZones` (`ZoneName`, `NameServer1`, `DefaultTTL`) VALUES ('nulls.example', NULL, NULL)");
  // nulls.example has NULL NameServer1 and DefaultTTL. Its Id joins ids, so random records and one
  // orphan test row go to it.
  ids.push_back(std::stoi(db_->One("SELECT LAST_INSERT_ID()")));
  // Records of all zones, interleaved, so that a zone's records lie apart (one statement).
  std::string values;
  // Each of the 1500 rows picks its zone at random from all 61 ids. A zone's records are therefore
  // scattered through the table instead of stored together.
  for (int i = 0; i < 1500; ++i) {
    const int zone = ids[next(static_cast<uint32_t>(ids.size()))];
    const auto& t = types[next(sizeof(types) / sizeof(types[0]))];
    char data[128];
    std::snprintf(data, sizeof(data), t[1], static_cast<int>(next(250)));
    // One in four TTLs is 0. The rest run from -100 to 4899, so negative TTLs are included.
    const int ttl = static_cast<int>(next(4)) == 0 ? 0 : static_cast<int>(next(5000)) - 100;
    // One in five owners is "@"; the rest are H0 to H39.
    const std::string owner = next(5) == 0 ? "@" : "H" + std::to_string(next(40));
    values += std::string(values.empty() ? "" : ", ") + "(" + std::to_string(zone) + ", '" + owner + "', '" + t[0] +
              "', '" + classes[next(5)] + "', " + std::to_string(ttl) + ", '" + data + "', " +
              std::to_string(next(100)) + ")";
  }
  // All 1500 rows go in as one multi-row INSERT.
  db_->Exec("INSERT INTO `DNSResources` (`ZoneId`, `RName`, `RType`, `RClass`, `TTL`, `RData`, `Preference`) VALUES " +
            values);
  // Rows the reading passes over: no zone, a zone that does not exist, NULL columns.
  db_->Exec("SET FOREIGN_KEY_CHECKS=0");
  db_->Exec("INSERT INTO `DNSResources` (`ZoneId`, `RName`, `RType`, `RData`) VALUES (NULL, 'www', 'A', '192.0.2.1'), "
            "(999999, 'www', 'A', '192.0.2.2'), (" + std::to_string(ids[3]) + ", NULL, 'A', '192.0.2.3'), (" +
            std::to_string(ids[3]) + ", 'n', NULL, NULL), (" + std::to_string(ids.back()) + ", 'w', 'A', '192.0.2.4')");
  db_->Exec("SET FOREIGN_KEY_CHECKS=1");

  DbZoneMap perZone, bulk;
  // The per-zone reading runs first and is not counted. Only the bulk reading is measured.
  ASSERT_TRUE(LoadDNSDomainInfoFromDbByZone(context_->Connection(), perZone));
  const long before = Questions(context_->Connection());
  ASSERT_TRUE(LoadDNSDomainInfoFromDb(context_->Connection(), bulk));
  // The extra - 1 discounts one of the two SHOW statements that do the counting.
  const long queries = Questions(context_->Connection()) - before - 1;
  // 50 folded names plus nulls.example. The NULL, empty and 255-character names give nothing.
  EXPECT_EQ(perZone.size(), 51u);  // 50 names (each twice or in two spellings) and nulls.example
  EXPECT_EQ(Described(bulk), Described(perZone));
  int records = 0;
  for (const auto& entry : bulk) records += entry.second->count;
  EXPECT_GT(records, 500) << "most rows make records";
  // At most two statements for 61 zone rows. The next test pins the count at exactly 2 for 1 and
  // for 200 zones.
  EXPECT_LE(queries, 2) << "two queries whatever the number of zones";
  FreeZones(perZone);
  FreeZones(bulk);

  // The same when the map already holds names (a reload: the cached names with no zone).
  DbZoneMap a{{"cached.example", nullptr}, {"zone1.example", nullptr}}, b = a;
  ASSERT_TRUE(LoadDNSDomainInfoFromDbByZone(context_->Connection(), a));
  ASSERT_TRUE(LoadDNSDomainInfoFromDb(context_->Connection(), b));
  EXPECT_EQ(Described(b), Described(a));
  FreeZones(a);
  FreeZones(b);
}

TEST_F(DbZonesTest, BulkLoadQueriesDoNotGrowWithTheZones) {
  for (int zones : {1, 200}) {
    // Deleting the zones also removes their records, so each round loads exactly the zones it
    // adds.
    db_->Exec("DELETE FROM `DNSZones`");
    for (int z = 0; z < zones; ++z) {
      int id = AddZone("q" + std::to_string(z) + ".example");
      AddRecord(id, "www", "A", "192.0.2.1");
    }
    DbZoneMap loaded;
    const long before = Questions(context_->Connection());
    ASSERT_TRUE(LoadDNSDomainInfoFromDb(context_->Connection(), loaded));
    // Exactly two statements whether there are 1 or 200 zones. The - 1 again discounts the
    // counting's own SHOW.
    EXPECT_EQ(Questions(context_->Connection()) - before - 1, 2) << zones << " zones";
    EXPECT_EQ(loaded.size(), static_cast<size_t>(zones));
    FreeZones(loaded);
  }
}

// ---- The server ----

class DbServerTest : public ::testing::Test {
 protected:
  // The fixture ASSERTs this first LoadSettings, so every server test starts from a database that
  // has the schema and the default Settings rows.
  void SetUp() override {
    if (!db_test::DatabaseAvailable()) GTEST_SKIP() << "MYSQL_TEST_* not set";
    db_ = std::make_unique<TestDatabase>();
    // The first start creates the schema and the default rows.
    MysqlDNSServer first;
    std::unique_ptr<ThreadContext> context(first.CreateThreadContext(0));
    SettingsMap file = db_->Settings();
    ASSERT_TRUE(first.LoadSettings(context.get(), file));
  }
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(DbServerTest, DatabaseRowsOverrideTheFile) {
  // The row is renamed to lowercase 'dnscachettl' yet still overrides the file's 5, so the names
  // of database rows are matched regardless of letter case.
  db_->Exec("UPDATE `Settings` SET `SName`='dnscachettl', `SValue`='77' WHERE `SName`='DNSCacheTTL'");
  db_->Exec("UPDATE `Settings` SET `SValue`='yes' WHERE `SName`='Log'");
  MysqlDNSServer server;
  std::unique_ptr<ThreadContext> context(server.CreateThreadContext(0));
  SettingsMap file = db_->Settings("No");
  SetSetting(file, "DNSCacheTTL", "5");
  SetSetting(file, "DNSZonesReload", "9");
  ASSERT_TRUE(server.LoadSettings(context.get(), file));
  EXPECT_TRUE(server.UsesDatabase());
  EXPECT_EQ(server.CacheTTL(), 77u);
  EXPECT_TRUE(server.Log());
  // The file sets 9, but the result is 0: the file's DNSZonesReload is not used.
  EXPECT_EQ(server.ZonesReloadSeconds(), 0u) << "DNSZonesReload comes from the database only";
  // The context's connection is closed again once the settings are read.
  EXPECT_EQ(static_cast<MysqlDbContext*>(context.get())->Connection(), nullptr) << "closed again after loading";
}

TEST_F(DbServerTest, KeysAbsentFromTheDatabaseKeepTheFileValue) {
  // With the database row gone, the file's value of 5 is what remains.
  db_->Exec("DELETE FROM `Settings` WHERE `SName`='DNSCacheTTL'");
  MysqlDNSServer server;
  std::unique_ptr<ThreadContext> context(server.CreateThreadContext(0));
  SettingsMap file = db_->Settings();
  SetSetting(file, "DNSCacheTTL", "5");
  ASSERT_TRUE(server.LoadSettings(context.get(), file));
  EXPECT_EQ(server.CacheTTL(), 5u);
}

TEST_F(DbServerTest, ZonesReloadPeriod) {
  // A leading blank and a plus sign are accepted, and trailing characters after the digits are
  // ignored (" +12x" gives 12). Text without digits, a negative number and an empty value all give
  // 0.
  const std::pair<const char*, uint32_t> cases[] = {{"7", 7}, {" +12x", 12}, {"none", 0}, {"-3", 0}, {"", 0}};
  for (const auto& [value, seconds] : cases) {
    db_->Exec(std::string("UPDATE `Settings` SET `SValue`='") + value + "' WHERE `SName`='DNSZonesReload'");
    MysqlDNSServer server;
    std::unique_ptr<ThreadContext> context(server.CreateThreadContext(0));
    SettingsMap file = db_->Settings();
    ASSERT_TRUE(server.LoadSettings(context.get(), file));
    EXPECT_EQ(server.ZonesReloadSeconds(), seconds) << value;
  }
}

// Port 0 from the database is refused. LoadSettings fails and names the key and the value once in
// the log.
TEST_F(DbServerTest, RejectedDatabaseValueStopsTheStart) {
  db_->Exec("UPDATE `Settings` SET `SValue`='0' WHERE `SName`='SrvPort'");
  LogCapture log;
  MysqlDNSServer server;
  std::unique_ptr<ThreadContext> context(server.CreateThreadContext(0));
  SettingsMap file = db_->Settings();
  EXPECT_FALSE(server.LoadSettings(context.get(), file));
  EXPECT_EQ(log.Lines("Unable to set SrvPort=0").size(), 1u) << log.Text();
}

TEST_F(DbServerTest, UnconfiguredOrUnreachableDatabase) {
  {
    // With no database settings in the file, the server runs from the file alone. Begin still
    // succeeds on the context.
    MysqlDNSServer server;
    std::unique_ptr<ThreadContext> context(server.CreateThreadContext(0));
    SettingsMap file;
    SetSetting(file, "DNSCacheTTL", "5");
    EXPECT_TRUE(server.LoadSettings(context.get(), file));
    EXPECT_FALSE(server.UsesDatabase());
    EXPECT_TRUE(context->Begin("DNSServer"));
  }
  {
    LogCapture log;
    MysqlDNSServer server;
    std::unique_ptr<ThreadContext> context(server.CreateThreadContext(0));
    SettingsMap file = db_->Settings();
    // Port 1 on the loopback address refuses the connection. With no database reached,
    // LoadSettings fails and the server does not use the database.
    SetSetting(file, "MySQLHost", "tcp://127.0.0.1:1");
    EXPECT_FALSE(server.LoadSettings(context.get(), file));
    EXPECT_FALSE(server.UsesDatabase());
    EXPECT_EQ(log.Lines("[DC::OpenConnection][LoadSettings] SQLException").size(), 1u) << log.Text();
  }
}

// The zones are loaded by OnStart, which runs after LoadSettings and Begin, and End closes the
// context afterwards.
TEST_F(DbServerTest, OnStartLoadsTheZones) {
  db_->Exec("UPDATE `Settings` SET `SValue`='Yes' WHERE `SName`='Log'");
  db_->Exec("INSERT INTO `DNSZones` (`ZoneName`, `NameServer1`, `ResponsibleMailAddr`, `Serial`, `Refresh`, `Retry`, "
            "`Expire`, `DefaultTTL`) VALUES ('example.com', 'ns1', 'hostmaster', 1, 2, 3, 4, 5)");
  LogCapture log;
  MysqlDNSServer server;
  std::unique_ptr<ThreadContext> context(server.CreateThreadContext(0));
  SettingsMap file = db_->Settings();
  ASSERT_TRUE(server.LoadSettings(context.get(), file));
  ASSERT_TRUE(context->Begin("DNSServer"));
  ASSERT_TRUE(server.OnStart(context.get()));
  EXPECT_EQ(CachedNames(server.Cache()), std::vector<std::string>{"example.com"});
  EXPECT_EQ(log.Lines("Loading DNS zones from DB...").size(), 1u);
  EXPECT_EQ(log.Lines("Loaded 1 DNS zones from DB, 1 cached, 0 removed from cache.").size(), 1u) << log.Text();
  context->End("DNSServer");
}

// Servers that share a database under names of their own read their own Settings rows and keep
// their own Versions rows.
TEST_F(DbServerTest, EachAppNameHasItsOwnRowsAndVersionsRow) {
  // Adds per-app rows: east gets 11 and west gets 22, for both the cache TTL and the reload
  // period.
  for (const auto& [app, ttl] : {std::pair<const char*, const char*>{"east", "11"}, {"west", "22"}})
    db_->Exec(std::string("INSERT INTO `Settings` (`SName`, `SValue`, `App`) VALUES ('DNSCacheTTL', '") + ttl +
              "', '" + app + "'), ('DNSZonesReload', '" + ttl + "', '" + app + "')");
  // Without an AppName the server reads the DNSServer rows. Those give a cache TTL of 3600, and
  // the reload period remains 0.
  for (const auto& [app, ttl] : {std::pair<const char*, uint32_t>{"east", 11}, {"west", 22}, {"", 3600}}) {
    MysqlDNSServer server;
    std::unique_ptr<ThreadContext> context(server.CreateThreadContext(0));
    SettingsMap file = db_->Settings();
    if (app[0] != '\0') SetSetting(file, "AppName", app);
    ASSERT_TRUE(server.LoadSettings(context.get(), file)) << app;
    EXPECT_EQ(server.CacheTTL(), ttl) << app;
    EXPECT_EQ(server.ZonesReloadSeconds(), app[0] != '\0' ? ttl : 0u) << app;
  }
  EXPECT_EQ(db_->Rows("SELECT `AppName` FROM `Versions` ORDER BY `AppName`"),
            (std::vector<std::string>{"test_db", "test_db/east", "test_db/west"}));
  // Only the DNSServer app received default rows. East and west have just the two rows inserted
  // above.
  EXPECT_EQ(db_->One("SELECT COUNT(*) FROM `Settings` WHERE `App`='DNSServer'"), "15") << "defaults for DNSServer only";
}

}  // namespace
