// Query metrics: what became of every client query (by transport and outcome), the error replies
// by RCODE, the time to answer locally, the upstream queries with their round trips, time-outs and
// dropped forged answers; served for Prometheus (prometheus-cpp core and pull) with the status page
// (status_page.h) on the address of the MetricsAddress setting. Off by default: then every count
// call is one relaxed load and a branch.
//
// Owns: one block of counters per thread that counts (the packet threads of the engines, and its
// own sampler thread), the send times of the upstream queries by forward slot, the HTTP endpoint
// and the sampler thread that keeps the last minute of query totals.
//
// Threads: the count calls run on the packet threads and take no lock shared with another thread:
// each thread adds to its own block with relaxed atomic stores, registered once under the block
// lock on its first count. The collector (HTTP threads of the endpoint) sums the blocks under that
// lock at scrape time. Start and Stop run on the main thread, before the engines start and after
// they have stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server_status.h"

// How a query reached the server.
enum class QueryTransport : uint8_t { kUdp = 0, kTcp = 1 };
constexpr int kQueryTransports = 2;
const char* QueryTransportName(QueryTransport transport);  // "udp", "tcp"

// What became of one client query; each query counts once.
enum class QueryOutcome : uint8_t {
  kRefusedIP = 0,  // the client IP control refused the client (no reply)
  kDeniedName,     // the name is in a denied list (no reply, or the answer DeniedAnswer chooses)
  kRefusedName,    // outside an allowed list, or nothing local answers and forwarding is off (no reply, or
                   // the answer NotAllowedAnswer or NotForwardedAnswer chooses)
  kMyIP,           // answered with the client's address (MyIPDomains)
  kRing,           // answered from the cache of forwarded answers
  kZoneCache,      // answered from a zone file held in the zone cache
  kZoneFile,       // answered from a zone file read for it
  kDatabaseZone,   // answered from a database zone
  kForwarded,      // sent upstream (the answer is counted on its own)
  kErrorReply,     // answered with an error: no upstream host, no free forward slot, a failed build
  kMalformed,      // unreadable, empty or bad name (an error reply may follow; counted by RCODE)
  kNotQuery,       // a message with QR set (an answer): dropped without a reply
};
constexpr int kQueryOutcomes = 12;
const char* QueryOutcomeName(QueryOutcome outcome);  // "refused_ip", "denied_name", ...

// The layout of one counter block: every counter has an index.
namespace metrics_layout {
constexpr int kRcodes = 16;
constexpr int kLocalBuckets = 13;  // upper bounds in kLocalBoundsNs, then +Inf
constexpr int kRttBuckets = 14;    // upper bounds in kRttBoundsNs, then +Inf
extern const uint64_t kLocalBoundsNs[kLocalBuckets];
extern const uint64_t kRttBoundsNs[kRttBuckets];

constexpr int kQueries = 0;
constexpr int kErrorReplies = kQueries + kQueryTransports * kQueryOutcomes;
constexpr int kLocalBucket = kErrorReplies + kQueryTransports * kRcodes;
constexpr int kLocalSumNs = kLocalBucket + kQueryTransports * (kLocalBuckets + 1);
constexpr int kLocalCount = kLocalSumNs + kQueryTransports;
constexpr int kUpstreamQueries = kLocalCount + kQueryTransports;
constexpr int kUpstreamAnswers = kUpstreamQueries + kQueryTransports;
constexpr int kUpstreamTimeouts = kUpstreamAnswers + kQueryTransports;
constexpr int kForgedDropped = kUpstreamTimeouts + kQueryTransports;
constexpr int kRttBucket = kForgedDropped + kQueryTransports;
constexpr int kRttSumNs = kRttBucket + kRttBuckets + 1;
constexpr int kRttCount = kRttSumNs + 1;
// The cache of forwarded answers: hits and misses by question type (kCacheTypeNames, the last
// one "other"), stale answers served.
constexpr int kCacheTypes = 14;
constexpr int kCacheHits = kRttCount + 1;
constexpr int kCacheMisses = kCacheHits + kCacheTypes;
constexpr int kCacheStale = kCacheMisses + kCacheTypes;
constexpr int kCounters = kCacheStale + 1;
extern const uint16_t kCacheTypeNumbers[kCacheTypes - 1];
extern const char* const kCacheTypeNames[kCacheTypes];
// The counter column of a question type.
int CacheType(uint16_t qtype);

inline int Query(QueryTransport t, QueryOutcome o) {
  return kQueries + static_cast<int>(t) * kQueryOutcomes + static_cast<int>(o);
}
inline int ErrorReply(QueryTransport t, int rcode) { return kErrorReplies + static_cast<int>(t) * kRcodes + (rcode & 15); }
inline int LocalBucket(QueryTransport t, int bucket) {
  return kLocalBucket + static_cast<int>(t) * (kLocalBuckets + 1) + bucket;
}
inline int PerTransport(int base, QueryTransport t) { return base + static_cast<int>(t); }
}  // namespace metrics_layout

// Forward slots whose send times are kept (the server has fewer).
constexpr int kMetricsSlots = 65536;

// The sums of every block at one moment.
struct MetricsTotals {
  uint64_t c[metrics_layout::kCounters] = {0};
  uint64_t Queries(QueryTransport t, QueryOutcome o) const { return c[metrics_layout::Query(t, o)]; }
  // Over both transports.
  uint64_t Queries(QueryOutcome o) const;
  uint64_t AllQueries() const;
  uint64_t Sum(int base) const;  // a per-transport counter over both transports
};

