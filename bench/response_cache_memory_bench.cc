// Memory and speed of the cache of forwarded answers: 100,000 and 1,000,000 distinct answers (an
// A answer of a browser's mix, about 60 bytes, and an HTTPS answer of about 80) stored under a
// bound large enough to keep them all, then each looked up once. Prints the resident memory the
// entries added (VmRSS before and after, the answer's own bytes taken off: the overhead of an
// entry, target at most 200 bytes) and the store and lookup time. Also: a cache created and never
// used (DNSCacheTTL 0) costs what.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_message.h"
#include "server/response_cache.h"

namespace {

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void PutName(std::vector<uint8_t>& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

std::vector<uint8_t> Query(const std::string& name, uint16_t type) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  PutName(m, name);
  m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return m;
}

std::vector<uint8_t> AnswerTo(const std::string& name, uint16_t type) {
  std::vector<uint8_t> m = Query(name, type);
  m[2] = 0x81;
  m[3] = 0x80;
  m[7] = 1;
  m.insert(m.end(), {0xC0, 0x0C, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0x0E, 0x10});
  if (type == DNS_TYPE_A) {
    m.insert(m.end(), {0, 4, 192, 0, 2, 1});
  } else {  // HTTPS 1 . alpn=h2,h3
    const uint8_t data[] = {0, 1, 0, 0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3'};
    m.insert(m.end(), {0, sizeof(data)});
    m.insert(m.end(), data, data + sizeof(data));
  }
  return m;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main() {
  {
    // A hundred caches never used, for a figure above the noise of the page counts.
    std::vector<std::unique_ptr<ResponseCache>> unused;
    const long bare = RssKb();
    for (int i = 0; i < 100; ++i) unused.push_back(std::make_unique<ResponseCache>());
    std::printf("a cache never used (DNSCacheTTL 0): %.1f KB resident\n", static_cast<double>(RssKb() - bare) / 100);
  }
  std::printf("| answers | answer bytes (avg) | RSS added MB | overhead bytes/entry | counted bytes/entry | store ns/answer | lookup ns/answer |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int n : {100000, 1000000}) {
    ResponseCache cache;
    cache.SetMaxBytes(64ull << 30);
    std::vector<std::vector<uint8_t>> queries;
    queries.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      queries.push_back(Query("host" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com",
                              i % 2 ? static_cast<uint16_t>(65) : static_cast<uint16_t>(DNS_TYPE_A)));
    std::vector<std::vector<uint8_t>> answers;
    answers.reserve(static_cast<size_t>(n));
    uint64_t answerBytes = 0;
    for (int i = 0; i < n; ++i) {
      answers.push_back(AnswerTo("host" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com",
                                 i % 2 ? static_cast<uint16_t>(65) : static_cast<uint16_t>(DNS_TYPE_A)));
      answerBytes += answers.back().size();
    }
    const long before = RssKb();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
      cache.Store(600, static_cast<uint16_t>(answers[i].size()), answers[i].data(), 0);
    const auto t1 = std::chrono::steady_clock::now();
    const long after = RssKb();
    std::vector<uint8_t> buffer(kDnsMaxMessage);
    int hits = 0;
    const auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      std::memcpy(buffer.data(), queries[i].data(), queries[i].size());
      uint16_t length = static_cast<uint16_t>(queries[i].size());
      hits += cache.Lookup(600, &length, buffer.data()) == ResponseCache::Result::kHit;
    }
    const auto t3 = std::chrono::steady_clock::now();
    const ResponseCache::Stats stats = cache.GetStats();
    if (hits != n || stats.entries != static_cast<uint64_t>(n)) {
      std::printf("error: %d hits, %llu entries of %d\n", hits, static_cast<unsigned long long>(stats.entries), n);
      return 1;
    }
    const double added = static_cast<double>(after - before) * 1024.0;
    std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.0f | %.0f |\n", n, static_cast<double>(answerBytes) / n,
                added / 1048576.0, (added - static_cast<double>(answerBytes)) / n,
                static_cast<double>(stats.bytes) / n - static_cast<double>(answerBytes) / n, Seconds(t0, t1) * 1e9 / n,
                Seconds(t2, t3) * 1e9 / n);
  }
  return 0;
}
