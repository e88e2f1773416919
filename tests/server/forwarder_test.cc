// The forwarder without a server and without sockets: a link that captures the copies it sends,
// the two upstream hosts, the matching of answers (the winner of a pair, its partner, repeats and
// answers of the other transport), the cross-send gate, the chased answers that ride along with a
// forward, the identical questions that wait on one copy in flight, and the host and port
// settings as the status and the configuration print see them.
#include "server/forwarder.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "captured_copies.h"
#include "dns/dns_message.h"
#include "shell/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CapturingLink : public CapturedCopies<Forwarder::Link> {
 public:
  int drops = 0;
  void DropReply(const ReplyTarget&, bool) override { ++drops; }
  std::vector<ReleasedQuestion> failed;
  void FailedQuestion(ReleasedQuestion& question) override {
    failed.push_back(question);
    Forwarder::Link::FailedQuestion(question);
  }
};

// A query (RD set) for www.example.com A, class IN, in a buffer of the longest message.
Bytes Query(uint16_t id) {
  Bytes q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"www", "example", "com"}) {
    q.push_back(static_cast<uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The answer an upstream gives to a copy: the copy with QR and RA set.
Bytes AnswerTo(const Bytes& copy) {
  Bytes a(copy);
  a[2] |= 0x80;
  a[3] |= 0x80;
  return a;
}

ReplyTarget Client(Transport transport) {
  ReplyTarget t;
  t.transport = transport;
  t.client = Endpoint("192.0.2.7", 40000);
  SetNoneAddress(&t.local);
  return t;
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLogAndWinsock(nullptr);
    gate.Open();
  }
  void TearDown() override { StopLogAndWinsock(); }

  Forwarder::ForwardResult Forward(Transport transport, uint16_t id, std::shared_ptr<const ChasedAnswer> chase = nullptr) {
    Bytes buffer = Query(id);
    const size_t length = buffer.size();
    buffer.resize(kDnsMaxMessage);
    const Forwarder::ForwardResult sent = forwarder.ForwardRequest(Client(transport), static_cast<uint16_t>(length), buffer.data(), chase);
    // The request is left as it was, but for its id.
    const Bytes query = Query(id);
    EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.begin() + static_cast<long>(length)), Bytes(query.begin() + 2, query.end()));
    return sent;
  }
  Forwarder::Match Match(uint32_t serial, const SocketAddress& from, const Bytes& answer) {
    return forwarder.MatchAnswer(serial, &from.sa, static_cast<uint16_t>(answer.size()), answer.data());
  }

  UdpEngine serviceEngine, upstreamEngine;
  CrossSendGate gate;
  ServerMetrics metrics;
  CapturingLink link;
  Forwarder forwarder{link, gate, metrics, serviceEngine, upstreamEngine};
};

TEST_F(ForwarderTest, WithoutAHostNothingIsSent) {
  EXPECT_EQ(Forward(Transport::kUdp, 0x1111), Forwarder::ForwardResult::kNoUpstream);
  EXPECT_TRUE(link.copies.empty());
  // A message too short to carry an id.
  uint8_t one[kDnsMaxMessage] = {0};
  ASSERT_TRUE(forwarder.SetDNSHost("127.0.0.1"));
  EXPECT_EQ(forwarder.ForwardRequest(Client(Transport::kUdp), 1, one), Forwarder::ForwardResult::kNoSlot);
  EXPECT_TRUE(link.copies.empty());
}

TEST_F(ForwarderTest, AClosedGateSendsNothing) {
  CrossSendGate closed;
  Forwarder shut(link, closed, metrics, serviceEngine, upstreamEngine);
  ASSERT_TRUE(shut.SetDNSHost("127.0.0.1"));
  Bytes buffer = Query(0x2222);
  const uint16_t length = static_cast<uint16_t>(buffer.size());
  buffer.resize(kDnsMaxMessage);
  EXPECT_EQ(shut.ForwardRequest(Client(Transport::kUdp), length, buffer.data()), Forwarder::ForwardResult::kNotNow);
  EXPECT_TRUE(link.copies.empty());
}

