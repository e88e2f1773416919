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
#include "dns/edns.h"
#include "shell/platform.h"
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
  // The deadline thread's sweep at a given time.
  void Sweep(int64_t now) { forwarder_.SweepExpired(now); }
  uint64_t Counted(QueryOutcome outcome) { return Metrics().Totals().Queries(outcome); }
  // No copy can leave (no socket, connection or address of the host's family is free).
  bool noWayOut = false;
  bool PrepareUpstream(bool overTcp, const sockaddr* destination, PoolTicket* ticket, uint32_t* serial) override {
    return !noWayOut && CapturedCopies<DNSServer>::PrepareUpstream(overTcp, destination, ticket, serial);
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

// What a reply says: its RCODE (the upper bits from its OPT record), whether it has an OPT record
// and its DO bit, its size field, and the Extended DNS Error and cookie options.
struct ReplyFacts {
  int rcode = -1;
  bool opt = false, dnssecOk = false;
  int udpSize = 0, ede = -1, cookieLength = 0, ancount = 0;
};
ReplyFacts Facts(const Bytes& m) {
  ReplyFacts f;
  if (m.size() < 12) return f;
  f.rcode = m[3] & 15;
  f.ancount = m[6] << 8 | m[7];
  EdnsRequest e;
  dns_edns_read(m.data(), m.size(), &e);
  f.opt = e.present;
  f.dnssecOk = e.dnssecOk;
  f.udpSize = e.udpSize;
  f.cookieLength = e.cookieLength;
  // The OPT record ends every reply the server builds: find it from the end by its options.
  if (!f.opt) return f;
  for (size_t at = 12; at + 11 <= m.size(); ++at) {
    if (m[at] != 0 || m[at + 1] != 0 || m[at + 2] != 41) continue;
    const size_t rdlength = static_cast<size_t>(m[at + 9] << 8 | m[at + 10]);
    if (at + 11 + rdlength != m.size()) continue;
    f.rcode |= m[at + 5] << 4;
    for (size_t o = at + 11; o + 4 <= m.size();) {
      const int code = m[o] << 8 | m[o + 1], len = m[o + 2] << 8 | m[o + 3];
      if (code == 15 && len >= 2) f.ede = m[o + 4] << 8 | m[o + 5];
      o += 4 + static_cast<size_t>(len);
    }
  }
  return f;
}

// A query with an OPT record: version, DO and the options given.
Bytes WithOpt(Bytes q, uint8_t version, bool dnssecOk, const Bytes& options = {}) {
  q[11] = static_cast<uint8_t>(q[11] + 1);
  q.push_back(0);
  Put16(q, 41);
  Put16(q, 4096);
  q.push_back(0);
  q.push_back(version);
  Put16(q, dnssecOk ? 0x8000 : 0);
  Put16(q, static_cast<uint16_t>(options.size()));
  q.insert(q.end(), options.begin(), options.end());
  return q;
}

// The server's own replies to requests with and without EDNS: MYIP answers, refusals, NOTIMP,
// header-only requests, BADVERS and FORMERR, and messages with QR set that get no reply.
TEST(PipelineEdns, EveryOwnReplyCarriesTheServersOptRecord) {
  StartLogAndWinsock(nullptr);
  const Bytes cookie = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};  // option 10, a client cookie of 8 bytes
  Bytes status = Query(0x0301, "www.myip.test", 1);
  status[2] |= 2 << 3;  // opcode STATUS
  Bytes headerOnly = Query(0x0302, "x", 1);
  headerOnly.resize(12);
  headerOnly[5] = 0;
  Bytes headerOnlyStatus = headerOnly;
  headerOnlyStatus[2] |= 2 << 3;
  Bytes answer = Query(0x0303, "www.myip.test", 1);
  answer[2] |= 0x80;  // QR: an answer, not a question
  Bytes twoOpts = WithOpt(WithOpt(Query(0x0304, "www.myip.test", 1), 0, false), 0, false);
  struct Case {
    const char* what;
    Bytes query;
    int rcode;  // -1: no reply
    bool opt, dnssecOk;
    int ede, cookieLength, ancount;
  };
  const std::vector<Case> cases = {
      {"MYIP without EDNS", Query(0x0310, "www.myip.test", 1), 0, false, false, -1, 0, 1},
      {"MYIP with EDNS", WithOpt(Query(0x0311, "www.myip.test", 1), 0, false), 0, true, false, -1, 0, 1},
      {"MYIP with DO", WithOpt(Query(0x0312, "www.myip.test", 1), 0, true), 0, true, true, -1, 0, 1},
      {"MYIP, other type", WithOpt(Query(0x0313, "www.myip.test", 28), 0, true), 0, true, true, -1, 0, 0},
      {"unknown option", WithOpt(Query(0x0314, "www.myip.test", 1), 0, false, {0xFD, 0xE9, 0, 1, 7}), 0, true,
       false, -1, 0, 1},
      {"cookie", WithOpt(Query(0x0315, "www.myip.test", 1), 0, false, cookie), 0, true, false, -1, 24, 1},
      {"version 1", WithOpt(Query(0x0316, "www.myip.test", 1), 1, true), DNS_RCODE_BADVERS, true, true, -1, 0, 0},
      {"two OPT records", twoOpts, DNS_RCODE_FORMERR, true, false, -1, 0, 0},
      {"denied name", WithOpt(Query(0x0317, "ads.test", 1), 0, false), DNS_RCODE_NXDOMAIN, true, false,
       DNS_EDE_BLOCKED, 0, 0},
      {"name outside the allowed list", WithOpt(Query(0x0318, "else.where", 1), 0, false), DNS_RCODE_REFUSED, true,
       false, DNS_EDE_FILTERED, 0, 0},
      {"denied name without EDNS", Query(0x0319, "ads.test", 1), DNS_RCODE_NXDOMAIN, false, false, -1, 0, 0},
      {"opcode STATUS", WithOpt(status, 0, false), DNS_RCODE_NOTIMP, true, false, -1, 0, 0},
      {"header only, opcode STATUS", headerOnlyStatus, DNS_RCODE_NOTIMP, false, false, -1, 0, 0},
      {"header only, a cookie", WithOpt(headerOnly, 0, false, cookie), 0, true, false, -1, 24, 0},
      {"header only, nothing else", headerOnly, -1, false, false, -1, 0, 0},
      {"an answer (QR set)", answer, -1, false, false, -1, 0, 0},
      {"an answer with EDNS", WithOpt(answer, 0, false), -1, false, false, -1, 0, 0},
  };
  for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " over " + TransportName(transport));
      CapturingServer server;
      ASSERT_TRUE(server.Apply("MyIPDomains myip.test\nDeniedDomains ads.test\nDeniedAnswer NXDOMAIN\n"
                               "AllowedDomains myip.test,ads.test\nNotAllowedAnswer REFUSED\n"));
      server.Ask(Client(transport, "192.0.2.7"), c.query);
      EXPECT_TRUE(server.copies.empty());
      if (c.rcode < 0) {
        EXPECT_TRUE(server.replies.empty());
        EXPECT_EQ(server.drops.size(), transport == Transport::kTcp ? 1u : 0u);
        continue;
      }
      ASSERT_EQ(server.replies.size(), 1u);
      const Bytes& reply = server.replies[0].message;
      EXPECT_EQ(std::memcmp(reply.data(), c.query.data(), 2), 0) << "the client's id";
      const ReplyFacts f = Facts(reply);
      EXPECT_EQ(f.rcode, c.rcode);
      EXPECT_EQ(f.opt, c.opt);
      EXPECT_EQ(f.dnssecOk, c.dnssecOk);
      EXPECT_EQ(f.ede, c.ede);
      EXPECT_EQ(f.cookieLength, c.cookieLength);
      EXPECT_EQ(f.ancount, c.ancount);
      if (c.opt) {
        EXPECT_EQ(f.udpSize, 1232);
      }
    }
  }
  StopLogAndWinsock();
}

