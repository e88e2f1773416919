/*
 * Wraps each Connector/C++ object in a small owning class and sends every connector call through
 * Translate. Translate turns sql::SQLException into SqlError and, for errors 2006 and 2013, sets
 * the lost flag that a connection shares with every statement and result made from it.
 * SqlConnection checks that flag before asking the connector, so a dropped connection reads as
 * closed or invalid without another round trip. GetSqlDriver serialises access to the driver, and
 * SqlConnect opens a connection, with connection options only when a timeout is set.
 */
#include "db/sql_seam.h"

#include <cppconn/connection.h>
#include <cppconn/datatype.h>
#include <cppconn/driver.h>
#include <cppconn/exception.h>
#include <cppconn/metadata.h>
#include <cppconn/prepared_statement.h>
#include <cppconn/resultset.h>
#include <cppconn/statement.h>
#include <mysql_driver.h>

#include <mutex>

namespace {

// Runs one connector call; a connector exception leaves as SqlError, and a lost connection is
// marked on the way.
template <class Call>
auto Translate(const SqlLostFlag& lost, Call&& call) -> decltype(call()) {
  // The return type follows the call through decltype, so the same wrapper serves void setters and
  // value-returning getters; exceptions other than sql::SQLException pass through untouched.
  try {
    return call();
  } catch (const sql::SQLException& e) {
    SqlError error(e.what(), e.getErrorCode(), e.getSQLState());
    // The flag may be null (GetSqlDriver and SqlConnect pass nullptr, having no connection yet),
    // so the mark is skipped there.
    if (error.LostConnection() && lost) lost->store(true);
    throw error;
  }
}

}  // namespace

// Takes ownership of rs; the copied flag shares the connection's atomic, so a lost connection met
// while reading rows marks the connection too.
SqlResult::SqlResult(sql::ResultSet* rs, SqlLostFlag lost) : rs_(rs), lost_(std::move(lost)) {}
SqlResult::~SqlResult() = default;

bool SqlResult::Next() {
  // A null result set reads as having no rows instead of being dereferenced.
  return Translate(lost_, [&] { return rs_ != nullptr && rs_->next(); });
}
bool SqlResult::IsNull(unsigned column) const {
  // The column readers dereference rs_ without a null check, so they may only follow a Next that
  // returned true, which implies rs_ is set.
  return Translate(lost_, [&] { return rs_->isNull(column); });
}
int32_t SqlResult::GetInt(unsigned column) const {
  return Translate(lost_, [&] { return rs_->getInt(column); });
}
int64_t SqlResult::GetInt64(unsigned column) const {
  return Translate(lost_, [&] { return rs_->getInt64(column); });
}
std::string SqlResult::GetString(unsigned column) const {
  return Translate(lost_, [&] { return std::string(rs_->getString(column).asStdString()); });
}
std::string SqlResult::GetString(const char* label) const {
  return Translate(lost_, [&] { return std::string(rs_->getString(label).asStdString()); });
}
size_t SqlResult::RowsCount() const {
  // A null result set counts as zero rows.
  return Translate(lost_, [&] { return rs_ == nullptr ? size_t{0} : rs_->rowsCount(); });
}

SqlPrepared::SqlPrepared(sql::PreparedStatement* ps, SqlLostFlag lost) : ps_(ps), lost_(std::move(lost)) {}
SqlPrepared::~SqlPrepared() = default;

void SqlPrepared::SetBoolean(unsigned index, bool value) {
  Translate(lost_, [&] { ps_->setBoolean(index, value); });
}
void SqlPrepared::SetInt(unsigned index, int32_t value) {
  Translate(lost_, [&] { ps_->setInt(index, value); });
}
void SqlPrepared::SetInt64(unsigned index, int64_t value) {
  Translate(lost_, [&] { ps_->setInt64(index, value); });
}
void SqlPrepared::SetString(unsigned index, const std::string& value) {
  Translate(lost_, [&] { ps_->setString(index, sql::SQLString(value)); });
}
void SqlPrepared::SetNull(unsigned index) {
  // Every SQL NULL is typed VARCHAR, whatever the column's type.
  Translate(lost_, [&] { ps_->setNull(index, sql::DataType::VARCHAR); });
}
void SqlPrepared::SetStringOrNull(unsigned index, const char* value) {
  // Only a null pointer gives NULL; an empty C string is stored as empty text.
  if (value == nullptr)
    SetNull(index);
  else
    SetString(index, value);
}
int SqlPrepared::ExecuteUpdate() {
  return Translate(lost_, [&] { return ps_->executeUpdate(); });
}
std::unique_ptr<SqlResult> SqlPrepared::ExecuteQuery() {
  // The new result gets a copy of lost_, so row reads later on can still mark the connection lost.
  return Translate(lost_, [&] { return std::make_unique<SqlResult>(ps_->executeQuery(), lost_); });
}

SqlStatement::SqlStatement(sql::Statement* st, SqlLostFlag lost) : st_(st), lost_(std::move(lost)) {}
SqlStatement::~SqlStatement() = default;

bool SqlStatement::Execute(const std::string& text) {
  return Translate(lost_, [&] { return st_->execute(sql::SQLString(text)); });
}
int SqlStatement::ExecuteUpdate(const std::string& text) {
  return Translate(lost_, [&] { return st_->executeUpdate(sql::SQLString(text)); });
}
std::unique_ptr<SqlResult> SqlStatement::ExecuteQuery(const std::string& text) {
  return Translate(lost_, [&] {
    return std::make_unique<SqlResult>(st_->executeQuery(sql::SQLString(text)), lost_);
  });
}

