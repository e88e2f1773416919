// What the metrics cost a query: the request pipeline driven in-process (no receive, a real send
// to a loopback socket nobody reads) for the zone cache and the response rings, with the metrics
// off and on (MetricsAddress set, endpoint and sampler running), in alternating rounds. Prints the
// process CPU time per query of each (all threads, the sampler and the HTTP threads included), and
// its user-space part alone (the metrics are user-space work; the send is the same kernel work in
// both), with the differences. Run on demand:
//
//   build/bench/metrics_cost_bench [rounds=7] [queries per round=300000]
//
// The peer benchmark (bench/peers/run.sh) measures the whole server with the kernel's receive; on
// a shared machine its run-to-run noise is far above the few tens of nanoseconds measured here,
// which is why this figure is taken without sockets on the receive side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_queries.h"
#include "config/settings_file.h"
#include "net/packet_pool.h"
#include "server/dns_server.h"
#include "shell/log.h"

namespace {

constexpr int kNames = 1000;

double ProcessCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// User time only: the metrics are all user-space work, the send below them is the same kernel
// work with and without them.
double ProcessUserNs() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) * 1e9 + static_cast<double>(ru.ru_utime.tv_usec) * 1e3;
}

struct Setup {
  std::unique_ptr<DNSServer> server;
  bool metrics = false;
};

