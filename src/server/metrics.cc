/*
 * Counts what becomes of client queries in per-thread blocks of relaxed atomic counters and serves
 * the sums to Prometheus alongside the status page, through an exposer whose HTTP threads run
 * BeginRequest before the metrics handler. Count calls reach ThreadBlock, which registers a block
 * for the calling thread once per ServerMetrics object, and Totals adds up every block under
 * blocksLock_. Start opens the endpoint, takes the first rate sample and launches the sampler
 * thread. Each second that thread expires stale upstream queries and appends a sample for
 * LastMinuteRate. Upstream round trips are kept per forward slot in sentNs_, where a nonzero value
 * marks a waiting query and its lowest bit the transport. Stop joins the sampler before it drops
 * the endpoint.
 */
#include "server/metrics.h"

#include <arpa/inet.h>
#include <time.h>

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "dns/dns_message.h"
#include "server/server_settings.h"
#include "server/status_page.h"
#include "shell/exceptions.h"
#include "shell/log.h"

namespace metrics_layout {
// Upper bounds in nanoseconds, ascending as BucketOf needs, from 5 µs to 100 ms; a time above the
// last bound lands in the extra +Inf bucket at index kLocalBuckets.
const uint64_t kLocalBoundsNs[kLocalBuckets] = {5000,    10000,   25000,    50000,    100000,   250000,   500000,
                                                1000000, 2500000, 5000000, 10000000, 25000000, 100000000};
// Round-trip bounds from 0.5 ms to 10 s, ascending; longer round trips fall in the +Inf bucket at
// index kRttBuckets.
const uint64_t kRttBoundsNs[kRttBuckets] = {500000,    1000000,   2500000,    5000000,    10000000,
                                            25000000,  50000000,  100000000,  250000000,  500000000,
                                            1000000000, 2500000000, 5000000000, 10000000000};
// The types a browser, a mail server and a validating resolver ask most; the rest count as other.
const uint16_t kCacheTypeNumbers[kCacheTypes - 1] = {1, 28, 65, 64, 5, 12, 15, 16, 33, 2, 6, 43, 48};
// Same order as kCacheTypeNumbers, with "other" added last, so the index CacheType returns picks
// both the counter column and the label.
const char* const kCacheTypeNames[kCacheTypes] = {"A",  "AAAA", "HTTPS", "SVCB", "CNAME", "PTR",    "MX",
                                                  "TXT", "SRV", "NS",    "SOA",  "DS",    "DNSKEY", "other"};
// Linear search of 13 entries: qtype 28 gives column 1 ("AAAA"); a type not in the table gives 13,
// the "other" column.
int CacheType(uint16_t qtype) {
  for (int i = 0; i < kCacheTypes - 1; ++i)
    if (kCacheTypeNumbers[i] == qtype) return i;
  return kCacheTypes - 1;
}
}  // namespace metrics_layout

using namespace metrics_layout;

namespace {

// SamplerLoop drops the oldest sample once there are more than this, so the oldest kept sample is
// about 60 seconds old.
constexpr size_t kSamples = 61;  // one a second: the last minute and its start

// Ids start at 1 because an owner of 0 in t_slot means the thread has no block yet; each object
// gets a new id, so a slot left by a destroyed object is never taken for a later one.
std::atomic<uint64_t> g_nextMetricsId{1};

// The block of the calling thread, for the metrics object `owner` (0: none yet).
struct ThreadSlot {
  // The id_ of the ServerMetrics object that block belongs to.
  uint64_t owner;
  // Points into that object's blocks_; the block lives as long as the object.
  void* block;
};
// One slot per thread: ThreadBlock registers a new block whenever the owner recorded here differs
// from the object counting.
thread_local ThreadSlot t_slot{0, nullptr};

// The metrics object whose status page the HTTP threads serve (one endpoint per process).
std::atomic<const ServerMetrics*> g_pageOwner{nullptr};

// Indexed by the QueryOutcome value, so the order must follow the enum from kRefusedIP (0) to
// kNotQuery (11).
const char* const kOutcomeNames[kQueryOutcomes] = {"refused_ip", "denied_name",   "refused_name", "myip",
                                                   "ring",       "zone_cache",    "zone_file",    "database_zone",
                                                   "forwarded",  "error_reply",   "malformed",    "not_a_query"};

const char* RcodeName(int rcode) {
  static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
                                       "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  // Codes 11 and above give nullptr, and Collect then labels them by number, e.g. "12".
  return rcode >= 0 && rcode <= 10 ? kNames[rcode] : nullptr;
}

// Returns the first index whose bound is at least ns: with the local bounds, 7000 ns passes 5000
// and stops at 10000, giving bucket 1; exactly 5000 ns gives bucket 0, as Prometheus "le" bounds
// are inclusive; above every bound it gives count.
int BucketOf(const uint64_t* bounds, int count, uint64_t ns) {
  int i = 0;
  while (i < count && ns > bounds[i]) ++i;
  return i;
}

}  // namespace