// A later EDNS version gets BADVERS even when the rings hold the answer.
TEST(PipelineEdns, BadVersionBeforeTheRings) {
  StartLogAndWinsock(nullptr);
  CapturingServer server;
  ASSERT_TRUE(server.Apply("DNSHost 127.0.0.1\nDNSPort 5300\nAllowExternalDomains yes\nDNSCacheTTL 60\n"));
  const Bytes query = WithOpt(Query(0x0401, "www.example.com", 1), 0, false);
  server.Ask(Client(Transport::kUdp, "192.0.2.7"), query);
  ASSERT_EQ(server.copies.size(), 1u);
  // The upstream's answer, with an OPT record of its own after the answer record.
  Bytes plain(server.copies[0].message.begin(), server.copies[0].message.end() - 11);
  plain[11] = 0;
  Bytes answer = UpstreamAnswer(plain, 1, {{198, 51, 100, 1}});
  answer.insert(answer.end(), query.end() - 11, query.end());
  answer[11] = 1;
  server.Answer(CapturingServer::kSerial, Endpoint("127.0.0.1", 5300), answer);
  ASSERT_EQ(server.replies.size(), 1u);
  server.Ask(Client(Transport::kUdp, "192.0.2.8"), query);  // from the rings, with our OPT record
  ASSERT_EQ(server.replies.size(), 2u);
  EXPECT_EQ(server.copies.size(), 1u);
  ReplyFacts f = Facts(server.replies[1].message);
  EXPECT_TRUE(f.opt && f.rcode == 0 && f.ancount == 1 && f.udpSize == 1232);
  server.Ask(Client(Transport::kUdp, "192.0.2.8"), WithOpt(Query(0x0402, "www.example.com", 1), 1, false));
  ASSERT_EQ(server.replies.size(), 3u);
  f = Facts(server.replies[2].message);
  EXPECT_TRUE(f.opt && f.rcode == DNS_RCODE_BADVERS && f.ancount == 0);
  StopLogAndWinsock();
}

