/*
 * Tests ResponseRateLimiter, which decides for each outgoing answer whether to send it, slip it
 * (send it truncated) or drop it. Each account holds up to one second of rate answers, and an
 * account is keyed by the client's network prefix and the kind of answer. ClassifyAnswer supplies
 * that kind from the header, and MakeSlipAnswer shrinks an answer to the slipped form. Times
 * passed to Check are milliseconds: 200 earns one answer at rate 5.
 */
#include "server/rate_limit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An answer on the wire: header (id 0x1234, QR, the rcode), one question, ancount as given (the
// records themselves are not read by the limit).
std::vector<uint8_t> Answer(const std::string& name, uint16_t qtype, int rcode, uint16_t ancount) {
  // Byte 2 = 0x81 sets QR and RD, and byte 3 holds RA plus the rcode. The counts are QDCOUNT 1,
  // the given ANCOUNT, NSCOUNT 0 and ARCOUNT 1.
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, static_cast<uint8_t>(0x80 | rcode), 0, 1,
                            static_cast<uint8_t>(ancount >> 8), static_cast<uint8_t>(ancount), 0, 0, 0, 1};
  size_t start = 0;
  // Using <= and skipping empty labels lets a trailing dot or an empty name still end in a single
  // root label.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      m.push_back(static_cast<uint8_t>(dot - start));
      m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  m.push_back(0);
  m.push_back(static_cast<uint8_t>(qtype >> 8));
  m.push_back(static_cast<uint8_t>(qtype));
  m.push_back(0);
  m.push_back(1);
  // Some bytes standing for the records and an OPT record.
  for (int i = 0; i < 40; ++i) m.push_back(static_cast<uint8_t>(i));
  return m;
}

// A text containing a colon is read as IPv6, which includes ::ffff: mapped IPv4 forms; any other
// text is read as IPv4. The port defaults to 40000.
struct Client {
  sockaddr_storage storage{};
  explicit Client(const char* text, uint16_t port = 40000) {
    if (std::strchr(text, ':') != nullptr) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      inet_pton(AF_INET6, text, &in6->sin6_addr);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      inet_pton(AF_INET, text, &in->sin_addr);
    }
  }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

class RateLimitTest : public ::testing::Test {
 protected:
  // The fixture clears the exempt list, allows 5 answers per second, and sets slip 0, under which
  // every limited answer is dropped and none slipped.
  void SetUp() override {
    limiter_.SetExempt(nullptr);
    limiter_.SetRate(5);
    limiter_.SetSlip(0);
  }
  // How many of n answers at time now go out as they are.
  int Sent(const char* client, const std::vector<uint8_t>& answer, int n, uint64_t now) {
    int sent = 0;
    Client c(client);
    for (int i = 0; i < n; ++i)
      sent += limiter_.Check(c.sa(), answer.data(), answer.size(), now) == RateVerdict::kSend ? 1 : 0;
    return sent;
  }
  ResponseRateLimiter limiter_;
};

// Limited total traced: 20−5 at t0; at +200 ms, 1 answer earned so 19; at +600 ms, 400 ms later, 2
// earned so 18; after 59.4 s the cap of 5 applies so 15. That gives 67.
TEST_F(RateLimitTest, AnAccountEarnsRateAnswersASecondAndHoldsOneSecondOfThem) {
  const auto a = Answer("www.example.test", 1, 0, 1);
  const uint64_t t0 = 1000000;
  EXPECT_EQ(Sent("192.0.2.1", a, 20, t0), 5);
  EXPECT_EQ(Sent("192.0.2.1", a, 20, t0 + 200), 1) << "a fifth of a second earns one answer";
  EXPECT_EQ(Sent("192.0.2.1", a, 20, t0 + 600), 2);
  EXPECT_EQ(Sent("192.0.2.1", a, 20, t0 + 60000), 5) << "a long pause holds one second, no more";
  EXPECT_EQ(limiter_.Limited(), 15u + 19u + 18u + 15u);
  EXPECT_EQ(limiter_.Slipped(), 0u);
}

