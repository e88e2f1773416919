// The SELECTs that read zones out of the database: the DNSZones rows and their DNSResources rows,
// with the readers that turn a result row into the plain rows of zone_rows.h. The server's zone
// load (mysql_dns_server.cc) and the administration tool's read-back of a zone it wrote use the
// same queries and readers, so the tool checks exactly what the server will load.
//
// Owns: nothing (the texts are constants; results belong to the caller). Thread safety: pure
// functions over a connection the caller holds.
#pragma once

#include <cstdint>
#include <vector>

#include "db/sql_seam.h"
#include "db/zone_rows.h"

// Every zone row: Id, ZoneName, NameServer1, NameServer2, ResponsibleMailAddr, Serial, Refresh,
// Retry, Expire, DefaultTTL (read by ReadDbZoneRow).
extern const char kDbZonesSelect[];
// The same columns for one zone; the parameter is its Id.
extern const char kDbZoneByIdSelect[];
// The records of one zone, from column 1: RName, RType, RClass, TTL, RData, Preference (read by
// ReadDbResourceRow(result, 1)); the parameter is the zone's Id.
extern const char kDbZoneRecordsSelect[];
// Every record: ZoneId, then the record columns from column 2; ordered by zone, and within a zone
// by Id (the order in which the zone's own query returns them).
extern const char kDbAllRecordsSelect[];

// The current row of a kDbZonesSelect or kDbZoneByIdSelect result (NULL texts read as empty, NULL
// integers as 0).
DbZoneRow ReadDbZoneRow(const SqlResult& zones);
// The record columns of the current row, from column `first` on.
DbResourceRow ReadDbResourceRow(const SqlResult& records, unsigned first);

// Reads the zone row `id` and its records with the queries above. False when there is no such
// row. Throws SqlError when the database fails.
bool ReadDbZoneRows(SqlConnection* connection, int32_t id, DbZoneRow* zone, std::vector<DbResourceRow>* records);
