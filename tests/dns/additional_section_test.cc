// The additional section of local answers: the zone's addresses for the targets of MX and SRV
// answers, each target once, only targets inside the zone.
#include "dns/additional_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_message.h"
#include "dns/zone_file.h"
#include "dns_test_util.h"

namespace {

using dnstest::Render;

const char kZone[] =
    "@ SOA ns admin 1 2 3 4 5\n"
    "@ MX 10 mail\n"
    "@ MX 20 MAIL\n"
    "@ MX 30 mail.other.net.\n"
    "mail A 192.0.2.25\n"
    "mail AAAA 2001:db8::25\n"
    "mail TXT \"not an address\"\n"
    "_sip._udp SRV 10 60 5060 sip\n"
    "_sip._udp SRV 0 0 0 .\n"
    "sip A 192.0.2.10\n"
    "nomx MX 10 noaddr\n"
    "alias CNAME example.com.\n"
    "self MX 10 self\n"
    "self A 192.0.2.30\n";

struct Answer {
  int rcode;
  int ancount;
  std::vector<std::string> additional;
};

Answer Ask(const DomainInfo* zone, const char* name, uint16_t type) {
  static uint8_t msg[kDnsMaxMessage];
  std::string n = name;
  DnsQuestion q{n.data(), type, DNS_CLASS_IN};
  int len = dns_make_response(&q, msg, 1, 0, 0, zone);
  EXPECT_GT(len, 0);
  DnsHeader h;
  DnsQuestion back;
  DnsRecord recs[32];
  size_t count = 32;
  char names[kDnsNameBufferSize];
  EXPECT_EQ(dns_parse_response(msg, static_cast<size_t>(len), &h, &back, recs, &count, names), 0);
  Answer a{h.flags & 0xF, h.ancount, {}};
  for (size_t i = static_cast<size_t>(h.ancount) + h.nscount; i < count; ++i) a.additional.push_back(Render(recs[i]));
  EXPECT_EQ(a.additional.size(), h.arcount);
  return a;
}

TEST(AdditionalSection, TargetsOfMxAndSrv) {
  DomainInfo* zone = domain_info_new();
  ASSERT_EQ(domain_info_parse_text(zone, kZone, sizeof kZone - 1, "example.com"), 0);
  const std::string mailA = "mail.example.com 0 IN A 192.0.2.25";
  const std::string mailAAAA = "mail.example.com 0 IN AAAA 2001:0db8:0000:0000:0000:0000:0000:0025";
  struct Case {
    const char* name;
    uint16_t type;
    Answer want;
  };
  const Case cases[] = {
      // Two MX name the same target (in other letter case): its addresses once.
      {"example.com", DNS_TYPE_MX, {0, 3, {mailA, mailAAAA}}},
      // The owners point at the targets, written against the question's letter case.
      {"EXAMPLE.COM", DNS_TYPE_MX,
       {0, 3, {"mail.EXAMPLE.COM 0 IN A 192.0.2.25",
               "mail.EXAMPLE.COM 0 IN AAAA 2001:0db8:0000:0000:0000:0000:0000:0025"}}},
      {"_sip._udp.example.com", 33, {0, 2, {"sip.example.com 0 IN A 192.0.2.10"}}},
      {"nomx.example.com", DNS_TYPE_MX, {0, 1, {}}},
      {"mail.example.com", DNS_TYPE_A, {0, 1, {}}},
      {"example.com", DNS_TYPE_ANY, {0, 4, {mailA, mailAAAA}}},
      {"alias.example.com", DNS_TYPE_MX, {0, 4, {mailA, mailAAAA}}},
      {"example.com", DNS_TYPE_TXT, {0, 0, {}}},
      // The target is the question's name: the owner points past the exchange's own pointer.
      {"self.example.com", DNS_TYPE_MX, {0, 1, {"self.example.com 0 IN A 192.0.2.30"}}},
      {"none.example.com", DNS_TYPE_MX, {DNS_RCODE_NXDOMAIN, 0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    Answer a = Ask(zone, c.name, c.type);
    EXPECT_EQ(a.rcode, c.want.rcode);
    EXPECT_EQ(a.ancount, c.want.ancount);
    EXPECT_EQ(a.additional, c.want.additional);
  }
  domain_info_free(&zone);
}

// Addresses that would pass the largest message are left out; the answer stays whole.
TEST(AdditionalSection, LeftOutWhenTheMessageIsFull) {
  std::string text = "@ SOA ns admin 1 2 3 4 5\n@ MX 10 mail\n";
  for (int i = 0; i < 5000; ++i) text += "mail A 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  DomainInfo* zone = domain_info_new();
  ASSERT_EQ(domain_info_parse_text(zone, text.data(), text.size(), "example.com"), 0);
  static uint8_t msg[kDnsMaxMessage];
  std::string n = "example.com";
  DnsQuestion q{n.data(), DNS_TYPE_MX, DNS_CLASS_IN};
  int len = dns_make_response(&q, msg, 1, 0, 0, zone);
  ASSERT_GT(len, 0);
  EXPECT_LE(static_cast<size_t>(len), kDnsMaxMessage);
  const int arcount = msg[10] << 8 | msg[11];
  EXPECT_EQ(msg[7], 1);
  EXPECT_GT(arcount, 3000);
  EXPECT_LT(arcount, 5000);
  DnsSections s;
  EXPECT_EQ(dns_message_sections(msg, static_cast<size_t>(len), &s), 0);
  // Nothing is added to a message that already has additional records, or to none.
  EXPECT_EQ(dns_add_additional(msg, static_cast<size_t>(len), zone), static_cast<size_t>(len));
  EXPECT_EQ(dns_add_additional(msg, 5, zone), 5u);
  EXPECT_EQ(dns_add_additional(nullptr, 100, zone), 100u);
  domain_info_free(&zone);
}

}  // namespace
