// Cutting a UDP answer to the client's size: additional records go first (TC clear), then every
// record (TC set).
#include "server/udp_answer_size.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dns/dns_message.h"
#include "dns/zone_file.h"

namespace {

TEST(TruncateAnswer, AdditionalRecordsGoFirst) {
  const char text[] =
      "@ SOA ns admin 1 2 3 4 5\n@ MX 10 mail\nmail A 192.0.2.25\nmail AAAA 2001:db8::25\n";
  DomainInfo* zone = domain_info_new();
  ASSERT_EQ(domain_info_parse_text(zone, text, sizeof text - 1, "example.com"), 0);
  static uint8_t msg[kDnsMaxMessage];
  std::string n = "example.com";
  DnsQuestion q{n.data(), DNS_TYPE_MX, DNS_CLASS_IN};
  // The response to an MX query for the zone apex carries the MX record as its answer. The A and
  // AAAA records of mail are its additional records.
  const int len = dns_make_response(&q, msg, 1, 0, 0, zone);
  ASSERT_GT(len, 0);
  DnsSections s;
  ASSERT_EQ(dns_message_sections(msg, static_cast<size_t>(len), &s), 0);
  ASSERT_EQ(msg[11], 2);
  const uint16_t whole = static_cast<uint16_t>(len);
  // This offset marks where the authority section ends, which is the message length without its
  // additional records.
  const uint16_t withoutAdditional = static_cast<uint16_t>(s.authorityEnd - 0);
  // The answer alone: 12 + 17 (question) + 2 + 10 + 7 (MX) = 48 bytes; the addresses 16 and 28.
  struct Case {
    uint16_t limit;
    uint16_t length;
    bool tc;
    int ancount, arcount;
  };
  // A limit of the whole length leaves the message unchanged. Limits from one byte less down to
  // the authority end drop only the additional records. One byte below that, only the header and
  // the 17-byte question remain, 12 + 17 = 29, with TC set.
  const Case cases[] = {
      {whole, whole, false, 1, 2},
      {static_cast<uint16_t>(whole - 1), withoutAdditional, false, 1, 0},
      {withoutAdditional, withoutAdditional, false, 1, 0},
      {static_cast<uint16_t>(withoutAdditional - 1), 29, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    uint8_t copy[kDnsMaxMessage];
    std::memcpy(copy, msg, whole);
    const uint16_t cut = TruncateAnswer(copy, whole, c.limit);
    EXPECT_EQ(cut, c.length);
    EXPECT_EQ(dns_wire_flag(copy, DNS_FLAG_TC), c.tc);
    EXPECT_EQ(copy[7], c.ancount);
    EXPECT_EQ(copy[11], c.arcount);
    DnsSections again;
    // Each cut message must still split into its sections.
    EXPECT_EQ(dns_message_sections(copy, cut, &again), 0);
  }
  domain_info_free(&zone);
}

}  // namespace
