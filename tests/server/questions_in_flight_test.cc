/*
 * Tests QuestionsInFlight, which merges identical questions while one is being answered. The first
 * request for a question becomes the lead and gets an id. Later requests with the same question,
 * bits and transport wait on that id, up to a bound. Take or Fail then hand back the lead's
 * question and its waiters, and only once. ExpireAt releases questions older than a timeout, and
 * AnswerForWaiter turns the lead's answer into each waiter's own. Requests are built as raw wire
 * bytes.
 */
#include "server/questions_in_flight.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Request(const std::string& name, uint16_t type, uint16_t id, uint16_t flags = DNS_FLAG_RD) {
  Bytes m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(flags >> 8),
             static_cast<uint8_t>(flags), 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The root label, the type in big-endian order and class 1 (IN) end the question.
  m.insert(m.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return m;
}

// Keeps only the header, so QDCOUNT still says 1 but no question follows; the table expects such a
// request to be kAlone.
Bytes HeaderOnly(Bytes m) {
  m.resize(12);
  return m;
}

// Only the transport is set; the other fields keep their defaults.
ReplyTarget Udp() {
  ReplyTarget t;
  t.transport = Transport::kUdp;
  return t;
}

// Which second request waits on the first one's question.
TEST(QuestionsInFlight, WhoWaitsOnWhom) {
  // secondBits and secondOverTcp go to JoinAt for the second request. Any difference from the
  // lead's 0 and false (the rows use 4 and 1) makes the second request a new lead.
  struct Case {
    const char* what;
    Bytes second;
    uint8_t secondBits;
    bool secondOverTcp;
    QuestionsInFlight::Join join;
  } cases[] = {
      {"the same question", Request("www.example.org", 1, 2), 0, false, QuestionsInFlight::Join::kWaiting},
      {"in another letter case", Request("WWW.Example.org", 1, 2), 0, false, QuestionsInFlight::Join::kWaiting},
      {"another type", Request("www.example.org", 28, 2), 0, false, QuestionsInFlight::Join::kLead},
      {"another name", Request("ww.example.org", 1, 2), 0, false, QuestionsInFlight::Join::kLead},
      {"with CD", Request("www.example.org", 1, 2), 4, false, QuestionsInFlight::Join::kLead},
      {"with EDNS", Request("www.example.org", 1, 2), 1, false, QuestionsInFlight::Join::kLead},
      {"over TCP", Request("www.example.org", 1, 2), 0, true, QuestionsInFlight::Join::kLead},
      {"without a question", HeaderOnly(Request("www.example.org", 1, 2)), 0, false, QuestionsInFlight::Join::kAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case, so one row's lead cannot catch the next row's request.
    QuestionsInFlight questions;
    const Bytes first = Request("www.example.org", 1, 1);
    uint32_t lead = 0, id = 0;
    // Arguments: time 100, the message and its length, bits, over TCP, the reply target, the UDP
    // size limit 512, and where the id goes.
    ASSERT_EQ(questions.JoinAt(100, first.data(), static_cast<uint16_t>(first.size()), 0, false, Udp(), 512, &lead),
              QuestionsInFlight::Join::kLead);
    EXPECT_EQ(questions.JoinAt(100, c.second.data(), static_cast<uint16_t>(c.second.size()), c.secondBits,
                               c.secondOverTcp, Udp(), 512, &id),
              c.join);
    // A waiter receives the lead's id and a new lead a different one; the id for kAlone is not
    // checked.
    if (c.join == QuestionsInFlight::Join::kWaiting) {
      EXPECT_EQ(id, lead);
    } else if (c.join == QuestionsInFlight::Join::kLead) {
      EXPECT_NE(id, lead);
    }
  }
}

TEST(QuestionsInFlight, WaitersAreBoundedAndReleasedOnce) {
  QuestionsInFlight questions;
  // With a bound of 2, the third identical request is refused a place and returns kAlone.
  questions.SetMaxWaiters(2);
  uint32_t lead = 0, id = 0;
  const Bytes q = Request("www.example.org", 1, 1);
  const uint16_t n = static_cast<uint16_t>(q.size());
  ASSERT_EQ(questions.JoinAt(100, q.data(), n, 0, false, Udp(), 512, &lead), QuestionsInFlight::Join::kLead);
  // Another letter case, id 0x0202 and flags 0 (no RD); its length equals n, so the same n is
  // passed.
  const Bytes second = Request("WWW.example.org", 1, 0x0202, 0);
  ASSERT_EQ(questions.JoinAt(100, second.data(), n, 0, false, Udp(), 1232, &id), QuestionsInFlight::Join::kWaiting);
  ASSERT_EQ(questions.JoinAt(100, q.data(), n, 0, false, Udp(), 512, &id), QuestionsInFlight::Join::kWaiting);
  EXPECT_EQ(questions.JoinAt(100, q.data(), n, 0, false, Udp(), 512, &id), QuestionsInFlight::Join::kAlone)
      << "past the bound: on its own";
  // The request that came back kAlone is counted neither as a waiter nor as coalesced.
  EXPECT_EQ(questions.Waiters(), 2u);
  EXPECT_EQ(questions.Coalesced(), 2u);
  ReleasedQuestion released;
  // Waiters come back in join order: waiters[0] is the 0x0202 request, carrying its own limit of
  // 1232.
  ASSERT_TRUE(questions.Take(lead, &released));
  ASSERT_EQ(released.waiters.size(), 2u);
  const WaitingClient w = released.waiters[0];
  // The client id is kept in network byte order, hence ntohs.
  EXPECT_EQ(ntohs(w.clientId), 0x0202);
  EXPECT_EQ(w.udpLimit, 1232);
  EXPECT_EQ(std::memcmp(w.name, second.data() + 12, w.nameLength), 0) << "its own letter case";
  // The released question is the lead's bytes after the 12-byte header, in the lead's spelling.
  EXPECT_EQ(released.question, std::string(reinterpret_cast<const char*>(q.data() + 12), q.size() - 12));
  EXPECT_FALSE(questions.Take(lead, &released));
  // A failure releases the question too.
  ASSERT_EQ(questions.JoinAt(100, q.data(), n, 0, false, Udp(), 512, &lead), QuestionsInFlight::Join::kLead);
  ASSERT_TRUE(questions.Fail(lead, &released));
  EXPECT_FALSE(questions.Fail(lead, &released)) << "once";
  EXPECT_EQ(questions.Waiters(), 0u);
  // Its answer made the waiter's: id, letter case, RD, AA cleared.
  Bytes answer = q;
  answer[2] = 0x85;  // QR, AA, RD
  answer[3] = 0x80;
  answer.resize(kDnsMaxMessage);
  // The rewrite works in place and keeps the length, because the waiter's name differs from the
  // lead's only in letter case.
  const uint16_t length = AnswerForWaiter(answer.data(), n, w);
  EXPECT_EQ(length, n);
  EXPECT_EQ(answer[0], 0x02);
  EXPECT_EQ(answer[1], 0x02);
  // 0x8080 leaves only QR and RA: AA is cleared, and RD follows the waiter, whose flags were 0.
  EXPECT_EQ(dns_wire_flags(answer.data()), 0x8080);
  EXPECT_EQ(std::memcmp(answer.data() + 12, second.data() + 12, n - 12), 0);
}

TEST(QuestionsInFlight, QuestionsOlderThanTheTimeoutExpire) {
  QuestionsInFlight questions;
  uint32_t id = 0;
  const Bytes a = Request("a.example.org", 1, 1), b = Request("b.example.org", 1, 1);
  // a joins twice at time 100 (lead and one waiter), and b joins at 104.
  questions.JoinAt(100, a.data(), static_cast<uint16_t>(a.size()), 0, false, Udp(), 512, &id);
  questions.JoinAt(100, a.data(), static_cast<uint16_t>(a.size()), 0, false, Udp(), 512, &id);
  questions.JoinAt(104, b.data(), static_cast<uint16_t>(b.size()), 0, false, Udp(), 512, &id);
  std::vector<ReleasedQuestion> out;
  // With timeout 5, a is 4 seconds old at 104 and stays; at 105 it is 5 seconds old and leaves. An
  // age equal to the timeout therefore expires.
  questions.ExpireAt(104, 5, &out);
  EXPECT_TRUE(out.empty());
  questions.ExpireAt(105, 5, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].waiters.size(), 1u);
  EXPECT_EQ(questions.Questions(), 1u);
  // out is appended to, not cleared, so a size of 2 means b alone was added here.
  questions.ExpireAt(50, 5, &out);  // a clock set back: the rest leave too
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(questions.Questions(), 0u);
}

}  // namespace
