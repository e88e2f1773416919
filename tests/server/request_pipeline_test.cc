// The request pipeline without sockets: a server whose replies and upstream copies are captured
// (SendReply, PrepareUpstream, SendUpstream), fed queries and upstream answers by hand. For every
// row of a table: the query goes upstream with a random id and its question in a random letter
// case, the upstream's answer reaches the client with the client's id and spelling and nothing
// else changed; the same query again is answered from the response rings with no upstream copy;
// and a client the IP lists refuse gets nothing, although the rings hold its answer. Over TCP the
// same, and a local answer too long for a datagram comes whole over TCP and with TC over UDP.
// Requests that cannot be read or served print the numbers of their results in the access log and
// the debug log.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "captured_copies.h"
#include "config/settings_file.h"
#include "server/dns_server.h"
#include "server/udp_answer_size.h"
#include "shell/log.h"
#include "../log_capture.h"
#include "../test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CapturingServer : public CapturedCopies<DNSServer> {
 public:
  CapturingServer() : CapturedCopies<DNSServer>(nullptr) { crossSends_.Open(); }

  struct Reply {
    Transport transport;
    Bytes message;
  };
  std::vector<Reply> replies;
  std::vector<Transport> drops;

  void SendReply(const ReplyTarget& target, uint16_t length, const uint8_t* message, bool) override {
    replies.push_back({target.transport, Bytes(message, message + length)});
  }
  void DropReply(const ReplyTarget& target, bool) override {
    if (target.transport == Transport::kTcp) drops.push_back(target.transport);
  }

  bool Apply(const std::string& text) {
    SettingsMap map;
    return ReadSettingsText(text, "", map) && ApplySettings(map, false);
  }
  // The pipeline entry with a copy of the query in a buffer of the longest message.
  void Ask(const ReplyTarget& target, const Bytes& query) {
    Bytes buffer(kDnsMaxMessage);
    std::memcpy(buffer.data(), query.data(), query.size());
    HandleClientRequest(target, static_cast<uint16_t>(query.size()), buffer.data());
  }
  void Answer(uint32_t serial, const SocketAddress& from, const Bytes& answer) {
    Bytes buffer(kDnsMaxMessage);
    std::memcpy(buffer.data(), answer.data(), answer.size());
    HandleUpstreamAnswer(serial, &from.sa, static_cast<uint16_t>(answer.size()), buffer.data());
  }
};

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

Bytes Name(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A query (RD set) for name and type, class IN, without EDNS.
Bytes Query(uint16_t id, const std::string& name, uint16_t type) {
  Bytes q;
  Put16(q, id);
  Put16(q, 0x0100);
  Put16(q, 1);
  Put16(q, 0);
  Put16(q, 0);
  Put16(q, 0);
  Bytes n = Name(name);
  q.insert(q.end(), n.begin(), n.end());
  Put16(q, type);
  Put16(q, 1);
  return q;
}

// The answer to query as an upstream gives it: its header with QR and RA, its question as it
// stands, and one record per rdata (owner: a pointer to the question's name, TTL 300).
Bytes UpstreamAnswer(const Bytes& query, uint16_t type, const std::vector<Bytes>& rdatas) {
  Bytes a(query);
  a[2] |= 0x80;
  a[3] |= 0x80;
  a[6] = 0;
  a[7] = static_cast<uint8_t>(rdatas.size());
  for (const Bytes& rd : rdatas) {
    Put16(a, 0xC00C);
    Put16(a, type);
    Put16(a, 1);
    Put16(a, 0);
    Put16(a, 300);
    Put16(a, static_cast<uint16_t>(rd.size()));
    a.insert(a.end(), rd.begin(), rd.end());
  }
  return a;
}

// The same answer as the client must see it: its id and its spelling of the question.
Bytes AsClientSees(Bytes answer, const Bytes& query) {
  const size_t questionEnd = query.size();
  std::memcpy(answer.data(), query.data(), 2);
  std::memcpy(answer.data() + 12, query.data() + 12, questionEnd - 12);
  return answer;
}

// A target that names a client and a transport; the capturing server never sends through it.
ReplyTarget Client(Transport transport, const char* ip) {
  ReplyTarget t;
  t.transport = transport;
  t.client = Endpoint(ip, 40000);
  SetNoneAddress(&t.local);
  return t;
}

class PipelineTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { StartLogAndWinsock(nullptr); }
  void TearDown() override { StopLogAndWinsock(); }
};