bool ParseMetricsAddress(const char* text, std::string* address, uint16_t* port) {
  if (text == nullptr) return false;
  const std::string value = text;
  size_t colon;
  std::string host;
  // Bracketed form: "]" must be followed directly by ":"; "[::1]:9153" gives close 4, host "::1"
  // and colon 5.
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') return false;
    host = value.substr(1, close - 1);
    colon = close + 1;
    in6_addr a6;
    // The host must be a literal IPv6 address; names are not accepted.
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  } else {
    // The last colon splits host and port, so an unbracketed IPv6 address leaves colons in the
    // host and fails the IPv4 check below.
    colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    host = value.substr(0, colon);
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  }
  const std::string portText = value.substr(colon + 1);
  // Digits only and at most five of them, which keeps std::stoi within range and rejects signs and
  // spaces.
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  uint16_t p = 0;
  // "99999" passes the length check but stoi gives 99999 > 65535, so it is refused here.
  if (!ParsePortSetting(portText.c_str(), &p) || std::stoi(portText) > 65535) return false;
  // The outputs are written only on success and only when their pointers are given.
  if (address) *address = host;
  if (port) *port = p;
  return true;
}

const char* QueryTransportName(QueryTransport transport) {
  // Any value other than kTcp is named "udp".
  return transport == QueryTransport::kTcp ? "tcp" : "udp";
}

const char* QueryOutcomeName(QueryOutcome outcome) {
  int i = static_cast<int>(outcome);
  // An out-of-range value gives "", not a crash.
  return i >= 0 && i < kQueryOutcomes ? kOutcomeNames[i] : "";
}

uint64_t MetricsTotals::Queries(QueryOutcome o) const {
  return Queries(QueryTransport::kUdp, o) + Queries(QueryTransport::kTcp, o);
}

uint64_t MetricsTotals::AllQueries() const {
  uint64_t n = 0;
  // The query counters fill the first 24 indexes (2 transports × 12 outcomes), so this sum leaves
  // out every other counter.
  for (int i = 0; i < kQueryTransports * kQueryOutcomes; ++i) n += c[kQueries + i];
  return n;
}

// Per-transport counters sit in pairs, UDP at base and TCP at base + 1, as PerTransport lays them
// out.
uint64_t MetricsTotals::Sum(int base) const { return c[base] + c[base + 1]; }

