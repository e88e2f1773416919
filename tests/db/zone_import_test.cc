// Zones into database rows and back: every record the server holds comes back from its rows as
// the server rebuilds them, what the tables cannot hold is refused, and the comparison names
// every record that the database would change.
#include "db/zone_import.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dns/zone_file.h"

namespace {

// Lets a unique_ptr free a zone through domain_info_free, which takes the address of a pointer, so
// the deleter passes its own copy's address.
struct ZoneDeleter {
  void operator()(DomainInfo* z) const { domain_info_free(&z); }
};
using ZonePtr = std::unique_ptr<DomainInfo, ZoneDeleter>;

// A parse error fails the test through EXPECT but still returns the zone, so the checks on count
// that follow also report.
ZonePtr ParseZone(const std::string& text, const char* origin) {
  ZonePtr zone(domain_info_new());
  EXPECT_EQ(domain_info_parse_text(zone.get(), text.data(), text.size(), origin), 0);
  return zone;
}

bool Contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// 19 records: the SOA plus 18 others. Only the SOA goes into the zone row, so 18 resource rows are
// expected. The SOA times 1H, 15M and 1W come out as 3600, 900 and 604800 seconds.
const char kEveryType[] =
    "$TTL 3600\n"
    "@        IN SOA ns1 hostmaster (\n"
    "                2026121101 1H 15M 1W 3600 )\n"
    "         IN NS    ns1\n"
    "         IN NS    ns.other.org.\n"
    "         IN MX    10 mail\n"
    "         IN MX    20 backup.other.org.\n"
    "         IN TXT   \"v=spf1 a mx -all\"\n"
    "ns1      IN A     192.0.2.1\n"
    "www  600 IN A     192.0.2.10\n"
    "www      IN AAAA  2001:db8::10\n"
    "ftp      IN CNAME www\n"
    "10       IN PTR   host.example.org.\n"
    "a.b.deep IN TXT   \"two words\"\n"
    "old      IN MD    md.host\n"
    "old      IN MF    mf.host\n"
    "box      IN MB    mb.host\n"
    "box      IN MG    mg.host\n"
    "box      IN MR    mr.host\n"
    "chaos 60 CH TXT   hello\n"
    "out.of.zone.org. 120 IN A 198.51.100.1\n";

TEST(DbRowsFromZone, EveryTypeComesBackFromItsRows) {
  ZonePtr zone = ParseZone(kEveryType, "example.com");
  ASSERT_EQ(zone->count, 19);
  DbZoneImport rows = DbRowsFromZone(*zone, "example.com");
  EXPECT_TRUE(rows.problems.empty()) << rows.problems.front();
  EXPECT_TRUE(rows.notes.empty());

  EXPECT_EQ(rows.zone.zoneName, "example.com");
  // Relative data names such as "ns1" are made absolute against the zone and keep their final dot.
  EXPECT_EQ(rows.zone.nameServer1, "ns1.example.com.");
  EXPECT_EQ(rows.zone.responsibleMailAddr, "hostmaster.example.com.");
  EXPECT_EQ(rows.zone.serial, 2026121101);
  EXPECT_EQ(rows.zone.refresh, 3600);
  EXPECT_EQ(rows.zone.retry, 900);
  EXPECT_EQ(rows.zone.expire, 604800);
  EXPECT_EQ(rows.zone.defaultTTL, 3600);
  ASSERT_EQ(rows.resources.size(), 18u);

  // Owners relative to the zone, data names absolute, MX preference in its own column, TXT text
  // without quotes.
  struct Row {
    const char *rName, *rType, *rClass;
    int64_t ttl;
    const char* rData;
    int64_t preference;
  };
  // Records without their own TTL take the $TTL of 3600. www's A keeps 600, the CH TXT keeps 60,
  // and the name outside the zone keeps its absolute form and 120.
  const Row want[] = {
      {"@", "NS", "IN", 3600, "ns1.example.com.", 0},
      {"@", "NS", "IN", 3600, "ns.other.org.", 0},
      {"@", "MX", "IN", 3600, "mail.example.com.", 10},
      {"@", "MX", "IN", 3600, "backup.other.org.", 20},
      {"@", "TXT", "IN", 3600, "v=spf1 a mx -all", 0},
      {"ns1", "A", "IN", 3600, "192.0.2.1", 0},
      {"www", "A", "IN", 600, "192.0.2.10", 0},
      {"www", "AAAA", "IN", 3600, "2001:db8::10", 0},
      {"ftp", "CNAME", "IN", 3600, "www.example.com.", 0},
      {"10", "PTR", "IN", 3600, "host.example.org.", 0},
      {"a.b.deep", "TXT", "IN", 3600, "two words", 0},
      {"old", "MD", "IN", 3600, "md.host.example.com.", 0},
      {"old", "MF", "IN", 3600, "mf.host.example.com.", 0},
      {"box", "MB", "IN", 3600, "mb.host.example.com.", 0},
      {"box", "MG", "IN", 3600, "mg.host.example.com.", 0},
      {"box", "MR", "IN", 3600, "mr.host.example.com.", 0},
      {"chaos", "TXT", "CH", 60, "hello", 0},
      {"out.of.zone.org.", "A", "IN", 120, "198.51.100.1", 0},
  };
  for (size_t i = 0; i < rows.resources.size(); ++i) {
    const DbResourceRow& r = rows.resources[i];
    SCOPED_TRACE(want[i].rName + std::string(" ") + want[i].rType);
    EXPECT_EQ(r.rName, want[i].rName);
    EXPECT_EQ(r.rType, want[i].rType);
    EXPECT_EQ(r.rClass, want[i].rClass);
    EXPECT_EQ(r.ttl, want[i].ttl);
    EXPECT_EQ(r.rData, want[i].rData);
    EXPECT_EQ(r.preference, want[i].preference);
  }

  ZonePtr back(DbZoneFromRows(rows.zone, rows.resources));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->count, zone->count);
  EXPECT_STREQ(back->origin, "example.com");
  // The round trip is judged by comparing record sets against the zone's default TTL of 3600.
  // Comparing the counts alone would miss changed data.
  const std::vector<std::string> diff = DbCompareZones(*zone, *back, 3600);
  EXPECT_TRUE(diff.empty()) << diff.front();
}