TEST_F(ForwarderTest, BothHostsAskedTheFirstAnswerWinsAndRepeatsAreForged) {
  ASSERT_TRUE(forwarder.SetDNSHost("127.0.0.1"));
  forwarder.SetDNSPort(5300);
  ASSERT_TRUE(forwarder.SetDNSHost2("127.0.0.2"));
  forwarder.SetDNSPort2(5301);
  ASSERT_EQ(Forward(Transport::kUdp, 0x1234), Forwarder::ForwardResult::kSent);
  ASSERT_EQ(link.copies.size(), 2u);
  const SocketAddress first = Endpoint("127.0.0.1", 5300), second = Endpoint("127.0.0.2", 5301);
  EXPECT_EQ(std::memcmp(&link.copies[0].destination.in4, &first.in4, sizeof(sockaddr_in)), 0);
  EXPECT_EQ(std::memcmp(&link.copies[1].destination.in4, &second.in4, sizeof(sockaddr_in)), 0);
  EXPECT_NE(std::memcmp(link.copies[0].message.data(), link.copies[1].message.data(), 2), 0) << "ids differ";
  for (const auto& copy : link.copies) EXPECT_FALSE(copy.overTcp);

  // The second host answers first: its answer is taken, with the client's id and target.
  const Bytes winner = AnswerTo(link.copies[1].message);
  Forwarder::Match m = Match(CapturingLink::kSerial, second, winner);
  EXPECT_FALSE(m.Forged());
  EXPECT_FALSE(m.timedOut);
  EXPECT_EQ(m.reply.transport, Transport::kUdp);
  EXPECT_EQ(ntohs(m.clientId), 0x1234);
  EXPECT_EQ(m.udpLimit, 512);
  // The answer gets the question's letters back as the client wrote them.
  Bytes restored = winner;
  forwarder.RestoreClientCase(restored.data(), m);
  EXPECT_EQ(std::memcmp(restored.data() + 12, Query(0x1234).data() + 12, restored.size() - 12), 0);

  // The first host's answer is still one of ours, but nobody waits for it any more.
  m = Match(CapturingLink::kSerial, first, AnswerTo(link.copies[0].message));
  EXPECT_FALSE(m.Forged());
  EXPECT_TRUE(m.reply.Empty());
  EXPECT_EQ(forwarder.ForgedAnswersDropped(), 0u);

  // Either answer again names no request in flight.
  m = Match(CapturingLink::kSerial, second, winner);
  EXPECT_EQ(m.verdict, AnswerVerdict::kUnknownId);
  EXPECT_EQ(forwarder.ForgedAnswersDropped(), 1u);
  EXPECT_EQ(link.drops, 0);
}

TEST_F(ForwarderTest, TcpRequestsGoOverTcpAndTakeOnlyTcpAnswers) {
  ASSERT_TRUE(forwarder.SetDNSHost("127.0.0.1"));
  auto chase = std::make_shared<ChasedAnswer>();
  chase->local = {1, 2, 3};
  ASSERT_EQ(Forward(Transport::kTcp, 0x0a0b, chase), Forwarder::ForwardResult::kSent);
  ASSERT_EQ(link.copies.size(), 1u);
  EXPECT_TRUE(link.copies[0].overTcp);
  const Bytes answer = AnswerTo(link.copies[0].message);
  const SocketAddress from = Endpoint("127.0.0.1", 53);
  Forwarder::Match m = Match(CapturingLink::kSerial, from, answer);  // as if it came over UDP
  EXPECT_EQ(m.verdict, AnswerVerdict::kWrongSocket);
  EXPECT_EQ(m.chase, nullptr);
  m = Match(kStreamCopySerial, from, answer);
  EXPECT_FALSE(m.Forged());
  EXPECT_EQ(m.reply.transport, Transport::kTcp);
  EXPECT_EQ(m.udpLimit, 0);
  EXPECT_EQ(m.chase, chase) << "the chased answer comes back with its answer";
  EXPECT_EQ(forwarder.ForgedAnswersDropped(), 1u);
}

