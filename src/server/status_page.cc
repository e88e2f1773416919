/*
 * Renders a StatusSnapshot as a self-refreshing HTML page and as one JSON object.
 * TakeStatusSnapshot copies the metrics, the server status and the wall clock once; both renderers
 * then read only that copy. Html and Json escape every text that comes from settings or list
 * sources. Both forms apply the same rules for which error codes appear, for upstream health and
 * for cache hit ratio. The HTML element ids are built from the outcome names, the RCODE names, the
 * list names and the counter names.
 */
#include "server/status_page.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

using metrics_layout::kForgedDropped;
using metrics_layout::kRcodes;
using metrics_layout::kRttCount;
using metrics_layout::kRttSumNs;
using metrics_layout::kUpstreamAnswers;
using metrics_layout::kUpstreamQueries;
using metrics_layout::kUpstreamTimeouts;

// Escapes the characters that could end element text or a double-quoted attribute; "a<b" becomes
// "a&lt;b". Single quotes pass through unchanged, so the output may go only into text or
// double-quoted attributes.
std::string Html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// fmt must take exactly one double. snprintf cuts any result longer than 63 characters.
std::string Format(const char* fmt, double value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), fmt, value);
  return buf;
}

std::string Count(uint64_t n) { return std::to_string(n); }

// "3d 4h 5m 6s", without the leading zero parts.
std::string Duration(double seconds) {
  // Negative values, such as an age when the clock has stepped back, become 0, and fractions are
  // dropped. Worked values: 93784 s gives "1d 2h 3m" (seconds are left out once there are days),
  // 3725 s gives "1h 2m 5s", 59.9 s gives "59s".
  uint64_t s = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
  char buf[64];
  if (s >= 86400)
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "d %" PRIu64 "h %" PRIu64 "m", s / 86400, s % 86400 / 3600, s % 3600 / 60);
  else if (s >= 3600)
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "h %" PRIu64 "m %" PRIu64 "s", s / 3600, s % 3600 / 60, s % 60);
  else if (s >= 60)
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "m %" PRIu64 "s", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof(buf), "%" PRIu64 "s", s);
  return buf;
}

std::string Age(int64_t now, int64_t then) {
  // A zero time marks an event that never happened, so it is shown as "never" rather than as an
  // age counted from 1970.
  if (then == 0) return "never";
  return Duration(static_cast<double>(now - then)) + " ago";
}

const char* RcodeText(int rcode) {
  static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
                                       "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  // Codes outside 0 to 10 give the empty text. Callers then fall back to the number itself.
  return rcode >= 0 && rcode <= 10 ? kNames[rcode] : "";
}

// Indexed by the QueryOutcome value, so the order must match that enum. The titles are only shown
// to the reader; the ids come from QueryOutcomeName.
const char* const kOutcomeTitles[kQueryOutcomes] = {
    "Refused client (IP list)", "Denied name", "Refused name", "MYIP answer", "Cache of forwarded answers",
    "Zone cache", "Zone file", "Database zone", "Forwarded", "Error reply", "Malformed", "Not a query (QR set)"};

uint64_t ErrorReplies(const MetricsTotals& t, int rcode) {
  return t.c[metrics_layout::ErrorReply(QueryTransport::kUdp, rcode)] +
         t.c[metrics_layout::ErrorReply(QueryTransport::kTcp, rcode)];
}

// Hits over lookups of the cache of forwarded answers, in percent (0 before any lookup).
double CacheHitPercent(const MetricsTotals& t) {
  // A lookup is a hit or a miss, summed over every cache type. For example, 30 hits and 10 misses
  // give 75.
  uint64_t hits = 0, lookups = 0;
  for (int i = 0; i < metrics_layout::kCacheTypes; ++i) {
    hits += t.c[metrics_layout::kCacheHits + i];
    lookups += t.c[metrics_layout::kCacheHits + i] + t.c[metrics_layout::kCacheMisses + i];
  }
  return lookups == 0 ? 0 : 100.0 * static_cast<double>(hits) / static_cast<double>(lookups);
}

double MeanRttMs(const MetricsTotals& t) {
  // The round-trip sum is in nanoseconds: 3e9 ns over 1000 answers gives 3e9 / 1e6 / 1000 = 3 ms.
  // With no answers the result is 0.
  return t.c[kRttCount] == 0 ? 0 : static_cast<double>(t.c[kRttSumNs]) / 1e6 / static_cast<double>(t.c[kRttCount]);
}

