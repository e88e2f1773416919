// The TCP engine on real sockets over loopback: framing and both families of a wildcard,
// pipelined messages answered out of order from another thread, length prefixes of 0 and 65,535,
// silent and trickling clients closed by the idle timeout, the connection limits with idle
// connections (others still served), half-closed and reset connections, bounded memory, stale
// handles, a failed start and a stop with connections open.
#include "net/tcp_engine.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/stream_socket.h"
#include "shell/log.h"
#include "tcp_test_client.h"
#include "../log_capture.h"

namespace {

using tcp_test::Client;
using tcp_test::Endpoint;
using tcp_test::FreeTcpPort;
using tcp_test::PortOf;
using tcp_test::Text;

struct Received {
  TcpConnectionId id;
  SocketAddress remote;
  AddressRecord local;
  std::string data;
};

// Callback context: records every message; by default answers it at once with the same bytes.
// A test may set onMessage to answer later, differently, or not at all.
struct Recorder {
  TcpEngine* engine = nullptr;
  std::function<void(const Received&)> onMessage;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> seen;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};

  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size();
  }
  bool WaitFor(size_t count, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return seen.size() >= count; });
  }
  Received At(size_t i) {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.at(i);
  }
};

void Record(void* context, TcpConnectionId id, const sockaddr* remote, const AddressRecord* local,
            uint16_t length, uint8_t* data) {
  auto* r = static_cast<Recorder*>(context);
  if (r->inside.fetch_add(1) != 0) r->overlaps.fetch_add(1);
  Received m;
  m.id = id;
  std::memset(&m.remote, 0, sizeof(m.remote));
  std::memcpy(&m.remote, remote, static_cast<size_t>(AddressLength(remote)));
  m.local = *local;
  m.data.assign(reinterpret_cast<char*>(data), length);
  if (m.data == "throw") {
    r->inside.fetch_sub(1);
    throw std::runtime_error("callback failed");
  }
  {
    std::lock_guard<std::mutex> guard(r->mutex);
    r->seen.push_back(m);
  }
  r->changed.notify_all();
  if (r->onMessage)
    r->onMessage(m);
  else
    r->engine->Send(id, data, length);
  r->inside.fetch_sub(1);
}

// Polls a condition until it holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class TcpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_.engine = &engine_;
    engine_.SetHandler(Record);
  }
  void TearDown() override {
    engine_.Stop();
  }
  std::string Log() { return log_.Text(); }

  // Starts on 127.0.0.1 with the given limits; returns the port.
  uint16_t StartLoopback(const TcpLimits& limits = TcpLimits()) {
    AddressRecord loopback;
    TextToAddress("127.0.0.1", &loopback);
    EXPECT_TRUE(engine_.Start(&loopback, AF_INET, 0, nullptr, 0, limits));
    return PortOf(engine_.MainAddress());
  }

  test_support::LogCapture log_;  // first: the log outlives the engines
  Recorder recorder_;
  TcpEngine engine_{&recorder_};
};

TEST_F(TcpEngineTest, AWildcardListensOnBothFamiliesAndTellsPeerAndArrivalAddress) {
  const uint16_t port = FreeTcpPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(engine_.Start(nullptr, AF_INET6, port, nullptr, 0));
  ASSERT_TRUE(engine_.HasSecond());
  EXPECT_EQ(engine_.MainAddress()->sa_family, AF_INET6);
  EXPECT_EQ(engine_.SecondAddress()->sa_family, AF_INET);
  struct Case {
    const char* target;
    const char* message;
  } cases[] = {{"127.0.0.1", "over IPv4"}, {"::1", "over IPv6"}, {"127.0.0.2", "to another IPv4 address"}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Client client(c.target, port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(c.message));
    std::string reply;
    ASSERT_TRUE(client.Read(&reply));
    EXPECT_EQ(reply, c.message);
    ASSERT_TRUE(recorder_.WaitFor(++n));
    Received m = recorder_.At(n - 1);
    EXPECT_EQ(Text(m.local), c.target);
    EXPECT_EQ(Text(&m.remote.sa), Text(client.Local()));
    EXPECT_EQ(PortOf(&m.remote.sa), PortOf(client.Local()));
  }
  EXPECT_EQ(Log(), "");
}

