// The reply target: requests of a UDP engine and a TCP engine are kept as targets in one table
// (as forward slots keep them) and answered later from another thread, each over its own
// transport; a TCP target whose connection has closed, and an empty target, send nothing.
#include "net/reply_target.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../log_capture.h"
#include "net/udp_engine.h"
#include "shell/log.h"
#include "tcp_test_client.h"

namespace {

using tcp_test::Endpoint;

// What a forward slot would keep: how to reply, and the request.
struct Pending {
  ReplyTarget target;
  std::string request;
};

struct Table {
  UdpEngine* udp = nullptr;
  TcpEngine* tcp = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Pending> pending;

  void Keep(const ReplyTarget& target, const uint8_t* data, uint16_t length) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      pending.push_back(Pending{target, std::string(reinterpret_cast<const char*>(data), length)});
    }
    changed.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return pending.size() >= count; });
  }
};

void OnDatagram(void* context, int socket, const sockaddr* remote, const AddressRecord* local, uint16_t length,
                uint8_t* data) {
  auto* t = static_cast<Table*>(context);
  t->Keep(ReplyTarget::Udp(t->udp, socket, remote, local), data, length);
}

void OnMessage(void* context, TcpConnectionId connection, const sockaddr* remote, const AddressRecord* local,
               uint16_t length, uint8_t* data) {
  auto* t = static_cast<Table*>(context);
  t->Keep(ReplyTarget::Tcp(t->tcp, connection, remote, local), data, length);
}

class ReplyTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.udp = &udp_;
    table_.tcp = &tcp_;
    udp_.SetHandler(OnDatagram);
    tcp_.SetHandler(OnMessage);
    AddressRecord loopback;
    TextToAddress("127.0.0.1", &loopback);
    ASSERT_TRUE(tcp_.Start(&loopback, AF_INET, 0, nullptr, 0));
    port_ = tcp_test::PortOf(tcp_.MainAddress());
    ASSERT_TRUE(udp_.Start(&loopback, AF_INET, port_, nullptr, 0));  // the same port, as a server has
  }
  void TearDown() override {
    tcp_.Stop();
    udp_.Stop();
  }

  test_support::LogCapture log_;  // first: the log outlives the engines
  Table table_;
  UdpEngine udp_{&table_};
  TcpEngine tcp_{&table_};
  uint16_t port_ = 0;
};

TEST_F(ReplyTargetTest, TargetsOfBothTransportsAreAnsweredLaterFromAnotherThread) {
  // One UDP client and one TCP client, two requests each.
  int udpClient = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketAddress server = Endpoint("127.0.0.1", port_);
  tcp_test::Client tcpClient("127.0.0.1", port_);
  ASSERT_TRUE(tcpClient.Connected());
  ASSERT_EQ(sendto(udpClient, "u1", 2, 0, &server.sa, sizeof(server.in4)), 2);
  ASSERT_TRUE(tcpClient.Send("t1"));
  ASSERT_EQ(sendto(udpClient, "u2", 2, 0, &server.sa, sizeof(server.in4)), 2);
  ASSERT_TRUE(tcpClient.Send("t2"));
  ASSERT_TRUE(table_.WaitFor(4));

  std::thread answerer([&] {
    std::lock_guard<std::mutex> guard(table_.mutex);
    for (auto it = table_.pending.rbegin(); it != table_.pending.rend(); ++it) {
      const std::string reply = std::string(TransportName(it->target.transport)) + " answer to " + it->request;
      EXPECT_TRUE(it->target.Send(reply.data(), static_cast<uint32_t>(reply.size())));
      EXPECT_EQ(tcp_test::Text(&it->target.client.sa), "127.0.0.1");
      EXPECT_EQ(tcp_test::Text(it->target.local), "127.0.0.1");
    }
  });
  answerer.join();

  std::string reply;
  ASSERT_TRUE(tcpClient.Read(&reply));
  EXPECT_EQ(reply, "TCP answer to t2");
  ASSERT_TRUE(tcpClient.Read(&reply));
  EXPECT_EQ(reply, "TCP answer to t1");
  std::vector<std::string> datagrams;
  for (int i = 0; i < 2; ++i) {
    pollfd p{udpClient, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buffer[100];
    ssize_t n = recv(udpClient, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    datagrams.emplace_back(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(datagrams, (std::vector<std::string>{"UDP answer to u2", "UDP answer to u1"}));
  close(udpClient);

  // The TCP client goes away: its targets stay safe and send nothing.
  tcpClient.Close();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000 && tcp_.GetStats().open != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return tcp_.GetStats().open == 0;
  }());
  std::lock_guard<std::mutex> guard(table_.mutex);
  for (const Pending& p : table_.pending) {
    if (p.target.transport != Transport::kTcp) continue;
    EXPECT_FALSE(p.target.Send("late", 4));
    p.target.Drop();
  }
}

TEST_F(ReplyTargetTest, AnEmptyTargetSendsNothingAndEachTransportHasItsLimit) {
  ReplyTarget none;
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(none.Send("x", 1));
  none.Drop();
  EXPECT_EQ(none.MaxReply(), 0u);
  EXPECT_STREQ(TransportName(none.transport), "none");

  SocketAddress client = Endpoint("127.0.0.1", 9);
  AddressRecord local;
  TextToAddress("127.0.0.1", &local);
  ReplyTarget udp = ReplyTarget::Udp(&udp_, -1, &client.sa, &local);
  ReplyTarget tcp = ReplyTarget::Tcp(&tcp_, TcpConnectionId{}, &client.sa, &local);
  EXPECT_EQ(udp.MaxReply(), kMaxDatagram);
  EXPECT_EQ(tcp.MaxReply(), kStreamMaxMessage);
  EXPECT_FALSE(tcp.Send("x", 1));  // names no connection
  EXPECT_TRUE(ReplyTarget::Udp(nullptr, -1, &client.sa, &local).Empty());
  udp.Clear();
  EXPECT_TRUE(udp.Empty());
  // Small enough to sit in every forward slot.
  EXPECT_LE(sizeof(ReplyTarget), 64u);
}

}  // namespace