// Each connection starts with a fresh flag of its own, false, which statements and results made
// from it share.
SqlConnection::SqlConnection(sql::Connection* connection)
    : connection_(connection), lost_(std::make_shared<std::atomic<bool>>(false)) {}

SqlConnection::~SqlConnection() {
  // Deleting the connector's connection closes it; a failure while closing a dead connection
  // must not escape a destructor.
  try {
    connection_.reset();
  } catch (...) {
  }
}

bool SqlConnection::IsClosed() {
  // Once set, the flag makes the connection closed for good without asking the connector; nothing
  // in this file clears it.
  if (connection_ == nullptr || lost_->load()) return true;
  return Translate(lost_, [&] { return connection_->isClosed(); });
}

bool SqlConnection::IsValid() {
  if (connection_ == nullptr || lost_->load()) return false;
  bool valid = Translate(lost_, [&] { return connection_->isValid(); });
  // A failed ping also sets the flag, so a later IsClosed returns true without another call.
  if (!valid) lost_->store(true);
  return valid;
}

void SqlConnection::SetSchema(const std::string& name) {
  Translate(lost_, [&] { connection_->setSchema(sql::SQLString(name)); });
}
bool SqlConnection::GetAutoCommit() {
  return Translate(lost_, [&] { return connection_->getAutoCommit(); });
}
void SqlConnection::SetAutoCommit(bool on) {
  Translate(lost_, [&] { connection_->setAutoCommit(on); });
}
std::unique_ptr<SqlStatement> SqlConnection::CreateStatement() {
  return Translate(lost_, [&] { return std::make_unique<SqlStatement>(connection_->createStatement(), lost_); });
}
std::unique_ptr<SqlPrepared> SqlConnection::Prepare(const std::string& text) {
  return Translate(lost_, [&] {
    return std::make_unique<SqlPrepared>(connection_->prepareStatement(sql::SQLString(text)), lost_);
  });
}

SqlDatabaseInfo SqlConnection::DescribeDatabase() {
  // The whole read is one Translate call, so a failure partway returns no partly filled info, only
  // the SqlError.
  return Translate(lost_, [&] {
    SqlDatabaseInfo info;
    sql::DatabaseMetaData* meta = connection_->getMetaData();  // owned by the connection
    info.productName = meta->getDatabaseProductName().asStdString();
    info.productVersion = meta->getDatabaseProductVersion().asStdString();
    info.driverName = meta->getDriverName().asStdString();
    info.driverVersion = meta->getDriverVersion().asStdString();
    info.readOnly = meta->isReadOnly();
    info.transactions = meta->supportsTransactions();
    info.dmlTransactionsOnly = meta->supportsDataManipulationTransactionsOnly();
    info.batchUpdates = meta->supportsBatchUpdates();
    info.outerJoins = meta->supportsOuterJoins();
    info.multipleTransactions = meta->supportsMultipleTransactions();
    info.namedParameters = meta->supportsNamedParameters();
    info.statementPooling = meta->supportsStatementPooling();
    info.storedProcedures = meta->supportsStoredProcedures();
    info.unionSupported = meta->supportsUnion();
    info.maxConnections = meta->getMaxConnections();
    info.maxColumnsInTable = meta->getMaxColumnsInTable();
    info.maxColumnsInIndex = meta->getMaxColumnsInIndex();
    info.maxRowSize = meta->getMaxRowSize();
    // The schema list is owned here and freed on return; the null check covers a connector that
    // returns no result set.
    std::unique_ptr<sql::ResultSet> schemas(meta->getSchemas());
    while (schemas != nullptr && schemas->next())
      info.schemas.push_back(schemas->getString("TABLE_SCHEM").asStdString());
    return info;
  });
}

sql::Driver* GetSqlDriver() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  // A local static mutex is created once and safely; the lock keeps two threads from entering the
  // connector's accessor together.
  return Translate(nullptr, [] { return static_cast<sql::Driver*>(sql::mysql::get_driver_instance()); });
}

std::unique_ptr<SqlConnection> SqlConnect(sql::Driver* driver, const std::string& host,
                                          const std::string& user, const std::string& password,
                                          const SqlTimeouts& timeouts) {
  sql::Connection* c = Translate(nullptr, [&] {
    // With all three timeouts 0 the plain connect is used; otherwise only the nonzero limits enter
    // the options, e.g. connect 5 and write 30 set OPT_CONNECT_TIMEOUT 5 and OPT_WRITE_TIMEOUT 30
    // and leave the read timeout at the library default.
    if (timeouts.connect == 0 && timeouts.read == 0 && timeouts.write == 0)
      return driver->connect(sql::SQLString(host), sql::SQLString(user), sql::SQLString(password));
    sql::ConnectOptionsMap options;
    options["hostName"] = sql::SQLString(host);
    options["userName"] = sql::SQLString(user);
    options["password"] = sql::SQLString(password);
    if (timeouts.connect != 0) options["OPT_CONNECT_TIMEOUT"] = static_cast<int>(timeouts.connect);
    if (timeouts.read != 0) options["OPT_READ_TIMEOUT"] = static_cast<int>(timeouts.read);
    if (timeouts.write != 0) options["OPT_WRITE_TIMEOUT"] = static_cast<int>(timeouts.write);
    return driver->connect(options);
  });
  // A null connection from the connector gives null; connector exceptions have already left as
  // SqlError.
  if (c == nullptr) return nullptr;
  return std::make_unique<SqlConnection>(c);
}
