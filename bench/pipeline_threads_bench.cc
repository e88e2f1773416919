// How the request pipeline scales with the packet threads: the pipeline driven in-process, without
// sockets (the replies are counted where every answer leaves, not sent), by 1 and then 2 threads
// at once, each as its own clients, for the zone cache, the response rings and MYIP answers. The
// runs of 1 and 2 threads alternate for a number of rounds; printed are the medians of the rate
// (queries a second, all threads together, over wall-clock time), the CPU time per query and the
// ratio of the two rates, with how many cores the threads kept busy and the ratio they would reach
// with a core each (from the CPU time per query). First the same is measured for a loop of pure arithmetic that shares
// nothing between the threads: its ratio is what the machine itself gives a second thread (two
// virtual cores that are hyperthreads of one physical core, or a machine shared with other work,
// give far less than 2), the ceiling against which the pipeline's ratio is to be read. Run on
// demand (as root, a negative nice keeps other work on the machine from taking the cores):
//
//   nice -n -15 build/bench/pipeline_threads_bench [rounds=5] [milliseconds per run=1500] [max threads=2]
//
// The peer benchmark (bench/peers/run.sh, PACKET_THREADS) measures the whole server with its
// sockets, where the kernel's work is most of the cost and dnsperf shares the cores.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_queries.h"
#include "config/settings_file.h"
#include "net/packet_pool.h"
#include "server/dns_server.h"
#include "shell/log.h"

namespace {

constexpr int kNames = 1000;

// A server whose replies are counted (per thread, in cache lines of their own) instead of sent.
class CountingServer : public DNSServer {
 public:
  static constexpr int kMaxThreads = 16;
  CountingServer() : DNSServer(nullptr) {}
  uint64_t Replies() const {
    uint64_t n = 0;
    for (const Counter& c : counters_) n += c.replies.load(std::memory_order_relaxed);
    return n;
  }
  static thread_local int threadIndex;

 protected:
  void SendReply(const ReplyTarget&, uint16_t length, const uint8_t*, bool) override {
    if (length > 0) counters_[threadIndex].replies.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  struct alignas(64) Counter {
    std::atomic<uint64_t> replies{0};
  };
  Counter counters_[kMaxThreads];
};
thread_local int CountingServer::threadIndex = 0;

double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct RunFigures {
  double rate = 0;         // queries a second, all threads
  double cpuPerQuery = 0;  // ns, all threads' CPU over all queries
  double busy = 0;         // the threads' CPU time over the wall-clock time (at most the threads)
};

// Lets the started workers run for about ms milliseconds once all are ready, stops and joins them,
// and sums what each counted in done and cpu.
RunFigures Measure(int threads, int ms, const std::atomic<int>& ready, std::atomic<bool>& stop,
                   std::vector<std::thread>& workers, const std::vector<uint64_t>& done,
                   const std::vector<double>& cpu) {
  while (ready.load() < threads) std::this_thread::yield();
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop = true;
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  uint64_t total = 0;
  double cpuTotal = 0;
  for (int t = 0; t < threads; ++t) {
    total += done[static_cast<size_t>(t)];
    cpuTotal += cpu[static_cast<size_t>(t)];
  }
  RunFigures f;
  f.rate = static_cast<double>(total) / seconds;
  f.cpuPerQuery = total > 0 ? cpuTotal / static_cast<double>(total) : 0;
  f.busy = cpuTotal / 1e9 / seconds;
  return f;
}

// threads threads answer the queries in turn (each starting at its own place, as its own client)
// for about ms milliseconds.
RunFigures Drive(CountingServer& server, const std::vector<std::vector<uint8_t>>& queries, int threads, int ms) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
  std::vector<double> cpu(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t]() {
      CountingServer::threadIndex = t;
      sockaddr_in client{};
      client.sin_family = AF_INET;
      client.sin_port = htons(static_cast<uint16_t>(40000 + t));
      client.sin_addr.s_addr = htonl(0x7F000001u + static_cast<uint32_t>(t) * 256u);
      AddressRecord local;
      TextToAddress("127.0.0.1", &local);
      const ReplyTarget target =
          ReplyTarget::Udp(&server.ServiceEngine(), -1, reinterpret_cast<const sockaddr*>(&client), &local);
      std::unique_ptr<uint8_t[]> message(new uint8_t[kDnsMaxMessage]);
      size_t i = static_cast<size_t>(t) * 397;
      uint64_t n = 0;
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      const double c0 = ThreadCpuNs();
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64; ++k) {
          const std::vector<uint8_t>& q = queries[i++ % queries.size()];
          std::memcpy(message.get(), q.data(), q.size());
          server.HandleClientRequest(target, static_cast<uint16_t>(q.size()), message.get());
        }
        n += 64;
      }
      cpu[static_cast<size_t>(t)] = ThreadCpuNs() - c0;
      done[static_cast<size_t>(t)] = n;
    });
  }
  return Measure(threads, ms, ready, stop, workers, done, cpu);
}