// With rate 1, the first answer empties the account and the next 6 are limited. A limited answer
// whose count i is a multiple of slip is slipped: slip 1 slips 6, slip 2 slips 3 (i = 2, 4, 6),
// slip 3 slips 2.
TEST_F(RateLimitTest, EverySlipthLimitedAnswerIsSentTruncated) {
  const auto a = Answer("www.example.test", 1, 0, 1);
  Client c("192.0.2.1");
  for (uint32_t slip : {1u, 2u, 3u}) {
    // A fresh limiter for each slip value, so the account starts full each time.
    ResponseRateLimiter limiter;
    limiter.SetExempt(nullptr);
    limiter.SetRate(1);
    limiter.SetSlip(slip);
    std::vector<RateVerdict> got;
    for (int i = 0; i < 7; ++i) got.push_back(limiter.Check(c.sa(), a.data(), a.size(), 5000));
    EXPECT_EQ(got[0], RateVerdict::kSend);
    for (int i = 1; i < 7; ++i)
      EXPECT_EQ(got[static_cast<size_t>(i)], i % static_cast<int>(slip) == 0 ? RateVerdict::kSlip : RateVerdict::kDrop)
          << "slip " << slip << " answer " << i;
    EXPECT_EQ(limiter.Slipped(), 6u / slip);
    EXPECT_EQ(limiter.Limited(), 6u);
  }
}

// Which answers share one account: the same network and the same kind (and, for answers and
// empty answers, the same name).
struct SharingCase {
  const char* what;
  const char* client1;
  std::vector<uint8_t> answer1;
  const char* client2;
  std::vector<uint8_t> answer2;
  // True when client2's single answer falls into client1's account, which the first five answers
  // have just emptied.
  bool shared;
};

// The rows show the defaults: /24 for IPv4, /56 for IPv6, names compared without regard to case,
// and name errors (rcode 3) sharing an account across names and types. Other errors (rcodes 2 and
// 5) share an account across names but apart from name errors, and empty answers are keyed by name
// but not type.
TEST_F(RateLimitTest, AccountsByNetworkAndKindOfAnswer) {
  const SharingCase cases[] = {
      {"same /24", "192.0.2.1", Answer("a.test", 1, 0, 1), "192.0.2.200", Answer("a.test", 1, 0, 1), true},
      {"another /24", "192.0.2.1", Answer("a.test", 1, 0, 1), "192.0.3.1", Answer("a.test", 1, 0, 1), false},
      {"letter case", "192.0.2.1", Answer("a.test", 1, 0, 1), "192.0.2.1", Answer("A.TeSt", 1, 0, 1), true},
      {"another name", "192.0.2.1", Answer("a.test", 1, 0, 1), "192.0.2.1", Answer("b.test", 1, 0, 1), false},
      {"another type", "192.0.2.1", Answer("a.test", 1, 0, 1), "192.0.2.1", Answer("a.test", 28, 0, 1), false},
      {"name errors of any name", "192.0.2.1", Answer("x.test", 1, 3, 0), "192.0.2.9", Answer("y.test", 28, 3, 0), true},
      {"errors of any name", "192.0.2.1", Answer("x.test", 1, 2, 0), "192.0.2.1", Answer("y.test", 1, 5, 0), true},
      {"error or name error", "192.0.2.1", Answer("x.test", 1, 2, 0), "192.0.2.1", Answer("x.test", 1, 3, 0), false},
      {"empty answers by name, any type", "192.0.2.1", Answer("a.test", 1, 0, 0), "192.0.2.1", Answer("a.test", 16, 0, 0), true},
      {"empty answer or answer", "192.0.2.1", Answer("a.test", 1, 0, 0), "192.0.2.1", Answer("a.test", 1, 0, 1), false},
      {"same /56", "2001:db8:0:1200::1", Answer("a.test", 1, 0, 1), "2001:db8:0:12ff:ffff::9", Answer("a.test", 1, 0, 1), true},
      {"another /56", "2001:db8:0:1200::1", Answer("a.test", 1, 0, 1), "2001:db8:0:1300::1", Answer("a.test", 1, 0, 1), false},
      {"mapped IPv4 is IPv4", "::ffff:192.0.2.1", Answer("a.test", 1, 0, 1), "192.0.2.7", Answer("a.test", 1, 0, 1), true},
  };
  uint64_t now = 10000000;
  for (const SharingCase& c : cases) {
    // 100 s of credit is far more than the one-second cap, so each row starts with every account
    // at 5.
    now += 100000;  // every account full again
    EXPECT_EQ(Sent(c.client1, c.answer1, 5, now), 5) << c.what;
    EXPECT_EQ(Sent(c.client2, c.answer2, 1, now), c.shared ? 0 : 1) << c.what;
  }
}

TEST_F(RateLimitTest, PrefixesAreSettings) {
  limiter_.SetPrefixes(32, 128);
  const auto a = Answer("a.test", 1, 0, 1);
  EXPECT_EQ(Sent("192.0.2.1", a, 5, 1000), 5);
  EXPECT_EQ(Sent("192.0.2.2", a, 1, 1000), 1);
  limiter_.SetPrefixes(16, 48);
  EXPECT_EQ(Sent("198.51.0.1", a, 5, 1000), 5);
  EXPECT_EQ(Sent("198.51.255.1", a, 1, 1000), 0);
}