// The client learns that no answer will come: a request that cannot be sent at all, and one whose
// time runs out (the sweep), get SERVFAIL with the Extended DNS Error of the cause when they had
// EDNS; the slot is freed, so the late answer is dropped.
TEST(PipelineFailures, ServfailInsteadOfSilence) {
  StartLogAndWinsock(nullptr);
  struct Case {
    const char* what;
    bool edns;
    bool noWayOut;
    int ede;
  };
  const std::vector<Case> cases = {
      {"no way out, EDNS", true, true, DNS_EDE_NETWORK_ERROR},
      {"no way out", false, true, -1},
      {"time ran out, EDNS", true, false, DNS_EDE_NO_REACHABLE_AUTHORITY},
      {"time ran out", false, false, -1},
  };
  for (Transport transport : {Transport::kUdp, Transport::kTcp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " over " + TransportName(transport));
      CapturingServer server;
      ASSERT_TRUE(server.Apply("DNSHost 127.0.0.1\nDNSPort 5300\nAllowExternalDomains yes\nDNSTimeout 3\n"));
      server.noWayOut = c.noWayOut;
      Bytes query = Query(0x0501, "Www.Example.com", 1);
      if (c.edns) query = WithOpt(query, 0, true);
      const int64_t sent = NowSeconds();
      server.Ask(Client(transport, "192.0.2.7"), query);
      if (!c.noWayOut) {
        ASSERT_EQ(server.copies.size(), 1u);
        EXPECT_TRUE(server.replies.empty());
        server.Sweep(sent + 2);  // not yet
        EXPECT_TRUE(server.replies.empty());
        server.Sweep(sent + 4);
      }
      ASSERT_EQ(server.replies.size(), 1u);
      const Bytes& reply = server.replies[0].message;
      EXPECT_EQ(reply[0] << 8 | reply[1], 0x0501);
      EXPECT_EQ(std::memcmp(reply.data() + 12, query.data() + 12, Name("www.example.com").size()), 0)
          << "the question in the client's letter case";
      const ReplyFacts f = Facts(reply);
      EXPECT_EQ(f.rcode, DNS_RCODE_SERVFAIL);
      EXPECT_EQ(f.opt, c.edns);
      EXPECT_EQ(f.dnssecOk, c.edns);
      EXPECT_EQ(f.ede, c.ede);
      if (c.noWayOut) continue;
      // The late answer finds no request in flight; a second sweep has nothing left to end.
      server.Answer(transport == Transport::kTcp ? kStreamCopySerial : CapturingServer::kSerial,
                    Endpoint("127.0.0.1", 5300), UpstreamAnswer(server.copies[0].message, 1, {{198, 51, 100, 1}}));
      server.Sweep(sent + 10);
      EXPECT_EQ(server.replies.size(), 1u);
      EXPECT_EQ(server.ForgedAnswersDropped(), 1u);
    }
  }
  StopLogAndWinsock();
}