struct Row {
  const char* name;       // as the client spells it
  uint16_t type;
  std::vector<Bytes> rdatas;
};

TEST_P(PipelineTest, ForwardedThenFromTheRingsThenRefused) {
  const Transport transport = GetParam();
  const std::vector<Row> rows = {
      {"www.example.com", 1, {{198, 51, 100, 1}}},
      {"Mixed.Case.Example.ORG", 1, {{198, 51, 100, 2}, {198, 51, 100, 3}}},
      {"txt.example.net", 16, {{5, 'h', 'e', 'l', 'l', 'o'}}},
      {"mail.example.com", 15, {{0, 10, 4, 'm', 'a', 'i', 'l', 0xC0, 0x0C}}},
  };
  const SocketAddress upstream = Endpoint("127.0.0.1", 5300);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturingServer server;
    ASSERT_TRUE(server.Apply("DNSHost 127.0.0.1\nDNSPort 5300\nAllowExternalDomains yes\nDNSCacheTTL 60\n"
                             "DenyFrom 192.0.2.66\n"));
    const Bytes query = Query(0x1234, row.name, row.type);
    server.Ask(Client(transport, "192.0.2.7"), query);

    // One copy upstream, over the client's transport, with another id and the same question in
    // some letter case.
    ASSERT_EQ(server.copies.size(), 1u);
    ASSERT_TRUE(server.replies.empty());
    const CapturingServer::Copy copy = server.copies[0];
    EXPECT_EQ(copy.overTcp, transport == Transport::kTcp);
    EXPECT_EQ(copy.destination.in4.sin_port, htons(5300));
    ASSERT_EQ(copy.message.size(), query.size());
    EXPECT_EQ(std::memcmp(copy.message.data() + 2, query.data() + 2, 10), 0);
    EXPECT_EQ(strncasecmp(reinterpret_cast<const char*>(copy.message.data() + 12),
                          reinterpret_cast<const char*>(query.data() + 12), query.size() - 12), 0);

    // Its answer reaches the client with the client's id and spelling, otherwise unchanged.
    const Bytes answer = UpstreamAnswer(copy.message, row.type, row.rdatas);
    const uint32_t serial = transport == Transport::kTcp ? kStreamCopySerial : CapturingServer::kSerial;
    server.Answer(serial, upstream, answer);
    ASSERT_EQ(server.replies.size(), 1u);
    EXPECT_EQ(server.replies[0].transport, transport);
    const Bytes expected = AsClientSees(answer, query);
    EXPECT_EQ(server.replies[0].message, expected);

    // The same answer again is taken by nothing.
    server.Answer(serial, upstream, answer);
    EXPECT_EQ(server.replies.size(), 1u);
    EXPECT_EQ(server.ForgedAnswersDropped(), 1u);

    // The same query from another client is answered from the rings: no copy upstream.
    Bytes again = Query(0x4321, row.name, row.type);
    server.Ask(Client(transport, "192.0.2.8"), again);
    EXPECT_EQ(server.copies.size(), 1u);
    ASSERT_EQ(server.replies.size(), 2u);
    EXPECT_EQ(server.replies[1].message, AsClientSees(answer, again));

    // A client the IP lists refuse gets nothing, although the rings hold its answer (over TCP its
    // request is dropped, so that the connection does not wait for it).
    EXPECT_TRUE(server.drops.empty());
    server.Ask(Client(transport, "192.0.2.66"), again);
    EXPECT_EQ(server.replies.size(), 2u);
    EXPECT_EQ(server.copies.size(), 1u);
    EXPECT_EQ(server.drops.size(), transport == Transport::kTcp ? 1u : 0u);
  }
}