std::unique_ptr<DNSServer> MakeServer(const std::string& settings) {
  auto server = std::make_unique<DNSServer>(nullptr);
  SettingsMap map;
  ReadSettingsText(settings, "", map);
  if (!server->ApplySettings(map, false)) {
    std::fprintf(stderr, "settings refused\n");
    std::exit(1);
  }
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int perRound = argc > 2 ? std::atoi(argv[2]) : 300000;
  StartLogAndWinsock(nullptr);

  char dirTemplate[] = "/tmp/metrics-bench.XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string domains = dir + "/domains/";
  if (system(("mkdir -p " + domains).c_str()) != 0) return 1;
  {
    std::ofstream zone(domains + "bench.test");
    zone << "$TTL 3600\n@ IN SOA ns1 admin ( 1 3600 900 604800 300 )\n@ IN NS ns1\nns1 IN A 127.0.0.1\n";
    for (int i = 1; i <= kNames; ++i) zone << "host" << i << " IN A 10.0." << i / 256 << "." << i % 256 << "\n";
  }

  // The reply goes to a loopback socket that is never read (the kernel drops what overflows).
  int sink = socket(AF_INET, SOCK_DGRAM, 0), out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(client);
  if (bind(sink, reinterpret_cast<sockaddr*>(&client), sizeof(client)) != 0 ||
      getsockname(sink, reinterpret_cast<sockaddr*>(&client), &len) != 0) return 1;
  AddressRecord local;
  TextToAddress("127.0.0.1", &local);

  std::vector<std::vector<uint8_t>> queries;
  for (int i = 1; i <= kNames; ++i) queries.push_back(Query(i, static_cast<uint16_t>(i)));

  struct Scenario {
    const char* name;
    std::string settings;
    bool ring;
  } scenarios[] = {{"zone cache", "DNSDomainsDir " + domains + "\nDNSCacheTTL 3600\n", false},
                   {"response rings", "DNSCacheTTL 3600\n", true}};

  std::printf("%d rounds of %d queries per scenario and setting, alternating; process CPU per query (ns)\n", rounds,
              perRound);
  std::printf("%-16s %-6s %10s %10s %10s %8s\n", "scenario", "time", "off", "on", "on - off", "on/off");
  for (const Scenario& sc : scenarios) {
    Setup setups[2];
    for (int on = 0; on < 2; ++on) {
      std::string settings = sc.settings;
      if (on) settings += "MetricsAddress 127.0.0.1:PORT\n";
      for (int port = 29153; port < 29253; ++port) {
        std::string s = settings;
        size_t at = s.find("PORT");
        if (at != std::string::npos) s.replace(at, 4, std::to_string(port));
        setups[on].server = MakeServer(s);
        DNSServer* srv = setups[on].server.get();
        if (!on || srv->Metrics().Start([srv](ServerStatus* st) { srv->FillStatus(st); }, "bench")) break;
      }
      setups[on].metrics = setups[on].server->Metrics().On();
      if (on && !setups[on].metrics) {
        std::fprintf(stderr, "no port for the metrics\n");
        return 1;
      }
      if (sc.ring) {  // every name's answer in the A ring
        for (int i = 0; i < kNames; ++i) {
          std::vector<uint8_t> a = Answer(queries[i], i + 1);
          DnsHeader h;
          DnsQuestion q;
          DnsRecord records[64];
          char names[2048];
          DNSServer& server = *setups[on].server;
          if (server.ParseAndLogResponse(static_cast<uint16_t>(a.size()), a.data(), &h, &q, records, names))
            server.Answers().Store(server.CacheTTL(), static_cast<uint16_t>(a.size()), a.data(), ResponseCache::KeyBits(a.data(), static_cast<uint16_t>(a.size())));
        }
      }
    }
    std::vector<double> perQuery[2], userPerQuery[2];
    uint8_t message[8192];
    for (int r = 0; r < rounds + 1; ++r) {  // round 0 warms up (the zone is read and cached)
      for (int on = 0; on < 2; ++on) {
        DNSServer& server = *setups[on].server;
        const double t0 = ProcessCpuNs(), u0 = ProcessUserNs();
        for (int i = 0; i < perRound; ++i) {
          const std::vector<uint8_t>& q = queries[i % kNames];
          std::memcpy(message, q.data(), q.size());
          server.HandleClientRequest(out, reinterpret_cast<sockaddr*>(&client), &local,
                                     static_cast<uint16_t>(q.size()), message);
        }
        if (r > 0) {
          perQuery[on].push_back((ProcessCpuNs() - t0) / perRound);
          userPerQuery[on].push_back((ProcessUserNs() - u0) / perRound);
        }
      }
    }
    MetricsTotals totals = setups[1].server->Metrics().Totals();
    const uint64_t expected = static_cast<uint64_t>(rounds + 1) * perRound;
    const uint64_t counted = totals.Queries(sc.ring ? QueryOutcome::kRing : QueryOutcome::kZoneCache) +
                             totals.Queries(QueryOutcome::kZoneFile);
    if (counted != expected) {
      std::fprintf(stderr, "%s: counted %llu of %llu queries\n", sc.name, static_cast<unsigned long long>(counted),
                   static_cast<unsigned long long>(expected));
      return 1;
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    for (auto [label, series] : {std::make_pair("total", perQuery), std::make_pair("user", userPerQuery)}) {
      const double off = median(series[0]), on = median(series[1]);
      std::printf("%-16s %-6s %10.1f %10.1f %10.1f %8.3f\n", sc.name, label, off, on, on - off, on / off);
    }
    for (Setup& s : setups) s.server->Metrics().Stop();
  }

  // The calls alone, as the pipeline makes them for one local answer: a time stamp at arrival, the
  // outcome, the answer time (a second time stamp). Thread CPU time over many calls.
  {
    std::vector<double> perCall[2];
    for (int on = 0; on < 2; ++on) {
      ServerMetrics metrics;
      if (on) {
        for (int port = 29253; port < 29353 && !metrics.On(); ++port) {
          metrics.SetAddress(("127.0.0.1:" + std::to_string(port)).c_str());
          metrics.Start([](ServerStatus*) {}, "bench");
        }
      }
      constexpr int kCalls = 5000000;
      for (int r = 0; r < rounds; ++r) {
        timespec a, b;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        for (int i = 0; i < kCalls; ++i) {
          const uint64_t arrived = metrics.Now();
          metrics.CountQuery(QueryTransport::kUdp, QueryOutcome::kZoneCache);
          metrics.ObserveLocalAnswer(QueryTransport::kUdp, arrived);
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        perCall[on].push_back(((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / kCalls);
      }
      metrics.Stop();
    }
    for (auto& v : perCall) std::sort(v.begin(), v.end());
    const double off = perCall[0][perCall[0].size() / 2], on = perCall[1][perCall[1].size() / 2];
    std::printf("%-16s %-6s %10.1f %10.1f %10.1f\n", "calls alone", "thread", off, on, on - off);
  }
  close(sink);
  close(out);
  if (system(("rm -rf " + dir).c_str()) != 0) return 1;
  StopLogAndWinsock();
  ReleasePacketPools();
  return 0;
}
