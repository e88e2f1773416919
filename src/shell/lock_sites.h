// Lock-site codes: every place that takes a lock passes one of these numbers, which the lock keeps
// while it is held (locks.h), so a lock that is never released shows where it was taken. One name
// per site and no number used twice; the thousands say the component.
#pragma once

#include <cstdint>

namespace lock_site {

// engines: the cache of resolved upstream host names
constexpr int32_t kHostCacheLookup = 8201;
constexpr int32_t kHostCacheStore = 8202;

// server: domain sets, report URLs, access-log path
constexpr int32_t kMyIPWrite = 10101;
constexpr int32_t kDecodeIPWrite = 10102;
constexpr int32_t kReportUrlsClear = 10104;
constexpr int32_t kReportUrlsSettings = 10105;
constexpr int32_t kReportUrlsNext = 10106;
constexpr int32_t kReportUrlsReadSettings = 10107;
constexpr int32_t kReportUrlsStore = 10110;
constexpr int32_t kMyIPRead = 10111;
constexpr int32_t kDecodeIPRead = 10112;
constexpr int32_t kAccessLogRead = 10113;
constexpr int32_t kAccessLogWrite = 10114;
constexpr int32_t kAccessLogPrint = 10115;

// server: the forwarder's upstream lock
constexpr int32_t kUpstreamClear = 10201;
constexpr int32_t kUpstreamForward = 10203;
constexpr int32_t kUpstreamAnswer = 10204;
constexpr int32_t kUpstreamClearHost = 10205;
constexpr int32_t kUpstreamSetHost = 10206;
constexpr int32_t kUpstreamClearHost2 = 10207;
constexpr int32_t kUpstreamSetHost2 = 10208;
constexpr int32_t kUpstreamPrint = 10210;
constexpr int32_t kUpstreamPort = 10211;
constexpr int32_t kUpstreamPort2 = 10212;
constexpr int32_t kUpstreamStatus = 10213;
constexpr int32_t kUpstreamNetworkShare = 10231;

// server: the cache of forwarded answers
constexpr int32_t kCacheLookup = 10301;
constexpr int32_t kCacheStore = 10302;
constexpr int32_t kCacheDropExpired = 10303;
// server: the questions in flight upstream and their waiting clients
constexpr int32_t kQuestionsInFlight = 10304;

// database client
constexpr int32_t kDbExecute = 11002;
constexpr int32_t kDbCheckRead = 11003;
constexpr int32_t kDbEnsureInit = 11010;
constexpr int32_t kDbPrepare = 11101;
constexpr int32_t kDbCloseStatements = 11102;
constexpr int32_t kDbCheckWrite = 11103;
constexpr int32_t kDbInitLock = 11201;

// database-backed server
constexpr int32_t kDbServerLoadSettings = 12011;
constexpr int32_t kDbServerOnStart = 12012;
constexpr int32_t kDbServerReloadZones = 12013;
constexpr int32_t kDbServerRefreshBatch = 12014;

// domain lists
constexpr int32_t kDomainListLookup = 13001;
constexpr int32_t kDomainListPrint = 13002;
constexpr int32_t kDomainListReadSource = 13003;
constexpr int32_t kDomainListSetText = 13101;
constexpr int32_t kDomainListSwapFile = 13102;
constexpr int32_t kDomainListSwapUrl = 13103;
constexpr int32_t kDomainListNextUrl = 13104;
constexpr int32_t kDomainListSettings = 13105;

// IP lists
constexpr int32_t kIPListCheck = 14001;
constexpr int32_t kIPListPrint = 14002;
constexpr int32_t kIPListAllowText = 14101;
constexpr int32_t kIPListDenyText = 14102;
constexpr int32_t kIPListOrder = 14103;
constexpr int32_t kIPListFile = 14111;
// server: the networks the response rate limit leaves alone
constexpr int32_t kRateLimitExemptCheck = 14201;
constexpr int32_t kRateLimitExemptWrite = 14202;

// client groups
constexpr int32_t kGroupsFind = 15001;
constexpr int32_t kGroupsSnapshot = 15002;
constexpr int32_t kGroupsJudge = 15003;
constexpr int32_t kGroupsSwap = 15101;

// zone cache
constexpr int32_t kZoneCacheClear = 20201;
constexpr int32_t kZoneCacheAnswer = 20202;
constexpr int32_t kZoneCacheInsert = 20205;
constexpr int32_t kZoneCacheRemove = 20206;
constexpr int32_t kZoneCacheList = 20207;
constexpr int32_t kZoneCacheZonesRead = 20208;   // the zone lock: an answer's build
constexpr int32_t kZoneCacheZonesWrite = 20209;  // the zone lock: one change of the map

}  // namespace lock_site