// Records held as wire data: character strings quoted (TXT named TYPE16, since a row named TXT
// takes its text whole), every other type in the generic form; the rows give the same zone back.
TEST(DbRowsFromZone, WireRecordsComeBackFromTheirRows) {
  // The quoted TXT holds an escaped quote, an escaped backslash and a \000 byte, and must come
  // back from its row unchanged.
  const char text[] =
      "@ 60 IN SOA ns1 hostmaster 1 2 3 4 60\n"
      "_sip._udp 60 IN SRV 10 60 5060 sip\n"
      "@ 60 IN CAA 0 issue \"ca.test\"\n"
      "k 60 IN TXT \"v=DKIM1; \" \"p=MI\\\"\\\\\\000\"\n"
      "h 60 IN HINFO PC Linux\n"
      "s 60 IN SPF \"v=spf1 -all\"\n"
      "x 60 IN TYPE1234 \\# 2 abcd\n";
  ZonePtr zone = ParseZone(text, "example.com");
  ASSERT_EQ(zone->count, 7);
  DbZoneImport rows = DbRowsFromZone(*zone, "example.com");
  EXPECT_TRUE(rows.problems.empty()) << rows.problems.front();
  struct Row {
    const char *rName, *rType, *rData;
  };
  // SRV and CAA are stored in the generic form, and TYPE1234 keeps its generic text as given.
  // HINFO and SPF have their character strings quoted.
  const Row want[] = {
      {"_sip._udp", "SRV", "\\# 23 000a003c13c403736970076578616d706c6503636f6d00"},
      {"@", "CAA", "\\# 14 0005697373756563612e74657374"},
      {"k", "TYPE16", "\"v=DKIM1; \" \"p=MI\\\"\\\\\\000\""},
      {"h", "HINFO", "\"PC\" \"Linux\""},
      {"s", "SPF", "\"v=spf1 -all\""},
      {"x", "TYPE1234", "\\# 2 abcd"},
  };
  ASSERT_EQ(rows.resources.size(), std::size(want));
  for (size_t i = 0; i < rows.resources.size(); ++i) {
    SCOPED_TRACE(want[i].rName);
    EXPECT_EQ(rows.resources[i].rName, want[i].rName);
    EXPECT_EQ(rows.resources[i].rType, want[i].rType);
    EXPECT_EQ(rows.resources[i].rData, want[i].rData);
  }
  ZonePtr back(DbZoneFromRows(rows.zone, rows.resources));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->count, zone->count);
  const std::vector<std::string> diff = DbCompareZones(*zone, *back, 60);
  EXPECT_TRUE(diff.empty()) << diff.front();
}

