// Settings re-applied while a running server answers: a real server on loopback, a real upstream
// socket, a client thread and a thread that applies the settings again and again (as the
// database-backed server does). Every local and forwarded answer must still arrive, a denied name
// must still get nothing, and under ThreadSanitizer no access may race.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/settings_file.h"
#include "server/dns_server.h"
#include "shell/log.h"
#include "shell/platform.h"

namespace {

int BoundUdpSocket(uint16_t* port) {
  // Binds a UDP socket to loopback with port 0, so the system picks a free port, then reads that
  // port back with getsockname. The caller gets -1 when the socket or the bind fails.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t FreePort() {
  // The socket holding the port is closed at once, so the server can bind the port it reported.
  uint16_t port = 0;
  int fd = BoundUdpSocket(&port);
  close(fd);
  return port;
}

// A query for name (type A) with the given id.
std::vector<uint8_t> Query(const std::string& name, uint16_t id) {
  // The 12-byte header holds the id in network order and flags with recursion desired set. It asks
  // one question and gives zero answer, authority and additional records.
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // Using <= also emits the label after the last dot, so "x.evil.test" becomes 1 'x', 4 'evil', 4
  // 'test'.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The zero ends the name, followed by type 1 (A) and class 1 (IN), each two bytes.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Sends the query and waits up to timeoutMs for a reply with its id.
bool Exchange(int fd, uint16_t port, const std::vector<uint8_t>& q, int timeoutMs) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  uint8_t buffer[8192];
  // Replies with another id or without the response bit (0x80 in byte 2) are read and skipped;
  // late answers to earlier queries are among them. The wait starts over after each reply, and
  // false comes back only when timeoutMs passes with nothing to read.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n >= 4 && buffer[0] == q[0] && buffer[1] == q[1] && (buffer[2] & 0x80)) return true;
  }
}

TEST(SettingsReapply, RequestsAreAnsweredWhileSettingsAreAppliedAgain) {
  const std::string dir = ::testing::TempDir();
  const std::string log = dir + "reapply_" + std::to_string(getpid()) + ".log";
  const std::string access[2] = {dir + "reapply_a_" + std::to_string(getpid()) + ".log",
                                 dir + "reapply_b_" + std::to_string(getpid()) + ".log"};
  StartLogAndWinsock(log.c_str());

  // The upstream: answers every query with itself, flagged as a response.
  uint16_t upstreamPort = 0;
  int upstream = BoundUdpSocket(&upstreamPort);
  ASSERT_GE(upstream, 0);
  std::atomic<bool> done{false};
  // The reply is the query itself with the response bit set. It carries no records, but that is
  // enough for Exchange to count a forwarded answer.
  std::thread upstreamThread([&] {
    uint8_t buffer[8192];
    while (!done) {
      pollfd p{upstream, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from;
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(upstream, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      buffer[2] |= 0x80;
      sendto(upstream, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });

  const uint16_t port = FreePort();
  // Each round varies settings that can change while the server runs. The access log alternates
  // between two files, and Log is yes every third round. The timeout is 5 or 6 seconds, and the
  // cache TTL 0 or 60.
  auto settingsText = [&](int round) {
    char text[2048];
    std::snprintf(text, sizeof(text),
                  "SrvIP 127.0.0.1\nSrvPort %u\nSrvPort2 %u\nDNSHost 127.0.0.1\nDNSPort %u\n"
                  "AllowExternalDomains yes\nMyIPDomains myip.test\nDecodeIPDomains myip.test\n"
                  "DeniedDomains evil.test\nAllowedDomains myip.test,zone.test,evil.test\n"
                  "DenyFrom 10.0.0.0/8\nAccessLogFile %s\nLog %s\nDNSTimeout %d\nDNSCacheTTL %d\n",
                  port, port, upstreamPort, access[round % 2].c_str(), round % 3 == 0 ? "yes" : "no",
                  5 + round % 2, round % 2 ? 60 : 0);
    SettingsMap map;
    EXPECT_TRUE(ReadSettingsText(text, "", map));
    return map;
  };

  DNSServer server(nullptr);
  ASSERT_TRUE(server.ApplySettings(settingsText(1), false));
  Event stop;
  gProcessStopEvent = &stop;
  ThreadContext context(0);
  std::thread run([&] { server.Run(&context); });
  // Waits up to 500 × 10 ms = 5 seconds for the server to report that it has started.
  for (int i = 0; i < 500 && !server.Started(); ++i) usleep(10000);
  ASSERT_TRUE(server.Started());

  std::atomic<int> applied{0};
  // Runs up to 400 reload applications, 1 ms apart, counting those where ApplySettings succeeds.
  // Setting done from the main thread ends the loop early.
  std::thread reapply([&] {
    for (int round = 0; !done && round < 400; ++round) {
      if (server.ApplySettings(settingsText(round), true)) ++applied;
      usleep(1000);
    }
  });

  uint16_t clientPort = 0;
  int client = BoundUdpSocket(&clientPort);
  int local = 0, forwarded = 0, denied = 0;
  // Of 600 queries, 200 ask local names under myip.test and 200 ask zone.test names that go
  // upstream. Of the other 200, only every tenth (i = 2, 32, …, 572, 20 in all) asks the denied
  // name, with a 20 ms wait. This spares the test 200 full waits on queries that must go
  // unanswered.
  for (int i = 0; i < 600; ++i) {
    const uint16_t id = static_cast<uint16_t>(i + 1);
    switch (i % 3) {
      case 0: local += Exchange(client, port, Query("h" + std::to_string(i) + ".myip.test", id), 2000); break;
      case 1: forwarded += Exchange(client, port, Query("f" + std::to_string(i) + ".zone.test", id), 2000); break;
      default: if (i % 30 == 2) denied += Exchange(client, port, Query("x.evil.test", id), 20);
    }
  }
  // done stops the reapply loop and the upstream loop, and the stop event ends Run. The global
  // stop event pointer is cleared only after Run has returned.
  done = true;
  reapply.join();
  stop.Set();
  run.join();
  upstreamThread.join();
  gProcessStopEvent = nullptr;
  close(client);
  close(upstream);
  StopLogAndWinsock();

  EXPECT_EQ(local, 200);
  EXPECT_EQ(forwarded, 200);
  EXPECT_EQ(denied, 0);
  EXPECT_GT(applied.load(), 0);
  std::remove(log.c_str());
  std::remove(access[0].c_str());
  std::remove(access[1].c_str());
}

}  // namespace
