// Database rows into zones and records: which rows are used, which are skipped, and what the
// records hold.
#include "db/zone_rows.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dns/zone_file.h"

namespace {

// Lets a unique_ptr release a zone through domain_info_free, which is given the address of the
// pointer. Each test wraps the raw zone right after DbZoneFromRow, so the zone is freed even when
// a later ASSERT ends the test early.
struct ZoneDeleter {
  void operator()(DomainInfo* z) const { domain_info_free(&z); }
};
using ZonePtr = std::unique_ptr<DomainInfo, ZoneDeleter>;

// unique_ptr calls this only for a non-null record, so a skipped row wrapped as a null RecordPtr
// needs no care. The tests compare the wrapped pointer with nullptr to tell a skipped row from a
// used one.
struct RecordDeleter {
  void operator()(DnsRecord* r) const { dns_record_free(r); }
};
using RecordPtr = std::unique_ptr<DnsRecord, RecordDeleter>;

// A complete row that the first test traces field by field into the SOA. Names without a final dot
// are completed with the zone name, so ns1 becomes ns1.example.com. defaultTTL supplies both the
// SOA's TTL and its minimum (300 each).
DbZoneRow ExampleZone(const std::string& name) {
  DbZoneRow row;
  row.id = 1;
  row.zoneName = name;
  row.nameServer1 = "ns1";
  row.responsibleMailAddr = "hostmaster";
  row.serial = 2024010101;
  row.refresh = 3600;
  row.retry = 600;
  row.expire = 86400;
  row.defaultTTL = 300;
  return row;
}

// A name without a final dot is used unchanged, both as the key and as the origin.
TEST(DbZoneFromRow, ZoneNameWithoutFinalDot) {
  std::string key;
  DomainInfo* raw = nullptr;
  ASSERT_TRUE(DbZoneFromRow(ExampleZone("example.com"), &key, &raw));
  // Wrapped before any check, so the zone is freed whichever assertion stops the test.
  ZonePtr zone(raw);
  EXPECT_EQ(key, "example.com");
  EXPECT_STREQ(zone->origin, "example.com");
  ASSERT_NE(zone->first_soa, nullptr);
  const DnsRecord* soa = zone->first_soa;
  EXPECT_STREQ(soa->name, "example.com");
  EXPECT_EQ(soa->ttl, 300u);
  EXPECT_STREQ(soa->soa->mname, "ns1.example.com");
  EXPECT_STREQ(soa->soa->rname, "hostmaster.example.com");
  EXPECT_EQ(soa->soa->serial, 2024010101u);
  EXPECT_EQ(soa->soa->refresh, 3600u);
  EXPECT_EQ(soa->soa->retry, 600u);
  EXPECT_EQ(soa->soa->expire, 86400u);
  EXPECT_EQ(soa->soa->minimum, 300u);
}

// Each case gives a zone name, whether the row is used, and the key expected. The keys show that a
// final dot is dropped and letters are lower-cased. The length limit falls between 254 and 255
// characters for a name written without a final dot, and between 256 and 257 for a name written
// with one. An empty name, the root alone and an embedded NUL are all refused.
TEST(DbZoneFromRow, NamesAndSkippedRows) {
  struct Case {
    const char* what;
    std::string name;
    bool used;
    std::string key;
  };
  const Case cases[] = {
      {"final dot is removed", "example.net.", true, "example.net"},
      {"mixed case keyed in lower case", "Example.ORG", true, "example.org"},
      {"empty name", "", false, ""},
      {"the root alone", ".", false, ""},
      {"254 characters without a dot", std::string(254, 'a'), true, std::string(254, 'a')},
      {"255 characters without a dot", std::string(255, 'a'), false, ""},
      {"256 characters with a final dot", std::string(255, 'a') + ".", true, std::string(255, 'a')},
      {"257 characters with a final dot", std::string(256, 'a') + ".", false, ""},
      {"NUL byte inside", std::string("exa\0mple.com", 12), false, ""},
  };
  for (const Case& c : cases) {
    std::string key;
    DomainInfo* raw = nullptr;
    // The return value and raw are checked separately: a refused row must also leave raw null.
    // ZonePtr takes raw either way.
    bool used = DbZoneFromRow(ExampleZone(c.name), &key, &raw);
    ZonePtr zone(raw);
    EXPECT_EQ(used, c.used) << c.what;
    EXPECT_EQ(raw != nullptr, c.used) << c.what;
    // The key is compared only for used rows; the empty keys in the refused cases are never
    // checked.
    if (c.used) {
      EXPECT_EQ(key, c.key) << c.what;
    }
  }
}

// Each variant spoils one SOA field of an otherwise good row: a negative serial, an empty name
// server, a NUL in the mail name, or a 1100-character name server. The row is still used and still
// gives a zone, but that zone has no SOA and a record count of 0.
TEST(DbZoneFromRow, RejectedSoaStillGivesAZone) {
  void (*const variants[])(DbZoneRow&) = {
      [](DbZoneRow& r) { r.serial = -1; },
      [](DbZoneRow& r) { r.nameServer1 = ""; },
      [](DbZoneRow& r) { r.responsibleMailAddr = std::string("a\0b", 3); },
      [](DbZoneRow& r) { r.nameServer1 = std::string(1100, 'n'); },
  };
  for (auto change : variants) {
    DbZoneRow row = ExampleZone("example.com");
    change(row);
    std::string key;
    DomainInfo* raw = nullptr;
    ASSERT_TRUE(DbZoneFromRow(row, &key, &raw));
    ZonePtr zone(raw);
    EXPECT_EQ(zone->first_soa, nullptr);
    EXPECT_EQ(zone->count, 0);
  }
}

// Every record test runs against the zone built from ExampleZone("example.com"), so relative
// owners and relative data names are completed with example.com.
class DbRecordFromRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key;
    DomainInfo* raw = nullptr;
    ASSERT_TRUE(DbZoneFromRow(ExampleZone("example.com"), &key, &raw));
    zone_.reset(raw);
  }
  // Fills one resource row and converts it with a default TTL of 300, the value that TTLAndClass
  // shows replacing a TTL of 0 or less. The caller owns the returned record; a skipped row gives
  // null.
  RecordPtr Make(const char* name, const char* type, const char* data, int64_t ttl = 60, const char* cls = "IN",
                 int64_t preference = 0) {
    DbResourceRow row;
    row.rName = name;
    row.rType = type;
    row.rClass = cls;
    row.rData = data;
    row.ttl = ttl;
    row.preference = preference;
    return RecordPtr(DbRecordFromRow(row, zone_.get(), 300));
  }
  ZonePtr zone_;
};