// One thread's counters. Only that thread writes them (load and store, no read-modify-write
// instruction); the collector reads them.
struct alignas(64) ServerMetrics::Block {
  // Each block is aligned to 64 bytes, so two threads' counters do not share a cache line start.
  std::atomic<uint64_t> c[kCounters];
  Block() {
    // Atomics in an array are not zeroed by default construction before C++20, so each one is
    // cleared explicitly.
    for (auto& x : c) x.store(0, std::memory_order_relaxed);
  }
  // A load then a store, not fetch_add: only the owning thread writes, so no increment is lost,
  // and a reader sees the old or the new 64-bit value, never a torn one.
  void Add(int i, uint64_t n = 1) { c[i].store(c[i].load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
};

// The Prometheus side: the collectable that writes the families at scrape time, and the endpoint.
namespace {

class MetricsCollectable : public prometheus::Collectable {
 public:
  // The pointer must stay valid while the exposer can scrape; Stop destroys the endpoint, and with
  // it the exposer, before the object goes.
  explicit MetricsCollectable(const ServerMetrics* metrics) : metrics_(metrics) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const ServerMetrics* metrics_;
};

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Only counters and gauges come here: any type other than Counter fills the gauge field, and
// histograms go through AddHistogram.
void AddValue(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

// The lines the domain lists read at their last loads, and the lines they skipped by why.
void AddListLineFamilies(const ServerStatus& status, std::vector<prometheus::MetricFamily>* out) {
  // The three families are always emitted, and have no samples when no domain list exists.
  MetricFamily lines = Family("dnsserver_list_lines", "Lines each domain list read at its last loads (all its sources).",
                              MetricType::Gauge);
  MetricFamily skipped = Family("dnsserver_list_lines_skipped",
                                "Lines each domain list skipped at its last loads, by why.", MetricType::Gauge);
  MetricFamily exceptions = Family("dnsserver_list_exceptions", "Exception rules (@@||name^) each domain list read at its last loads.",
                                   MetricType::Gauge);
  for (const ListStatus& l : status.lists) {
    // Lists that are not domain lists have no line counts and are left out.
    if (!l.domainList) continue;
    AddValue(lines, static_cast<double>(l.lines.lines), {{"list", l.name}});
    AddValue(exceptions, static_cast<double>(l.lines.exceptions), {{"list", l.name}});
    // One series for every skip kind of each list, zeros included.
    for (size_t i = 0; i < kListSkipKinds; ++i)
      AddValue(skipped, static_cast<double>(l.lines.skipped[i]),
               {{"list", l.name}, {"reason", ListSkipKey(static_cast<ListSkip>(i))}});
  }
  out->push_back(std::move(lines));
  out->push_back(std::move(skipped));
  out->push_back(std::move(exceptions));
}

// counts holds bounds + 1 entries, the last for +Inf; Prometheus wants cumulative counts, so
// counts {2, 3, 0, …, 1} become 2, 5, 5, …, 6, and the bounds and sum turn from nanoseconds into
// seconds.
void AddHistogram(MetricFamily& f, const uint64_t* counts, const uint64_t* boundsNs, int bounds, uint64_t sumNs,
                  uint64_t count, std::vector<ClientMetric::Label> labels) {
  ClientMetric m;
  m.label = std::move(labels);
  uint64_t cumulative = 0;
  for (int i = 0; i <= bounds; ++i) {
    cumulative += counts[i];
    ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    b.upper_bound = i < bounds ? static_cast<double>(boundsNs[i]) / 1e9 : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(b);
  }
  m.histogram.sample_count = count;
  m.histogram.sample_sum = static_cast<double>(sumNs) / 1e9;
  f.metric.push_back(std::move(m));
}

// The cache of forwarded answers and the questions in flight.
void AddCacheFamilies(const MetricsTotals& t, const ServerStatus& status, std::vector<MetricFamily>* out) {
  MetricFamily hits = Family("dnsserver_cache_hits_total",
                             "Questions answered from the cache of forwarded answers, by question type.",
                             MetricType::Counter);
  MetricFamily misses = Family("dnsserver_cache_misses_total",
                               "Questions the cache of forwarded answers could not answer, by question type.",
                               MetricType::Counter);
  // All 14 type columns appear for hits and misses, even at zero.
  for (int i = 0; i < kCacheTypes; ++i) {
    AddValue(hits, static_cast<double>(t.c[kCacheHits + i]), {{"type", kCacheTypeNames[i]}});
    AddValue(misses, static_cast<double>(t.c[kCacheMisses + i]), {{"type", kCacheTypeNames[i]}});
  }
  out->push_back(std::move(hits));
  out->push_back(std::move(misses));
  // Each row becomes one family with one unlabelled sample.
  struct {
    const char* name;
    const char* help;
    MetricType type;
    double value;
  } single[] = {
      {"dnsserver_cache_stale_answers_total", "Stale answers served because the upstream failed (serve-stale).",
       MetricType::Counter, static_cast<double>(t.c[kCacheStale])},
      {"dnsserver_cache_entries", "Answers held in the cache of forwarded answers.", MetricType::Gauge,
       static_cast<double>(status.cacheEntries)},
      {"dnsserver_cache_bytes", "Bytes the cache of forwarded answers holds, as counted against DNSCacheSize.",
       MetricType::Gauge, static_cast<double>(status.cacheBytes)},
      {"dnsserver_cache_max_bytes", "The bound of the cache of forwarded answers (DNSCacheSize).", MetricType::Gauge,
       static_cast<double>(status.cacheMaxBytes)},
      {"dnsserver_cache_evictions_total", "Answers dropped from the cache to stay within DNSCacheSize.",
       MetricType::Counter, static_cast<double>(status.cacheEvictions)},
      {"dnsserver_coalesced_queries_total",
       "Client queries that waited on the same question in flight instead of being sent upstream.",
       MetricType::Counter, static_cast<double>(status.coalescedQueries)},
      {"dnsserver_questions_in_flight", "Questions waiting for their upstream answer that others may wait on.",
       MetricType::Gauge, static_cast<double>(status.questionsInFlight)},
  };
  for (const auto& m : single) {
    MetricFamily f = Family(m.name, m.help, m.type);
    AddValue(f, m.value);
    out->push_back(std::move(f));
  }
}

std::vector<MetricFamily> MetricsCollectable::Collect() const {
  // Counters and server status are read one after the other, so they are not one snapshot.
  const MetricsTotals t = metrics_->Totals();
  ServerStatus status;
  metrics_->ReadStatus(&status);
  // Wall-clock seconds, because list ages below are this minus each list's lastGoodLoad.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<MetricFamily> out;

  // Transports other than UDP appear once they have counted something.
  std::vector<QueryTransport> transports = {QueryTransport::kUdp};
  {
    bool tcp = false;
    // Once TCP has counted any outcome, every TCP series appears in each family that loops over
    // transports.
    for (int o = 0; o < kQueryOutcomes; ++o) tcp |= t.Queries(QueryTransport::kTcp, static_cast<QueryOutcome>(o)) != 0;
    if (tcp) transports.push_back(QueryTransport::kTcp);
  }

  MetricFamily info = Family("dnsserver_build_info", "Version of the running server (always 1).", MetricType::Gauge);
  // The value is fixed at 1; the version rides on the label.
  AddValue(info, 1, {{"version", metrics_->Version()}});
  out.push_back(std::move(info));
  MetricFamily uptime = Family("dnsserver_uptime_seconds", "Seconds since the server started serving.", MetricType::Gauge);
  AddValue(uptime, metrics_->UptimeSeconds());
  out.push_back(std::move(uptime));

  MetricFamily queries = Family("dnsserver_queries_total",
                                "Client queries by transport and by what became of them; each query counts once.",
                                MetricType::Counter);
  for (QueryTransport tr : transports)
    for (int o = 0; o < kQueryOutcomes; ++o)
      AddValue(queries, static_cast<double>(t.Queries(tr, static_cast<QueryOutcome>(o))),
               {{"outcome", kOutcomeNames[o]}, {"transport", QueryTransportName(tr)}});
  out.push_back(std::move(queries));

  MetricFamily errors = Family("dnsserver_error_replies_total", "Error replies sent to clients, by RCODE.",
                               MetricType::Counter);
  for (QueryTransport tr : transports)
    for (int rcode = 0; rcode < kRcodes; ++rcode) {
      uint64_t n = t.c[ErrorReply(tr, rcode)];
      // Zero counts are skipped except SERVFAIL and NXDOMAIN, so those two series exist for each
      // shown transport from the first scrape.
      if (n == 0 && rcode != DNS_RCODE_SERVFAIL && rcode != DNS_RCODE_NXDOMAIN) continue;  // always shown
      const char* name = RcodeName(rcode);
      AddValue(errors, static_cast<double>(n),
               {{"rcode", name ? name : std::to_string(rcode)}, {"transport", QueryTransportName(tr)}});
    }
  out.push_back(std::move(errors));

  MetricFamily local = Family("dnsserver_local_answer_duration_seconds",
                              "Time from the arrival of a query to the send of its local answer.",
                              MetricType::Histogram);
  // LocalBucket(tr, 0) points at the first of that transport's 14 contiguous bucket counters.
  for (QueryTransport tr : transports)
    AddHistogram(local, &t.c[LocalBucket(tr, 0)], kLocalBoundsNs, kLocalBuckets, t.c[PerTransport(kLocalSumNs, tr)],
                 t.c[PerTransport(kLocalCount, tr)], {{"transport", QueryTransportName(tr)}});
  out.push_back(std::move(local));

  struct {
    const char* name;
    const char* help;
    int base;
  } upstream[] = {
      {"dnsserver_upstream_queries_total", "Queries sent to the upstream servers (one for each host).", kUpstreamQueries},
      {"dnsserver_upstream_answers_total", "Upstream answers that matched a waiting query.", kUpstreamAnswers},
      {"dnsserver_upstream_timeouts_total", "Upstream queries that got no answer within DNSTimeout.", kUpstreamTimeouts},
      {"dnsserver_upstream_forged_answers_dropped_total",
       "Upstream answers dropped because they matched no query of ours (forged or stray).", kForgedDropped},
  };
  // Each of these four counters is emitted once for each shown transport, labelled by it.
  for (const auto& u : upstream) {
    MetricFamily f = Family(u.name, u.help, MetricType::Counter);
    for (QueryTransport tr : transports)
      AddValue(f, static_cast<double>(t.c[PerTransport(u.base, tr)]), {{"transport", QueryTransportName(tr)}});
    out.push_back(std::move(f));
  }
  MetricFamily rtt = Family("dnsserver_upstream_rtt_seconds", "Round trip of the upstream queries that were answered.",
                            MetricType::Histogram);
  // Round trips are kept in one histogram across both transports, with no labels.
  AddHistogram(rtt, &t.c[kRttBucket], kRttBoundsNs, kRttBuckets, t.c[kRttSumNs], t.c[kRttCount], {});
  out.push_back(std::move(rtt));

  MetricFamily slots = Family("dnsserver_forward_slots_in_use", "Upstream queries waiting for their answer.",
                              MetricType::Gauge);
  AddValue(slots, static_cast<double>(metrics_->UpstreamWaiting()));
  out.push_back(std::move(slots));
  MetricFamily hosts = Family("dnsserver_upstream_hosts", "Upstream servers set (DNSHost, DNSHost2).", MetricType::Gauge);
  // Adds two bools: 0, 1 or 2 hosts set.
  AddValue(hosts, static_cast<double>(!status.dnsHost.empty() + !status.dnsHost2.empty()));
  out.push_back(std::move(hosts));

  AddCacheFamilies(t, status, &out);
  MetricFamily zones = Family("dnsserver_cached_zones", "Zones held in the zone cache (files and database).",
                              MetricType::Gauge);
  AddValue(zones, static_cast<double>(status.cachedZones));
  out.push_back(std::move(zones));

  MetricFamily entries = Family("dnsserver_list_entries", "Entries of each domain and IP list.", MetricType::Gauge);
  MetricFamily age = Family("dnsserver_list_last_good_load_age_seconds",
                            "Seconds since each list fetched from a file or URL last loaded well.", MetricType::Gauge);
  MetricFamily failed = Family("dnsserver_list_last_load_failed",
                               "1 when the last load of a list from a file or URL failed.", MetricType::Gauge);
  for (const ListStatus& l : status.lists) {
    AddValue(entries, static_cast<double>(l.entries), {{"list", l.name}});
    // Lists never tried from a file or URL get no failure or age series; the age also needs a good
    // load.
    if (l.lastLoadTry != 0) {
      AddValue(failed, l.lastLoadFailed ? 1 : 0, {{"list", l.name}});
      if (l.lastGoodLoad != 0) AddValue(age, static_cast<double>(now - l.lastGoodLoad), {{"list", l.name}});
    }
  }
  out.push_back(std::move(entries));
  out.push_back(std::move(age));
  out.push_back(std::move(failed));
  AddListLineFamilies(status, &out);

  // Each extra counter the status reader supplies becomes its own family under its own name and
  // help.
  for (const StatusCounter& c : status.counters) {
    MetricFamily f = Family(c.name.c_str(), c.help.c_str(), MetricType::Counter);
    AddValue(f, static_cast<double>(c.value));
    out.push_back(std::move(f));
  }

  MetricFamily dbConfigured = Family("dnsserver_database_configured", "1 when the server works on a database.",
                                     MetricType::Gauge);
  AddValue(dbConfigured, status.databaseConfigured ? 1 : 0);
  out.push_back(std::move(dbConfigured));
  // The up and reload series appear only when a database is configured.
  if (status.databaseConfigured) {
    MetricFamily up = Family("dnsserver_database_up", "1 when the last ping of the database worked.", MetricType::Gauge);
    AddValue(up, status.databaseUp ? 1 : 0);
    out.push_back(std::move(up));
    MetricFamily reload = Family("dnsserver_database_last_zone_reload_timestamp_seconds",
                                 "Time of the last load of the database zones (seconds since 1970).", MetricType::Gauge);
    AddValue(reload, static_cast<double>(status.databaseLastZoneReload));
    out.push_back(std::move(reload));
  }
  return out;
}

// The status page's look-up: /status/explain?name=NAME[&client=ADDRESS], answered in plain text.
int ServeExplain(mg_connection* conn, const ServerMetrics& metrics, const mg_request_info* info) {
  // Size limits: a name over 255 bytes or a client over 63 makes mg_get_var return a negative
  // value.
  char name[256] = "", client[64] = "";
  const char* query = info->query_string ? info->query_string : "";
  const size_t length = std::strlen(query);
  std::string body;
  // Missing, empty or too long names all get the usage text.
  if (mg_get_var(query, length, "name", name, sizeof(name)) <= 0) {
    body = "Give the name to look up: /status/explain?name=NAME[&client=ADDRESS]\n";
  } else {
    // A missing or too long client is treated as none.
    if (mg_get_var(query, length, "client", client, sizeof(client)) < 0) client[0] = '\0';
    RunReported("DNS::StatusPage", [&] { body = metrics.Explain(name, client); });
  }
  mg_send_http_ok(conn, "text/plain; charset=utf-8", static_cast<long long>(body.size()));
  mg_write(conn, body.data(), body.size());
  // A nonzero return from begin_request tells civetweb the request is handled.
  return 200;
}

// The status page and its JSON form, served by the endpoint's HTTP threads before the metrics
// handler sees the request.
int BeginRequest(mg_connection* conn) {
  // 0 is returned for every request this does not serve, so the Prometheus handler still answers
  // the metrics path.
  const ServerMetrics* metrics = g_pageOwner.load();
  const mg_request_info* info = mg_get_request_info(conn);
  if (metrics == nullptr || info == nullptr || info->local_uri == nullptr) return 0;
  const std::string uri = info->local_uri;
  if (uri == "/") {
    // The bare root sends the browser to the status page.
    mg_send_http_redirect(conn, "/status", 302);
    return 302;
  }
  if (uri == "/status/explain") return ServeExplain(conn, *metrics, info);
  if (uri != "/status" && uri != "/status.json") return 0;
  std::string body;
  RunReported("DNS::StatusPage", [&] {
    StatusSnapshot snapshot = TakeStatusSnapshot(*metrics);
    body = uri == "/status" ? RenderStatusHtml(snapshot) : RenderStatusJson(snapshot);
  });
  mg_send_http_ok(conn, uri == "/status" ? "text/html; charset=utf-8" : "application/json", static_cast<long long>(body.size()));
  mg_write(conn, body.data(), body.size());
  return 200;
}

}  // namespace

struct ServerMetrics::Endpoint {
  // The exposer keeps a pointer to these callbacks, and members are destroyed in reverse order, so
  // the exposer below goes first.
  CivetCallbacks callbacks;
  std::shared_ptr<MetricsCollectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
};

ServerMetrics::ServerMetrics() : id_(g_nextMetricsId.fetch_add(1)) {}

ServerMetrics::~ServerMetrics() { Stop(); }

// CLOCK_MONOTONIC, so wall-clock changes never bend durations.
uint64_t ServerMetrics::NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool ServerMetrics::SetAddress(const char* text) {
  std::string value = text ? text : "";
  // "" is accepted and turns the metrics off at the next Start; a null text counts as ""; invalid
  // text leaves address_ as it was.
  if (!value.empty() && !ParseMetricsAddress(value.c_str(), nullptr, nullptr)) return false;
  std::lock_guard<std::mutex> guard(settingsLock_);
  address_ = value;
  return true;
}

std::string ServerMetrics::Address() const {
  std::lock_guard<std::mutex> guard(settingsLock_);
  return address_;
}

bool ServerMetrics::Start(StatusReader reader, const std::string& version) {
  const std::string address = Address();
  // Already started counts as success, so a second Start changes nothing.
  if (address.empty() || endpoint_) return true;
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    reader_ = std::move(reader);
    version_ = version;
  }
  // The slot table is allocated once and kept across Stop and Start; all zeros means no query
  // waiting.
  if (!sentNs_) {
    sentNs_.reset(new std::atomic<uint64_t>[kMetricsSlots]);
    for (int i = 0; i < kMetricsSlots; ++i) sentNs_[i].store(0, std::memory_order_relaxed);
  }
  startedNs_ = NowNs();
  {
    const MetricsTotals t = Totals();
    std::lock_guard<std::mutex> guard(samplesLock_);
    // The first sample is taken at the start, so LastMinuteRate has a base before the sampler adds
    // one.
    samples_.assign(1, Sample{startedNs_, t.AllQueries(), t.Sum(kUpstreamAnswers), t.Sum(kUpstreamTimeouts)});
  }
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->callbacks.begin_request = BeginRequest;
  endpoint->collectable = std::make_shared<MetricsCollectable>(this);
  // Set before the exposer exists, as its HTTP threads can take requests as soon as it is built;
  // cleared again if it throws.
  g_pageOwner.store(this);
  try {
    // Two HTTP threads; the constructor throws when the address cannot be bound, which lands in
    // the catch below.
    endpoint->exposer.reset(new prometheus::Exposer(address, 2, &endpoint->callbacks));
    endpoint->exposer->RegisterCollectable(endpoint->collectable);
  } catch (const std::exception& e) {
    g_pageOwner.store(nullptr);
    LogError("Unable to serve metrics on %s (%s)", address.c_str(), e.what());
    return false;
  }
  endpoint_ = std::move(endpoint);
  // Counting starts only once the endpoint is up; count calls before this do nothing.
  on_.store(true);
  {
    std::lock_guard<std::mutex> guard(samplerLock_);
    // Cleared so the sampler loops again after an earlier Stop.
    samplerStop_ = false;
  }
  sampler_.reset(new std::thread([this] { SamplerLoop(); }));
  return true;
}

void ServerMetrics::Stop() {
  // Calling this twice, as the destructor does after an explicit Stop, is harmless: the sampler
  // and the endpoint are already gone.
  if (sampler_) {
    {
      std::lock_guard<std::mutex> guard(samplerLock_);
      samplerStop_ = true;
    }
    // Wakes the sampler out of its one-second wait at once, so join does not wait for the timer.
    samplerWake_.notify_all();
    sampler_->join();
    sampler_.reset();
  }
  on_.store(false);
  endpoint_.reset();  // ends the HTTP threads
  const ServerMetrics* self = this;
  // Cleared only when this object still owns the page, so the page of a later object is kept.
  g_pageOwner.compare_exchange_strong(self, nullptr);
}

int ServerMetrics::ListeningPort() const {
  if (!endpoint_ || !endpoint_->exposer) return 0;
  std::vector<int> ports = endpoint_->exposer->GetListeningPorts();
  // The first listening port, or 0 when none is known.
  return ports.empty() ? 0 : ports.front();
}

ServerMetrics::Block* ServerMetrics::ThreadBlock() {
  // The fast path takes no lock; the pointer stays valid because blocks are held by unique_ptr and
  // freed only with the object.
  if (t_slot.owner == id_) return static_cast<Block*>(t_slot.block);
  std::lock_guard<std::mutex> guard(blocksLock_);
  blocks_.emplace_back(new Block());
  t_slot.owner = id_;
  t_slot.block = blocks_.back().get();
  return blocks_.back().get();
}

void ServerMetrics::Add(int index) { ThreadBlock()->Add(index); }

void ServerMetrics::ObserveLocal(QueryTransport t, uint64_t started) {
  const uint64_t now = NowNs();
  // A clock reading not after started is counted as 0 ns.
  const uint64_t ns = now > started ? now - started : 0;
  Block* b = ThreadBlock();
  b->Add(LocalBucket(t, BucketOf(kLocalBoundsNs, kLocalBuckets, ns)));
  b->Add(PerTransport(kLocalSumNs, t), ns);
  b->Add(PerTransport(kLocalCount, t));
}

void ServerMetrics::UpstreamSent(QueryTransport t, int slot, int partner) {
  // The lowest bit of the time sent holds the transport (1: TCP), so that a time-out is counted
  // under its own transport; one nanosecond is nothing to a round trip.
  const uint64_t now = (NowNs() & ~uint64_t{1}) | (t == QueryTransport::kTcp ? 1 : 0);
  Block* b = ThreadBlock();
  for (int s : {slot, partner}) {
    // Each valid slot counts one upstream query: slot 5 with partner -1 counts one, slot 5 with
    // partner 6 counts two.
    if (s < 0 || s >= kMetricsSlots) continue;
    sentNs_[s].store(now, std::memory_order_relaxed);
    b->Add(PerTransport(kUpstreamQueries, t));
  }
}

void ServerMetrics::UpstreamAnswered(QueryTransport t, int slot, int partner) {
  if (slot < 0 || slot >= kMetricsSlots) return;
  // exchange claims the send time, so an answer and the expiry cannot both count the same query.
  const uint64_t sent = sentNs_[slot].exchange(0, std::memory_order_relaxed);
  // The partner's query is answered by this answer too: it is no longer waiting.
  if (partner >= 0 && partner < kMetricsSlots) sentNs_[partner].store(0, std::memory_order_relaxed);
  Block* b = ThreadBlock();
  // The answer is counted even when its query already timed out; only the round trip needs the
  // send time.
  b->Add(PerTransport(kUpstreamAnswers, t));
  if (sent == 0) return;  // counted as timed out already
  const uint64_t now = NowNs();
  const uint64_t ns = now > sent ? now - sent : 0;
  b->Add(kRttBucket + BucketOf(kRttBoundsNs, kRttBuckets, ns));
  b->Add(kRttSumNs, ns);
  b->Add(kRttCount);
}

void ServerMetrics::ExpireUpstreamQueries(uint32_t timeoutSeconds) {
  if (!sentNs_) return;
  const uint64_t now = NowNs();
  // e.g. a time-out of 5 gives 5e9 ns; with 0 every waiting query expires.
  const uint64_t limit = static_cast<uint64_t>(timeoutSeconds) * 1000000000ull;
  uint64_t expired[kQueryTransports] = {0, 0};
  for (int i = 0; i < kMetricsSlots; ++i) {
    uint64_t sent = sentNs_[i].load(std::memory_order_relaxed);
    // The transport bit is masked off to get the send time itself.
    const uint64_t at = sent & ~uint64_t{1};
    // A send time later than now is skipped rather than underflowing the subtraction.
    if (sent == 0 || now < at || now - at < limit) continue;
    // The swap succeeds only if the slot still holds the value read, so a racing answer or a new
    // send wins; the low bit picks the transport column.
    if (sentNs_[i].compare_exchange_strong(sent, 0, std::memory_order_relaxed)) ++expired[sent & 1];
  }
  for (int t = 0; t < kQueryTransports; ++t)
    if (expired[t] != 0) ThreadBlock()->Add(PerTransport(kUpstreamTimeouts, static_cast<QueryTransport>(t)), expired[t]);
}

uint64_t ServerMetrics::UpstreamWaiting() const {
  if (!sentNs_) return 0;
  uint64_t n = 0;
  // Each nonzero slot is one query still waiting.
  for (int i = 0; i < kMetricsSlots; ++i) n += sentNs_[i].load(std::memory_order_relaxed) != 0;
  return n;
}

MetricsTotals ServerMetrics::Totals() const {
  MetricsTotals totals;
  std::lock_guard<std::mutex> guard(blocksLock_);
  for (const auto& block : blocks_)
    for (int i = 0; i < kCounters; ++i) totals.c[i] += block->c[i].load(std::memory_order_relaxed);
  return totals;
}

double ServerMetrics::UptimeSeconds() const {
  // 0 before the first Start; after Stop it keeps counting from that start.
  if (startedNs_ == 0) return 0;
  return static_cast<double>(NowNs() - startedNs_) / 1e9;
}

void ServerMetrics::SetExplainer(NameExplainer explainer) {
  std::lock_guard<std::mutex> guard(settingsLock_);
  explainer_ = std::move(explainer);
}

std::string ServerMetrics::Explain(const std::string& name, const std::string& client) const {
  NameExplainer explainer;
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    // Copied under the lock and called outside it, so the lock is not held while the explainer
    // runs.
    explainer = explainer_;
  }
  return explainer ? explainer(name, client) : std::string("No server to ask.\n");
}

void ServerMetrics::ReadStatus(ServerStatus* out) const {
  StatusReader reader;
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    // Copied under the lock and called outside it; with no reader set the status is left as it was
    // built.
    reader = reader_;
  }
  if (reader) reader(out);
}

