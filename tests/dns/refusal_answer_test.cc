// The answers to refused questions: NXDOMAIN, REFUSED, the null address and NODATA for every
// kind of question, their header bits, the setting's words, and the names the access log uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/refusal_answer.h"
#include "dns_test_util.h"

namespace {

using dnstest::Render;

struct Built {
  int length = 0;
  DnsHeader header{};
  std::string question;
  std::vector<std::string> records;
};

Built Build(const char* name, uint16_t qtype, uint16_t qclass, RefusalAnswer answer, uint32_t ttl = 10,
            uint16_t requestFlags = 0x0100, uint16_t extra = 0) {
  static uint8_t msg[kDnsMaxMessage];
  std::memset(msg, 0xEE, sizeof(msg));  // stale request bytes must not leak into the answer
  std::vector<char> qname(name, name + std::strlen(name) + 1);
  DnsQuestion q{qname.data(), qtype, qclass};
  Built b;
  b.length = dns_make_refusal_response(&q, msg, 0xBEEF, requestFlags, answer, ttl, extra);
  if (b.length <= 0) return b;
  DnsQuestion back;
  DnsRecord recs[8];
  char names[kDnsNameBufferSize];
  size_t count = 8;
  int rc = dns_parse_response(msg, static_cast<size_t>(b.length), &b.header, &back, recs, &count, names);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return b;
  b.question = std::string(back.name) + " " + dns_type_name(back.qtype) + " " + dns_class_name(back.qclass);
  for (size_t i = 0; i < count; ++i) b.records.push_back(Render(recs[i]));
  return b;
}

TEST(RefusalAnswer, EachKindForEachKindOfQuestion) {
  struct Case {
    const char* what;
    RefusalAnswer answer;
    uint16_t qtype;
    uint16_t qclass;
    int rcode;
    std::vector<std::string> records;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"nxdomain A", RefusalAnswer::kNxDomain, DNS_TYPE_A, DNS_CLASS_IN, 3, {}, "NXDOMAIN"},
      {"nxdomain MX", RefusalAnswer::kNxDomain, DNS_TYPE_MX, DNS_CLASS_IN, 3, {}, "NXDOMAIN"},
      {"refused AAAA", RefusalAnswer::kRefused, DNS_TYPE_AAAA, DNS_CLASS_IN, 5, {}, "REFUSED"},
      {"refused TXT", RefusalAnswer::kRefused, DNS_TYPE_TXT, DNS_CLASS_IN, 5, {}, "REFUSED"},
      {"null A", RefusalAnswer::kNullAddress, DNS_TYPE_A, DNS_CLASS_IN, 0,
       {"Ads.Example 10 IN A 0.0.0.0"}, "0.0.0.0"},
      {"null AAAA", RefusalAnswer::kNullAddress, DNS_TYPE_AAAA, DNS_CLASS_IN, 0,
       {"Ads.Example 10 IN AAAA 0000:0000:0000:0000:0000:0000:0000:0000"}, "::"},
      {"null MX is NODATA", RefusalAnswer::kNullAddress, DNS_TYPE_MX, DNS_CLASS_IN, 0, {}, "NODATA"},
      {"null ANY is NODATA", RefusalAnswer::kNullAddress, DNS_TYPE_ANY, DNS_CLASS_IN, 0, {}, "NODATA"},
      {"null HTTPS (65) is NODATA", RefusalAnswer::kNullAddress, 65, DNS_CLASS_IN, 0, {}, "NODATA"},
      {"null A of class CH is NODATA", RefusalAnswer::kNullAddress, DNS_TYPE_A, DNS_CLASS_CH, 0, {}, "NODATA"},
      {"nodata A", RefusalAnswer::kNoData, DNS_TYPE_A, DNS_CLASS_IN, 0, {}, "NODATA"},
      {"nodata AAAA", RefusalAnswer::kNoData, DNS_TYPE_AAAA, DNS_CLASS_IN, 0, {}, "NODATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = Build("Ads.Example", c.qtype, c.qclass, c.answer);
    ASSERT_GT(b.length, 0);
    EXPECT_EQ(b.header.id, 0xBEEF);
    EXPECT_EQ(b.header.flags & 0xF, c.rcode);
    EXPECT_EQ(b.header.qdcount, 1);
    EXPECT_EQ(b.header.ancount, c.records.size());
    EXPECT_EQ(b.header.nscount, 0);
    EXPECT_EQ(b.header.arcount, 0);
    // The question comes back as asked, letter case included.
    EXPECT_EQ(b.question, std::string("Ads.Example ") + dns_type_name(c.qtype) + " " + dns_class_name(c.qclass));
    EXPECT_EQ(b.records, c.records);
    EXPECT_STREQ(dns_refusal_answer_given(c.answer, c.qtype, c.qclass), c.logged);
  }
}

TEST(RefusalAnswer, NoReplyBuildsNothing) {
  Built b = Build("ads.example", DNS_TYPE_A, DNS_CLASS_IN, RefusalAnswer::kNoReply);
  EXPECT_EQ(b.length, 0);
  EXPECT_STREQ(dns_refusal_answer_given(RefusalAnswer::kNoReply, DNS_TYPE_A, DNS_CLASS_IN), "NO REPLY");
}

TEST(RefusalAnswer, HeaderBits) {
  struct Case {
    const char* what;
    uint16_t requestFlags;
    uint16_t extra;
    uint16_t expected;  // without the rcode
  };
  const Case cases[] = {
      {"RD kept, QR set", 0x0100, 0, 0x8100},
      {"no RD", 0x0000, 0, 0x8000},
      {"RA when asked for", 0x0100, DNS_FLAG_RA, 0x8180},
      {"AA when asked for", 0x0100, DNS_FLAG_AA, 0x8500},
      {"TC, AD, Z and a request's RA and AA dropped", 0x07E0 /* AA TC RD RA Z AD */, 0, 0x8100},
      {"CD kept", 0x0110, 0, 0x8110},
      {"opcode kept", 0x2100, 0, 0xA100},
      {"other extra bits ignored", 0x0100, 0x0200 | 0x0020, 0x8100},
      {"a request's rcode bits dropped", 0x010F, 0, 0x8100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = Build("x.test", DNS_TYPE_A, DNS_CLASS_IN, RefusalAnswer::kNxDomain, 10, c.requestFlags, c.extra);
    ASSERT_GT(b.length, 0);
    EXPECT_EQ(b.header.flags, c.expected | 3);
  }
}

TEST(RefusalAnswer, NullAddressTtl) {
  const struct {
    uint32_t ttl;
    uint32_t expected;
  } cases[] = {{0, 0}, {10, 10}, {86400, 86400}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000u, 0x7FFFFFFF},
               {0xFFFFFFFFu, 0x7FFFFFFF}};
  for (const auto& c : cases) {
    Built b = Build("t.test", DNS_TYPE_A, DNS_CLASS_IN, RefusalAnswer::kNullAddress, c.ttl);
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_EQ(b.records[0], "t.test " + std::to_string(c.expected) + " IN A 0.0.0.0") << c.ttl;
  }
}

TEST(RefusalAnswer, NamesAtTheEdges) {
  // The root, a name of 255 characters (the longest the wire carries), and a label too long.
  Built root = Build("", DNS_TYPE_A, DNS_CLASS_IN, RefusalAnswer::kNullAddress);
  ASSERT_GT(root.length, 0);
  EXPECT_EQ(root.records, std::vector<std::string>{" 10 IN A 0.0.0.0"});
  EXPECT_EQ(root.length, 12 + 1 + 4 + 2 + 10 + 4);

  std::string longest;
  while (longest.size() + 64 <= 253) longest += std::string(63, 'a') + ".";
  longest += std::string(253 - longest.size(), 'b');
  ASSERT_EQ(longest.size(), 253u);  // 255 bytes on the wire
  Built big = Build(longest.c_str(), DNS_TYPE_AAAA, DNS_CLASS_IN, RefusalAnswer::kNullAddress);
  ASSERT_GT(big.length, 0);
  EXPECT_EQ(big.length, 12 + 255 + 4 + 2 + 10 + 16);

  std::string tooLong = longest + "c";  // 256 octets on the wire
  uint8_t wire[kDnsMaxMessage];
  DnsQuestion over{tooLong.data(), DNS_TYPE_A, DNS_CLASS_IN};
  EXPECT_EQ(dns_make_refusal_response(&over, wire, 1, 0, RefusalAnswer::kNullAddress, 10, 0), DNS_ERR_MALFORMED);

  std::string label(64, 'x');
  uint8_t msg[kDnsMaxMessage];
  DnsQuestion q{label.data(), DNS_TYPE_A, DNS_CLASS_IN};
  EXPECT_EQ(dns_make_refusal_response(&q, msg, 1, 0, RefusalAnswer::kNxDomain, 10, 0), DNS_ERR_MALFORMED);
  DnsQuestion none{nullptr, DNS_TYPE_A, DNS_CLASS_IN};
  EXPECT_EQ(dns_make_refusal_response(&none, msg, 1, 0, RefusalAnswer::kNxDomain, 10, 0), DNS_ERR_MISSING);
  EXPECT_EQ(dns_make_refusal_response(nullptr, msg, 1, 0, RefusalAnswer::kNxDomain, 10, 0), DNS_ERR_MISSING);
}

TEST(RefusalAnswer, BuiltOverTheRequestItself) {
  // The request's own buffer: header, question, and an OPT record after it that must go.
  uint8_t msg[kDnsMaxMessage] = {0x12, 0x34, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1,
                                 3, 'a', 'd', 's', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1,
                                 0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  DnsHeader h;
  DnsQuestion q;
  char names[kDnsNameBufferSize];
  ASSERT_EQ(dns_parse_request(&h, msg, 37, &q, names), 0);
  int length = dns_make_refusal_response(&q, msg, h.id, h.flags, RefusalAnswer::kNullAddress, 5, DNS_FLAG_RA);
  ASSERT_EQ(length, 12 + 10 + 4 + 12 + 16);
  const uint8_t expected[] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                              3, 'a', 'd', 's', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1,
                              0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 5, 0, 16};
  EXPECT_EQ(std::memcmp(msg, expected, sizeof(expected)), 0);
  for (int i = 38; i < length; ++i) EXPECT_EQ(msg[i], 0) << i;
}

TEST(RefusalAnswer, SettingWords) {
  const struct {
    const char* text;
    bool ok;
    RefusalAnswer answer;
  } cases[] = {
      {"NoReply", true, RefusalAnswer::kNoReply},   {"noreply", true, RefusalAnswer::kNoReply},
      {"NXDOMAIN", true, RefusalAnswer::kNxDomain}, {"nxdomain", true, RefusalAnswer::kNxDomain},
      {"Refused", true, RefusalAnswer::kRefused},   {"NULLADDRESS", true, RefusalAnswer::kNullAddress},
      {"NullAddress", true, RefusalAnswer::kNullAddress},
      {"", false, RefusalAnswer::kRefused},         {"NODATA", false, RefusalAnswer::kRefused},
      {"NXDOMAIN ", false, RefusalAnswer::kRefused}, {"0.0.0.0", false, RefusalAnswer::kRefused},
      {"yes", false, RefusalAnswer::kRefused},
  };
  for (const auto& c : cases) {
    RefusalAnswer got = RefusalAnswer::kRefused;
    EXPECT_EQ(dns_refusal_answer_from_text(c.text, &got), c.ok) << c.text;
    EXPECT_EQ(got, c.answer) << c.text;
    if (c.ok) {
      RefusalAnswer again = RefusalAnswer::kNoData;
      EXPECT_TRUE(dns_refusal_answer_from_text(dns_refusal_answer_name(got), &again));
      EXPECT_EQ(again, got);
    }
  }
  RefusalAnswer untouched = RefusalAnswer::kRefused;
  EXPECT_FALSE(dns_refusal_answer_from_text(nullptr, &untouched));
  EXPECT_EQ(untouched, RefusalAnswer::kRefused);
  EXPECT_STREQ(dns_refusal_answer_name(RefusalAnswer::kNoData), "NODATA");
}

}  // namespace