TEST_F(TcpEngineTest, PipelinedMessagesAreAnsweredOutOfOrderFromAnotherThread) {
  recorder_.onMessage = [](const Received&) {};  // answered later, below
  const uint16_t port = StartLoopback();
  Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Connected());
  // Ten messages in one write, the last ones split at every byte.
  std::string stream;
  for (int i = 0; i < 6; ++i) stream += tcp_test::Frame("query " + std::to_string(i));
  ASSERT_TRUE(client.SendRaw(stream));
  std::string rest;
  for (int i = 6; i < 10; ++i) rest += tcp_test::Frame("query " + std::to_string(i));
  for (char byte : rest) ASSERT_TRUE(client.SendRaw(std::string(1, byte)));
  ASSERT_TRUE(recorder_.WaitFor(10));

  std::thread answerer([&] {
    for (int i = 9; i >= 0; --i) {
      Received m = recorder_.At(static_cast<size_t>(i));
      EXPECT_EQ(m.data, "query " + std::to_string(i));
      EXPECT_TRUE(engine_.Send(m.id, ("answer " + std::to_string(i)).data(), 8));
    }
  });
  answerer.join();
  for (int i = 9; i >= 0; --i) {
    std::string reply;
    ASSERT_TRUE(client.Read(&reply));
    EXPECT_EQ(reply, "answer " + std::to_string(i));
  }
  // One connection: every message carries the same handle.
  for (size_t i = 1; i < 10; ++i) EXPECT_EQ(recorder_.At(i).id.serial, recorder_.At(0).id.serial);
  EXPECT_EQ(recorder_.overlaps.load(), 0);
}

TEST_F(TcpEngineTest, LengthPrefixesAtTheEdges) {
  TcpLimits limits;
  limits.idleTimeoutMs = 300;
  const uint16_t port = StartLoopback(limits);
  const std::string longest(65535, 'L');
  struct Case {
    const char* name;
    std::string bytes;       // what the client writes
    bool delivered;          // a message reaches the callback (and is echoed)
    bool closed;             // the engine closes the connection
  } cases[] = {
      {"length 0", std::string("\0\0", 2), false, true},
      {"length 0 after a good message", tcp_test::Frame("ok") + std::string("\0\0", 2), true, true},
      {"length 65535 with short data", std::string("\xff\xff", 2) + "short", false, true},
      {"length 65535 complete", tcp_test::Frame(longest), true, false},
      {"length 1", tcp_test::Frame("x"), true, false},
      {"a lone prefix byte", std::string("\x01", 1), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = recorder_.Count();
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.SendRaw(c.bytes));
    if (c.delivered) {
      ASSERT_TRUE(recorder_.WaitFor(before + 1));
      std::string reply;
      ASSERT_TRUE(client.Read(&reply));
      EXPECT_EQ(reply, recorder_.At(before).data);
    }
    if (c.closed) {
      EXPECT_TRUE(client.Closed());
    }
  }
  // The longest message came through whole.
  bool sawLongest = false;
  for (size_t i = 0; i < recorder_.Count(); ++i) sawLongest |= recorder_.At(i).data == longest;
  EXPECT_TRUE(sawLongest);
  EXPECT_EQ(engine_.GetStats().framingErrors, 2u);
  EXPECT_TRUE(Eventually([&] { return engine_.GetStats().open == 0; }));
  EXPECT_EQ(engine_.GetStats().bufferedBytes, 0u);
}

TEST_F(TcpEngineTest, SilentAndTricklingClientsAreClosedWhileOthersAreServed) {
  TcpLimits limits;
  limits.idleTimeoutMs = 400;
  const uint16_t port = StartLoopback(limits);
  Client silent("127.0.0.1", port);
  Client trickler("127.0.0.1", port);
  ASSERT_TRUE(silent.Connected());
  ASSERT_TRUE(trickler.Connected());
  const std::string slow = tcp_test::Frame(std::string(200, 's'));
  std::atomic<bool> tricklerClosed{false};
  std::thread trickle([&] {
    // One byte every 50 ms: it never completes a message before the idle timeout.
    for (size_t i = 0; i < slow.size(); ++i) {
      if (!trickler.SendRaw(std::string(1, slow[i]))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pollfd p{trickler.Fd(), POLLIN, 0};
      if (poll(&p, 1, 0) == 1) break;
    }
    tricklerClosed = trickler.Closed();
  });
  // Meanwhile another client is answered, over and over.
  Client busy("127.0.0.1", port);
  ASSERT_TRUE(busy.Connected());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(busy.Send("ping " + std::to_string(i)));
    std::string reply;
    ASSERT_TRUE(busy.Read(&reply));
    EXPECT_EQ(reply, "ping " + std::to_string(i));
  }
  EXPECT_TRUE(silent.Closed());
  trickle.join();
  EXPECT_TRUE(tricklerClosed.load());
  EXPECT_EQ(recorder_.Count(), 20u);  // the trickled message never counted
  EXPECT_GE(engine_.GetStats().idleClosed, 2u);
}

