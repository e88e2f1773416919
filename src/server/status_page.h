// The status page: one small HTML page (no script, no outside assets) that shows at a glance the
// uptime, the queries a second over the last minute, the share of each outcome, the upstream's
// health, the lists and the zone cache, and the database; and the same figures as JSON for
// scripts. Served at /status and /status.json on the metrics address (metrics.h).
//
// Owns nothing: a snapshot is taken from the metrics (and through them from the server) and then
// rendered. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/metrics.h"
#include "server/server_status.h"

struct StatusSnapshot {
  std::string version;
  double uptimeSeconds = 0;
  QueryRate lastMinute;
  MetricsTotals totals;
  uint64_t upstreamWaiting = 0;
  ServerStatus server;
  int64_t now = 0;  // seconds since 1970
};

StatusSnapshot TakeStatusSnapshot(const ServerMetrics& metrics);

// "ok", "degraded", "down", "idle" (no upstream query in the last minute) or "none" (no upstream
// host set), from the upstream answers and time-outs of the last minute.
const char* UpstreamHealth(const StatusSnapshot& snapshot);

std::string RenderStatusHtml(const StatusSnapshot& snapshot);
std::string RenderStatusJson(const StatusSnapshot& snapshot);
