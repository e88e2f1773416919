// The upstream TCP client against servers on loopback (a TCP engine, or a bare socket where the
// server must misbehave): answers with the upstream's address, pipelining and reuse of one
// connection, queries from several threads at once, a second connection when the first is full
// and queries that wait for room beyond the limits (and their time-out), an upstream that closes
// with queries unanswered (sent once more), one that never answers, one that refuses, one whose
// connect never completes, and answers with an id that was not asked.
#include "net/tcp_upstream.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../log_capture.h"
#include "net/tcp_engine.h"
#include "shell/log.h"
#include "tcp_test_client.h"

namespace {

using tcp_test::Endpoint;
using tcp_test::PortOf;
using tcp_test::Text;

// A query or answer: a two-byte id, then text.
std::string Message(uint16_t id, const std::string& text) {
  std::string m(2, '\0');
  m[0] = static_cast<char>(id >> 8);
  m[1] = static_cast<char>(id & 0xff);
  return m + text;
}

struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::vector<std::string> from;

  bool WaitFor(size_t count, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return seen.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size();
  }
};

void TakeAnswer(void* context, int, const sockaddr* upstream, const AddressRecord*, uint16_t length, uint8_t* data) {
  auto* a = static_cast<Answers*>(context);
  {
    std::lock_guard<std::mutex> guard(a->mutex);
    a->seen.emplace_back(reinterpret_cast<char*>(data), length);
    a->from.push_back(Text(upstream) + ":" + std::to_string(PortOf(upstream)));
  }
  a->changed.notify_all();
}

// The fake upstream: a TCP engine whose answer policy a test sets. By default it answers at once
// with "answer to " and the query's text under the query's id.
struct Upstream {
  TcpEngine engine{this};
  std::function<void(TcpConnectionId, const std::string&)> onQuery;
  std::mutex mutex;
  std::vector<std::pair<TcpConnectionId, std::string>> queries;

  ~Upstream() { engine.Stop(); }  // before the members its thread writes go

  static void Handle(void* context, TcpConnectionId id, const sockaddr*, const AddressRecord*, uint16_t length,
                     uint8_t* data) {
    auto* u = static_cast<Upstream*>(context);
    std::string q(reinterpret_cast<char*>(data), length);
    {
      std::lock_guard<std::mutex> guard(u->mutex);
      u->queries.emplace_back(id, q);
    }
    if (u->onQuery) {
      u->onQuery(id, q);
      return;
    }
    std::string a = q.substr(0, 2) + "answer to " + q.substr(2);
    u->engine.Send(id, a.data(), static_cast<uint32_t>(a.size()));
  }
  bool Start(const TcpLimits& limits = TcpLimits()) {
    engine.SetHandler(Handle);
    AddressRecord loopback;
    TextToAddress("127.0.0.1", &loopback);
    return engine.Start(&loopback, AF_INET, 0, nullptr, 0, limits);
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return queries.size();
  }
  const sockaddr* Address() { return engine.MainAddress(); }
};

bool Eventually(const std::function<bool()>& condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A bare listening socket on 127.0.0.1 for upstreams that misbehave.
struct BareServer {
  int fd = -1;
  uint16_t port = 0;
  explicit BareServer(int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress a = Endpoint("127.0.0.1", 0);
    bind(fd, &a.sa, sizeof(a.in4));
    listen(fd, backlog);
    socklen_t length = sizeof(a);
    getsockname(fd, &a.sa, &length);
    port = PortOf(&a.sa);
  }
  ~BareServer() { close(fd); }
  int Accept(int timeoutMs = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return -1;
    return accept(fd, nullptr, nullptr);
  }
};

// Reads one framed message from a blocking socket.
bool ReadFramed(int fd, std::string* message) {
  uint8_t prefix[2];
  if (recv(fd, prefix, 2, MSG_WAITALL) != 2) return false;
  message->resize((prefix[0] << 8) | prefix[1]);
  return recv(fd, &(*message)[0], message->size(), MSG_WAITALL) == static_cast<ssize_t>(message->size());
}

class TcpUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.SetHandler(TakeAnswer);
  }
  void TearDown() override {
    client_.Stop();
  }
  bool Send(const sockaddr* to, const std::string& query) {
    return client_.SendTo(to, query.data(), static_cast<uint32_t>(query.size()));
  }

  test_support::LogCapture log_;  // first: the log outlives the engines
  Answers answers_;
  TcpUpstream client_{&answers_};
};