TEST_F(TcpEngineTest, AConnectionThatKeepsAskingStaysOpenPastTheIdleTimeout) {
  TcpLimits limits;
  limits.idleTimeoutMs = 2000;
  const uint16_t port = StartLoopback(limits);
  Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Connected());
  // 30 queries 100 ms apart: three seconds in all, never two seconds without one.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(client.Send("q" + std::to_string(i)));
    std::string reply;
    ASSERT_TRUE(client.Read(&reply)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(engine_.GetStats().idleClosed, 0u);
}

TEST_F(TcpEngineTest, ConnectionLimitsHoldWithIdleConnectionsAndNewClientsAreStillServed) {
  TcpLimits limits;
  limits.maxConnections = 30;
  limits.maxPerClient = 5;
  const uint16_t port = StartLoopback(limits);
  // Five idle connections from each of six addresses fill the table.
  std::vector<std::unique_ptr<Client>> idle;
  for (int a = 1; a <= 6; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 5; ++i) {
      idle.emplace_back(new Client("127.0.0.1", port, from.c_str()));
      ASSERT_TRUE(idle.back()->Connected());
    }
    // A sixth from the same address is refused at once.
    Client extra("127.0.0.1", port, from.c_str());
    EXPECT_TRUE(extra.Closed()) << from;
  }
  ASSERT_TRUE(Eventually([&] { return engine_.GetStats().accepted == 30; }));
  EXPECT_EQ(engine_.GetStats().refused, 6u);
  EXPECT_EQ(engine_.GetStats().open, 30u);

  // Clients from new addresses are still served: each takes the place of the longest idle.
  std::vector<std::unique_ptr<Client>> fresh;
  for (int a = 7; a <= 9; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    fresh.emplace_back(new Client("127.0.0.1", port, from.c_str()));
    ASSERT_TRUE(fresh.back()->Connected());
    ASSERT_TRUE(fresh.back()->Send("hello from " + from));
    std::string reply;
    ASSERT_TRUE(fresh.back()->Read(&reply)) << from;
    EXPECT_EQ(reply, "hello from " + from);
    EXPECT_LE(engine_.GetStats().open, 30u);
  }
  EXPECT_EQ(engine_.GetStats().evicted, 3u);
  // The three oldest idle connections were the ones closed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(idle[static_cast<size_t>(i)]->Closed()) << i;
}

TEST_F(TcpEngineTest, AFullTableOfBusyConnectionsRefusesNewOnes) {
  // "pending" is never answered, so that every connection is busy; anything else is echoed.
  recorder_.onMessage = [&](const Received& m) {
    if (m.data != "pending") engine_.Send(m.id, m.data.data(), static_cast<uint32_t>(m.data.size()));
  };
  TcpLimits limits;
  limits.maxConnections = 3;
  const uint16_t port = StartLoopback(limits);
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back(new Client("127.0.0.1", port));
    ASSERT_TRUE(busy.back()->Send("pending"));
  }
  ASSERT_TRUE(recorder_.WaitFor(3));
  Client late("127.0.0.1", port);
  EXPECT_TRUE(late.Closed());
  EXPECT_EQ(engine_.GetStats().refused, 1u);
  // Once a message is dropped, its connection may give way to a new one.
  engine_.Drop(recorder_.At(0).id);
  Client later("127.0.0.1", port);
  ASSERT_TRUE(later.Send("now"));
  std::string reply;
  ASSERT_TRUE(later.Read(&reply));
  EXPECT_EQ(reply, "now");
  EXPECT_TRUE(busy[0]->Closed());
}

