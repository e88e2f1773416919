// Figures for the client IP lists with one million entries, IPv4 against IPv6: loading the list
// from a text and from a file, and checks per second through the pipeline's call (a client socket
// address) for clients that hit an exact entry, clients that fall in a network, clients that match
// nothing (every network length is probed) and a mix; also IPv4-mapped clients and IPv6 clients
// of lists that hold IPv4 entries only. Each check figure is the best of five rounds, in CPU time.
//
//   build/bench/ip_access_bench [entries]     (default 1000000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acl/ip_access_control.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// CPU time of this thread: the checks are timed by it, so that time the machine gives to other
// processes does not count.
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

struct Random {
  uint64_t state;
  uint64_t Next() {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

std::string Text4(uint32_t host) {
  in_addr a;
  a.s_addr = htonl(host);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

std::string Text6(const uint8_t bytes[16]) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes, buf, sizeof(buf));
  return buf;
}

// A client socket address of either family, 28 bytes, so that a million of them stay compact.
union ClientAddress {
  sockaddr sa;
  sockaddr_in in;
  sockaddr_in6 in6;
};

ClientAddress Client4(uint32_t host, uint16_t port) {
  ClientAddress s;
  std::memset(&s, 0, sizeof(s));
  s.in.sin_family = AF_INET;
  s.in.sin_addr.s_addr = htonl(host);
  s.in.sin_port = htons(port);
  return s;
}

ClientAddress Client6(const uint8_t bytes[16], uint16_t port) {
  ClientAddress s;
  std::memset(&s, 0, sizeof(s));
  s.in6.sin6_family = AF_INET6;
  std::memcpy(&s.in6.sin6_addr, bytes, 16);
  s.in6.sin6_port = htons(port);
  return s;
}

// One family's case: the allow list text (exact entries, then networks of several lengths), the
// deny list text, and the clients of each kind.
struct Case {
  std::string allow;
  std::string deny;
  std::vector<ClientAddress> exactHits, networkHits, misses, mixed;
};

constexpr int kClients = 1 << 20;

// IPv4: exact entries in 10.0.0.0/8, networks of 6 lengths elsewhere, deny 10.1.0.0/16.
Case MakeCase4(int entries) {
  Case c;
  Random r{4};
  std::vector<uint32_t> exact;
  exact.reserve(entries);
  while (static_cast<int>(exact.size()) < entries) {
    uint32_t h = 0x0A000000u | static_cast<uint32_t>(r.Next() & 0xFFFFFF);
    if ((h >> 16) != 0x0A01) exact.push_back(h);  // outside the denied /16
  }
  for (uint32_t h : exact) c.allow += Text4(h) + "\n";
  // Networks wide enough that their clients are as scattered as the IPv6 ones.
  c.allow += "32.0.0.0/5\n48.0.0.0/6\n52.0.0.0/7\n56.0.0.0/8\n57.0.0.0/9\n100.64.0.0/10\n";
  c.deny = "10.1.0.0/16\n";
  const uint32_t nets[] = {0x20000000u, 0x30000000u, 0x34000000u, 0x38000000u, 0x39000000u, 0x64400000u};
  const uint32_t spans[] = {1u << 27, 1u << 26, 1u << 25, 1u << 24, 1u << 23, 1u << 22};
  for (int i = 0; i < kClients; ++i) {
    c.exactHits.push_back(Client4(exact[r.Next() % exact.size()], 4000));
    int n = static_cast<int>(r.Next() % 6);
    c.networkHits.push_back(Client4(nets[n] + static_cast<uint32_t>(r.Next() % spans[n]), 4000));
    c.misses.push_back(Client4(0x50000000u | static_cast<uint32_t>(r.Next() & 0xFFFFFFF), 4000));  // 80.0.0.0/4
  }
  for (int i = 0; i < kClients; ++i) {
    int k = static_cast<int>(r.Next() % 3);
    c.mixed.push_back(k == 0 ? c.exactHits[i] : k == 1 ? c.networkHits[i] : c.misses[i]);
  }
  return c;
}

// IPv6: exact entries in 2001:db8::/32, networks of 6 lengths elsewhere, deny 2001:db8:1::/48.
Case MakeCase6(int entries) {
  Case c;
  Random r{6};
  std::vector<std::array<uint8_t, 16>> exact(entries);
  for (auto& a : exact) {
    uint64_t x = r.Next(), y = r.Next();
    a = {0x20, 0x01, 0x0d, 0xb8};
    for (int i = 4; i < 16; ++i) a[i] = static_cast<uint8_t>((i < 10 ? x >> (8 * (i - 4)) : y >> (8 * (i - 10))));
    if (a[4] == 0 && a[5] == 1) a[5] = 2;  // outside the denied /48
  }
  for (const auto& a : exact) c.allow += Text6(a.data()) + "\n";
  c.allow += "2a00::/16\n2001:db9::/32\n2001:dba:1::/48\n2001:dbb:1:200::/56\n2001:dbc:1:2::/64\nfd00::1:0:0/96\n";
  c.deny = "2001:db8:1::/48\n";
  struct Net {
    uint8_t bytes[16];
    int prefix;
  } nets[] = {
      {{0x2a, 0x00}, 16},
      {{0x20, 0x01, 0x0d, 0xb9}, 32},
      {{0x20, 0x01, 0x0d, 0xba, 0x00, 0x01}, 48},
      {{0x20, 0x01, 0x0d, 0xbb, 0x00, 0x01, 0x02, 0x00}, 56},
      {{0x20, 0x01, 0x0d, 0xbc, 0x00, 0x01, 0x00, 0x02}, 64},
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 96},
  };
  auto fill = [&](uint8_t* bytes, int prefix) {  // random host bits after the prefix
    for (int bit = prefix; bit < 128; ++bit)
      if (r.Next() & 1) bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  };
  for (int i = 0; i < kClients; ++i) {
    c.exactHits.push_back(Client6(exact[r.Next() % exact.size()].data(), 4000));
    const Net& n = nets[r.Next() % 6];
    uint8_t b[16];
    std::memcpy(b, n.bytes, 16);
    fill(b, n.prefix);
    c.networkHits.push_back(Client6(b, 4000));
    uint8_t m[16] = {0x30, 0x00};  // 3000::/16: nothing listed
    fill(m, 16);
    c.misses.push_back(Client6(m, 4000));
  }
  for (int i = 0; i < kClients; ++i) {
    int k = static_cast<int>(r.Next() % 3);
    c.mixed.push_back(k == 0 ? c.exactHits[i] : k == 1 ? c.networkHits[i] : c.misses[i]);
  }
  return c;
}

