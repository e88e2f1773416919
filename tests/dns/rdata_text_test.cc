// Record data in presentation text into wire bytes: one table per type (the expected bytes were
// taken from dnspython reading the same text), the texts each type refuses, the generic form, and
// the type mnemonics.
#include "dns/rdata_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/rr_types.h"
#include "dns/zone_file.h"

namespace {

struct Case {
  const char* type;
  const char* text;
  const char* hex;  // expected wire data; null: the text is refused
};

std::string Hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

void RunTable(const std::vector<Case>& cases) {
  static uint8_t out[kDnsMaxRdata];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    int type = dns_rr_type_parse(c.type, std::strlen(c.type));
    ASSERT_GE(type, 0);
    const char* reason = nullptr;
    int n = dns_rdata_from_text(static_cast<uint16_t>(type), c.text, "example.com", out, sizeof(out), &reason);
    if (c.hex) {
      ASSERT_GE(n, 0) << (reason ? reason : "");
      EXPECT_EQ(Hex(out, static_cast<size_t>(n)), c.hex);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_NE(reason, nullptr);
    }
  }
}

TEST(RdataText, TxtSpfHinfo) {
  std::string longest(255, 'x');
  RunTable({
      {"TXT", R"("v=DKIM1; k=rsa; " "p=MIIB")", "10763d444b494d313b206b3d7273613b2006703d4d494942"},
      {"TXT", R"("")", "00"},
      {"TXT", R"(a b c)", "016101620163"},
      {"TXT", R"("q\"x" "b\\s" "\065\066C" "semi;colon")", "0371227803625c73034142430a73656d693b636f6c6f6e"},
      {"TXT", R"("a\000b")", "03610062"},
      {"SPF", R"("v=spf1 -all")", "0b763d73706631202d616c6c"},
      {"HINFO", R"("Intel x86" Linux)", "09496e74656c20783836054c696e7578"},
      {"HINFO", R"(onlyone)", nullptr},
      {"HINFO", R"(a b c)", nullptr},
      {"TXT", "", nullptr},
  });
  // A string of 255 bytes is one string; a longer one is cut into strings of 255.
  std::string x255 = "\"" + longest + "\"";
  std::string x256 = "\"" + longest + "y\"";
  std::string hex255 = "ff" + std::string(510, '0');
  for (size_t i = 0; i < 255; ++i) hex255.replace(2 + 2 * i, 2, "78");
  RunTable({{"TXT", x255.c_str(), hex255.c_str()}, {"TXT", x256.c_str(), (hex255 + "0179").c_str()}});
}