TEST_F(TcpEngineTest, AHalfClosedClientGetsTheRepliesOfItsMessagesThenTheConnectionCloses) {
  recorder_.onMessage = [](const Received&) {};
  const uint16_t port = StartLoopback();
  Client client("127.0.0.1", port);
  ASSERT_TRUE(client.SendRaw(tcp_test::Frame("a") + tcp_test::Frame("b") + tcp_test::Frame("c") + std::string(1, '\0')));
  client.ShutdownWrite();
  ASSERT_TRUE(recorder_.WaitFor(3));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(engine_.Send(recorder_.At(1).id, "B", 1));
    EXPECT_TRUE(engine_.Send(recorder_.At(0).id, "A", 1));
    engine_.Drop(recorder_.At(2).id);  // c gets no answer
  });
  std::string reply;
  ASSERT_TRUE(client.Read(&reply));
  EXPECT_EQ(reply, "B");
  ASSERT_TRUE(client.Read(&reply));
  EXPECT_EQ(reply, "A");
  EXPECT_TRUE(client.Closed());
  later.join();
  EXPECT_TRUE(Eventually([&] { return engine_.GetStats().open == 0; }));
  EXPECT_EQ(engine_.GetStats().idleClosed, 0u);
}

TEST_F(TcpEngineTest, AResetMidAnswerDropsTheRestAndOthersAreServed) {
  // Every message is answered with 60,000 bytes, ten times over: far more than the client reads.
  const std::string big(60000, 'B');
  std::atomic<int> refusedSends{0};
  recorder_.onMessage = [&](const Received& m) {
    if (m.data != "flood") {
      engine_.Send(m.id, m.data.data(), static_cast<uint32_t>(m.data.size()));
      return;
    }
    for (int i = 0; i < 10; ++i)
      if (!engine_.Send(m.id, big.data(), static_cast<uint32_t>(big.size()))) refusedSends.fetch_add(1);
  };
  TcpLimits limits;
  const uint16_t port = StartLoopback(limits);
  Client reader("127.0.0.1", port, nullptr, 4096);
  ASSERT_TRUE(reader.Send("flood"));
  std::string reply;
  ASSERT_TRUE(reader.Read(&reply));
  EXPECT_EQ(reply, big);
  // The output bound held: not all ten fit while the client was not reading.
  EXPECT_GT(refusedSends.load(), 0);
  EXPECT_LE(engine_.GetStats().bufferedBytes, limits.maxOutputBytes);
  reader.Reset();

  Client other("127.0.0.1", port);
  ASSERT_TRUE(other.Send("still here"));
  ASSERT_TRUE(other.Read(&reply));
  EXPECT_EQ(reply, "still here");
  other.Close();
  EXPECT_TRUE(Eventually([&] { return engine_.GetStats().open == 0; }));
  EXPECT_EQ(engine_.GetStats().bufferedBytes, 0u);
  // The handle of the reset connection is stale now: nothing is sent, nothing breaks.
  EXPECT_FALSE(engine_.Send(recorder_.At(0).id, "late", 4));
  engine_.Drop(recorder_.At(0).id);
}

TEST_F(TcpEngineTest, AClientThatDoesNotReadItsAnswersIsNotReadEither) {
  // 600 queries, each answered with 30,000 bytes, written before the client reads anything:
  // far more than the system's buffers and the connection's output bound hold together.
  const std::string answer(30000, 'A');
  recorder_.onMessage = [&](const Received& m) {
    engine_.Send(m.id, answer.data(), static_cast<uint32_t>(answer.size()));
  };
  TcpLimits limits;
  const uint16_t port = StartLoopback(limits);
  Client client("127.0.0.1", port, nullptr, 4096);
  std::string queries;
  for (int i = 0; i < 600; ++i) queries += tcp_test::Frame("q" + std::to_string(i));
  ASSERT_TRUE(client.SendRaw(queries));
  // The engine stops reading once the unwritten answers fill half their bound...
  ASSERT_TRUE(Eventually([&] { return engine_.GetStats().bufferedBytes >= limits.maxOutputBytes / 2; }));
  EXPECT_LE(engine_.GetStats().bufferedBytes, limits.maxOutputBytes);
  EXPECT_LT(recorder_.Count(), 600u);
  // ...so nothing is dropped, and every answer comes once the client reads.
  std::string reply;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(client.Read(&reply)) << i;
  EXPECT_EQ(recorder_.Count(), 600u);
  EXPECT_EQ(engine_.GetStats().dropped, 0u);
}