TEST_F(TcpUpstreamTest, PipelinedQueriesShareOneConnectionAndAnswersMayComeOutOfOrder) {
  Upstream upstream;
  upstream.onQuery = [](TcpConnectionId, const std::string&) {};  // answered below, in reverse
  ASSERT_TRUE(upstream.Start());
  ASSERT_TRUE(client_.Start());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Send(upstream.Address(), Message(static_cast<uint16_t>(100 + i), "q" + std::to_string(i))));
  ASSERT_TRUE(Eventually([&] { return upstream.Count() == 10; }));
  for (int i = 9; i >= 0; --i) {
    std::pair<TcpConnectionId, std::string> q;
    {
      std::lock_guard<std::mutex> guard(upstream.mutex);
      q = upstream.queries[static_cast<size_t>(i)];
    }
    EXPECT_EQ(q.second, Message(static_cast<uint16_t>(100 + i), "q" + std::to_string(i)));
    std::string a = q.second.substr(0, 2) + "a" + std::to_string(i);
    ASSERT_TRUE(upstream.engine.Send(q.first, a.data(), static_cast<uint32_t>(a.size())));
  }
  ASSERT_TRUE(answers_.WaitFor(10));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(answers_.seen[static_cast<size_t>(i)], Message(static_cast<uint16_t>(109 - i), "a" + std::to_string(9 - i)));
    EXPECT_EQ(answers_.from[static_cast<size_t>(i)], "127.0.0.1:" + std::to_string(PortOf(upstream.Address())));
  }
  const TcpUpstream::Stats s = client_.GetStats();
  EXPECT_EQ(s.connects, 1u);
  EXPECT_EQ(s.reused, 9u);
  EXPECT_EQ(s.answers, 10u);
  EXPECT_EQ(s.bufferedBytes, 0u);
  // Later queries still use the open connection.
  ASSERT_TRUE(Send(upstream.Address(), Message(7, "later")));
  std::pair<TcpConnectionId, std::string> q;
  ASSERT_TRUE(Eventually([&] { return upstream.Count() == 11; }));
  {
    std::lock_guard<std::mutex> guard(upstream.mutex);
    q = upstream.queries.back();
  }
  upstream.engine.Send(q.first, q.second.data(), static_cast<uint32_t>(q.second.size()));
  ASSERT_TRUE(answers_.WaitFor(11));
  EXPECT_EQ(client_.GetStats().connects, 1u);
}

// Queries from several threads at once while answers keep coming back: every query is taken by
// the client's thread, sent and answered, whatever the moment its wake comes at.
TEST_F(TcpUpstreamTest, QueriesFromSeveralThreadsWhileAnswersFlowAreAllAnswered) {
  Upstream upstream;  // answers at once
  ASSERT_TRUE(upstream.Start());
  ASSERT_TRUE(client_.Start());
  constexpr int kThreads = 4, kPerThread = 5000, kWindow = 64;
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int i = 0; i < kPerThread; ++i) {
        // At most kWindow queries unanswered in all: a stalled client stops the senders.
        while (sent.load() - static_cast<int>(answers_.Count()) >= kWindow) {
          if (std::chrono::steady_clock::now() > deadline) return;
          std::this_thread::yield();
        }
        const uint16_t id = static_cast<uint16_t>(t * kPerThread + i + 1);
        if (!Send(upstream.Address(), Message(id, "q"))) return;
        sent.fetch_add(1);
      }
    });
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(sent.load(), kThreads * kPerThread);
  EXPECT_TRUE(answers_.WaitFor(static_cast<size_t>(sent.load()), 10000));
  const TcpUpstream::Stats s = client_.GetStats();
  EXPECT_EQ(s.answers, static_cast<uint64_t>(sent.load()));
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_LE(s.connects, 4u);
}

