// The database client against a real MariaDB: connection settings, connections and their
// repair, parameterised statements, the failure report, the schema and the Settings table.
#include "db/db_client.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "db_test_support.h"

namespace {

using db_test::LogCapture;
using db_test::TestDatabase;

const char* const kSettingsDefinition =
    "`Id` INT PRIMARY KEY AUTO_INCREMENT, `SName` VARCHAR(100), `SValue` VARCHAR(2000), `App` VARCHAR(100), "
    "`SType` VARCHAR(100), `SValueList` VARCHAR(1024), `SubSystem` VARCHAR(100), INDEX `I0_Settings` (`SName`), "
    "INDEX `I1_Settings` (`App`)";

// Everything of a database except the Versions rows, for comparing two starts.
std::vector<std::string> Snapshot(TestDatabase& db) {
  // Snapshot starts from the table list, so a table created or dropped by a later start shows as a
  // difference. Versions is left out of the loop below because every start rewrites its PingTime
  // and LastStartTime.
  std::vector<std::string> all = db.Rows("SHOW TABLES");
  // Each table contributes both its rows and its SHOW CREATE TABLE text. That text carries
  // columns, indexes and foreign keys, so any ALTER made by a second start changes the snapshot.
  for (const char* table : {"DBVersions", "Dummy", "Settings", "DNSZones", "DNSResources"}) {
    for (const std::string& row : db.Rows(std::string("SELECT * FROM `") + table + "`")) all.push_back(row);
    for (const std::string& row : db.Rows(std::string("SHOW CREATE TABLE `") + table + "`")) all.push_back(row);
  }
  return all;
}

// One process's worth of client: read settings, open the context and initialise the schema.
struct Start {
  // context is built in the initialiser list from &client. client is declared before context, so
  // it is already constructed when its address is taken. The log argument becomes the "Log" row of
  // the settings through db.Settings.
  explicit Start(TestDatabase& db, const std::string& log = "Yes") : context(&client, 0) {
    client.ReadConnectionSettings(db.Settings(log));
  }
  // The tag is the second bracket of the failure report, as in
  // "[DC::OpenConnection][LoadSettings]", which the host tests below match.
  bool Ready(const char* tag = "LoadSettings") { return EnsureDbReady(&client, &context, tag, true); }
  DNSDbClient client;
  MysqlDbContext context;
};

TEST(ReadConnectionSettings, ConfiguredOnlyWithAllFour) {
  const char* names[] = {"MySQLHost", "MySQLDbName", "MySQLUser", "MySQLPass"};
  // missing = -1 supplies all four names, and 0..3 each leave one out. Only the -1 round may
  // report Configured. The || skips Begin for -1, whose host "x" is not a real server, so
  // Connection is null in every round.
  for (int missing = -1; missing < 4; ++missing) {
    SettingsMap s;
    for (int i = 0; i < 4; ++i)
      if (i != missing) SetSetting(s, names[i], "x");
    MysqlDbClient client;
    EXPECT_TRUE(client.ReadConnectionSettings(s));
    EXPECT_EQ(client.Configured(), missing < 0) << "missing " << missing;
    MysqlDbContext context(&client, 0);
    // An unconfigured client still lets Begin succeed, with no connection behind the context.
    EXPECT_TRUE(missing < 0 || context.Begin("DNSServer")) << "an unconfigured context begins without a database";
    EXPECT_EQ(context.Connection(), nullptr);
  }
}

TEST(ReadConnectionSettings, LogSetsLogDb) {
  const std::pair<const char*, bool> cases[] = {{"OverWrite", true}, {"yes", true}, {"TRUE", true},
                                                {"1", true},         {"no", false}, {"", false}};
  // Matching ignores case, as "OverWrite" and "TRUE" show. OverWrite, yes, TRUE and 1 switch logDb
  // on; no and the empty text switch it off.
  for (const auto& [value, on] : cases) {
    MysqlDbClient client;
    // The flag is first set to the opposite of the expected result, so each case proves that
    // ReadConnectionSettings wrote it rather than left it.
    client.SetLogDb(!on);
    SettingsMap s;
    SetSetting(s, "log", value);
    client.ReadConnectionSettings(s);
    EXPECT_EQ(client.LogDb(), on) << value;
  }
  // With no "log" key at all, a previously set true survives the read.
  MysqlDbClient client;
  client.SetLogDb(true);
  client.ReadConnectionSettings(SettingsMap());
  EXPECT_TRUE(client.LogDb()) << "without the key logDb keeps its value";
}

TEST(ReadConnectionSettings, OverlongPasswordIsNotLogged) {
  LogCapture log;
  SettingsMap s;
  SetSetting(s, "MySQLHost", "h");
  SetSetting(s, "MySQLDbName", "d");
  SetSetting(s, "MySQLUser", "u");
  // 40 characters is more than the client accepts for the password. The client becomes
  // unconfigured, one line names the setting, and no run of the value's characters reaches the
  // log.
  SetSetting(s, "MySQLPass", std::string(40, 'S'));
  MysqlDbClient client;
  client.ReadConnectionSettings(s);
  EXPECT_FALSE(client.Configured());
  EXPECT_EQ(log.Lines("[MySQLPass] Invalid setting value").size(), 1u);
  EXPECT_EQ(log.Text().find("SSSS"), std::string::npos);
}

TEST(HostList, SplitsAtCommas) {
  // Spaces and tabs around each host are trimmed and empty items between commas are dropped; a
  // trailing comma adds nothing. When nothing is left, the whole text comes back as a single item.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"tcp://127.0.0.1:3306", {"tcp://127.0.0.1:3306"}},
      {"tcp://10.0.0.1:3306,tcp://10.0.0.2:3306", {"tcp://10.0.0.1:3306", "tcp://10.0.0.2:3306"}},
      {" db1 ,\tdb2:3307 ,, unix:///run/mysqld/mysqld.sock ", {"db1", "db2:3307", "unix:///run/mysqld/mysqld.sock"}},
      {"db1,", {"db1"}},
      {",", {","}},  // no host at all: the text itself, which the connector then refuses
  };
  for (const auto& [text, hosts] : cases) EXPECT_EQ(SplitHostList(text), hosts) << text;
}