// Identical questions in flight share one copy; the answer names the question whose clients wait.
TEST_F(ForwarderTest, IdenticalQuestionsInFlightWaitOnOneCopy) {
  ASSERT_TRUE(forwarder.SetDNSHost("127.0.0.1"));
  ASSERT_EQ(Forward(Transport::kUdp, 0x0001), Forwarder::ForwardResult::kSent);
  ASSERT_EQ(Forward(Transport::kUdp, 0x0002), Forwarder::ForwardResult::kJoined);
  ASSERT_EQ(Forward(Transport::kTcp, 0x0003), Forwarder::ForwardResult::kSent) << "over TCP: its own question";
  ASSERT_EQ(Forward(Transport::kTcp, 0x0004), Forwarder::ForwardResult::kJoined);
  // A CNAME target asked for a local answer goes on its own.
  ASSERT_EQ(Forward(Transport::kUdp, 0x0005, std::make_shared<ChasedAnswer>()), Forwarder::ForwardResult::kSent);
  ASSERT_EQ(link.copies.size(), 3u);
  EXPECT_EQ(forwarder.Questions().Coalesced(), 2u);
  const SocketAddress from = Endpoint("127.0.0.1", 53);
  Forwarder::Match m = Match(CapturingLink::kSerial, from, AnswerTo(link.copies[0].message));
  ASSERT_FALSE(m.Forged());
  ReleasedQuestion waiting;
  ASSERT_TRUE(forwarder.TakeWaiters(m.questionId, &waiting));
  ASSERT_EQ(waiting.waiters.size(), 1u);
  EXPECT_EQ(ntohs(waiting.waiters[0].clientId), 0x0002);
  EXPECT_FALSE(forwarder.TakeWaiters(m.questionId, &waiting)) << "taken once";
  // The answer of the chased copy names no question.
  m = Match(CapturingLink::kSerial, from, AnswerTo(link.copies[2].message));
  EXPECT_EQ(m.questionId, 0u);
  // Once the answer came, the same question goes upstream again.
  ASSERT_EQ(Forward(Transport::kUdp, 0x0006), Forwarder::ForwardResult::kSent);
  // With sharing off every query goes upstream.
  forwarder.Questions().SetMaxWaiters(0);
  ASSERT_EQ(Forward(Transport::kUdp, 0x0007), Forwarder::ForwardResult::kSent);
  ASSERT_EQ(Forward(Transport::kUdp, 0x0008), Forwarder::ForwardResult::kSent);
  // The TCP question's clients are released by the failure path: the waiting TCP request is
  // dropped (an error answer is the server's to give).
  m = Match(kStreamCopySerial, from, AnswerTo(link.copies[1].message));
  ASSERT_NE(m.questionId, 0u);
  forwarder.FailWaiters(m.questionId);
  ASSERT_EQ(link.failed.size(), 1u);
  EXPECT_EQ(link.failed[0].waiters.size(), 1u);
  EXPECT_EQ(link.drops, 1);
  forwarder.FailWaiters(m.questionId);
  EXPECT_EQ(link.failed.size(), 1u) << "released once";
}

// A question whose copy gets no answer within DNSTimeout releases its clients.
TEST_F(ForwarderTest, TimedOutQuestionsReleaseTheirClients) {
  ASSERT_TRUE(forwarder.SetDNSHost("127.0.0.1"));
  forwarder.SetTimeout(1);
  ASSERT_EQ(Forward(Transport::kUdp, 0x0101), Forwarder::ForwardResult::kSent);
  ASSERT_EQ(Forward(Transport::kTcp, 0x0102), Forwarder::ForwardResult::kSent);
  ASSERT_EQ(Forward(Transport::kTcp, 0x0103), Forwarder::ForwardResult::kJoined);
  forwarder.ExpireQuestions();
  EXPECT_TRUE(link.failed.empty()) << "still in time";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  forwarder.ExpireQuestions();
  EXPECT_EQ(link.failed.size(), 2u);
  EXPECT_EQ(link.drops, 1);
  EXPECT_EQ(forwarder.Questions().Questions(), 0u);
  EXPECT_EQ(forwarder.Questions().Waiters(), 0u);
}

TEST_F(ForwarderTest, HostsAndPortsAsTheStatusShowsThem) {
  // (Only addresses: a name would be looked up by the system's resolver.)
  for (const char* host : {"127.0.0.1", "::1", ""}) {
    Forwarder f(link, gate, metrics, serviceEngine, upstreamEngine);
    EXPECT_TRUE(f.SetDNSHost(host)) << host;
    f.SetDNSPort(5353);
    f.SetTimeout(7);
    ServerStatus status;
    f.FillStatus(&status);
    EXPECT_EQ(status.dnsHost, host);
    EXPECT_EQ(status.dnsPort, 5353);
    EXPECT_EQ(status.dnsTimeoutSeconds, 7u);
    EXPECT_EQ(f.UpstreamIPv6(), std::string(host) == "::1") << host;
  }
  ASSERT_TRUE(forwarder.SetDNSHost2("127.0.0.3"));
  ServerStatus status;
  forwarder.FillStatus(&status);
  EXPECT_EQ(status.dnsHost2, "127.0.0.3");
  EXPECT_EQ(status.dnsPort2, 53);
  EXPECT_TRUE(forwarder.SetDNSHost2(nullptr));
  forwarder.FillStatus(&status);
  EXPECT_EQ(status.dnsHost2, "");
  EXPECT_EQ(forwarder.ReportListStatus().name, "report_urls");
  EXPECT_FALSE(forwarder.ReportListStatus().active);
}

}  // namespace