TEST(RdataText, SrvCaaUriNaptr) {
  RunTable({
      {"SRV", "10 60 5060 sip", "000a003c13c403736970076578616d706c6503636f6d00"},
      {"SRV", "0 0 0 .", "00000000000000"},
      {"SRV", "65535 65535 65535 sip.other.net.", "ffffffffffff03736970056f74686572036e657400"},
      {"SRV", "10 60 5060 @", "000a003c13c4076578616d706c6503636f6d00"},
      {"SRV", "65536 0 0 sip", nullptr},
      {"SRV", "10 60 sip", nullptr},
      {"SRV", "10 60 5060", nullptr},
      {"SRV", "10 60 5060 sip extra", nullptr},
      {"SRV", "10 60 5060 a..b.", nullptr},
      {"CAA", R"(0 issue "letsencrypt.org")", "000569737375656c657473656e63727970742e6f7267"},
      {"CAA", R"(128 iodef "mailto:sec@example.com")", "8005696f6465666d61696c746f3a736563406578616d706c652e636f6d"},
      {"CAA", R"(0 issue ";")", "000569737375653b"},
      {"CAA", R"(0 issue "")", "00056973737565"},
      {"CAA", R"(256 issue "x")", nullptr},
      {"CAA", R"(0 is-sue "x")", nullptr},
      {"CAA", R"(0 issue)", nullptr},
      {"URI", R"(10 1 "ftp://ftp1.example.com/public")", "000a00016674703a2f2f667470312e6578616d706c652e636f6d2f7075626c6963"},
      {"URI", R"(10 1)", nullptr},
      {"NAPTR", R"(100 10 "S" "SIP+D2U" "" _sip._udp)", "0064000a0153075349502b44325500045f736970045f756470076578616d706c6503636f6d00"},
      {"NAPTR", R"(100 50 "u" "E2U+sip" "!^.*$!sip:info@example.com!" .)",
       "006400320175074532552b7369701b215e2e2a24217369703a696e666f406578616d706c652e636f6d2100"},
      {"NAPTR", R"(100 50 "u" "E2U+sip" "!^.*$!sip:info@example.com!")", nullptr},
  });
}

TEST(RdataText, KeysAndDigests) {
  RunTable({
      {"TLSA", "3 1 1 0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef",
       "0301010123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"TLSA", "2 0 1 01 23", "0200010123"},
      {"TLSA", "2 0 1 012", nullptr},
      {"TLSA", "2 0 1 0g", nullptr},
      {"TLSA", "2 0 1", nullptr},
      {"SMIMEA", "3 0 0 abcd", "030000abcd"},
      {"SSHFP", "4 2 123456789abcdef67890123456789abcdef67890123456789abcdef123456789ab",
       "0402123456789abcdef67890123456789abcdef67890123456789abcdef123456789ab"},
      {"SSHFP", "4 256 12", nullptr},
      {"DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118", "ec4505012bb183af5f22588179a53b0a98631fad1a292118"},
      {"CDS", "0 0 0 00", "0000000000"},
      {"DS", "60485 RSASHA1 1 2BB1", nullptr},
      {"DNSKEY", "257 3 8 AwEA AagB", "0101030803010001a801"},
      {"DNSKEY", "257 3 8 AwEAAag= AQID", nullptr},
      {"CDNSKEY", "0 3 0 AA==", "0000030000"},
      {"DNSKEY", "257 3 8 AwE", nullptr},
      {"DNSKEY", "257 3 8 A=EA", nullptr},
      {"DNSKEY", "257 3 8", nullptr},
  });
}

TEST(RdataText, Loc) {
  RunTable({
      {"LOC", "42 21 54 N 71 06 18 W -24m 30m", "0033161389172dd070be15f000988d20"},
      {"LOC", "52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m", "000016138b3cf018810cbce0009895b8"},
      {"LOC", "0 N 0 E 0", "00121613800000008000000000989680"},
      {"LOC", "90 S 180 W 42849672.95m 90000000m 90000000m 90000000m", "009999996cb0270059604e00ffffffff"},
      {"LOC", "91 N 0 E 0", nullptr},
      {"LOC", "90 1 N 0 E 0", nullptr},
      {"LOC", "10 60 N 0 E 0", nullptr},
      {"LOC", "10 N 181 E 0", nullptr},
      {"LOC", "10 N 10 E", nullptr},
      {"LOC", "10 X 10 E 0", nullptr},
      {"LOC", "10 N 10 E 0 1 2 3 4", nullptr},
      {"LOC", "10 N 10 E 1.234m", nullptr},
  });
}

TEST(RdataText, SvcbHttps) {
  RunTable({
      {"SVCB", "0 svc.example.net.", "000003737663076578616d706c65036e657400"},
      {"SVCB", "1 .", "000100"},
      {"HTTPS", "1 . alpn=h2,h3 port=8443 ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1",
       "000100000100060268320268330003000220fb00040008c0000201c00002020006001020010db8000000000000000000000001"},
      {"HTTPS", R"(1 . mandatory=alpn,port alpn="h3" port=443 no-default-alpn)",
       "000100000000040001000300010003026833000200000003000201bb"},
      {"SVCB", R"(16 foo ech=AEj+DQBE key65333=ex key7="/dns-query{?dns}")",
       "001003666f6f076578616d706c6503636f6d00000500060048fe0d0044000700102f646e732d71756572797b3f646e737dff3500026578"},
      {"SVCB", "1 foo.example.org. key667=hello key65535", "000103666f6f076578616d706c65036f726700029b000568656c6c6fffff0000"},
      {"HTTPS", "1 . port=1 port=2", nullptr},
      {"HTTPS", "1 . port=65536", nullptr},
      {"HTTPS", "1 . port", nullptr},
      {"HTTPS", "1 . no-default-alpn=x", nullptr},
      {"HTTPS", "1 . alpn=h2,,h3", nullptr},
      {"HTTPS", "1 . ipv4hint=192.0.2", nullptr},
      {"HTTPS", "1 . ipv6hint=192.0.2.1", nullptr},
      {"HTTPS", "1 . mandatory=mandatory", nullptr},
      {"HTTPS", "1 . unknown=1", nullptr},
      {"HTTPS", "1 . key012=1", nullptr},
      {"HTTPS", "1 . ech=***", nullptr},
      {"HTTPS", "1", nullptr},
  });
}

TEST(RdataText, GenericForm) {
  RunTable({
      {"TYPE1234", R"(\# 4 0a000001)", "0a000001"},
      {"TYPE65535", R"(\# 0)", ""},
      {"SRV", R"(\# 7 00 00 00 00 00 00 00)", "00000000000000"},
      {"NULL", R"(\# 2 abcd)", "abcd"},
      {"TYPE1234", R"(\# 4 0a0000)", nullptr},
      {"TYPE1234", R"(\# 2 0a0000)", nullptr},
      {"TYPE1234", R"(\# x 0a)", nullptr},
      {"TYPE1234", R"("quoted")", nullptr},
      {"ANY", R"(\# 0)", nullptr},
      {"OPT", R"(\# 0)", nullptr},
  });
}

// The generic form of a type with its own constructor makes the record that constructor makes.
TEST(RdataText, GenericFormOfConstructedTypes) {
  struct Rec {
    uint16_t type;
    const char* text;
    bool made;
  };
  const Rec cases[] = {
      {DNS_TYPE_A, R"(\# 4 0a000001)", true},
      {DNS_TYPE_A, R"(\# 3 0a0000)", false},
      {DNS_TYPE_AAAA, R"(\# 16 20010db8000000000000000000000001)", true},
      {DNS_TYPE_CNAME, R"(\# 13 03777777076578616d706c6500)", true},
      {DNS_TYPE_MX, R"(\# 11 000a046d61696c02657800)", true},
      {DNS_TYPE_MX, R"(\# 3 000a00)", false},
      {DNS_TYPE_TXT, R"(\# 6 0261620163 64)", true},
  };
  for (const Rec& c : cases) {
    SCOPED_TRACE(c.text);
    const char* reason = nullptr;
    DnsRecord* rec = dns_record_new_text("host", c.type, DNS_CLASS_IN, 60, c.text, "example.com", &reason);
    EXPECT_EQ(rec != nullptr, c.made);
    if (!rec) {
      EXPECT_NE(reason, nullptr);
      continue;
    }
    EXPECT_STREQ(rec->name, "host.example.com");
    switch (c.type) {
      case DNS_TYPE_A:
        EXPECT_FALSE(rec->wire);
        EXPECT_EQ(rec->ip4[0], 10);
        EXPECT_EQ(rec->ip4[3], 1);
        break;
      case DNS_TYPE_AAAA:
        EXPECT_FALSE(rec->wire);
        EXPECT_EQ(rec->ip6[1], 0x01);
        break;
      case DNS_TYPE_CNAME:
        EXPECT_FALSE(rec->wire);
        EXPECT_STREQ(rec->str, "www.example");
        break;
      case DNS_TYPE_MX:
        EXPECT_FALSE(rec->wire);
        EXPECT_EQ(rec->mx->preference, 10);
        EXPECT_STREQ(rec->mx->exchanger, "mail.ex");
        break;
      case DNS_TYPE_TXT:
        EXPECT_TRUE(rec->wire);
        EXPECT_EQ(Hex(rec->rdata, rec->rdlength), "026162016364");
        break;
    }
    dns_record_free(rec);
  }
}

TEST(RrTypes, MnemonicsBothWays) {
  struct Case {
    const char* text;
    int type;
  };
  const Case cases[] = {
      {"SRV", 33},       {"srv", 33},          {"CAA", 257},      {"HTTPS", 65},      {"SVCB", 64},
      {"TLSA", 52},      {"SSHFP", 44},        {"NAPTR", 35},     {"DS", 43},         {"CDS", 59},
      {"CDNSKEY", 60},   {"DNSKEY", 48},       {"URI", 256},      {"LOC", 29},        {"HINFO", 13},
      {"SPF", 99},       {"TYPE1234", 1234},   {"type65535", 65535}, {"TYPE65536", -1}, {"TYPE", -1},
      {"TYPE12a", -1},   {"SRVX", -1},         {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dns_rr_type_parse(c.text, std::strlen(c.text)), c.type);
  }
  EXPECT_STREQ(dns_rr_type_text(33), "SRV");
  EXPECT_STREQ(dns_rr_type_text(48), "DNSKEY");
  EXPECT_STREQ(dns_rr_type_text(1234), "TYPE1234");
  EXPECT_EQ(dns_rr_type_mnemonic(1234), nullptr);
  // Every mnemonic reads back as its number.
  for (unsigned t = 0; t <= 65535; ++t) {
    const char* name = dns_rr_type_mnemonic(static_cast<uint16_t>(t));
    if (name) {
      EXPECT_EQ(dns_rr_type_parse(name, std::strlen(name)), static_cast<int>(t)) << name;
    }
  }
}

}  // namespace

namespace {

// A zone file with records held as wire data answers them as written, and their owners exist for
// every other type (no data, not a name error).
TEST(RdataText, ZoneAnswersWireRecords) {
  const char text[] =
      "@ SOA ns admin 1 2 3 4 5\n"
      "_sip._udp SRV 10 60 5060 sip\n"
      "caa CAA 0 issue \"ca.test\"\n";
  DomainInfo* zone = domain_info_new();
  ASSERT_EQ(domain_info_parse_text(zone, text, sizeof text - 1, "example.com"), 0);
  static uint8_t msg[kDnsMaxMessage];
  struct Case {
    const char* name;
    uint16_t type;
    int rcode;
    int ancount;
    const char* data;  // hex of the first answer's data
  };
  const Case cases[] = {
      {"_sip._udp.example.com", 33, 0, 1, "000a003c13c403736970076578616d706c6503636f6d00"},
      {"_SIP._UDP.example.com", 33, 0, 1, "000a003c13c403736970076578616d706c6503636f6d00"},
      {"_sip._udp.example.com", DNS_TYPE_A, 0, 0, nullptr},
      {"caa.example.com", 257, 0, 1, "0005697373756563612e74657374"},
      {"caa.example.com", DNS_TYPE_ANY, 0, 1, "0005697373756563612e74657374"},
      {"caa.example.com", DNS_TYPE_TXT, 0, 0, nullptr},
      {"none.example.com", 257, DNS_RCODE_NXDOMAIN, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    char name[kDnsMaxName + 1];
    std::strcpy(name, c.name);
    DnsQuestion q{name, c.type, DNS_CLASS_IN};
    int len = dns_make_response(&q, msg, 1, 0, 0, zone);
    ASSERT_GT(len, 0);
    EXPECT_EQ(msg[3] & 0xF, c.rcode);
    EXPECT_EQ(msg[6] << 8 | msg[7], c.ancount);
    if (!c.data) continue;
    // The answer follows the question: a pointer to the name, type, class, TTL, length, data.
    size_t at = kDnsHeaderSize + std::strlen(c.name) + 2 + 4;
    ASSERT_LT(at + 12, static_cast<size_t>(len));
    size_t rdlength = static_cast<size_t>(msg[at + 10] << 8 | msg[at + 11]);
    ASSERT_LE(at + 12 + rdlength, static_cast<size_t>(len));
    EXPECT_EQ(Hex(msg + at + 12, rdlength), c.data);
  }
  domain_info_free(&zone);
}

}  // namespace