// Relative owners get the zone appended, and "@" stands for the zone itself. Names inside the data
// (the MX exchanger, the CNAME target) are completed the same way, and a final dot is dropped. The
// type mnemonic matches in any letter case, as "ptr" shows.
TEST_F(DbRecordFromRowTest, RecordsOfEachType) {
  RecordPtr a = Make("www", "A", "192.0.2.1");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "www.example.com");
  EXPECT_EQ(a->type, DNS_TYPE_A);
  EXPECT_EQ(a->class_, DNS_CLASS_IN);
  EXPECT_EQ(a->ttl, 60u);
  // ip4 holds the four address bytes in network order and is compared byte for byte.
  EXPECT_EQ(std::memcmp(a->ip4, "\xC0\x00\x02\x01", 4), 0);

  RecordPtr aaaa = Make("@", "AAAA", "2001:db8::1");
  ASSERT_NE(aaaa, nullptr);
  EXPECT_STREQ(aaaa->name, "example.com");
  EXPECT_EQ(aaaa->ip6[0], 0x20);
  EXPECT_EQ(aaaa->ip6[15], 0x01);

  // The MX preference comes from the row's preference column; the data holds only the exchanger.
  RecordPtr mx = Make("@", "MX", "mail", 60, "IN", 10);
  ASSERT_NE(mx, nullptr);
  EXPECT_EQ(mx->mx->preference, 10);
  EXPECT_STREQ(mx->mx->exchanger, "mail.example.com");

  RecordPtr txt = Make("@", "TXT", "v=spf1 a mx -all");
  ASSERT_NE(txt, nullptr);
  EXPECT_STREQ(txt->str, "v=spf1 a mx -all");

  RecordPtr quoted = Make("@", "TXT", "\"two words\" and more");
  ASSERT_NE(quoted, nullptr);
  EXPECT_STREQ(quoted->str, "\"two words\" and more");  // taken whole, quotes included

  RecordPtr cname = Make("ftp", "CNAME", "www.example.com.");
  ASSERT_NE(cname, nullptr);
  EXPECT_EQ(cname->type, DNS_TYPE_CNAME);
  EXPECT_STREQ(cname->str, "www.example.com");

  RecordPtr ptr = Make("1", "ptr", "host");
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(ptr->type, DNS_TYPE_PTR);
}