TEST_F(TcpEngineTest, BufferedMemoryStaysWithinItsBound) {
  TcpLimits limits;
  limits.maxBufferedBytes = 200000;  // three incomplete messages of 60,000 bytes fit, a fourth not
  limits.maxPerClient = 100;
  const uint16_t port = StartLoopback(limits);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back(new Client("127.0.0.1", port));
    clients.back()->SendRaw(std::string("\xff\xff", 2) + std::string(60000, 'p'));
  }
  // Every connection either holds its whole incomplete message or was closed for passing the bound.
  ASSERT_TRUE(Eventually([&] {
    TcpEngine::Stats s = engine_.GetStats();
    return s.open + s.framingErrors == 6 && s.bufferedBytes == s.open * 60002u;
  }));
  const TcpEngine::Stats s = engine_.GetStats();
  EXPECT_LE(s.bufferedBytes, limits.maxBufferedBytes);
  EXPECT_GE(s.open, 2u);
  EXPECT_LE(s.open, 3u);
  int closed = 0;
  for (auto& c : clients) closed += c->Closed(200) ? 1 : 0;
  EXPECT_EQ(closed, static_cast<int>(s.framingErrors));
  // Completing a held message delivers it and frees its bytes.
  for (auto& c : clients) c->SendRaw(std::string(5535, 'p'));
  ASSERT_TRUE(recorder_.WaitFor(s.open));
  EXPECT_EQ(recorder_.At(0).data.size(), 65535u);
}

TEST_F(TcpEngineTest, ReadingPausesAtTheInFlightLimitAndResumesAsRepliesGoOut) {
  std::mutex mutex;
  std::vector<TcpConnectionId> pending;
  std::atomic<int> inFlight{0}, most{0};
  recorder_.onMessage = [&](const Received& m) {
    std::lock_guard<std::mutex> guard(mutex);
    pending.push_back(m.id);
    most = std::max(most.load(), ++inFlight);
  };
  TcpLimits limits;
  limits.maxInFlight = 3;
  const uint16_t port = StartLoopback(limits);
  Client client("127.0.0.1", port);
  std::string stream;
  for (int i = 0; i < 12; ++i) stream += tcp_test::Frame("m" + std::to_string(i));
  ASSERT_TRUE(client.SendRaw(stream));
  for (int answered = 0; answered < 12;) {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> guard(mutex);
      return !pending.empty();
    }));
    std::vector<TcpConnectionId> now;
    {
      std::lock_guard<std::mutex> guard(mutex);
      now.swap(pending);
      inFlight -= static_cast<int>(now.size());
    }
    for (TcpConnectionId id : now) {
      EXPECT_TRUE(engine_.Send(id, "r", 1));
      ++answered;
    }
  }
  EXPECT_LE(most.load(), 3);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(recorder_.At(static_cast<size_t>(i)).data, "m" + std::to_string(i));
  std::string reply;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(client.Read(&reply));
}