// The .ok, .degraded, .down, .idle and .none classes match the words UpstreamHealth returns and
// the database tile's classes. .ok and .failed colour the list state cell.
const char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}"
    "h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.4em 0 .4em}"
    ".sub{color:#666;margin-bottom:1em}"
    ".tiles{display:flex;flex-wrap:wrap;gap:.8em}"
    ".tile{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.6em 1em;min-width:9em}"
    ".tile .v{font-size:1.6em;font-weight:bold}.tile .k{color:#666;font-size:.85em}"
    "table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ddd;padding:.25em .6em;text-align:left}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".bar{background:#4a90d9;height:.8em;display:inline-block;vertical-align:middle}"
    ".ok{color:#1a7f37}.degraded{color:#b7791f}.down,.failed{color:#c62828}.idle,.none{color:#666}";

// The lines of each source of the domain lists, what they gave and what they skipped (and why),
// and the form of the name look-up (/status/explain).
std::string RenderListLines(const StatusSnapshot& s) {
  // Only lists marked as domain lists appear, with one row per source. A source with an empty name
  // is the text given in the settings.
  std::string h = "<h2>List lines</h2>\n<table id=\"list-lines\"><tr><th>list</th><th>source</th><th>lines</th>"
                  "<th>names</th><th>exceptions</th><th>comments</th><th>skipped</th></tr>\n";
  for (const ListStatus& l : s.server.lists) {
    if (!l.domainList) continue;
    for (const ListSourceStatus& src : l.sources) {
      std::string why;
      // why names only the skip reasons that occurred, each with its count, joined by ", ".
      for (size_t i = 0; i < kListSkipKinds; ++i) {
        if (src.counts.skipped[i] == 0) continue;
        why += (why.empty() ? "" : ", ") + Count(src.counts.skipped[i]) + " " + ListSkipText(static_cast<ListSkip>(i));
      }
      h += "<tr><td>" + Html(l.name) + "</td><td>" + Html(src.source.empty() ? "settings text" : src.source) +
           "</td><td class=\"n\">" + Count(src.counts.lines) + "</td><td class=\"n\">" + Count(src.counts.names) +
           "</td><td class=\"n\">" + Count(src.counts.exceptions) + "</td><td class=\"n\">" +
           Count(src.counts.comments) + "</td><td>" + Count(src.counts.Skipped()) +
           (why.empty() ? "" : " (" + Html(why) + ")") + "</td></tr>\n";
    }
  }
  h += "</table>\n";
  h += "<form id=\"explain\" action=\"/status/explain\" method=\"get\"><p>Why is a name blocked? "
       "<input name=\"name\" placeholder=\"name\"> <input name=\"client\" placeholder=\"client address (optional)\"> "
       "<button type=\"submit\">Explain</button></p></form>\n";
  return h;
}

// ,"lines":{...} for a domain list; "" for the others.
std::string ListLinesJson(const ListStatus& l) {
  // Unlike the HTML table, this gives the totals over all sources and writes every skip reason
  // even at zero. The set of keys is therefore the same on every call.
  if (!l.domainList) return "";
  std::string j = ",\"lines\":{\"read\":" + Count(l.lines.lines) + ",\"names\":" + Count(l.lines.names) +
                  ",\"exceptions\":" + Count(l.lines.exceptions) + ",\"comments\":" + Count(l.lines.comments) +
                  ",\"skipped\":" + Count(l.lines.Skipped()) + ",\"skipped_by_reason\":{";
  for (size_t i = 0; i < kListSkipKinds; ++i)
    j += std::string(i ? "," : "") + "\"" + ListSkipKey(static_cast<ListSkip>(i)) + "\":" + Count(l.lines.skipped[i]);
  return j + "}}";
}

}  // namespace

// The snapshot is filled once. ReadStatus fills the server part. now is read after the rest, so
// the ages shown are measured from the moment of the snapshot.
StatusSnapshot TakeStatusSnapshot(const ServerMetrics& metrics) {
  StatusSnapshot s;
  s.version = metrics.Version();
  s.uptimeSeconds = metrics.UptimeSeconds();
  s.lastMinute = metrics.LastMinuteRate();
  s.totals = metrics.Totals();
  s.upstreamWaiting = metrics.UpstreamWaiting();
  metrics.ReadStatus(&s.server);
  s.now = static_cast<int64_t>(std::time(nullptr));
  return s;
}