TEST_F(TcpUpstreamTest, AFullConnectionOpensAnotherUpToTheLimitsAndTheRestWaitsForRoom) {
  Upstream upstream;
  upstream.onQuery = [](TcpConnectionId, const std::string&) {};  // answered below, one at a time
  ASSERT_TRUE(upstream.Start());
  TcpUpstreamLimits limits;
  limits.maxInFlight = 4;
  limits.connectionsPerUpstream = 2;
  ASSERT_TRUE(client_.Start(limits));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Send(upstream.Address(), Message(static_cast<uint16_t>(i + 1), "q")));
  ASSERT_TRUE(Eventually([&] { return upstream.Count() == 8 && client_.GetStats().waiting == 2; }));
  TcpUpstream::Stats s = client_.GetStats();
  EXPECT_EQ(s.connects, 2u);
  EXPECT_EQ(s.waited, 2u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(upstream.engine.GetStats().open, 2u);
  // Each answer leaves room for one waiting query, and they go out in the order they came.
  auto answer = [&](size_t index) {
    std::pair<TcpConnectionId, std::string> q;
    {
      std::lock_guard<std::mutex> guard(upstream.mutex);
      q = upstream.queries.at(index);
    }
    upstream.engine.Send(q.first, q.second.data(), static_cast<uint32_t>(q.second.size()));
  };
  answer(0);
  ASSERT_TRUE(Eventually([&] { return upstream.Count() == 9; }));
  answer(5);
  ASSERT_TRUE(Eventually([&] { return upstream.Count() == 10; }));
  {
    std::lock_guard<std::mutex> guard(upstream.mutex);
    EXPECT_EQ(upstream.queries[8].second, Message(9, "q"));
    EXPECT_EQ(upstream.queries[9].second, Message(10, "q"));
  }
  ASSERT_TRUE(answers_.WaitFor(2));
  s = client_.GetStats();
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.connects, 2u);  // the waiting queries took the room of the answered ones
  EXPECT_EQ(s.dropped, 0u);
  for (size_t i = 1; i < 10; ++i)
    if (i != 5) answer(i);
  ASSERT_TRUE(answers_.WaitFor(10));
  EXPECT_TRUE(Eventually([&] { return client_.GetStats().bufferedBytes == 0; }));

  // Waiting queries count against the bound of bytes held: past it a query is refused at once.
  client_.Stop();
  limits.maxInFlight = 1;
  limits.connectionsPerUpstream = 1;
  limits.maxBufferedBytes = 100;
  ASSERT_TRUE(client_.Start(limits));
  const size_t before = upstream.Count();
  EXPECT_TRUE(Send(upstream.Address(), Message(11, std::string(38, 'x'))));  // 42 bytes: in flight
  ASSERT_TRUE(Eventually([&] { return upstream.Count() == before + 1; }));
  EXPECT_TRUE(Send(upstream.Address(), Message(12, std::string(38, 'x'))));  // waits
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().waiting == 1; }));
  EXPECT_FALSE(Send(upstream.Address(), Message(13, std::string(38, 'x'))));  // 126 bytes > 100
  EXPECT_FALSE(Send(upstream.Address(), "x"));
  const std::string tooLong(65536, 'x');
  EXPECT_FALSE(client_.SendTo(upstream.Address(), tooLong.data(), 65536));
}

// A query waits for room only as long as the answer time-out. Two cases: the connections to its
// upstream are full and never answered (they close by the time-out, the waiting queries go out on a
// new connection and time out there), and the only connection allowed is an idle one to another
// upstream (nothing ever makes room: the query is dropped from the line).
TEST_F(TcpUpstreamTest, AQueryThatFindsNoRoomIsDroppedAfterTheAnswerTimeOut) {
  Upstream silent;
  silent.onQuery = [](TcpConnectionId, const std::string&) {};
  ASSERT_TRUE(silent.Start());
  TcpUpstreamLimits limits;
  limits.maxInFlight = 4;
  limits.connectionsPerUpstream = 2;
  limits.answerTimeoutMs = 300;
  ASSERT_TRUE(client_.Start(limits));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Send(silent.Address(), Message(static_cast<uint16_t>(i + 1), "q")));
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().dropped == 10; }));
  TcpUpstream::Stats s = client_.GetStats();
  EXPECT_EQ(s.waited, 2u);
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.connects, 3u);
  EXPECT_EQ(s.timeouts, 3u);
  EXPECT_EQ(silent.Count(), 10u);  // the waiting two went out once the full connections closed
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().bufferedBytes == 0; }));

  client_.Stop();
  Upstream other;
  ASSERT_TRUE(other.Start());
  limits.maxConnections = 1;
  limits.idleTimeoutMs = 60000;
  ASSERT_TRUE(client_.Start(limits));
  ASSERT_TRUE(Send(other.Address(), Message(1, "q")));
  ASSERT_TRUE(answers_.WaitFor(1));  // the connection to the other upstream stays open, idle
  const size_t before = silent.Count();
  ASSERT_TRUE(Send(silent.Address(), Message(2, "q")));
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().waited == 1; }));
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().dropped == 1; }));
  s = client_.GetStats();
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.connects, 1u);
  EXPECT_EQ(s.bufferedBytes, 0u);
  EXPECT_EQ(silent.Count(), before);
}