TEST(DbRowsFromZone, NamesThatNeedEscapesComeBack) {
  // Names holding blanks, quotes, backslashes and a label "@" below the zone, as the record
  // constructors make them from escaped text.
  ZonePtr zone(domain_info_new());
  std::strcpy(zone->origin, "example.com");
  // \032 in master-file text is a blank, so "host\032master" puts a blank inside a label of the
  // mailbox name.
  domain_info_add(zone.get(), dns_record_new_soa("@", DNS_CLASS_IN, 300, "ns1 host\\032master 1 2 3 4 300", "example.com"));
  domain_info_add(zone.get(), dns_record_new_name("odd\\032owner", DNS_TYPE_NS, DNS_CLASS_IN, 60, "a\\\"b\\\\c.org.", "example.com"));
  // "\@" is a label made of a literal "@" below the zone, not the apex. The next check shows it
  // becomes "@.example.com".
  domain_info_add(zone.get(), dns_record_new_a("\\@", DNS_CLASS_IN, 60, "192.0.2.7", "example.com"));
  domain_info_add(zone.get(), dns_record_new_mx("@", DNS_CLASS_IN, 60, "5 mx\\009tab", "example.com"));
  ASSERT_EQ(zone->count, 4);
  EXPECT_STREQ(zone->head->next->name, "odd owner.example.com");
  EXPECT_STREQ(zone->head->next->next->name, "@.example.com");

  DbZoneImport rows = DbRowsFromZone(*zone, "example.com");
  ASSERT_TRUE(rows.problems.empty()) << rows.problems.front();
  // resources[0] is the NS row, because the SOA lives in the zone row. So resources[1] is the "@"
  // label, which must stay escaped or the row would mean the apex.
  EXPECT_EQ(rows.resources[1].rName, "\\@");
  ZonePtr back(DbZoneFromRows(rows.zone, rows.resources));
  ASSERT_NE(back, nullptr);
  const std::vector<std::string> diff = DbCompareZones(*zone, *back, 300);
  EXPECT_TRUE(diff.empty()) << diff.front();
  EXPECT_EQ(back->count, 4);
}

// Both notes report decisions the database will make, not refusals, so problems stays empty while
// notes holds two entries.
TEST(DbRowsFromZone, WhatTheDatabaseDecidesIsANote) {
  // No $TTL: records without a TTL have 0, which the database replaces by the zone's DefaultTTL
  // (the SOA minimum), and the SOA's own TTL becomes that minimum too.
  ZonePtr zone = ParseZone("@ 7200 IN SOA ns1 hm 1 2 3 4 300\nwww IN A 192.0.2.1\nmail 60 IN A 192.0.2.2\n",
                           "example.net");
  DbZoneImport rows = DbRowsFromZone(*zone, "example.net");
  ASSERT_TRUE(rows.problems.empty());
  ASSERT_EQ(rows.notes.size(), 2u);
  EXPECT_TRUE(Contains(rows.notes, "TTL 7200 becomes its minimum 300"));
  EXPECT_TRUE(Contains(rows.notes, "1 record(s) with TTL 0"));
  EXPECT_EQ(rows.resources[0].ttl, 0);  // stored as 0: it follows the zone's DefaultTTL

  ZonePtr back(DbZoneFromRows(rows.zone, rows.resources));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(DbCompareZones(*zone, *back, 300).empty());
  // The rebuilt SOA carries the minimum of 300, not the parsed 7200. The www record, stored with
  // TTL 0, also comes back as 300.
  EXPECT_EQ(back->first_soa->ttl, 300u);
  EXPECT_EQ(back->head->next->ttl, 300u);
}

TEST(DbRowsFromZone, ZoneWithoutSoaHasNoSoaInTheDatabase) {
  ZonePtr zone = ParseZone("www 60 IN A 192.0.2.1\n@ 60 IN TXT \"a b\"\n", "nosoa.test");
  DbZoneImport rows = DbRowsFromZone(*zone, "nosoa.test");
  ASSERT_TRUE(rows.problems.empty());
  EXPECT_TRUE(rows.zone.nameServer1.empty());
  ZonePtr back(DbZoneFromRows(rows.zone, rows.resources));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->first_soa, nullptr);
  // A zone without an SOA gives an empty zone row and rebuilds without an SOA. The default TTL of
  // 0 is passed because there is no minimum to take it from.
  EXPECT_TRUE(DbCompareZones(*zone, *back, 0).empty());
}