// The four connection settings with the given host text and fixed other values. These point at no
// reachable database unless the host does.
SettingsMap Connection(const std::string& host) {
  SettingsMap s;
  SetSetting(s, "MySQLHost", host);
  SetSetting(s, "MySQLDbName", "d");
  SetSetting(s, "MySQLUser", "u");
  SetSetting(s, "MySQLPass", "p");
  return s;
}

TEST(ReadConnectionSettings, HostListAndAppName) {
  MysqlDbClient client;
  SettingsMap s = Connection("tcp://a:1, tcp://b:2");
  client.ReadConnectionSettings(s);
  EXPECT_TRUE(client.Configured());
  // Hosts holds the split list while Host keeps the raw text, spaces included. CurrentHost starts
  // at index 0.
  EXPECT_EQ(client.Hosts(), (std::vector<std::string>{"tcp://a:1", "tcp://b:2"}));
  EXPECT_STREQ(client.Host(), "tcp://a:1, tcp://b:2");
  EXPECT_EQ(client.CurrentHost(), 0u);
  EXPECT_STREQ(client.AppName(), "DNSServer");
  // With the default application name, VersionsName returns its argument unchanged. After
  // "dns-east" below, it appends "/dns-east".
  EXPECT_EQ(client.VersionsName("dnsserver"), "dnsserver");

  // Each server of a fleet has its own Settings rows and Versions row.
  SetSetting(s, "appname", "dns-east");
  client.ReadConnectionSettings(s);
  EXPECT_STREQ(client.AppName(), "dns-east");
  EXPECT_EQ(client.VersionsName("dnsserver"), "dnsserver/dns-east");
  EXPECT_EQ(client.VersionsName("dnsserver-db"), "dnsserver-db/dns-east");

  // A name the client cannot hold is reported, and the server does not use the database under
  // another application's name.
  LogCapture log;
  // 32 characters is too long. The client then reports itself unconfigured rather than keep
  // "dns-east" or fall back to the default. The empty name that follows restores "DNSServer" and a
  // configured client.
  SetSetting(s, "AppName", std::string(32, 'n'));
  client.ReadConnectionSettings(s);
  EXPECT_FALSE(client.Configured());
  EXPECT_EQ(log.Lines("[AppName] Invalid setting value").size(), 1u) << log.Text();
  SetSetting(s, "AppName", "");
  client.ReadConnectionSettings(s);
  EXPECT_TRUE(client.Configured());
  EXPECT_STREQ(client.AppName(), "DNSServer");
}

TEST(DbHosts, NoHostAnswers) {
  LogCapture log;
  DNSDbClient client;
  // Ports 1 and 2 on loopback refuse connections, so both hosts fail.
  client.ReadConnectionSettings(Connection("tcp://127.0.0.1:1,tcp://127.0.0.1:2"));
  MysqlDbContext context(&client, 0);
  int before = DbConnectionCount();
  EXPECT_FALSE(EnsureDbReady(&client, &context, "LoadSettings", true));
  // An equal count shows that no connection is left open after the failed attempts.
  EXPECT_EQ(DbConnectionCount(), before);
  // One uniform report for each host tried.
  EXPECT_EQ(log.Lines("[DC::OpenConnection][LoadSettings] SQLException: ").size(), 2u) << log.Text();
  // After every host fails, the process stays on the first host rather than moving on.
  EXPECT_EQ(client.CurrentHost(), 0u);
}

TEST(DbClient, UnreachableDatabaseFailsWithTheUniformReport) {
  LogCapture log;
  SettingsMap s;
  SetSetting(s, "MySQLHost", "tcp://127.0.0.1:1");
  SetSetting(s, "MySQLDbName", "d");
  SetSetting(s, "MySQLUser", "u");
  SetSetting(s, "MySQLPass", "p");
  DNSDbClient client;
  client.ReadConnectionSettings(s);
  MysqlDbContext context(&client, 0);
  int before = DbConnectionCount();
  EXPECT_FALSE(EnsureDbReady(&client, &context, "LoadSettings", true));
  EXPECT_EQ(DbConnectionCount(), before);
  const std::string text = log.Text();
  // The report has the form "Error: [dd/dd/dd dd:dd:dd] [DC::OpenConnection][LoadSettings]
  // SQLException: message (MySQL error code: 2002 or 2003, SQLState: HY000)". Either code is
  // accepted, since a refused TCP connection may be reported with either.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Error: \[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] \[DC::OpenConnection\]\[LoadSettings\] SQLException: .+ \(MySQL error code: 200[23], SQLState: HY000\))")))
      << text;
  // The "Using MySQL Database" line is written only after a successful connection, so it must be
  // absent here.
  EXPECT_EQ(text.find("Using MySQL Database"), std::string::npos);
}

