// Measures the TCP engine with many idle connections on loopback: opens N connections (default
// 10,000, from 127.1.x.y so that the per-client limit of 20 holds) that send nothing, fills the
// table to its limit, and prints the engine's memory (the resident set of the engine's process;
// the idle clients live in a child process) and the system's TCP socket memory, how long one more
// client waits for an answer while the table is full (it takes the place of the longest idle
// connection), the round-trip time of echoed queries beside the idle crowd, and how long the idle
// timeout takes to close them all.
//
// Usage: build/bench/tcp_engine_bench [connections] [idle-timeout-seconds]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/stream_socket.h"
#include "net/tcp_engine.h"
#include "shell/log.h"

namespace {

using Clock = std::chrono::steady_clock;

void Echo(void* context, TcpConnectionId id, const sockaddr*, const AddressRecord*, uint16_t length, uint8_t* data) {
  static_cast<TcpEngine*>(context)->Send(id, data, length);
}

long ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// "TCP: inuse N orphan N tw N alloc N mem N" (mem in pages).
std::string SocketStats() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("TCP:", 0) == 0) return line;
  return "?";
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Connect(uint16_t port, uint32_t from, bool blocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(from);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

bool RoundTrip(int fd, const std::string& message) {
  std::string framed(2, '\0');
  PutStreamPrefix(reinterpret_cast<uint8_t*>(&framed[0]), static_cast<uint16_t>(message.size()));
  framed += message;
  if (send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) return false;
  std::string got(framed.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    ssize_t n = recv(fd, &got[have], got.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return got == framed;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 10000;
  const uint32_t idleSeconds = argc > 2 ? static_cast<uint32_t>(std::atol(argv[2])) : 10;
  StartLogAndWinsock(nullptr);

  TcpEngine echoing(&echoing);  // the callback context is the engine itself
  echoing.SetHandler(Echo);
  TcpLimits limits;
  limits.maxConnections = count;
  limits.idleTimeoutMs = idleSeconds * 1000;
  AddressRecord loopback;
  TextToAddress("127.0.0.1", &loopback);
  const long rssIdle = ResidentKb();
  if (!echoing.Start(&loopback, AF_INET, 0, nullptr, 0, limits)) return 1;
  const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(echoing.MainAddress())->sin_port);

  const long rssBefore = ResidentKb();
  std::printf("connections %u, idle timeout %u s, per client %u\n", count, idleSeconds, limits.maxPerClient);
  std::printf("started: engine rss %ld kB (+%ld kB for the table of %u connections); %s\n", rssBefore,
              rssBefore - rssIdle, count, SocketStats().c_str());

  // The idle clients live in a child process (each process has its own limit of open files):
  // twenty connections from each of 127.1.0.0, 127.1.0.1, ... It reports how many it opened, then
  // holds them until told to go.
  int opened[2], release[2];
  if (pipe(opened) != 0 || pipe(release) != 0) return 1;
  const auto openStart = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    RaiseOpenFileLimit(count + 100);
    std::vector<int> idle;
    for (uint32_t i = 0; i < count; ++i) {
      int fd = Connect(port, (127u << 24) | (1u << 16) | (i / limits.maxPerClient), false);
      if (fd < 0) break;
      idle.push_back(fd);
    }
    uint32_t n = static_cast<uint32_t>(idle.size());
    if (write(opened[1], &n, sizeof(n)) != sizeof(n)) _exit(1);
    char go;
    if (read(release[0], &go, 1) < 0) _exit(1);
    _exit(0);
  }
  uint32_t clients = 0;
  if (child < 0 || read(opened[0], &clients, sizeof(clients)) != sizeof(clients)) return 1;
  while (echoing.GetStats().accepted + echoing.GetStats().refused < clients &&
         Clock::now() - openStart < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  TcpEngine::Stats s = echoing.GetStats();
  std::printf("opened %u idle connections in %.0f ms: open %u, refused %llu\n", clients, Ms(Clock::now() - openStart),
              s.open, static_cast<unsigned long long>(s.refused));
  const long rssFull = ResidentKb();
  std::printf("full: engine rss %ld kB (+%ld kB, %.0f bytes per connection); %s\n", rssFull, rssFull - rssBefore,
              clients == 0 ? 0.0 : 1024.0 * static_cast<double>(rssFull - rssBefore) / clients, SocketStats().c_str());

  // One more client while the table is full.
  const auto newStart = Clock::now();
  int fresh = Connect(port, (127u << 24) | (2u << 16) | 1u, true);
  const bool answered = fresh >= 0 && RoundTrip(fresh, "a query from a new client");
  std::printf("new client with the table full: %s in %.2f ms (evicted %llu)\n", answered ? "answered" : "NOT ANSWERED",
              Ms(Clock::now() - newStart), static_cast<unsigned long long>(echoing.GetStats().evicted));

  // Round trips beside the idle crowd.
  std::vector<double> times;
  for (int i = 0; i < 1000 && fresh >= 0; ++i) {
    const auto t = Clock::now();
    if (!RoundTrip(fresh, "query " + std::to_string(i))) break;
    times.push_back(Ms(Clock::now() - t) * 1000.0);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty())
    std::printf("echo round trip over %zu queries: median %.0f us, 99th %.0f us, max %.0f us\n", times.size(),
                times[times.size() / 2], times[times.size() * 99 / 100], times.back());
  if (fresh >= 0) close(fresh);

  // The idle timeout closes the crowd.
  const auto waitStart = Clock::now();
  while (echoing.GetStats().open > 0 && Clock::now() - waitStart < std::chrono::seconds(idleSeconds * 3 + 10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s = echoing.GetStats();
  std::printf("idle timeout: open %u after %.1f s (closed by timeout %llu), buffered %zu bytes\n", s.open,
              Ms(Clock::now() - waitStart) / 1000.0, static_cast<unsigned long long>(s.idleClosed), s.bufferedBytes);
  if (write(release[1], "x", 1) != 1) return 1;
  waitpid(child, nullptr, 0);
  echoing.Stop();
  std::printf("after: rss %ld kB; %s\n", ResidentKb(), SocketStats().c_str());
  StopLogAndWinsock();
  return answered ? 0 : 1;
}