// Replies sent from another thread while clients keep asking on several connections: each Send
// from outside wakes the event thread, whatever the moment it comes at, so every reply goes out
// and, once the clients are gone, the stop is not left waiting for a wake that was swallowed.
TEST_F(TcpEngineTest, RepliesFromAnotherThreadUnderLoadAllGoOutAndTheStopIsPrompt) {
  constexpr int kClients = 4, kRounds = 500, kBurst = 16;
  std::mutex mutex;
  std::vector<TcpConnectionId> pending;
  bool done = false;
  recorder_.onMessage = [&](const Received& m) {
    std::lock_guard<std::mutex> guard(mutex);
    pending.push_back(m.id);
  };
  const uint16_t port = StartLoopback();
  // Several repliers, one reply at a time each, never sleeping: their sends meet the event thread
  // at any point of its loop.
  std::vector<std::thread> repliers;
  for (int r = 0; r < 4; ++r)
    repliers.emplace_back([&] {
      for (;;) {
        TcpConnectionId id;
        {
          std::lock_guard<std::mutex> guard(mutex);
          if (pending.empty()) {
            if (done) return;
            id.serial = 0;
          } else {
            id = pending.back();
            pending.pop_back();
          }
        }
        if (id.serial == 0)
          std::this_thread::yield();
        else
          engine_.Send(id, "r", 1);
      }
    });
  std::atomic<int> replies{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      Client client("127.0.0.1", port);
      std::string burst, reply;
      for (int i = 0; i < kBurst; ++i) burst += tcp_test::Frame("m");
      for (int round = 0; round < kRounds; ++round) {
        if (!client.SendRaw(burst)) return;
        for (int i = 0; i < kBurst; ++i) {
          if (!client.Read(&reply)) return;
          replies.fetch_add(1);
        }
      }
    });
  for (std::thread& t : clients) t.join();
  {
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
  }
  for (std::thread& t : repliers) t.join();
  EXPECT_EQ(replies.load(), kClients * kRounds * kBurst);
  ASSERT_TRUE(Eventually([&] { return engine_.GetStats().open == 0; }));
  engine_.Stop();
  EXPECT_EQ(Log().find("did not properly terminate"), std::string::npos) << Log();
}

TEST_F(TcpEngineTest, HandlesOfAnEarlierRunNeverReachANewConnection) {
  recorder_.onMessage = [](const Received&) {};
  uint16_t port = StartLoopback();
  {
    Client first("127.0.0.1", port);
    ASSERT_TRUE(first.Send("one"));
    ASSERT_TRUE(recorder_.WaitFor(1));
  }
  const TcpConnectionId old = recorder_.At(0).id;
  engine_.Stop();
  EXPECT_FALSE(engine_.Send(old, "x", 1));  // stopped
  port = StartLoopback();
  Client second("127.0.0.1", port);
  ASSERT_TRUE(second.Send("two"));
  ASSERT_TRUE(recorder_.WaitFor(2));
  const TcpConnectionId fresh = recorder_.At(1).id;
  EXPECT_EQ(fresh.slot, old.slot);  // the same slot of the table...
  EXPECT_NE(fresh.serial, old.serial);  // ...under a new serial number
  EXPECT_FALSE(engine_.Send(old, "x", 1));
  EXPECT_FALSE(engine_.Send(TcpConnectionId{}, "x", 1));
  EXPECT_FALSE(engine_.Send(TcpConnectionId{999999, 1}, "x", 1));
  EXPECT_FALSE(engine_.Send(fresh, "", 0));
  std::string tooLong(65536, 'x');
  EXPECT_FALSE(engine_.Send(fresh, tooLong.data(), 65536));
  EXPECT_TRUE(engine_.Send(fresh, "ok", 2));
  std::string reply;
  ASSERT_TRUE(second.Read(&reply));
  EXPECT_EQ(reply, "ok");
}

TEST_F(TcpEngineTest, AFailedStartReportsTheBindAndStopClosesEveryConnection) {
  const uint16_t port = StartLoopback();
  TcpEngine second;
  AddressRecord loopback;
  TextToAddress("127.0.0.1", &loopback);
  EXPECT_FALSE(second.Start(&loopback, AF_INET, port, nullptr, 0));
  EXPECT_FALSE(second.Running());
  EXPECT_NE(Log().find("Could not bind the TCP socket to 127.0.0.1:" + std::to_string(port) + ". Error [98]"),
            std::string::npos)
      << Log();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(new Client("127.0.0.1", port));
    ASSERT_TRUE(clients.back()->Send("x"));
  }
  ASSERT_TRUE(recorder_.WaitFor(5));
  engine_.Stop();
  for (auto& c : clients) EXPECT_TRUE(c->Closed());
  ASSERT_TRUE(engine_.Start(&loopback, AF_INET, port, nullptr, 0));  // the port is free again
}

TEST_F(TcpEngineTest, AnExceptionInACallbackIsReportedAndTheEngineGoesOn) {
  const uint16_t port = StartLoopback();
  Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Send("throw"));
  ASSERT_TRUE(client.Send("after"));
  std::string reply;
  ASSERT_TRUE(client.Read(&reply));
  EXPECT_EQ(reply, "after");
  EXPECT_NE(Log().find("[TCP::EventThread] Exception: callback failed"), std::string::npos) << Log();
}

}  // namespace
