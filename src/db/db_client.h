// The database client: the server's only road to MySQL. MysqlDbClient holds the connection
// settings, opens connections, creates and upgrades the schema (db_schema.cc), reads and writes
// the Settings table (db_settings.cc) and reports every database failure in one uniform way.
// DNSDbClient adds the DNS tables. MysqlDbContext is a thread's context with its own connection.
//
// Owns: the connection settings (one host, or a list of hosts of one replicated database with the
// one that new connections try first), the application name, the schema-ready flags, the
// Versions row id, the initialisation lock; a context owns its connection and statement. Does not own: what the zones mean
// (mysql_dns_server.h), the connector (sql_seam.h).
//
// Threads: one client per process, shared by every thread's context. It is read-only after
// ReadConnectionSettings apart from the schema flags and `initialized` (written under the
// initialisation lock), logDb, the Versions row id and the current host (atomics). A context belongs to one thread; its lock
// still orders every use of its connection (read) against replacing or closing it (write). Lock
// order: the initialisation lock before a context lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/settings_file.h"
#include "db/sql_seam.h"
#include "server/thread_context.h"
#include "shell/exceptions.h"
#include "shell/locks.h"
#include "shell/log.h"

namespace sql {
class Driver;
}

// Lower-case "table.column" -> lower-case column type as the server reports it.
using DbColumnMap = std::map<std::string, std::string>;
// Lower-case table names, or "table.index" / "table.column" entries.
using DbNameSet = std::set<std::string>;

class MysqlDbClient {
 public:
  MysqlDbClient();
  MysqlDbClient(const MysqlDbClient&) = delete;
  MysqlDbClient& operator=(const MysqlDbClient&) = delete;

  // Virtual operations in their slot order.
  virtual ~MysqlDbClient();
  virtual bool PrintDbInfo(SqlConnection* connection, const char* user);
  virtual bool ReadConnectionSettings(const SettingsMap& settings);
  virtual std::unique_ptr<SqlConnection> OpenConnection(const char* tag);
  virtual bool InitDb(SqlConnection* connection);
  virtual void PrintUsingDb();
  virtual void PrintDbInitialized();
  virtual bool GetTables(SqlConnection* connection, DbNameSet& tableSet);
  virtual bool GetTableColumns(SqlConnection* connection, DbColumnMap& columnMap, const char* table);
  virtual bool GetTableIndexes(SqlConnection* connection, DbNameSet& indexSet, const char* table);
  virtual bool GetTableConstraints(SqlConnection* connection, DbNameSet& constraintSet, const char* table);
  virtual bool AddTableColumn(SqlConnection* connection, DbColumnMap& columnMap, const char* table,
                              const char* column, const char* type);
  virtual bool AddTableIndex(SqlConnection* connection, DbNameSet& indexSet, const char* table,
                             const char* index, const char* columns);
  virtual bool AddTableConstraint(SqlConnection* connection, DbNameSet& constraintSet, const char* table,
                                  const char* column, const char* reference);
  virtual bool SplitTableDefinition(SqlConnection* connection, DbColumnMap& columnMap, DbNameSet& indexSet,
                                    DbNameSet& constraintSet, const char* table, const char* definition);
  virtual bool CreateTable(SqlConnection* connection, DbNameSet& tableSet, const char* table,
                           const char* definition, const char* extraSql);
  virtual bool LoadSettingsFromDb(SqlConnection* connection, SettingsMap& settings, const char* appName);
  virtual bool AddSetting(SqlConnection* connection, const SettingsMap& loaded, const char* name,
                          const char* defaultValue, const char* type, const char* valueList,
                          const char* subSystem, const char* appName);
  virtual bool GetDbSetting(SqlConnection* connection, const char* name, char* buffer, size_t size,
                            const char* appName);
  virtual bool SetDbSetting(SqlConnection* connection, const char* name, const char* value, const char* appName);
  virtual void ShowDbSettings(SqlConnection* connection, const char* appName);
  virtual bool ShowDbSetting(SqlConnection* connection, const char* name, const char* appName);
  virtual bool CheckDbVersion(SqlConnection* connection, const char* dbName, int requiredVersion, int* version);
  virtual bool UpdateDbVersion(SqlConnection* connection, const char* dbName, int version);

  const char* AppName() const { return appName_; }
  // The name of this program's Versions row: the executable's file name, with "/" and the
  // AppName setting after it when the settings file gives one.
  std::string VersionsName(const std::string& executableName) const;
  // The MySQLHost text as given (one host, or several separated by commas).
  const char* Host() const { return mySQLHost_; }
  // The hosts of MySQLHost in their order, blanks around each trimmed.
  const std::vector<std::string>& Hosts() const { return hosts_; }
  // The host new connections try first: the first of the list until a connection to it fails.
  size_t CurrentHost() const { return currentHost_.load(); }
  // A connection to host `index` failed: when that is still the current host, the next host of
  // the list becomes the current one (all threads of the process move together).
  void LeaveHost(size_t index);
  const char* DbName() const { return mySQLDbName_; }
  const char* User() const { return mySQLUser_; }
  bool Configured() const { return configured_; }
  bool LogDb() const { return logDb_.load(); }
  void SetLogDb(bool on) { logDb_ = on; }
  bool Initialized() const { return initialized_.load(); }
  void SetInitialized() { initialized_ = true; }
  CriticalLock& InitLock() { return initLock_; }
  // The Id of this program's Versions row; 0 while it is not registered.
  int32_t AppRowId() const { return appRowId_.load(); }
  void SetAppRowId(int32_t id) { appRowId_ = id; }
  // Set once the "System" and the "DNS" table groups were initialised in this process.
  std::atomic<bool> systemDbReady{false};
  std::atomic<bool> dnsDbReady{false};

