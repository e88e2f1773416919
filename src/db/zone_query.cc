/*
 * Holds the SELECT texts for the DNSZones and DNSResources tables and the readers that turn their
 * rows into DbZoneRow and DbResourceRow. The column lists are macros so each query selects columns
 * in the positions the readers index. ReadDbZoneRows fetches one zone by Id, then its records,
 * with two prepared queries.
 */
#include "db/zone_query.h"

#include <memory>
#include <utility>

#define DB_ZONE_COLUMNS                                                                              \
  "`Id`, `ZoneName`, `NameServer1`, `NameServer2`, `ResponsibleMailAddr`, `Serial`, `Refresh`, `Retry`, " \
  "`Expire`, `DefaultTTL`"
#define DB_RECORD_COLUMNS "`RName`, `RType`, `RClass`, `TTL`, `RData`, `Preference`"

const char kDbZonesSelect[] = "SELECT " DB_ZONE_COLUMNS " FROM `DNSZones`";
const char kDbZoneByIdSelect[] = "SELECT " DB_ZONE_COLUMNS " FROM `DNSZones` WHERE `Id`=?";
const char kDbZoneRecordsSelect[] = "SELECT " DB_RECORD_COLUMNS " FROM `DNSResources` WHERE `ZoneId`=?";
// ZoneId comes first and rows are ordered by ZoneId then Id, so one zone's records arrive as one
// run, with the record columns starting at position 2.
const char kDbAllRecordsSelect[] =
    "SELECT `ZoneId`, " DB_RECORD_COLUMNS " FROM `DNSResources` ORDER BY `ZoneId`, `Id`";

// Positions follow DB_ZONE_COLUMNS; numbers are read as 64-bit so values beyond 32 bits are not
// truncated here, and a NULL reads as 0 or empty text.
DbZoneRow ReadDbZoneRow(const SqlResult& zones) {
  DbZoneRow row;
  row.id = zones.GetInt64(1);
  row.zoneName = zones.GetString(2);
  row.nameServer1 = zones.GetString(3);
  row.responsibleMailAddr = zones.GetString(5);
  row.serial = zones.GetInt64(6);
  row.refresh = zones.GetInt64(7);
  row.retry = zones.GetInt64(8);
  row.expire = zones.GetInt64(9);
  row.defaultTTL = zones.GetInt64(10);
  return row;
}

// first is 1 for kDbZoneRecordsSelect and 2 for kDbAllRecordsSelect; e.g. Preference is then
// column 6 or 7.
DbResourceRow ReadDbResourceRow(const SqlResult& records, unsigned first) {
  DbResourceRow r;
  r.rName = records.GetString(first);
  r.rType = records.GetString(first + 1);
  r.rClass = records.GetString(first + 2);
  r.ttl = records.GetInt64(first + 3);
  r.rData = records.GetString(first + 4);
  r.preference = records.GetInt64(first + 5);
  return r;
}

// False only when no zone has that id; records are appended to, not cleared, and a SqlError
// escapes to the caller.
bool ReadDbZoneRows(SqlConnection* connection, int32_t id, DbZoneRow* zone, std::vector<DbResourceRow>* records) {
  std::unique_ptr<SqlPrepared> zoneQuery = connection->Prepare(kDbZoneByIdSelect);
  zoneQuery->SetInt(1, id);
  std::unique_ptr<SqlResult> zoneRow = zoneQuery->ExecuteQuery();
  if (!zoneRow->Next()) return false;
  *zone = ReadDbZoneRow(*zoneRow);
  std::unique_ptr<SqlPrepared> recordsQuery = connection->Prepare(kDbZoneRecordsSelect);
  recordsQuery->SetInt(1, id);
  std::unique_ptr<SqlResult> rows = recordsQuery->ExecuteQuery();
  while (rows->Next()) records->push_back(ReadDbResourceRow(*rows, 1));
  return true;
}