TEST(DbSchema, EmptyDatabaseGetsEverything) {
  SKIP_WITHOUT_DATABASE();
  TestDatabase db;
  LogCapture log;
  Start start(db);
  ASSERT_TRUE(start.Ready());

  std::vector<std::string> created = log.Lines("Created new table");
  const char* order[] = {"DBVersions", "Dummy", "Settings", "Versions", "DNSZones", "DNSResources"};
  // Dummy is made by its own statements, without the "Created" line.
  std::vector<std::string> expected;
  // Dummy is dropped from the expected list, leaving five "Created new table" lines in the order
  // DBVersions, Settings, Versions, DNSZones, DNSResources. They are compared position by
  // position.
  for (const char* t : order)
    if (std::string(t) != "Dummy") expected.push_back(std::string("Created new table `") + t + "`");
  ASSERT_EQ(created.size(), expected.size());
  for (size_t i = 0; i < created.size(); ++i) EXPECT_NE(created[i].find(expected[i]), std::string::npos) << created[i];

  std::vector<std::string> tables = db.Rows("SHOW TABLES");
  // The six tables include Dummy, even though no creation line was logged for it.
  EXPECT_EQ(tables.size(), 6u);
  // Both groups go straight to version 3, and each logs one "upgraded to version" line.
  EXPECT_EQ(db.Rows("SELECT `DbName`, `DbVersion` FROM `DBVersions` ORDER BY `Id`"),
            (std::vector<std::string>{"System|3", "DNS|3"}));
  EXPECT_EQ(log.Lines("upgraded to version").size(), 2u);
  EXPECT_EQ(db.Rows("SELECT `X` FROM `Dummy`"), std::vector<std::string>{"X"});
  EXPECT_EQ(db.One("SELECT COUNT(*) FROM `Settings` WHERE `App`='DNSServer'"), "15");
  // Rows joins columns with '|', so the value list "No|Yes|Overwrite" blends into the line. The
  // five columns are Log, No, VARCHAR(10), the list, and a NULL SubSystem.
  EXPECT_EQ(db.One("SELECT `SName`, `SValue`, `SType`, `SValueList`, `SubSystem` FROM `Settings` ORDER BY `Id` LIMIT 1"),
            "Log|No|VARCHAR(10)|No|Yes|Overwrite|NULL");
  EXPECT_EQ(db.One("SELECT `SValue`, `SType` FROM `Settings` WHERE `SName`='DNSHost'"), "NULL|VARCHAR(256)");
  EXPECT_EQ(db.One("SELECT `SValue` FROM `Settings` WHERE `SName`='DNSCacheTTL'"), "3600");
  EXPECT_EQ(db.One("SELECT COUNT(*) FROM `Versions`"), "1");
  EXPECT_EQ(db.One("SELECT `AppName`, `AppVersion` FROM `Versions`"), "test_db|" + std::string("1.0 build 1"));
  // The client remembers the Id of its own Versions row, which is the one row this start created.
  EXPECT_EQ(db.One("SELECT `Id` FROM `Versions`"), std::to_string(start.client.AppRowId()));
  EXPECT_TRUE(std::regex_match(db.One("SELECT `LastStartTime` FROM `Versions`"),
                               std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(log.Lines("Using MySQL Database \"" + db.Name() + "\" on \"" + db_test::TestHost() + "\"").size(), 1u);
  EXPECT_EQ(log.Lines("MySQL Database Initialized").size(), 1u);
  EXPECT_EQ(log.Lines("DB \"System\" Initialized").size(), 1u);
  EXPECT_EQ(log.Lines("DB \"DNS\" Initialized").size(), 1u);
  EXPECT_TRUE(log.Lines("Modified column").empty());
  EXPECT_TRUE(log.Lines("Error").empty()) << log.Text();
}

// Each first start lives in an inner block, so its client and context are destroyed before the
// database is inspected.
TEST(DbSchema, SecondStartChangesOnlyTheVersionsRow) {
  SKIP_WITHOUT_DATABASE();
  TestDatabase db;
  int firstId;
  {
    Start first(db);
    ASSERT_TRUE(first.Ready());
    firstId = first.client.AppRowId();
  }
  const std::vector<std::string> before = Snapshot(db);
  // These marker values must be overwritten by the second start. Versions is outside the snapshot,
  // so it is the only place a second start may write.
  db.Exec("UPDATE `Versions` SET `PingTime`=1, `LastStartTime`='x'");
  LogCapture log;
  Start second(db);
  ASSERT_TRUE(second.Ready());
  EXPECT_EQ(Snapshot(db), before);
  // The same AppRowId and a single Versions row show that the existing row is reused rather than a
  // new one inserted.
  EXPECT_EQ(second.client.AppRowId(), firstId);
  EXPECT_EQ(db.One("SELECT COUNT(*) FROM `Versions`"), "1");
  EXPECT_EQ(db.One("SELECT `Id` FROM `Versions`"), std::to_string(firstId));
  EXPECT_NE(db.One("SELECT `PingTime` FROM `Versions`"), "1");
  EXPECT_NE(db.One("SELECT `LastStartTime` FROM `Versions`"), "x");
  for (const char* change : {"Created", "Added", "Modified", "upgraded", "Error"})
    EXPECT_TRUE(log.Lines(change).empty()) << change << "\n" << log.Text();
}

TEST(DbSchema, MissingColumnGetsExactlyItsAlter) {
  SKIP_WITHOUT_DATABASE();
  TestDatabase db;
  {
    Start first(db);
    ASSERT_TRUE(first.Ready());
  }
  db.Exec("ALTER TABLE `DNSZones` DROP COLUMN `DefaultTTL`");
  // Setting DNS back to version 2 makes the second start run its schema check again. The check
  // must restore only the dropped column.
  db.Exec("UPDATE `DBVersions` SET `DbVersion`=2 WHERE `DbName`='DNS'");
  LogCapture log;
  Start second(db);
  ASSERT_TRUE(second.Ready());
  std::vector<std::string> changes;
  for (const char* word : {"Created", "Added", "Modified"})
    for (const std::string& line : log.Lines(word)) changes.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(changes, std::vector<std::string>{"Added new column `DefaultTTL` INT into table `DNSZones`"});
  // MariaDB reports the INT column that was added as int(11).
  EXPECT_EQ(db.One("SELECT column_type FROM information_schema.columns WHERE table_schema='" + db.Name() +
                   "' AND table_name='DNSZones' AND column_name='DefaultTTL'"),
            "int(11)");
  EXPECT_EQ(db.One("SELECT `DbVersion` FROM `DBVersions` WHERE `DbName`='DNS'"), "3");
  EXPECT_EQ(db.One("SELECT COUNT(*) FROM `Settings`"), "15") << "existing rows are only refreshed";
}

TEST(DbSchema, MissingIndexAndForeignKeyAreCreated) {
  SKIP_WITHOUT_DATABASE();
  TestDatabase db;
  {
    Start first(db);
    ASSERT_TRUE(first.Ready());
  }
  // The foreign key's name is generated by the server, so it is looked up before it can be
  // dropped.
  std::string fk = db.One("SELECT constraint_name FROM information_schema.referential_constraints WHERE "
                          "constraint_schema='" + db.Name() + "' AND referenced_table_name='DNSZones'");
  // The foreign key is dropped before its index, because MariaDB refuses to drop an index that a
  // foreign key still needs.
  db.Exec("ALTER TABLE `DNSResources` DROP FOREIGN KEY `" + fk + "`");
  db.Exec("DROP INDEX `I0_DNSResources` ON `DNSResources`");
  db.Exec("UPDATE `DBVersions` SET `DbVersion`=1 WHERE `DbName`='DNS'");
  LogCapture log;
  Start second(db);
  ASSERT_TRUE(second.Ready());
  EXPECT_EQ(log.Lines("Created new index `I0_DNSResources` `ZoneId` on table `DNSResources`").size(), 1u) << log.Text();
  EXPECT_EQ(log.Lines("Added new constraint for column `ZoneId` on table `DNSResources`").size(), 1u) << log.Text();
  EXPECT_EQ(db.One("SELECT COUNT(*) FROM information_schema.referential_constraints WHERE constraint_schema='" +
                   db.Name() + "' AND referenced_table_name='DNSZones'"),
            "1");
}

TEST(DbSchema, NewerVersionStopsTheStart) {
  SKIP_WITHOUT_DATABASE();
  // Each group gets its own database, so raising one group's version leaves the other at 3.
  for (const char* group : {"System", "DNS"}) {
    TestDatabase db;
    {
      Start first(db);
      ASSERT_TRUE(first.Ready());
    }
    db.Exec(std::string("UPDATE `DBVersions` SET `DbVersion`=4 WHERE `DbName`='") + group + "'");
    LogCapture log;
    Start second(db);
    // The count is taken before Ready. An equal count afterwards shows that the connection Ready
    // opened was closed once the version check failed.
    int before = DbConnectionCount();
    EXPECT_FALSE(second.Ready()) << group;
    EXPECT_EQ(second.context.Connection(), nullptr) << "the connection is closed again";
    EXPECT_EQ(DbConnectionCount(), before);
    // The client stays uninitialised, so a refused start leaves no half-ready state behind.
    EXPECT_FALSE(second.client.Initialized());
    const std::string text = log.Text();
    EXPECT_NE(text.find(std::string("Error: DB \"") + group +
                        "\" version 4 is newer than required version 3.\nPlease, update application.\n"),
              std::string::npos)
        << text;
  }
}

TEST(DbSchema, LogRowDecidesLogDbAtInit) {
  SKIP_WITHOUT_DATABASE();
  // At init only "yes" and "overwrite" switch logDb on; "true" and "1" do not. This differs from
  // the connection-settings read tested above.
  const std::pair<const char*, bool> cases[] = {{"yes", true}, {"true", false}, {"1", false}, {"overwrite", true}, {"No", false}};
  TestDatabase db;
  {
    Start first(db);
    ASSERT_TRUE(first.Ready());
  }
  for (const auto& [value, on] : cases) {
    db.Exec(std::string("UPDATE `Settings` SET `SValue`='") + value + "' WHERE `SName`='Log'");
    // The file setting is the opposite of the expected result, so the Settings row must be what
    // decides logDb.
    Start again(db, on ? "No" : "Yes");
    ASSERT_TRUE(again.Ready());
    EXPECT_EQ(again.client.LogDb(), on) << value;
  }
}

TEST(DbContext, ConnectionCountLines) {
  SKIP_WITHOUT_DATABASE();
  TestDatabase db;
  {
    Start first(db);
    ASSERT_TRUE(first.Ready());
  }
  LogCapture log;
  DNSDbClient client;
  client.ReadConnectionSettings(db.Settings("Yes"));
  // The schema was already prepared by the first start. This client is only marked initialised
  // before its context begins.
  client.SetInitialized();
  int before = DbConnectionCount();
  {
    MysqlDbContext context(&client, 0);
    ASSERT_TRUE(context.Begin("DNS::ReloadDNSZonesThread"));
    // Begin opens exactly one connection and End closes it, with DbConnectionCount following each
    // step.
    EXPECT_EQ(DbConnectionCount(), before + 1);
    context.End("DNS::ReloadDNSZonesThread");
    EXPECT_EQ(DbConnectionCount(), before);
  }
  EXPECT_EQ(log.Lines("[DNS::ReloadDNSZonesThread] " + std::to_string(before + 1) + " DB connections").size(), 1u)
      << log.Text();
  EXPECT_EQ(log.Lines("] " + std::to_string(before) + " DB connections").size(), 1u) << log.Text();
}

class DbStatementTest : public ::testing::Test {
 protected:
  // Every test gets a fresh database, a started client, and table T with one column of each bound
  // type.
  void SetUp() override {
    if (!db_test::DatabaseAvailable()) GTEST_SKIP() << "MYSQL_TEST_* not set";
    db_ = std::make_unique<TestDatabase>();
    start_ = std::make_unique<Start>(*db_);
    ASSERT_TRUE(start_->Ready());
    db_->Exec("CREATE TABLE `T` (`B` BOOL, `I` INT, `L` BIGINT, `S` VARCHAR(20))");
  }
  MysqlDbContext& Context() { return start_->context; }
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Start> start_;
};

TEST_F(DbStatementTest, BindsEachTypeLetter) {
  // The letters b, i, l and s bind a bool, a 32-bit int, a 64-bit int and a string, in order.
  // 5000000000 exceeds 32 bits, so 'l' must bind all 64. The result is the count of affected rows.
  EXPECT_EQ(ExecuteParamStatement(&Context(), "INSERT INTO `T` VALUES (?, ?, ?, ?)", true, "bils", 1, int32_t{-7},
                                  int64_t{5000000000}, "text"),
            1);
  // A null const char* for 's' is stored as SQL NULL, read back as "NULL".
  EXPECT_EQ(ExecuteParamStatement(&Context(), "INSERT INTO `T` VALUES (?, ?, ?, ?)", false, "bils", 0, int32_t{0},
                                  int64_t{0}, static_cast<const char*>(nullptr)),
            1);
  EXPECT_EQ(db_->Rows("SELECT * FROM `T`"), (std::vector<std::string>{"1|-7|5000000000|text", "0|0|0|NULL"}));
  // A null format string means the statement takes no parameters. The UPDATE touches both rows, so
  // it returns 2.
  EXPECT_EQ(ExecuteParamStatement(&Context(), "UPDATE `T` SET `I`=1", false, nullptr), 2);
}

TEST_F(DbStatementTest, UnknownTypeLetterExecutesNothing) {
  LogCapture log;
  // 'x' is not a type letter. The statement is refused before anything runs, returns 0 and logs
  // one parse failure.
  EXPECT_EQ(ExecuteParamStatement(&Context(), "INSERT INTO `T` (`I`, `S`) VALUES (?, ?)", true, "ix", int32_t{1}, "x"),
            0);
  EXPECT_EQ(db_->One("SELECT COUNT(*) FROM `T`"), "0");
  EXPECT_EQ(log.Lines("[DC::ExecuteParamStatement] Parse parameterized statement failed").size(), 1u) << log.Text();
}

TEST_F(DbStatementTest, SqlErrorIsReportedWithCodeAndState) {
  LogCapture log;
  // A missing table yields MySQL error 1146 with SQLState 42S02 in the uniform report.
  EXPECT_EQ(ExecuteParamStatement(&Context(), "INSERT INTO `Missing` VALUES (1)", false, nullptr), 0);
  EXPECT_TRUE(std::regex_search(log.Text(), std::regex(R"(Error: \[[^\]]+\] \[DC::ExecuteParamStatement\] SQLException: .*Missing.* \(MySQL error code: 1146, SQLState: 42S02\))")))
      << log.Text();
}

// The database server drops the connection (as on a restart): isClosed() does not notice, the
// check does, and reconnects.
TEST_F(DbStatementTest, DroppedConnectionIsRepairedByTheCheck) {
  // The newest connection to this database other than the admin's own is the client's context
  // connection.
  const std::string id = db_->One("SELECT ID FROM information_schema.processlist WHERE db='" + db_->Name() +
                                  "' AND ID<>CONNECTION_ID() ORDER BY ID DESC LIMIT 1");
  db_->Exec("KILL " + id);
  LogCapture log;
  // Without the check the statement meets the dropped connection and reports it.
  EXPECT_EQ(ExecuteParamStatement(&Context(), "INSERT INTO `T` (`I`) VALUES (?)", false, "i", int32_t{1}), 0);
  // A killed connection fails with 2006 or 2013, depending on whether the server is found gone or
  // is lost mid-query.
  EXPECT_TRUE(std::regex_search(log.Text(), std::regex(R"(\[DC::ExecuteParamStatement\] SQLException: .* \(MySQL error code: 20(06|13), SQLState: HY000\))")))
      << log.Text();
  int before = DbConnectionCount();
  EXPECT_TRUE(CheckConnection(&Context(), "DNS::ReloadDNSZones"));
  ASSERT_NE(Context().Connection(), nullptr);
  std::unique_ptr<SqlResult> rs = Context().Connection()->CreateStatement()->ExecuteQuery("SELECT CONNECTION_ID()");
  ASSERT_TRUE(rs->Next());
  EXPECT_NE(rs->GetString(1), id) << "a new connection";
  // The count is unchanged because the dropped connection was replaced, not added to.
  EXPECT_EQ(DbConnectionCount(), before);
  EXPECT_EQ(ExecuteParamStatement(&Context(), "INSERT INTO `T` (`I`) VALUES (?)", true, "i", int32_t{2}), 1);
  // A live connection is kept as it is.
  const std::string current = rs->GetString(1);
  EXPECT_TRUE(CheckConnection(&Context(), "DNS::ReloadDNSZones"));
  std::unique_ptr<SqlResult> again = Context().Connection()->CreateStatement()->ExecuteQuery("SELECT CONNECTION_ID()");
  ASSERT_TRUE(again->Next());
  EXPECT_EQ(again->GetString(1), current);
}

TEST_F(DbStatementTest, CheckFirstRepairsBeforeTheStatement) {
  const std::string id = db_->One("SELECT ID FROM information_schema.processlist WHERE db='" + db_->Name() +
                                  "' AND ID<>CONNECTION_ID() ORDER BY ID DESC LIMIT 1");
  db_->Exec("KILL " + id);
  LogCapture log;
  // Passing true checks the connection first, so the statement runs on a repaired one, inserts its
  // row and logs no error.
  EXPECT_EQ(ExecuteParamStatement(&Context(), "INSERT INTO `T` (`I`) VALUES (?)", true, "i", int32_t{3}), 1);
  EXPECT_TRUE(log.Lines("Error").empty()) << log.Text();
}

TEST_F(DbStatementTest, PingVersionsRefreshesPingTime) {
  db_->Exec("UPDATE `Versions` SET `PingTime`=1");
  // PingVersions rewrites PingTime, so the marker value 1 must be gone afterwards.
  PingVersions(&Context());
  EXPECT_NE(db_->One("SELECT `PingTime` FROM `Versions`"), "1");
}

TEST_F(DbStatementTest, ClosedConnectionIsReportedByEveryOperation) {
  LogCapture log;
  // After CloseDb, each operation fails and logs "Connection closed" under its own tag. GetTables
  // and LoadSettingsFromDb are given no connection at all.
  CloseDb(&Context(), "test");
  EXPECT_EQ(ExecuteParamStatement(&Context(), "SELECT 1", false, nullptr), 0);
  DbNameSet tables;
  EXPECT_FALSE(start_->client.GetTables(nullptr, tables));
  SettingsMap s;
  EXPECT_FALSE(start_->client.LoadSettingsFromDb(nullptr, s, nullptr));
  EXPECT_EQ(log.Lines("[DC::ExecuteParamStatement] Connection closed").size(), 1u);
  EXPECT_EQ(log.Lines("[DC::GetTables] Connection closed").size(), 1u);
  EXPECT_EQ(log.Lines("[DC::LoadSettingsFromDb] Connection closed").size(), 1u);
}

// ---- The Settings table ----

class DbSettingsTest : public DbStatementTest {
 protected:
  // The Settings calls take a connection explicitly, so C hands them the context's live one.
  SqlConnection* C() { return Context().Connection(); }
  MysqlDbClient& Client() { return start_->client; }
};

TEST_F(DbSettingsTest, LoadReadsNullAsEmptyAndComparesNamesWithoutCase) {
  db_->Exec("UPDATE `Settings` SET `SValue`=NULL WHERE `SName`='SrvIP'");
  // The lower-case 'dnshost' row must replace the file value of DNSHost. The OtherApp row must
  // stay invisible unless that application is named.
  db_->Exec("INSERT INTO `Settings` (`SName`, `SValue`, `App`) VALUES ('dnshost', 'h1', 'DNSServer'), "
            "('Other', 'x', 'OtherApp')");
  SettingsMap s;
  SetSetting(s, "DNSHost", "from-file");
  ASSERT_TRUE(Client().LoadSettingsFromDb(C(), s, nullptr));
  ASSERT_NE(FindSetting(s, "srvip"), nullptr);
  EXPECT_EQ(FindSetting(s, "srvip")->text, "");
  EXPECT_EQ(FindSetting(s, "DNSHost")->text, "h1");
  EXPECT_EQ(FindSetting(s, "Other"), nullptr);
  // A 16th entry would mean the two spellings were kept as separate settings.
  EXPECT_EQ(s.size(), 15u) << "dnshost and DNSHost are one setting";
  SettingsMap other;
  ASSERT_TRUE(Client().LoadSettingsFromDb(C(), other, "OtherApp"));
  EXPECT_EQ(other.size(), 1u);
}

TEST_F(DbSettingsTest, AddSettingKeepsAnExistingValue) {
  db_->Exec("UPDATE `Settings` SET `SValue`='Yes', `SType`='x', `SValueList`=NULL WHERE `SName`='Log'");
  SettingsMap loaded;
  ASSERT_TRUE(Client().LoadSettingsFromDb(C(), loaded, nullptr));
  LogCapture log;
  // For an existing name, AddSetting keeps the stored value 'Yes' but rewrites SType and
  // SValueList, and logs nothing.
  ASSERT_TRUE(Client().AddSetting(C(), loaded, "Log", "No", "VARCHAR(10)", "No|Yes|Overwrite", nullptr, nullptr));
  EXPECT_EQ(db_->One("SELECT `SValue`, `SType`, `SValueList` FROM `Settings` WHERE `SName`='Log'"),
            "Yes|VARCHAR(10)|No|Yes|Overwrite");
  EXPECT_TRUE(log.Lines("Added new setting").empty());
  // A new name is inserted with a NULL value and with App taken from the client's name, and is
  // logged.
  ASSERT_TRUE(Client().AddSetting(C(), loaded, "NewOne", nullptr, "INT", nullptr, "Sub", nullptr));
  EXPECT_EQ(db_->One("SELECT `SValue`, `SType`, `SValueList`, `SubSystem`, `App` FROM `Settings` WHERE `SName`='NewOne'"),
            "NULL|INT|NULL|Sub|DNSServer");
  EXPECT_EQ(log.Lines("Added new setting `NewOne` INT").size(), 1u);
}

TEST_F(DbSettingsTest, GetDbSettingFitsTheBuffer) {
  char buffer[8] = "keep";
  // The size counts the terminator, so "3600" needs 5 bytes. A failed read leaves the buffer as it
  // was.
  EXPECT_FALSE(Client().GetDbSetting(C(), "dnscachettl", buffer, 4, nullptr)) << "3600 needs five bytes";
  EXPECT_STREQ(buffer, "keep");
  EXPECT_TRUE(Client().GetDbSetting(C(), "dnscachettl", buffer, 5, nullptr));
  EXPECT_STREQ(buffer, "3600");
  EXPECT_TRUE(Client().GetDbSetting(C(), "DNSHost", buffer, sizeof(buffer), nullptr));
  EXPECT_STREQ(buffer, "") << "NULL reads as empty";
  EXPECT_FALSE(Client().GetDbSetting(C(), "NoSuchSetting", buffer, sizeof(buffer), nullptr));
  // A null buffer or a zero size is refused before any result is written.
  EXPECT_FALSE(Client().GetDbSetting(C(), "DNSHost", nullptr, 8, nullptr));
  EXPECT_FALSE(Client().GetDbSetting(C(), "DNSHost", buffer, 0, nullptr));
}

TEST_F(DbSettingsTest, SetDbSettingUpdatesInsertsAndDeletes) {
  // The name is matched without case, and the stored spelling DNSPort is kept.
  ASSERT_TRUE(Client().SetDbSetting(C(), "dnsport", "5353", nullptr));
  EXPECT_EQ(db_->Rows("SELECT `SName`, `SValue` FROM `Settings` WHERE UPPER(`SName`)='DNSPORT'"),
            std::vector<std::string>{"DNSPort|5353"});
  // An empty value is stored as NULL, and a null value deletes the row, matched here as "fresh"
  // against "Fresh".
  ASSERT_TRUE(Client().SetDbSetting(C(), "DNSPort", "", nullptr));
  EXPECT_EQ(db_->One("SELECT `SValue` FROM `Settings` WHERE `SName`='DNSPort'"), "NULL");
  ASSERT_TRUE(Client().SetDbSetting(C(), "Fresh", "v", nullptr));
  EXPECT_EQ(db_->One("SELECT `SValue`, `App` FROM `Settings` WHERE `SName`='Fresh'"), "v|DNSServer");
  ASSERT_TRUE(Client().SetDbSetting(C(), "fresh", nullptr, nullptr));
  EXPECT_EQ(db_->One("SELECT COUNT(*) FROM `Settings` WHERE `SName`='Fresh'"), "0");
}

TEST_F(DbSettingsTest, ShowPrintsNameAndValue) {
  LogCapture log;
  // Each setting prints as Name=Value under its stored spelling, not the "dnscachettl" that was
  // asked for.
  EXPECT_TRUE(Client().ShowDbSetting(C(), "dnscachettl", nullptr));
  EXPECT_FALSE(Client().ShowDbSetting(C(), "NoSuchSetting", nullptr));
  Client().ShowDbSettings(C(), nullptr);
  const std::string text = log.Text();
  EXPECT_NE(text.find("DNSCacheTTL=3600\nLog=No\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DNSZonesReload=0\n"), std::string::npos) << text;
}

TEST_F(DbSettingsTest, MissingApplicationNameIsReported) {
  LogCapture log;
  // The client's own name is fixed; an empty one is given as an empty string through a subclass.
  struct Empty : MysqlDbClient {
    // appName_ is reachable only from a subclass, which empties it here.
    Empty() { appName_[0] = '\0'; }
  } empty;
  SettingsMap s;
  EXPECT_FALSE(empty.LoadSettingsFromDb(C(), s, nullptr));
  EXPECT_EQ(log.Lines("[DC::LoadSettingsFromDb] AppName is not specified").size(), 1u);
  // Naming the application explicitly works even when the client's own name is empty.
  EXPECT_TRUE(empty.LoadSettingsFromDb(C(), s, "DNSServer"));
  EXPECT_EQ(s.size(), 15u);
}

TEST_F(DbSettingsTest, PrintDbInfoDescribesTheDatabase) {
  LogCapture log;
  EXPECT_TRUE(Client().PrintDbInfo(C(), "someone"));
  const std::string text = log.Text();
  // The header names the database, the raw host text and the user given, followed by a blank line.
  EXPECT_NE(text.find("MySQL Database \"" + db_->Name() + "\" on \"" + db_test::TestHost() + "\", user: \"someone\"\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("Supports Transactions?: yes\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  1. "), std::string::npos) << text;
  // A null connection fails and logs "Connection closed" under the PrintDbInfo tag.
  EXPECT_FALSE(Client().PrintDbInfo(nullptr, nullptr));
  EXPECT_EQ(log.Lines("[DC::PrintDbInfo] Connection closed").size(), 1u);
}

// A fleet's host list against the test database: a host that does not answer is passed over,
// and a connection that fails moves the process to the next host.
TEST(DbHosts, FirstHostThatAnswers) {
  SKIP_WITHOUT_DATABASE();
  TestDatabase db;
  SettingsMap s = db.Settings("No");
  // Port 1 refuses, so only the second host in the list can answer.
  SetSetting(s, "MySQLHost", "tcp://127.0.0.1:1, " + db_test::TestHost());
  LogCapture log;
  DNSDbClient client;
  client.ReadConnectionSettings(s);
  MysqlDbContext context(&client, 0);
  ASSERT_TRUE(EnsureDbReady(&client, &context, "LoadSettings", true));
  ASSERT_NE(context.Connection(), nullptr);
  // The connection and the process both settle on index 1, after one failure report for the first
  // host.
  EXPECT_EQ(context.Connection()->HostIndex(), 1u);
  EXPECT_EQ(client.CurrentHost(), 1u);
  EXPECT_EQ(log.Lines("[DC::OpenConnection][LoadSettings] SQLException: ").size(), 1u) << log.Text();
  // The move is logged even with Log off.
  EXPECT_EQ(log.Lines("[LoadSettings] Connected to MySQL host \"" + db_test::TestHost() + "\"").size(), 1u)
      << log.Text();
  // The "Using" line shows the raw host list, not just the host that answered.
  EXPECT_EQ(log.Lines("Using MySQL Database \"" + db.Name() + "\" on \"tcp://127.0.0.1:1, ").size(), 1u);
  // The other threads go straight to the host that answered.
  MysqlDbContext other(&client, 0);
  ASSERT_TRUE(other.Begin("DNS::ReloadDNSZonesThread"));
  EXPECT_EQ(other.Connection()->HostIndex(), 1u);
  // The count is still one, so the second context did not retry port 1.
  EXPECT_EQ(log.Lines("SQLException").size(), 1u) << log.Text();
  // A server without Galera is used as it is.
  GaleraNodeState state = ReadGaleraNodeState(other.Connection());
  // A plain MariaDB server reports galera as false.
  EXPECT_FALSE(state.galera);
}

TEST(DbHosts, FailedConnectionMovesToTheNextHost) {
  SKIP_WITHOUT_DATABASE();
  TestDatabase db;
  // Two spellings of the one test server stand for two hosts.
  const std::string first = db_test::TestHost();
  const std::string second = std::string(db_test::Env("MYSQL_TEST_HOST")) + ":" + db_test::Env("MYSQL_TEST_PORT");
  SettingsMap s = db.Settings("No");
  SetSetting(s, "MySQLHost", first + "," + second);
  DNSDbClient client;
  client.ReadConnectionSettings(s);
  MysqlDbContext context(&client, 0);
  ASSERT_TRUE(EnsureDbReady(&client, &context, "LoadSettings", true));
  auto kill = [&] {
    std::unique_ptr<SqlResult> rs = context.Connection()->CreateStatement()->ExecuteQuery("SELECT CONNECTION_ID()");
    ASSERT_TRUE(rs->Next());
    db.Exec("KILL " + rs->GetString(1));
  };
  LogCapture log;
  // Each killed connection moves the process one host on: from 0 to 1, then back round to 0.
  const std::pair<size_t, std::string> moves[] = {{1, second}, {0, first}};  // then round again
  for (const auto& [index, host] : moves) {
    kill();
    EXPECT_TRUE(CheckConnection(&context, "DNS::ReloadDNSZones"));
    ASSERT_NE(context.Connection(), nullptr);
    EXPECT_EQ(context.Connection()->HostIndex(), index);
    EXPECT_EQ(client.CurrentHost(), index);
    EXPECT_EQ(log.Lines("[DNS::ReloadDNSZones] Connected to MySQL host \"" + host + "\"").size(), 1u) << log.Text();
  }
  // A second thread whose connection failed on a host the process has already left does not
  // move it again.
  MysqlDbContext other(&client, 0);
  ASSERT_TRUE(other.Begin("DNS::StatusThread"));
  EXPECT_EQ(other.Connection()->HostIndex(), 0u);
  // The process is already on host 0, so leaving host 1 changes nothing. None of these moves logs
  // an error.
  client.LeaveHost(1);
  EXPECT_EQ(client.CurrentHost(), 0u);
  EXPECT_TRUE(log.Lines("Error").empty()) << log.Text();
}

}  // namespace