 protected:
  char appName_[32];
  bool appNameGiven_ = false;
  char mySQLHost_[256];
  std::vector<std::string> hosts_;
  std::atomic<size_t> currentHost_{0};
  // The host of the last connection opened, to tell a move in the log.
  std::atomic<size_t> lastOpenedHost_{0};
  char mySQLDbName_[32];
  char mySQLUser_[32];
  char mySQLPass_[32];
  bool configured_ = false;
  CriticalLock initLock_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> logDb_{false};
  std::atomic<int32_t> appRowId_{0};
};

// What a server says about its place in a Galera cluster.
struct GaleraNodeState {
  bool galera = false;  // wsrep_on is ON: the server is a Galera node
  bool synced = false;  // wsrep_ready is ON and wsrep_local_state is 4 (Synced)
  std::string ready, localState;  // the two status values as the node reports them
};
// Asks the server; a server without Galera (no wsrep_on, or OFF) answers galera = false and is
// used as it is. Throws SqlError when the server cannot be asked.
GaleraNodeState ReadGaleraNodeState(SqlConnection* connection);

// Splits a MySQLHost text at its commas; blanks around each host are dropped, and so are empty
// items. A text without any host gives a list holding the text itself.
std::vector<std::string> SplitHostList(const std::string& text);

// The DNS client: the base schema, then the DNS tables and the default settings rows.
class DNSDbClient : public MysqlDbClient {
 public:
  bool InitDb(SqlConnection* connection) override;
};

// A thread's database context: its own connection to the shared client's database.
class MysqlDbContext : public ThreadContext {
 public:
  MysqlDbContext(MysqlDbClient* client, int32_t tag);
  ~MysqlDbContext() override;
  bool Begin(const char* tag) override;
  void End(const char* tag) override;
  virtual bool PrepareStatements(bool takeLock);
  virtual void CloseStatements(bool takeLock);
  virtual bool Reconnect(bool takeLock, const char* tag);

  MysqlDbClient* Client() const { return client_; }
  // The connection, or null. Use it while holding Lock() for reading.
  SqlConnection* Connection() const { return connection_.get(); }
  SpinRWLock& Lock() { return lock_; }

 private:
  friend void CloseDb(MysqlDbContext* context, const char* tag, bool takeLock);
  friend bool CheckConnection(MysqlDbContext* context, const char* tag);
  friend bool EnsureDbReady(MysqlDbClient* client, MysqlDbContext* context, const char* tag, bool announce);
  void ReleaseConnection();

  MysqlDbClient* client_;
  std::unique_ptr<SqlConnection> connection_;
  std::unique_ptr<SqlStatement> statement_;
  SpinRWLock lock_{65535, 1000, 5};
};

// Closes the context's statement and connection.
void CloseDb(MysqlDbContext* context, const char* tag, bool takeLock = true);
// True when the context holds a live connection, after reconnecting under the write lock when it
// had none or the server dropped it. An exception is reported and answers true.
bool CheckConnection(MysqlDbContext* context, const char* tag);
// Runs one parameterised update; types has one letter per argument: 'b' bool (passed as int),
// 'i' int32_t, 'l' int64_t, 's' const char* (null binds SQL NULL). Returns the affected rows,
// 0 on any failure.
int ExecuteParamStatement(MysqlDbContext* context, const char* sql, bool checkFirst, const char* types, ...);
int ExecuteParamStatementV(MysqlDbContext* context, const char* sql, bool checkFirst, const char* types,
                           va_list args);
// Opens the context's connection when it has none and initialises the schema once per process.
bool EnsureDbReady(MysqlDbClient* client, MysqlDbContext* context, const char* tag, bool announce);
// Refreshes PingTime of this program's Versions row; the rows changed (0 when it failed).
int PingVersions(MysqlDbContext* context);
// The driver, or null (silently when the database module probe failed).
sql::Driver* GetDriverInstance();
// Open connections of all contexts.
int DbConnectionCount();

// The schema groups (db_schema.cc).
bool InitMysqlDb(SqlConnection* connection, MysqlDbClient* client);
bool InitDNSDb(SqlConnection* connection, MysqlDbClient* client);

// ---- The uniform failure report ----

// Reports a database failure with LogError. callerTag selects the double-tag SQLException form
// "[%s][%s] SQLException: ..." (operation tag first); null gives the single form.
void ReportSqlError(const char* tag, const char* callerTag, const SqlError& e);

// Runs body inside the one handler every database operation uses: VCSE, SqlError, std::exception
// and anything else are reported with tag in their formats. False after a report.
template <class Body>
bool DbGuarded(const char* tag, const char* callerTag, Body&& body) {
  try {
    body();
    return true;
  } catch (const VCSE& e) {
    ReportVcse(tag, e);
  } catch (const SqlError& e) {
    ReportSqlError(tag, callerTag, e);
  } catch (const std::exception& e) {
    ReportStdException(tag, e);
  } catch (...) {
    ReportUnknownException(tag);
  }
  return false;
}

// The entry check of the operations that take a connection: false after "[%s] Connection closed"
// when it is null or closed.
bool ConnectionOpen(SqlConnection* connection, const char* tag);

// Lower-case ASCII copy.
std::string DbLower(const std::string& text);