TEST_F(RateLimitTest, ExemptClientsAndRateZeroAreNeverLimited) {
  const auto a = Answer("a.test", 1, 0, 1);
  limiter_.SetExempt("198.51.100.0/24,2001:db8::/32");
  EXPECT_EQ(Sent("198.51.100.7", a, 50, 1000), 50);
  EXPECT_EQ(Sent("2001:db8::1", a, 50, 1000), 50);
  EXPECT_EQ(Sent("::ffff:198.51.100.8", a, 50, 1000), 50);
  EXPECT_EQ(Sent("198.51.101.7", a, 50, 1000), 5);
  // Rate 0 turns limiting off: the same client, whose account was just emptied, now gets all 50.
  limiter_.SetRate(0);
  EXPECT_EQ(Sent("198.51.101.7", a, 50, 1000), 50);
  // A limiter left at its defaults exempts loopback in both families but not other addresses.
  ResponseRateLimiter defaults;
  EXPECT_EQ(defaults.Rate(), ResponseRateLimiter::kDefaultRate);
  Client loopback("127.0.0.1"), loopback6("::1"), other("192.0.2.1");
  EXPECT_TRUE(defaults.IsExempt(loopback.sa()));
  EXPECT_TRUE(defaults.IsExempt(loopback6.sa()));
  EXPECT_FALSE(defaults.IsExempt(other.sa()));
}

TEST_F(RateLimitTest, AFloodFromManyNetworksStaysInTheTableAndLeavesOthersTheirRate) {
  // Far more accounts than the table holds: the oldest are replaced, nothing grows, and a network
  // that asks now still gets its full second.
  const auto a = Answer("a.test", 1, 0, 1);
  uint64_t now = 1000;
  // Each n is a different /24 (n << 8 steps past the last octet) asking once, so no account is
  // ever limited. The clock advances 1 ms per 1000 requests.
  for (uint32_t n = 0; n < 3 * ResponseRateLimiter::kAccounts; ++n) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x0A000000u + (n << 8));
    limiter_.Check(reinterpret_cast<const sockaddr*>(&in), a.data(), a.size(), now + n / 1000);
  }
  EXPECT_EQ(limiter_.Limited(), 0u);
  // 5 of 10: the new network has a full account despite the flood.
  EXPECT_EQ(Sent("192.0.2.1", a, 10, now + 5000), 5);
}

TEST(SlipAnswerTest, TruncatedHeaderAndQuestionOnly) {
  auto a = Answer("www.example.test", 1, 0, 3);
  a[11] = 1;  // an OPT record
  const uint16_t n = MakeSlipAnswer(a.data(), static_cast<uint16_t>(a.size()));
  ASSERT_EQ(n, 12u + 18u + 4u);
  EXPECT_EQ(a[0], 0x12);
  EXPECT_EQ(a[1], 0x34);
  EXPECT_TRUE(a[2] & 0x02) << "TC";
  EXPECT_TRUE(a[2] & 0x80) << "QR";
  EXPECT_EQ(a[5], 1);
  // All three record counts are zeroed, to match the cut message.
  for (int i = 6; i < 12; ++i) EXPECT_EQ(a[static_cast<size_t>(i)], 0);
  // No readable question: nothing to slip.
  std::vector<uint8_t> broken = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C};
  EXPECT_EQ(MakeSlipAnswer(broken.data(), static_cast<uint16_t>(broken.size())), 0u);
}

TEST(ClassifyAnswerTest, Kinds) {
  // Only the header decides: rcode 0 with answers gives kAnswer, rcode 0 with none gives kNoData,
  // 3 gives kNameError, any other rcode gives kError, and a message shorter than the header gives
  // kError.
  EXPECT_EQ(ClassifyAnswer(Answer("a.test", 1, 0, 1).data(), 40), AnswerKind::kAnswer);
  EXPECT_EQ(ClassifyAnswer(Answer("a.test", 1, 0, 0).data(), 40), AnswerKind::kNoData);
  EXPECT_EQ(ClassifyAnswer(Answer("a.test", 1, 3, 0).data(), 40), AnswerKind::kNameError);
  EXPECT_EQ(ClassifyAnswer(Answer("a.test", 1, 2, 0).data(), 40), AnswerKind::kError);
  EXPECT_EQ(ClassifyAnswer(Answer("a.test", 1, 5, 0).data(), 40), AnswerKind::kError);
  const uint8_t shortMessage[4] = {0, 0, 0x81, 0x80};
  EXPECT_EQ(ClassifyAnswer(shortMessage, sizeof(shortMessage)), AnswerKind::kError);
}

}  // namespace