// A relayed answer longer than the UDP client takes goes with TC, its question and OPT record.
TEST(PipelineSizes, RelayedAnswersFitTheUdpClient) {
  StartLogAndWinsock(nullptr);
  struct Case {
    Transport transport;
    bool edns;
    size_t limit;  // 0: whole
  };
  const std::vector<Case> cases = {{Transport::kUdp, false, 512}, {Transport::kUdp, true, 1232},
                                   {Transport::kTcp, false, 0}};
  for (const Case& c : cases) {
    CapturingServer server;
    ASSERT_TRUE(server.Apply("DNSHost 127.0.0.1\nDNSPort 5300\nAllowExternalDomains yes\n"));
    Bytes query = Query(0x0601, "big.example", 1);
    if (c.edns) query = WithOpt(query, 0, false);
    server.Ask(Client(c.transport, "192.0.2.7"), query);
    ASSERT_EQ(server.copies.size(), 1u);
    const Bytes answer = UpstreamAnswer(server.copies[0].message, 1, std::vector<Bytes>(200, Bytes{10, 0, 0, 1}));
    server.Answer(c.transport == Transport::kTcp ? kStreamCopySerial : CapturingServer::kSerial,
                  Endpoint("127.0.0.1", 5300), answer);
    ASSERT_EQ(server.replies.size(), 1u);
    const Bytes& reply = server.replies[0].message;
    if (c.limit == 0) {
      EXPECT_EQ(reply.size(), answer.size());
      EXPECT_EQ(reply[2] & 0x02, 0);
      continue;
    }
    EXPECT_LE(reply.size(), c.limit);
    EXPECT_TRUE(reply[2] & 0x02) << "TC";
    EXPECT_EQ(Facts(reply).ancount, 0);
    EXPECT_EQ(Facts(reply).opt, c.edns);
  }
  StopLogAndWinsock();
}

// Messages with QR set are counted, never answered.
TEST(PipelineEdns, AnswersAreCountedAndDropped) {
  StartLogAndWinsock(nullptr);
  CapturingServer server;
  ASSERT_TRUE(server.Apply("MyIPDomains myip.test\n"));
  bool started = false;  // counting needs an endpoint: one on a free loopback port
  for (int port = 39353; port < 39453 && !started; ++port)
    started = server.Metrics().SetAddress(("127.0.0.1:" + std::to_string(port)).c_str()) &&
              server.Metrics().Start([](ServerStatus*) {}, "test");
  ASSERT_TRUE(started);
  Bytes answer = Query(0x0701, "www.myip.test", 1);
  answer[2] |= 0x80;
  for (int i = 0; i < 3; ++i) server.Ask(Client(Transport::kUdp, "192.0.2.7"), answer);
  EXPECT_TRUE(server.replies.empty());
  EXPECT_EQ(server.Counted(QueryOutcome::kNotQuery), 3u);
  server.Metrics().Stop();
  StopLogAndWinsock();
}

}  // namespace