TEST_F(TcpUpstreamTest, AConnectionTheUpstreamClosedIsReplacedAndUnansweredQueriesAreSentOnce) {
  BareServer server;
  ASSERT_TRUE(client_.Start());
  SocketAddress to = Endpoint("127.0.0.1", server.port);
  ASSERT_TRUE(Send(&to.sa, Message(1, "first")));
  ASSERT_TRUE(Send(&to.sa, Message(2, "second")));
  // The first connection takes both queries and closes without answering.
  int first = server.Accept();
  ASSERT_GE(first, 0);
  std::string q;
  ASSERT_TRUE(ReadFramed(first, &q));
  EXPECT_EQ(q, Message(1, "first"));
  close(first);
  // Both come again on a new connection; this one answers them, and closes too.
  int second = server.Accept();
  ASSERT_GE(second, 0);
  std::vector<std::string> again(2);
  ASSERT_TRUE(ReadFramed(second, &again[0]));
  ASSERT_TRUE(ReadFramed(second, &again[1]));
  EXPECT_EQ(again, (std::vector<std::string>{Message(1, "first"), Message(2, "second")}));
  for (const std::string& m : again) {
    std::string framed = tcp_test::Frame(m.substr(0, 2) + "ok");
    ASSERT_EQ(send(second, framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
  }
  ASSERT_TRUE(answers_.WaitFor(2));
  EXPECT_EQ(client_.GetStats().retried, 2u);
  // A query whose resend meets a closing connection too is given up.
  ASSERT_TRUE(Send(&to.sa, Message(3, "third")));
  ASSERT_TRUE(ReadFramed(second, &q));
  close(second);
  int third = server.Accept();
  ASSERT_GE(third, 0);
  ASSERT_TRUE(ReadFramed(third, &q));
  EXPECT_EQ(q, Message(3, "third"));
  close(third);
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().dropped == 1; }));
  EXPECT_EQ(server.Accept(300), -1);  // no third attempt
  EXPECT_EQ(answers_.Count(), 2u);
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().open == 0 && client_.GetStats().bufferedBytes == 0; }));
}

TEST_F(TcpUpstreamTest, SilentRefusingAndUnreachableUpstreamsAreBoundedByTheirTimeouts) {
  TcpUpstreamLimits limits;
  limits.answerTimeoutMs = 300;
  limits.connectTimeoutMs = 300;
  ASSERT_TRUE(client_.Start(limits));

  // Silent: accepts and reads, never answers.
  Upstream silent;
  silent.onQuery = [](TcpConnectionId, const std::string&) {};
  ASSERT_TRUE(silent.Start());
  ASSERT_TRUE(Send(silent.Address(), Message(1, "hello?")));
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().timeouts == 1; }));
  // The time-out is counted before the connection's queries are dropped.
  EXPECT_TRUE(Eventually([&] { return client_.GetStats().dropped == 1; }));

  // Refusing: nothing listens on the port.
  uint16_t closedPort;
  {
    BareServer gone;
    closedPort = gone.port;
  }
  SocketAddress nobody = Endpoint("127.0.0.1", closedPort);
  ASSERT_TRUE(Send(&nobody.sa, Message(2, "anyone?")));
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().dropped == 2; }));

  // Unreachable: a listener whose queue is full never completes the handshake.
  BareServer full(0);
  std::vector<int> fillers;
  SocketAddress fullAddress = Endpoint("127.0.0.1", full.port);
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, &fullAddress.sa, sizeof(fullAddress.in4));
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t before = client_.GetStats().timeouts;
  ASSERT_TRUE(Send(&fullAddress.sa, Message(3, "there?")));
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().dropped == 3; }));
  EXPECT_EQ(client_.GetStats().timeouts, before + 1);
  for (int fd : fillers) close(fd);
  ASSERT_TRUE(Eventually([&] { return client_.GetStats().open == 0; }));
  EXPECT_EQ(client_.GetStats().bufferedBytes, 0u);
  EXPECT_EQ(answers_.Count(), 0u);
}

TEST_F(TcpUpstreamTest, OnlyAnswersToQueriesOfTheConnectionAreDelivered) {
  Upstream upstream;
  upstream.onQuery = [&](TcpConnectionId id, const std::string& q) {
    const std::string stray = Message(999, "stray");
    upstream.engine.Send(id, stray.data(), static_cast<uint32_t>(stray.size()));
    upstream.engine.Send(id, "x", 1);  // too short to carry an id
    const std::string real = q.substr(0, 2) + "real";
    upstream.engine.Send(id, real.data(), static_cast<uint32_t>(real.size()));
    upstream.engine.Send(id, real.data(), static_cast<uint32_t>(real.size()));  // a second answer
  };
  ASSERT_TRUE(upstream.Start());
  ASSERT_TRUE(client_.Start());
  ASSERT_TRUE(Send(upstream.Address(), Message(5, "q")));
  ASSERT_TRUE(answers_.WaitFor(1));
  ASSERT_TRUE(Send(upstream.Address(), Message(6, "q")));
  ASSERT_TRUE(answers_.WaitFor(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers_.seen, (std::vector<std::string>{Message(5, "real"), Message(6, "real")}));
}

}  // namespace