// The last minute (or the time since the start, when that is shorter), from the samples taken
// once a second.
struct QueryRate {
  double perSecond = 0;          // client queries a second
  double seconds = 0;            // the time the figures are taken over
  uint64_t upstreamAnswers = 0;  // in that time
  uint64_t upstreamTimeouts = 0;
};

// "a.b.c.d:port" or "[v6 address]:port" with a port of 1 to 65535; address and port may be null.
bool ParseMetricsAddress(const char* text, std::string* address, uint16_t* port);

class ServerMetrics {
 public:
  // Reads the server's state for a scrape or the page (any thread; takes the server's small locks).
  using StatusReader = std::function<void(ServerStatus* out)>;

  ServerMetrics();
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // The MetricsAddress setting: "" turns the metrics off; else "address:port" ("127.0.0.1:9153",
  // "[::1]:9153"). False (nothing changed) for any other text. Takes effect at the next Start.
  bool SetAddress(const char* text);
  std::string Address() const;

  // Opens the endpoint and starts counting; true without doing anything when the address is "".
  // False after "Unable to serve metrics on %s (%s)" when the address cannot be bound.
  bool Start(StatusReader reader, const std::string& version);
  // The status page's name look-up (/status/explain?name=NAME&client=ADDRESS): the server's
  // ExplainName. Any thread.
  using NameExplainer = std::function<std::string(const std::string& name, const std::string& client)>;
  void SetExplainer(NameExplainer explainer);
  std::string Explain(const std::string& name, const std::string& client) const;
  // Stops counting, the sampler and the endpoint (the counters are kept).
  void Stop();
  bool On() const { return on_.load(std::memory_order_relaxed); }
  // The port the endpoint listens on (0 when off), for the tests that bind port 0.
  int ListeningPort() const;

  // --- Counting (packet threads) ---
  // A monotonic time stamp in nanoseconds, or 0 when the metrics are off.
  uint64_t Now() const { return On() ? NowNs() : 0; }
  void CountQuery(QueryTransport t, QueryOutcome o) {
    if (On()) Add(metrics_layout::Query(t, o));
  }
  void CountErrorReply(QueryTransport t, int rcode) {
    if (On()) Add(metrics_layout::ErrorReply(t, rcode));
  }
  // A local answer sent; started is the Now() taken when the query arrived.
  void ObserveLocalAnswer(QueryTransport t, uint64_t started) {
    if (On() && started != 0) ObserveLocal(t, started);
  }
  // An upstream query sent from forward slot `slot` (and its partner slot for the second host,
  // or -1).
  void CountUpstreamQuery(QueryTransport t, int slot, int partner) {
    if (On()) UpstreamSent(t, slot, partner);
  }
  // An upstream answer matched the request of `slot`; partner as above.
  void CountUpstreamAnswer(QueryTransport t, int slot, int partner) {
    if (On()) UpstreamAnswered(t, slot, partner);
  }
  // A lookup in the cache of forwarded answers for a question of type qtype.
  void CountCacheLookup(uint16_t qtype, bool hit) {
    if (On()) Add((hit ? metrics_layout::kCacheHits : metrics_layout::kCacheMisses) + metrics_layout::CacheType(qtype));
  }
  // A stale answer served (serve-stale).
  void CountStaleAnswer() {
    if (On()) Add(metrics_layout::kCacheStale);
  }
  // An answer that came from the wrong place or does not match a request of ours was dropped.
  void OnForgedAnswerDropped(QueryTransport t = QueryTransport::kUdp) {
    if (On()) Add(metrics_layout::PerTransport(metrics_layout::kForgedDropped, t));
  }

  // --- Reading (any thread) ---
  MetricsTotals Totals() const;
  QueryRate LastMinuteRate() const;
  // Seconds since Start.
  double UptimeSeconds() const;
  std::string Version() const { return version_; }
  void ReadStatus(ServerStatus* out) const;
  // The upstream queries still waiting for an answer (not yet timed out).
  uint64_t UpstreamWaiting() const;
  // Moves upstream queries older than the time-out to the time-out counter (the sampler does this
  // once a second; tests call it directly).
  void ExpireUpstreamQueries(uint32_t timeoutSeconds);

  static uint64_t NowNs();

 private:
  struct Block;
  struct Endpoint;
  Block* ThreadBlock();
  void Add(int index);
  void ObserveLocal(QueryTransport t, uint64_t started);
  void UpstreamSent(QueryTransport t, int slot, int partner);
  void UpstreamAnswered(QueryTransport t, int slot, int partner);
  void SamplerLoop();

  const uint64_t id_;  // tells this object's thread blocks from those of an earlier one
  std::atomic<bool> on_{false};
  mutable std::mutex blocksLock_;  // guards blocks_ (registration and sums), not the counts
  std::vector<std::unique_ptr<Block>> blocks_;
  // Send time (NowNs) of the upstream query of each forward slot, its lowest bit the transport
  // (1: TCP); 0 = none waiting.
  std::unique_ptr<std::atomic<uint64_t>[]> sentNs_;

  mutable std::mutex settingsLock_;
  std::string address_;
  std::string version_;
  StatusReader reader_;
  NameExplainer explainer_;
  uint64_t startedNs_ = 0;

  // The sampler: once a second, the query totals of the last minute and the time-outs.
  std::mutex samplerLock_;
  std::condition_variable samplerWake_;
  bool samplerStop_ = false;  // guarded by samplerLock_
  std::unique_ptr<std::thread> sampler_;
  mutable std::mutex samplesLock_;
  struct Sample {
    uint64_t at;  // NowNs
    uint64_t queries, upstreamAnswers, upstreamTimeouts;
  };
  std::vector<Sample> samples_;  // oldest first

  std::unique_ptr<Endpoint> endpoint_;
};