// A TTL of 0 or less takes the default given to DbRecordFromRow (300 here), but 3000000000, past
// 2^31-1, comes out as 0, not as the default. The class must match a name whole: "CH" is kept,
// while an empty class, "XX" and "CHAOS" all fall back to IN.
TEST_F(DbRecordFromRowTest, TTLAndClass) {
  struct Case {
    const char* what;
    int64_t ttl;
    const char* cls;
    uint32_t wantTTL;
    uint16_t wantClass;
  };
  const Case cases[] = {
      {"TTL 0 takes DefaultTTL", 0, "IN", 300, DNS_CLASS_IN},
      {"negative TTL takes DefaultTTL", -5, "IN", 300, DNS_CLASS_IN},
      {"TTL past 2^31-1 reads as 0", 3000000000ll, "IN", 0, DNS_CLASS_IN},
      {"empty class gives IN", 60, "", 60, DNS_CLASS_IN},
      {"unknown class gives IN", 60, "XX", 60, DNS_CLASS_IN},
      {"class with text left over gives IN", 60, "CHAOS", 60, DNS_CLASS_IN},
      {"CH class kept", 60, "CH", 60, DNS_CLASS_CH},
  };
  for (const Case& c : cases) {
    RecordPtr r = Make("www", "A", "192.0.2.1", c.ttl, c.cls);
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->ttl, c.wantTTL) << c.what;
    EXPECT_EQ(r->class_, c.wantClass) << c.what;
  }
}

// Every case must give null. Rows are skipped for SOA in either form, meta types, types read only
// in the generic form, an unknown mnemonic, a type with any text after its mnemonic (even a
// blank), data the type cannot read, empty TXT, a NUL in any column, data longer than
// kDbMaxRowText, or an owner that passes 255 characters once the zone is appended (250 + 1 + 11 =
// 262).
TEST_F(DbRecordFromRowTest, SkippedRows) {
  struct Case {
    const char* what;
    std::string name, type, data;
  };
  const Case cases[] = {
      {"SOA rows", "@", "SOA", "ns1 hostmaster 1 2 3 4 5"},
      {"HINFO rows with one string", "@", "HINFO", "cpu"},
      {"SRV rows without a target", "_sip._udp", "SRV", "10 60 5060"},
      {"types read only in the generic form", "@", "NSEC", "next.example.com. A"},
      {"meta types", "@", "ANY", "\\# 0"},
      {"SOA in the generic form", "@", "SOA", "\\# 0"},
      {"unknown mnemonic", "@", "BOGUS", "x"},
      {"type with text left over", "@", "AX", "192.0.2.1"},
      {"type with a trailing blank", "@", "A ", "192.0.2.1"},
      {"empty type", "@", "", "192.0.2.1"},
      {"bad address", "www", "A", "192.0.2"},
      {"empty TXT", "@", "TXT", ""},
      {"NUL in the data", "www", "A", std::string("192.0.2.1\0x", 11)},
      {"NUL in the owner", std::string("w\0w", 3), "A", "192.0.2.1"},
      {"data longer than any column", "@", "TXT", std::string(kDbMaxRowText + 1, 't')},
      {"owner past 255 characters", std::string(250, 'o'), "A", "192.0.2.1"},
  };
  for (const Case& c : cases) {
    DbResourceRow row;
    row.rName = c.name;
    row.rType = c.type;
    row.rData = c.data;
    row.ttl = 60;
    EXPECT_EQ(RecordPtr(DbRecordFromRow(row, zone_.get(), 300)), nullptr) << c.what;
  }
}