TEST(DbRowsFromZone, WhatTheTablesCannotHoldIsRefused) {
  const std::string longText(300, 'x');
  const std::string longLabel(60, 'l');
  // Four 60-character labels and three dots make 243 characters.
  const std::string longName = longLabel + "." + longLabel + "." + longLabel + "." + longLabel;  // 243
  struct Case {
    const char* what;
    std::string text;
    std::string zoneName;
    const char* problem;
  } cases[] = {
      {"second SOA", "@ 60 IN SOA a b 1 2 3 4 5\n@ 60 IN SOA c d 1 2 3 4 5\n", "z.test", "a second SOA"},
      {"SOA of another name", "sub 60 IN SOA a b 1 2 3 4 5\n", "z.test", "owner is not the zone name"},
      {"SOA owner in other letter case", "Z.TEST. 60 IN SOA a b 1 2 3 4 5\n", "z.test", "owner is not the zone name"},
      {"SOA of class CH", "@ 60 CH SOA a b 1 2 3 4 5\n", "z.test", "not of class IN"},
      {"TXT longer than its column", "t 60 IN TXT " + longText + "\n", "z.test", "data is longer than 256"},
      {"zone name too long", "www.z.test. 60 IN A 192.0.2.1\n", longName + "." + std::string(11, 'n'), "zone name"},
      {"zone name with a final dot", "www.z.test. 60 IN A 192.0.2.1\n", "z.test.", "zone name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZonePtr zone = ParseZone(c.text, c.zoneName.c_str());
    ASSERT_GT(zone->count, 0);
    DbZoneImport rows = DbRowsFromZone(*zone, c.zoneName);
    EXPECT_TRUE(Contains(rows.problems, c.problem)) << (rows.problems.empty() ? "no problem" : rows.problems[0]);
  }

  // Made directly: an SOA number past the INT columns (the zone reader refuses such numbers), and
  // an owner whose escaped blanks make it longer than its column.
  ZonePtr zone(domain_info_new());
  std::strcpy(zone->origin, "z.test");
  DnsRecord* soa = dns_record_new_soa("@", DNS_CLASS_IN, 60, "a b 1 2 3 4 5", "z.test");
  ASSERT_NE(soa, nullptr);
  // 3000000000 is above the INT column's maximum of 2147483647. The zone reader refuses such a
  // number, so it is set on the record directly.
  soa->soa->serial = 3000000000u;
  domain_info_add(zone.get(), soa);
  // Unescaped, the owner is 5 + 1 + 243 + 1 = 250 characters. It lies outside the zone, so its row
  // keeps the absolute name with each blank written as \032, and that text is 1 + 16 + 1 + 243 + 1
  // = 262 characters, past the 256-character column.
  const std::string owner = "x\\032\\032\\032\\032." + longName + ".";
  DnsRecord* a = dns_record_new_a(owner.c_str(), DNS_CLASS_IN, 60, "192.0.2.1", "z.test");
  ASSERT_NE(a, nullptr);
  domain_info_add(zone.get(), a);
  const std::vector<std::string> problems = DbRowsFromZone(*zone, "z.test").problems;
  EXPECT_TRUE(Contains(problems, "larger than 2147483647"));
  EXPECT_TRUE(Contains(problems, "owner name is longer than 256"));
}

// Each case changes one thing in a copy of the correct import, rebuilds the zone from it and
// checks that the comparison names exactly the records that differ, from both sides when a record
// changed.
TEST(DbCompareZones, NamesEveryRecordTheRowsChange) {
  ZonePtr zone = ParseZone(kEveryType, "example.com");
  DbZoneImport rows = DbRowsFromZone(*zone, "example.com");
  ASSERT_TRUE(rows.problems.empty());
  struct Case {
    const char* what;
    void (*change)(DbZoneImport&);
    std::vector<const char*> lines;
  } cases[] = {
      {"data cut short", [](DbZoneImport& r) { r.resources[5].rData = "192.0.2.2"; },
       {"only in the zone file: ns1.example.com. 3600 IN A 192.0.2.1",
        "only in the database: ns1.example.com. 3600 IN A 192.0.2.2"}},
      {"row lost", [](DbZoneImport& r) { r.resources.pop_back(); },
       {"only in the zone file: out.of.zone.org. 120 IN A 198.51.100.1"}},
      {"row the server skips", [](DbZoneImport& r) { r.resources[4].rType = "HINFO"; },
       {"only in the zone file: example.com. 3600 IN TXT \"v=spf1 a mx -all\""}},
      {"TTL changed", [](DbZoneImport& r) { r.resources[6].ttl = 0; },
       {"only in the zone file: www.example.com. 600 IN A 192.0.2.10",
        "only in the database: www.example.com. 3600 IN A 192.0.2.10"}},
      {"SOA number changed", [](DbZoneImport& r) { r.zone.serial = 7; },
       {"only in the zone file: example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. 2026121101",
        "only in the database: example.com. 3600 IN SOA ns1.example.com. hostmaster.example.com. 7 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy per case, so each change starts from the unchanged rows.
    DbZoneImport changed = rows;
    c.change(changed);
    ZonePtr back(DbZoneFromRows(changed.zone, changed.resources));
    ASSERT_NE(back, nullptr);
    const std::vector<std::string> diff = DbCompareZones(*zone, *back, 3600);
    ASSERT_EQ(diff.size(), c.lines.size());
    for (const char* line : c.lines) EXPECT_TRUE(Contains(diff, line)) << line;
  }
}

}  // namespace