const char* UpstreamHealth(const StatusSnapshot& s) {
  // "none" only when neither upstream host is set. One host is enough for the answer and time-out
  // rules below.
  if (s.server.dnsHost.empty() && s.server.dnsHost2.empty()) return "none";
  const uint64_t answers = s.lastMinute.upstreamAnswers, timeouts = s.lastMinute.upstreamTimeouts;
  if (answers == 0 && timeouts == 0) return "idle";
  if (answers == 0) return "down";
  // The comparison uses integer division. With 100 answers, 10 time-outs compare as 10 > 10, which
  // is false, so the result is "ok"; 11 time-outs give "degraded". With fewer than 10 answers,
  // answers / 10 is 0, so a single time-out already gives "degraded".
  return timeouts > answers / 10 ? "degraded" : "ok";
}

std::string RenderStatusHtml(const StatusSnapshot& s) {
  const MetricsTotals& t = s.totals;
  const uint64_t all = t.AllQueries();
  const char* health = UpstreamHealth(s);
  std::string h;
  // The meta refresh reloads the page every 10 seconds. Each load takes a new snapshot.
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta http-equiv=\"refresh\" content=\"10\"><title>dnsserver status</title><style>";
  h += kStyle;
  h += "</style></head><body>\n<h1>dnsserver status</h1>\n<div class=\"sub\">version <span id=\"version\">" +
       Html(s.version) + "</span></div>\n";

  h += "<div class=\"tiles\">\n";
  // Only value is escaped. id, key and cls go in as they are, so callers pass fixed text or the
  // words UpstreamHealth returns. cls also picks the colour from kStyle.
  auto tile = [&](const char* id, const std::string& value, const char* key, const char* cls = "") {
    h += std::string("<div class=\"tile\"><div class=\"v ") + cls + "\" id=\"" + id + "\">" + Html(value) +
         "</div><div class=\"k\">" + key + "</div></div>\n";
  };
  tile("uptime", Duration(s.uptimeSeconds), "uptime");
  tile("qps", Format("%.1f", s.lastMinute.perSecond), "queries a second (last minute)");
  tile("queries-total", Count(all), "queries since the start");
  tile("upstream-health", health, "upstream", health);
  // Without a database the tile reads "file mode" with the grey "none" class. Otherwise it reads
  // up or down.
  tile("db-state", !s.server.databaseConfigured ? "file mode" : (s.server.databaseUp ? "up" : "down"), "database",
       !s.server.databaseConfigured ? "none" : (s.server.databaseUp ? "ok" : "down"));
  h += "</div>\n";

  h += "<h2>Outcomes</h2>\n<table id=\"outcomes\"><tr><th>outcome</th><th>queries</th><th>share</th><th></th></tr>\n";
  for (int o = 0; o < kQueryOutcomes; ++o) {
    const uint64_t n = t.Queries(static_cast<QueryOutcome>(o));
    // The share is in percent. The bar is 2 px per percent, so a share of 100 % draws 200 px. With
    // no queries at all every share is 0.
    const double share = all == 0 ? 0 : 100.0 * static_cast<double>(n) / static_cast<double>(all);
    const std::string name = QueryOutcomeName(static_cast<QueryOutcome>(o));
    h += "<tr><td>" + std::string(kOutcomeTitles[o]) + "</td><td class=\"n\" id=\"outcome-" + name + "\">" + Count(n) +
         "</td><td class=\"n\" id=\"share-" + name + "\">" + Format("%.1f%%", share) +
         "</td><td><span class=\"bar\" style=\"width:" + Format("%.0f", share * 2) + "px\"></span></td></tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Error replies</h2>\n<table id=\"errors\"><tr><th>RCODE</th><th>replies</th></tr>\n";
  for (int rcode = 0; rcode < kRcodes; ++rcode) {
    const uint64_t n = ErrorReplies(t, rcode);
    // SERVFAIL (2) and NXDOMAIN (3) always get a row, even at zero. Other codes appear only once
    // they have occurred. The JSON applies the same rule.
    if (n == 0 && rcode != 2 && rcode != 3) continue;
    std::string name = RcodeText(rcode);
    if (name.empty()) name = std::to_string(rcode);
    h += "<tr><td>" + name + "</td><td class=\"n\" id=\"rcode-" + name + "\">" + Count(n) + "</td></tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Upstream</h2>\n<table id=\"upstream\">\n";
  auto row = [&](const char* key, const std::string& value, const char* id) {
    h += std::string("<tr><th>") + key + "</th><td class=\"n\" id=\"" + id + "\">" + Html(value) + "</td></tr>\n";
  };
  // An empty host name shows as "-". A set host shows its port even when that port is 0.
  auto host = [](const std::string& name, uint16_t port) {
    return name.empty() ? std::string("-") : name + ":" + std::to_string(port);
  };
  row("DNSHost", host(s.server.dnsHost, s.server.dnsPort), "upstream-host");
  row("DNSHost2", host(s.server.dnsHost2, s.server.dnsPort2), "upstream-host2");
  row("forwarding (AllowExternalDomains)", s.server.forwarding ? "on" : "off", "upstream-forwarding");
  row("queries sent", Count(t.Sum(kUpstreamQueries)), "upstream-queries");
  row("answers", Count(t.Sum(kUpstreamAnswers)), "upstream-answers");
  row("time-outs", Count(t.Sum(kUpstreamTimeouts)), "upstream-timeouts");
  row("forged answers dropped", Count(t.Sum(kForgedDropped)), "upstream-forged");
  row("waiting now", Count(s.upstreamWaiting), "upstream-waiting");
  row("mean round trip", Format("%.2f ms", MeanRttMs(t)), "upstream-rtt");
  row("last minute: answers / time-outs",
      Count(s.lastMinute.upstreamAnswers) + " / " + Count(s.lastMinute.upstreamTimeouts), "upstream-last-minute");
  h += "</table>\n";

  h += "<h2>Lists</h2>\n<table id=\"lists\"><tr><th>list</th><th>entries</th><th>source</th><th>last good load</th>"
       "<th>last load</th></tr>\n";
  for (const ListStatus& l : s.server.lists) {
    // The state is "-" until a load has been tried, and the last good load column is then "-" too.
    // After a try, a list that never loaded well shows "never". The source reads "off" for an
    // inactive list and "-" for an active list without a source, as with the IP lists.
    const std::string state = l.lastLoadTry == 0 ? "-" : (l.lastLoadFailed ? "failed" : "ok");
    h += "<tr><td>" + Html(l.name) + "</td><td class=\"n\" id=\"list-" + Html(l.name) + "-entries\">" +
         Count(l.entries) + "</td><td>" + Html(l.active ? (l.source.empty() ? "-" : l.source) : "off") + "</td><td>" +
         (l.lastLoadTry == 0 ? std::string("-") : Age(s.now, l.lastGoodLoad)) + "</td><td class=\"" + state +
         "\" id=\"list-" + Html(l.name) + "-state\">" + state + "</td></tr>\n";
  }
  h += "</table>\n";
  h += RenderListLines(s);

  h += "<h2>Zones and caches</h2>\n<table id=\"zones\">\n";
  row("zones in the zone cache", Count(s.server.cachedZones), "cached-zones");
  row("cache hit ratio", Format("%.1f %%", CacheHitPercent(t)), "cache-hit-ratio");
  row("answers in the cache", Count(s.server.cacheEntries), "cache-entries");
  row("cache bytes (of its bound)", Count(s.server.cacheBytes) + " / " + Count(s.server.cacheMaxBytes), "cache-bytes");
  row("cache evictions", Count(s.server.cacheEvictions), "cache-evictions");
  row("queries that waited on the same question", Count(s.server.coalescedQueries), "coalesced");
  // The ping and reload ages are shown only for a database-backed server, since they stay 0
  // otherwise.
  if (s.server.databaseConfigured) {
    row("last database ping", Age(s.now, s.server.databaseLastPing), "db-last-ping");
    row("last zone reload", Age(s.now, s.server.databaseLastZoneReload), "db-last-reload");
  }
  h += "</table>\n";

  // The server's further counters (the rate limit, the access log writer, the forward slots).
  if (!s.server.counters.empty()) {
    // The section is left out when the server reports no counters. Each counter's name serves as
    // its element id.
    h += "<h2>Protection</h2>\n<table id=\"counters\">\n";
    for (const StatusCounter& c : s.server.counters)
      h += "<tr><th>" + Html(c.help) + "</th><td class=\"n\" id=\"" + Html(c.name) + "\">" + Count(c.value) +
           "</td></tr>\n";
    h += "</table>\n";
  }
  h += "<p class=\"sub\">Also: <a href=\"/metrics\">/metrics</a> (Prometheus), "
       "<a href=\"/status.json\">/status.json</a>.</p>\n</body></html>\n";
  return h;
}

// The object is assembled by hand in a fixed key order. Times are raw seconds since 1970, with 0
// for never. Keys and values that come from settings or lists go through Json.
std::string RenderStatusJson(const StatusSnapshot& s) {
  const MetricsTotals& t = s.totals;
  std::string j = "{";
  j += "\"version\":" + Json(s.version);
  j += ",\"uptime_seconds\":" + Format("%.3f", s.uptimeSeconds);
  j += ",\"queries_per_second\":" + Format("%.3f", s.lastMinute.perSecond);
  j += ",\"rate_window_seconds\":" + Format("%.3f", s.lastMinute.seconds);
  j += ",\"queries_total\":" + Count(t.AllQueries());
  j += ",\"outcomes\":{";
  for (int o = 0; o < kQueryOutcomes; ++o) {
    if (o) j += ",";
    j += Json(QueryOutcomeName(static_cast<QueryOutcome>(o))) + ":" + Count(t.Queries(static_cast<QueryOutcome>(o)));
  }
  j += "},\"error_replies\":{";
  bool first = true;
  // first tracks the commas, because skipped codes make the loop index useless for that.
  for (int rcode = 0; rcode < kRcodes; ++rcode) {
    const uint64_t n = ErrorReplies(t, rcode);
    if (n == 0 && rcode != 2 && rcode != 3) continue;
    std::string name = RcodeText(rcode);
    if (name.empty()) name = std::to_string(rcode);
    j += (first ? "" : ",") + Json(name) + ":" + Count(n);
    first = false;
  }
  j += "},\"upstream\":{";
  j += "\"health\":" + Json(UpstreamHealth(s));
  j += ",\"host\":" + Json(s.server.dnsHost) + ",\"port\":" + std::to_string(s.server.dnsPort);
  j += ",\"host2\":" + Json(s.server.dnsHost2) + ",\"port2\":" + std::to_string(s.server.dnsPort2);
  j += ",\"forwarding\":" + std::string(s.server.forwarding ? "true" : "false");
  j += ",\"queries\":" + Count(t.Sum(kUpstreamQueries));
  j += ",\"answers\":" + Count(t.Sum(kUpstreamAnswers));
  j += ",\"timeouts\":" + Count(t.Sum(kUpstreamTimeouts));
  j += ",\"forged_dropped\":" + Count(t.Sum(kForgedDropped));
  j += ",\"waiting\":" + Count(s.upstreamWaiting);
  j += ",\"mean_rtt_ms\":" + Format("%.3f", MeanRttMs(t));
  j += ",\"last_minute_answers\":" + Count(s.lastMinute.upstreamAnswers);
  j += ",\"last_minute_timeouts\":" + Count(s.lastMinute.upstreamTimeouts);
  j += "},\"lists\":[";
  for (size_t i = 0; i < s.server.lists.size(); ++i) {
    const ListStatus& l = s.server.lists[i];
    if (i) j += ",";
    j += "{\"name\":" + Json(l.name) + ",\"active\":" + (l.active ? "true" : "false") +
         ",\"entries\":" + Count(l.entries) + ",\"source\":" + Json(l.source) +
         ",\"last_good_load\":" + std::to_string(l.lastGoodLoad) + ",\"last_load\":" + std::to_string(l.lastLoadTry) +
         ",\"last_load_failed\":" + (l.lastLoadFailed ? "true" : "false") + ListLinesJson(l) + "}";
  }
  j += "],\"cached_zones\":" + Count(s.server.cachedZones);
  // Unlike the page's percent, this is a fraction from 0 to 1 with four decimals: 75 % is written
  // as 0.7500.
  j += ",\"cache\":{\"hit_ratio\":" + Format("%.4f", CacheHitPercent(t) / 100);
  j += ",\"entries\":" + Count(s.server.cacheEntries) + ",\"bytes\":" + Count(s.server.cacheBytes);
  j += ",\"max_bytes\":" + Count(s.server.cacheMaxBytes) + ",\"evictions\":" + Count(s.server.cacheEvictions);
  j += ",\"coalesced\":" + Count(s.server.coalescedQueries);
  j += "},\"database\":{\"configured\":" + std::string(s.server.databaseConfigured ? "true" : "false");
  j += ",\"up\":" + std::string(s.server.databaseUp ? "true" : "false");
  j += ",\"last_ping\":" + std::to_string(s.server.databaseLastPing);
  j += ",\"last_zone_reload\":" + std::to_string(s.server.databaseLastZoneReload);
  j += "},\"counters\":{";
  for (size_t i = 0; i < s.server.counters.size(); ++i)
    j += (i ? "," : "") + Json(s.server.counters[i].name) + ":" + Count(s.server.counters[i].value);
  // time is the snapshot's clock. A reader can subtract the load and ping times from it to get
  // ages, as the HTML page does.
  j += "},\"time\":" + std::to_string(s.now) + "}\n";
  return j;
}