// RData in the zone-file form of its type (rdata_text.h), held as wire data; the generic form for
// any type; TXT taken whole unless named TYPE16.
TEST_F(DbRecordFromRowTest, RecordsHeldAsWireData) {
  struct Case {
    const char* type;
    const char* data;
    uint16_t wantType;
    const char* hex;
  };
  // Each case gives the row's type and data, the type number expected, and the rdata as lowercase
  // hex. "srv" shows that the mnemonic matches in any case, and TYPE1234 that an unnamed type is
  // read from the generic form.
  const Case cases[] = {
      {"SRV", "10 60 5060 sip", 33, "000a003c13c403736970076578616d706c6503636f6d00"},
      {"srv", "0 0 0 .", 33, "00000000000000"},
      {"CAA", "0 issue \"ca.test\"", 257, "0005697373756563612e74657374"},
      {"HTTPS", "1 . alpn=h2,h3", 65, "0001000001000602683202683" "3"},
      {"HINFO", "\"PC\" Linux", 13, "0250430" "54c696e7578"},
      {"TYPE16", "\"v=DKIM1; \" \"p=MI\"", 16, "09763d444b494d313b2004703d4d49"},
      {"SPF", "\"v=spf1 -all\"", 99, "0b763d73706631202d616c6c"},
      {"TYPE1234", "\\# 2 abcd", 1234, "abcd"},
      {"DS", "60485 5 1 2BB183AF", 43, "ec4505012bb183af"},
  };
  for (const Case& c : cases) {
    // Labels every failure in this iteration with the row's type and data.
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    RecordPtr r = Make("@", c.type, c.data);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, c.wantType);
    // wire marks a record kept as raw rdata and rdlength rather than typed fields; only such
    // records are rendered as hex.
    ASSERT_TRUE(r->wire);
    std::string hex;
    // Two lowercase hex digits per byte, so the string compares directly with the case's hex.
    for (size_t i = 0; i < r->rdlength; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", r->rdata[i]);
      hex += b;
    }
    EXPECT_EQ(hex, c.hex);
  }
  // The generic form of a type with its own constructor gives that constructor's record.
  RecordPtr a = Make("www", "A", "\\# 4 c0000201");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->wire);
  EXPECT_EQ(std::memcmp(a->ip4, "\xC0\x00\x02\x01", 4), 0);
  // A row named TXT still takes its text whole, quotes and "\#" included.
  RecordPtr txt = Make("@", "TXT", "\\# 2 abcd");
  ASSERT_NE(txt, nullptr);
  EXPECT_FALSE(txt->wire);
  EXPECT_STREQ(txt->str, "\\# 2 abcd");
}

// The preference must fit in 16 bits: 65535 is accepted, while 65536 and -1 are skipped. A
// 1100-character exchanger is also skipped, even with a valid preference.
TEST_F(DbRecordFromRowTest, MxPreferenceRange) {
  EXPECT_NE(Make("@", "MX", "mail", 60, "IN", 65535), nullptr);
  EXPECT_EQ(Make("@", "MX", "mail", 60, "IN", 65536), nullptr);
  EXPECT_EQ(Make("@", "MX", "mail", 60, "IN", -1), nullptr);
  EXPECT_EQ(Make("@", "MX", std::string(1100, 'm').c_str(), 60, "IN", 1), nullptr);
}

}  // namespace