// The machine's own ceiling: threads threads each run arithmetic on its own registers.
RunFigures Arithmetic(int threads, int ms) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
  std::vector<double> cpu(static_cast<size_t>(threads), 0);
  std::vector<uint64_t> sink(static_cast<size_t>(threads) * 8, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t]() {
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      const double c0 = ThreadCpuNs();
      uint64_t x = 88172645463325252ull + static_cast<uint64_t>(t), n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 1000; ++k) {  // xorshift: about the work of one query's worth of parsing
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
        }
        ++n;
      }
      cpu[static_cast<size_t>(t)] = ThreadCpuNs() - c0;
      done[static_cast<size_t>(t)] = n;
      sink[static_cast<size_t>(t) * 8] = x;
    });
  }
  return Measure(threads, ms, ready, stop, workers, done, cpu);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs run(threads) for 1 to maxThreads threads in turn, rounds times, and prints the medians:
// the rate, the CPU per query, how many cores the threads kept busy, the rate against 1 thread,
// and the rate n threads would reach with a core each (n x the 1-thread CPU per query over the
// n-thread CPU per query): what the code allows, whatever the machine gave it meanwhile.
template <class Run>
void Measure(const char* name, int rounds, int maxThreads, Run&& run) {
  std::vector<std::vector<double>> rates(static_cast<size_t>(maxThreads + 1)), cpus(rates.size()), busy(rates.size());
  for (int r = 0; r < rounds; ++r) {
    for (int threads = 1; threads <= maxThreads; ++threads) {
      const RunFigures f = run(threads);
      rates[static_cast<size_t>(threads)].push_back(f.rate);
      cpus[static_cast<size_t>(threads)].push_back(f.cpuPerQuery);
      busy[static_cast<size_t>(threads)].push_back(f.busy);
    }
  }
  const double oneRate = Median(rates[1]), oneCpu = Median(cpus[1]);
  for (int threads = 1; threads <= maxThreads; ++threads) {
    const double rate = Median(rates[static_cast<size_t>(threads)]);
    const double cpu = Median(cpus[static_cast<size_t>(threads)]);
    std::printf("%-16s %7d %12.0f %12.1f %10.2f %10.2f %12.2f\n", name, threads, rate, cpu,
                Median(busy[static_cast<size_t>(threads)]), oneRate > 0 ? rate / oneRate : 0,
                cpu > 0 ? threads * oneCpu / cpu : 0);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int ms = argc > 2 ? std::max(100, std::atoi(argv[2])) : 1500;
  const int maxThreads = argc > 3 ? std::min(CountingServer::kMaxThreads, std::max(2, std::atoi(argv[3]))) : 2;
  StartLogAndWinsock(nullptr);

  char dirTemplate[] = "/tmp/pipeline-threads-bench.XXXXXX";
  const char* made = mkdtemp(dirTemplate);
  if (made == nullptr) return 1;
  const std::string dir = made;
  const std::string domains = dir + "/domains/";
  if (system(("mkdir -p " + domains).c_str()) != 0) return 1;
  {
    std::ofstream zone(domains + "bench.test");
    zone << "$TTL 3600\n@ IN SOA ns1 admin ( 1 3600 900 604800 300 )\n@ IN NS ns1\nns1 IN A 127.0.0.1\n";
    for (int i = 1; i <= kNames; ++i) zone << "host" << i << " IN A 10.0." << i / 256 << "." << i % 256 << "\n";
  }
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 1; i <= kNames; ++i) queries.push_back(Query(i, static_cast<uint16_t>(i)));

  struct Scenario {
    const char* name;
    std::string settings;
    bool ring;
  } scenarios[] = {{"zone cache", "DNSDomainsDir " + domains + "\nDNSCacheTTL 3600\n", false},
                   {"response rings", "DNSCacheTTL 3600\n", true},
                   {"MYIP", "MyIPDomains bench.test\n", false}};

  std::printf("%d rounds of %d ms per thread count, alternating; medians (the machine has %u cores)\n", rounds, ms,
              std::thread::hardware_concurrency());
  std::printf("%-16s %7s %12s %12s %10s %10s %12s\n", "scenario", "threads", "queries/s", "CPU ns/query",
              "cores busy", "x 1 thread", "x, a core each");
  Measure("(arithmetic)", rounds, maxThreads, [&](int threads) { return Arithmetic(threads, ms); });
  int status = 0;
  for (const Scenario& sc : scenarios) {
    CountingServer server;
    SettingsMap map;
    ReadSettingsText(sc.settings, "", map);
    if (!server.ApplySettings(map, false)) {
      std::fprintf(stderr, "%s: settings refused\n", sc.name);
      return 1;
    }
    if (sc.ring) {  // every name's answer in the A ring
      for (int i = 0; i < kNames; ++i) {
        std::vector<uint8_t> a = Answer(queries[static_cast<size_t>(i)], i + 1);
        DnsHeader h;
        DnsQuestion q;
        DnsRecord records[DNSServer::kParsedRecords];
        char names[kDnsNameBufferSize];
        if (server.ParseAndLogResponse(static_cast<uint16_t>(a.size()), a.data(), &h, &q, records, names))
          server.Answers().Store(server.CacheTTL(), static_cast<uint16_t>(a.size()), a.data(), ResponseCache::KeyBits(a.data(), static_cast<uint16_t>(a.size())));
      }
    }
    Drive(server, queries, 1, 200);  // warm-up: the zone is read and cached, the buffers made
    Measure(sc.name, rounds, maxThreads, [&](int threads) { return Drive(server, queries, threads, ms); });
    if (server.Replies() == 0) {
      std::fprintf(stderr, "%s: no query was answered\n", sc.name);
      status = 1;
    }
  }
  if (system(("rm -rf " + dir).c_str()) != 0) status = 1;
  StopLogAndWinsock();
  ReleasePacketPools();
  return status;
}