QueryRate ServerMetrics::LastMinuteRate() const {
  QueryRate rate;
  const uint64_t now = NowNs();
  const MetricsTotals t = Totals();
  std::lock_guard<std::mutex> guard(samplesLock_);
  // The oldest sample of the last minute (the first one is taken at the start).
  for (const Sample& sample : samples_) {
    // Samples are oldest first, so the first within 60 s gives the longest span; with no sample
    // the rate stays all zero.
    if (now - sample.at > 60000000000ull) continue;
    rate.seconds = static_cast<double>(now - sample.at) / 1e9;
    // Rates are left at 0 under half a second; e.g. 300 queries over 60 s gives 5 a second.
    if (rate.seconds >= 0.5) rate.perSecond = static_cast<double>(t.AllQueries() - sample.queries) / rate.seconds;
    rate.upstreamAnswers = t.Sum(kUpstreamAnswers) - sample.upstreamAnswers;
    rate.upstreamTimeouts = t.Sum(kUpstreamTimeouts) - sample.upstreamTimeouts;
    break;
  }
  return rate;
}

void ServerMetrics::SamplerLoop() {
  InstallExceptionTranslator();
  // Reads the status for DNSTimeout and expires upstream queries before sampling, so the sample's
  // time-outs include this second's.
  RunReported("DNS::MetricsThread", [this] {
    std::unique_lock<std::mutex> lock(samplerLock_);
    while (!samplerStop_) {
      // Wakes after one second, or sooner when Stop notifies.
      samplerWake_.wait_for(lock, std::chrono::seconds(1));
      if (samplerStop_) break;
      // Released while working so Stop can set the flag without waiting for the status reader.
      lock.unlock();
      ServerStatus status;
      ReadStatus(&status);
      ExpireUpstreamQueries(status.dnsTimeoutSeconds);
      const MetricsTotals t = Totals();
      {
        std::lock_guard<std::mutex> guard(samplesLock_);
        samples_.push_back(Sample{NowNs(), t.AllQueries(), t.Sum(kUpstreamAnswers), t.Sum(kUpstreamTimeouts)});
        // Keeps at most 61 samples, dropping the oldest.
        if (samples_.size() > kSamples) samples_.erase(samples_.begin());
      }
      lock.lock();
    }
  });
}