// One pass over the clients: millions of checks a second of CPU time. `expect` is the verdict every client
// should get (-1: mixed).
double Rate(const IPAccessControl& control, const std::vector<ClientAddress>& clients, int expect) {
  size_t allowed = 0;
  double start = ThreadSeconds();
  for (const auto& c : clients) {
    uint16_t port = ntohs(c.sa.sa_family == AF_INET6 ? c.in6.sin6_port : c.in.sin_port);
    allowed += control.IsClientAllowed(&c.sa, port);
  }
  double rate = clients.size() / (ThreadSeconds() - start) / 1e6;
  if (expect >= 0 && allowed != (expect ? clients.size() : 0))
    std::printf("  (unexpected: %zu of %zu allowed)\n", allowed, clients.size());
  return rate;
}

// Loads both lists of a case into the control, from the text and then again from a file; the
// seconds each load took.
void Load(IPAccessControl& control, const Case& c, const char* dir, const char* name, double* text, double* file) {
  control.SetOrder("AllowDeny");
  auto start = Clock::now();
  control.SetAllowList(c.allow.c_str());
  *text = Seconds(start);
  control.SetDenyList(c.deny.c_str());
  std::string path = std::string(dir) + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(c.allow.data(), 1, c.allow.size(), f);
    std::fclose(f);
  }
  start = Clock::now();
  control.LoadListFile(path.c_str(), true);
  *file = Seconds(start);
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (entries < 1) entries = 1;
  char dir[] = "/tmp/ip-access-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;

  Case c4 = MakeCase4(entries);
  Case c6 = MakeCase6(entries);
  std::printf("allow lists: %d exact entries + 6 networks of 6 lengths; deny list: 1 network; Allow,Deny\n",
              entries);
  std::printf("list text: IPv4 %.1f MB, IPv6 %.1f MB; %d clients of each kind\n\n", c4.allow.size() / 1e6,
              c6.allow.size() / 1e6, kClients);
  IPAccessControl v4, v6;
  double text4, file4, text6, file6;
  Load(v4, c4, dir, "allow4.txt", &text4, &file4);
  Load(v6, c6, dir, "allow6.txt", &text6, &file6);
  std::printf("%-34s %9s %9s %7s\n", "", "IPv4", "IPv6", "v6/v4");
  std::printf("%-34s %7.2f s %7.2f s %7.2f\n", "load from text", text4, text6, text6 / text4);
  std::printf("%-34s %7.2f s %7.2f s %7.2f\n", "load from file", file4, file6, file6 / file4);
  // The two families take turns, five rounds each, so that both meet the same machine; the best
  // round of each counts.
  struct Kind {
    const char* what;
    const std::vector<ClientAddress>& clients4;
    const std::vector<ClientAddress>& clients6;
    int expect;
  } kinds[] = {
      {"checks, exact entry hit", c4.exactHits, c6.exactHits, 1},
      {"checks, network hit", c4.networkHits, c6.networkHits, 1},
      {"checks, no match", c4.misses, c6.misses, 0},
      {"checks, mixed thirds", c4.mixed, c6.mixed, -1},
  };
  for (const auto& k : kinds) {
    double best4 = 0, best6 = 0;
    for (int round = 0; round < 5; ++round) {
      best4 = std::max(best4, Rate(v4, k.clients4, k.expect));
      best6 = std::max(best6, Rate(v6, k.clients6, k.expect));
    }
    std::printf("%-34s %5.2f M/s %5.2f M/s %7.2f   (%.0f ns, %.0f ns a check)\n", k.what, best4, best6,
                best6 / best4, 1e3 / best4, 1e3 / best6);
  }
  std::printf("\n");

  // IPv4-mapped clients take the IPv4 road; IPv6 clients of IPv4-only lists meet empty IPv6 maps.
  {
    IPAccessControl control;
    control.SetOrder("AllowDeny");
    control.SetAllowList(c4.allow.c_str());
    std::vector<ClientAddress> mapped;
    for (const auto& c : c4.mixed) {
      uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      std::memcpy(b + 12, &c.in.sin_addr, 4);
      mapped.push_back(Client6(b, 4000));
    }
    double plain = 0, viaMapped = 0, none = 0;
    for (int round = 0; round < 5; ++round) {
      plain = std::max(plain, Rate(control, c4.mixed, -1));
      viaMapped = std::max(viaMapped, Rate(control, mapped, -1));
      none = std::max(none, Rate(control, c6.mixed, 0));
    }
    std::printf("IPv4 lists, mixed IPv4 clients:           %.2f M/s\n", plain);
    std::printf("IPv4 lists, the same as IPv4-mapped:      %.2f M/s\n", viaMapped);
    std::printf("IPv4 lists, IPv6 clients (no IPv6 entry): %.2f M/s\n", none);
  }
  rmdir(dir);
  return 0;
}