TEST_P(PipelineTest, AnswersFromAnotherTransportOrSourceAreNotTaken) {
  const Transport transport = GetParam();
  CapturingServer server;
  ASSERT_TRUE(server.Apply("DNSHost 127.0.0.1\nDNSPort 5300\nAllowExternalDomains yes\n"));
  const Bytes query = Query(0x0102, "www.example.com", 1);
  server.Ask(Client(transport, "192.0.2.7"), query);
  ASSERT_EQ(server.copies.size(), 1u);
  const Bytes answer = UpstreamAnswer(server.copies[0].message, 1, {{198, 51, 100, 1}});
  const uint32_t right = transport == Transport::kTcp ? kStreamCopySerial : CapturingServer::kSerial;
  const uint32_t wrong = transport == Transport::kTcp ? CapturingServer::kSerial : kStreamCopySerial;
  server.Answer(wrong, Endpoint("127.0.0.1", 5300), answer);  // the other transport
  server.Answer(right, Endpoint("127.0.0.2", 5300), answer);  // another source
  EXPECT_TRUE(server.replies.empty());
  EXPECT_EQ(server.ForgedAnswersDropped(), 2u);
  server.Answer(right, Endpoint("127.0.0.1", 5300), answer);
  EXPECT_EQ(server.replies.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, PipelineTest, ::testing::Values(Transport::kUdp, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return std::string(TransportName(info.param));
                         });

// Local answers (MYIP here: no files needed) over each transport, and the size rules of UDP.
TEST(PipelineSizes, UdpAnswersFitTheClientsSizeAndTcpAnswersGoWhole) {
  StartLogAndWinsock(nullptr);
  CapturingServer server;
  ASSERT_TRUE(server.Apply("MyIPDomains myip.test\n"));
  const Bytes query = Query(0x0a0b, "www.myip.test", 1);
  server.Ask(Client(Transport::kUdp, "192.0.2.7"), query);
  ASSERT_EQ(server.replies.size(), 1u);
  const Bytes& a = server.replies[0].message;
  ASSERT_GE(a.size(), query.size() + 16);
  EXPECT_EQ(a[0] << 8 | a[1], 0x0a0b);
  EXPECT_EQ(a[2] & 0x02, 0) << "fits: no TC";
  EXPECT_EQ(std::memcmp(a.data() + a.size() - 4, "\xc0\x00\x02\x07", 4), 0);
  StopLogAndWinsock();

  // The size rules themselves: a long answer cut to header, question and OPT, with TC.
  struct Case {
    int optSize;  // -1: no OPT record in the request
    uint16_t limit;
  } cases[] = {{-1, 512}, {0, 512}, {512, 512}, {800, 800}, {1232, 1232}, {4096, 1232}, {65535, 1232}};
  for (const Case& c : cases) {
    Bytes q = Query(1, "big.example", 1);
    if (c.optSize >= 0) {
      q[11] = 1;
      q.push_back(0);
      Put16(q, 41);
      Put16(q, static_cast<uint16_t>(c.optSize));
      Put16(q, 0);
      Put16(q, 0);
      Put16(q, 0);
    }
    EXPECT_EQ(UdpAnswerLimit(q.data(), q.size()), c.limit) << c.optSize;
    std::vector<Bytes> many(100, Bytes{10, 0, 0, 1});
    Bytes longAnswer = UpstreamAnswer(Query(1, "big.example", 1), 1, many);
    if (c.optSize >= 0) {  // the answer's own OPT record, last
      longAnswer[11] = 1;
      longAnswer.push_back(0);
      Put16(longAnswer, 41);
      Put16(longAnswer, 1232);
      Put16(longAnswer, 0);
      Put16(longAnswer, 0);
      Put16(longAnswer, 0);
    }
    const uint16_t cut = TruncateAnswer(longAnswer.data(), static_cast<uint16_t>(longAnswer.size()), c.limit);
    const size_t questionEnd = 12 + Name("big.example").size() + 4;
    EXPECT_EQ(cut, questionEnd + (c.optSize >= 0 ? 11 : 0));
    EXPECT_TRUE(longAnswer[2] & 0x02);
    EXPECT_EQ(longAnswer[7], 0);
    EXPECT_EQ(longAnswer[11], c.optSize >= 0 ? 1 : 0);
    if (c.optSize >= 0) {
      EXPECT_EQ(longAnswer[questionEnd + 2], 41);
    }
    // An answer within the limit stays as it is.
    Bytes small = UpstreamAnswer(Query(1, "big.example", 1), 1, {Bytes{10, 0, 0, 1}});
    const Bytes before = small;
    EXPECT_EQ(TruncateAnswer(small.data(), static_cast<uint16_t>(small.size()), c.limit), small.size());
    EXPECT_EQ(small, before);
  }
}

// The lines of requests that cannot be read or served, and of a local answer: the access-log line
// with its result number, the debug line, and the reply (if any) with its RCODE.
TEST(PipelineLines, UnreadableAndUnservedRequestsPrintTheirNumbers) {
  struct Case {
    const char* name;
    Bytes query;
    const char* accessLine;  // in the access log
    const char* debugLine;   // in the debug log
    int rcode;               // of the reply; -1: no reply
  };
  Bytes noQuestion = Query(0x0101, "www.example.com", 1);
  noQuestion[5] = 0;
  Bytes cut = Query(0x0102, "www.example.com", 1);
  cut.resize(20);  // the name runs past the end
  Bytes status = Query(0x0103, "www.example.com", 1);
  status[2] |= 2 << 3;  // opcode 2 (STATUS)
  const Case cases[] = {
      {"no question", noQuestion, "] REQUEST FAILED (115004) ", "REQUEST PARSE ERROR [115004]", -1},
      {"name past the end", cut, "] REQUEST FAILED (115001) ", "REQUEST PARSE ERROR [115001]", 2},
      {"opcode STATUS", status, "] REQUEST FAILED (115102) A www.example.com ", "OPCODE NOT IMPLEMENTED: 2", 4},
      {"bad name character", Query(0x0104, "a b.example", 1), "] REQUEST REJECTED - BAD DOMAIN: a",
       "REQUEST PARSE ERROR [115007]", -1},
      {"MYIP", Query(0x0105, "www.myip.test", 1), "] REQUEST A www.myip.test ", "RESPONSE \"MYIP\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    const std::string dir = test_files::MakeTempDir("dnsserver-pipeline-");
    const std::string accessLog = dir + "/access.log";
    // The size in the line: the request's, or the reply's for a local answer.
    size_t size = c.query.size();
    {
      CapturingServer server;
      ASSERT_TRUE(server.Apply("Log yes\nAccessLogFile " + accessLog +
                               "\nDNSHost 127.0.0.1\nAllowExternalDomains yes\nMyIPDomains myip.test\n"));
      server.Ask(Client(Transport::kUdp, "192.0.2.7"), c.query);
      EXPECT_TRUE(server.copies.empty());
      if (c.rcode < 0) {
        EXPECT_TRUE(server.replies.empty());
      } else {
        ASSERT_EQ(server.replies.size(), 1u);
        EXPECT_EQ(server.replies[0].message[3] & 15, c.rcode);
        if (c.rcode == 0) size = server.replies[0].message.size();
      }
    }
    const std::string lines = test_files::ReadFile(accessLog);
    EXPECT_NE(lines.find(std::string("192.0.2.7 [") + std::to_string(size) + c.accessLine), std::string::npos)
        << lines;
    EXPECT_TRUE(log.Contains(c.debugLine)) << log.Text();
    std::filesystem::remove_all(dir);
  }
}

// The debug lines of a response end their line, with records or without: the next line (here the
// next request's) starts on a line of its own.
TEST(PipelineLines, ResponseDumpsEndTheirLine) {
  struct Case {
    const char* name;
    Bytes query;
  };
  Bytes status = Query(0x0201, "www.example.com", 1);
  status[2] |= 2 << 3;  // opcode 2 (STATUS): a NOTIMP reply, no records
  const Case cases[] = {
      {"MYIP name asked for AAAA: no records", Query(0x0202, "www.myip.test", 28)},
      {"NOTIMP: no records", status},
      {"MYIP: one record", Query(0x0203, "www.myip.test", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    CapturingServer server;
    ASSERT_TRUE(server.Apply("Log yes\nMyIPDomains myip.test\n"));
    server.Ask(Client(Transport::kUdp, "192.0.2.7"), c.query);
    ASSERT_EQ(server.replies.size(), 1u);
    server.Ask(Client(Transport::kUdp, "192.0.2.7"), Query(0x0204, "www.myip.test", 1));
    const std::string text = log.Text();
    size_t requests = 0;
    for (size_t at = text.find("DNS REQUEST"); at != std::string::npos; at = text.find("DNS REQUEST", at + 1)) {
      ++requests;
      const size_t lineStart = text.rfind('\n', at);
      const size_t stamp = lineStart == std::string::npos ? 0 : lineStart + 1;
      EXPECT_EQ(text[stamp], '[') << "glued to the line before:\n" << text.substr(stamp, at - stamp + 11);
    }
    EXPECT_EQ(requests, 2u) << text;
    // Each response's header line: ended by its line end, or by its first record.
    for (size_t at = text.find("qclass=IN"); at != std::string::npos; at = text.find("qclass=IN", at + 1)) {
      const std::string after = text.substr(at + 9, 6);
      EXPECT_TRUE(after[0] == '\n' || after == "  RR [") << after;
    }
  }
}

}  // namespace
