// Building responses from a zone: answers, CNAME chains, SOA in authority, name errors, flags,
// truncation, and the owner index giving exactly the answers a plain scan of the list gives.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_message.h"
#include "dns/zone_file.h"
#include "dns_test_util.h"

namespace {

using dnstest::Render;
using dnstest::ZoneHolder;

// The parsed result of one Ask call. rcode stays -1 when no message was built or it could not be
// parsed back, so a check on rcode also catches those failures. answers holds the first ancount
// records. authority holds every record after them. additional is only the header's ARCOUNT.
struct Answer {
  int length = 0;
  int rcode = -1;
  uint16_t flags = 0;
  std::vector<std::string> answers;
  std::vector<std::string> authority;
  int additional = 0;
};

// Builds a response with id 0x4242 and reads it back with the codec. It checks that the id and the
// question name come back unchanged, then splits the records into sections. The message buffer is
// static, so each call overwrites the bytes of the previous one; only the returned strings outlive
// it.
Answer Ask(const DomainInfo* zone, const char* name, uint16_t qtype, int rcode = 0,
           uint16_t flags = 0x0100, uint16_t qclass = 1, DnsZoneFinder finder = nullptr,
           void* finderContext = nullptr, DnsChainEnd* end = nullptr) {
  static uint8_t msg[kDnsMaxMessage];
  // A copy of the name with its terminating zero, so the question points at storage owned here
  // rather than at the caller's literal.
  std::vector<char> qname(name, name + std::strlen(name) + 1);
  DnsQuestion q{qname.data(), qtype, qclass};
  Answer a;
  // A length of zero or below means no message was built. The early return then leaves every
  // parsed field at its default.
  a.length = dns_make_response_chained(&q, msg, 0x4242, flags, rcode, zone, finder, finderContext, end);
  if (a.length <= 0) return a;
  DnsHeader h;
  DnsQuestion back;
  DnsRecord recs[64];
  char names[kDnsNameBufferSize];
  // On input this is the capacity of recs. dns_parse_response replaces it with the number of
  // records it read.
  size_t count = 64;
  int rc = dns_parse_response(msg, static_cast<size_t>(a.length), &h, &back, recs, &count, names);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return a;
  EXPECT_EQ(h.id, 0x4242);
  EXPECT_STREQ(back.name, name);
  a.flags = h.flags;
  a.rcode = h.flags & 0xF;
  // Any record past the answer count lands in authority, including records of the additional
  // section. The cases that expect no additional records rely on that.
  for (size_t i = 0; i < count; ++i)
    (i < h.ancount ? a.answers : a.authority).push_back(Render(recs[i]));
  a.additional = h.arcount;
  // A response here carries at most one authority record: the SOA of a negative or no-data answer.
  EXPECT_LE(h.nscount, 1);
  return a;
}

// The fixture zone. c1 to c12 is a chain of eleven CNAMEs ending at an A record, longer than the
// chain limit. loop1 and loop2 point at each other. sub owns its own SOA. chaos has a CH TXT and
// an IN A record. The SOA times use unit suffixes, so 5m is a minimum of 300.
const char kZone[] = R"($TTL 3600
@        IN SOA ns1 admin 7 1h 10m 1w 5m
@        NS   ns1
www      A    10.0.0.1
www      A    10.0.0.2
www      AAAA 2001:db8::1
alias    CNAME www
mxonly   CNAME www
far      CNAME www.other.test.
mail     MX   10 mx1
txt      TXT  "hello world"
sub      SOA  ns.sub hostmaster.sub 9 1 1 1 1
sub      A    10.9.9.9
c1 CNAME c2
c2 CNAME c3
c3 CNAME c4
c4 CNAME c5
c5 CNAME c6
c6 CNAME c7
c7 CNAME c8
c8 CNAME c9
c9 CNAME c10
c10 CNAME c11
c11 CNAME c12
c12 A 10.1.1.1
loop1 CNAME loop2
loop2 CNAME loop1
mxalias CNAME mail
txtalias CNAME txt
chaos CH TXT "not for IN"
chaos A 10.3.3.3
)";

// The SOA of a negative answer carries min(its TTL, its minimum).
const char* kSoa = "example.test 300 IN SOA ns1.example.test admin.example.test 7 3600 600 604800 300";

// Each case asks one question of the fixture zone and compares the rcode and both sections with
// the expected rendered records. Negative cases expect kSoa, whose TTL is min(3600, 300) = 300.
TEST(MakeResponse, AnswersFromZone) {
  ZoneHolder z(dnstest::ZoneFromText(kZone, "example.test"));
  struct Case {
    const char* what;
    const char* name;
    uint16_t qtype;
    int rcode;
    std::vector<std::string> answers;
    std::vector<std::string> authority;
  };
  const std::vector<Case> cases = {
      {"records of the type in zone order", "www.example.test", 1, 0,
       {"www.example.test 3600 IN A 10.0.0.1", "www.example.test 3600 IN A 10.0.0.2"}, {}},
      // The owner is compressed against the question name, so it comes back in the question's case.
      {"name compared without case", "WWW.Example.TEST", 28, 0,
       {"WWW.Example.TEST 3600 IN AAAA 2001:0db8:0000:0000:0000:0000:0000:0001"}, {}},
      {"name with other types only: SOA", "www.example.test", 15, 0, {}, {kSoa}},
      {"ANY: every record of the name", "www.example.test", 255, 0,
       {"www.example.test 3600 IN A 10.0.0.1", "www.example.test 3600 IN A 10.0.0.2",
        "www.example.test 3600 IN AAAA 2001:0db8:0000:0000:0000:0000:0000:0001"},
       {}},
      {"ANY: a CNAME is not followed", "alias.example.test", 255, 0,
       {"alias.example.test 3600 IN CNAME www.example.test"}, {}},
      {"unknown name: the SOA for negative caching", "nothere.example.test", 1, 3, {}, {kSoa}},
      {"no wildcard or parent matching", "x.www.example.test", 1, 3, {}, {kSoa}},
      {"CNAME followed for A", "alias.example.test", 1, 0,
       {"alias.example.test 3600 IN CNAME www.example.test", "www.example.test 3600 IN A 10.0.0.1",
        "www.example.test 3600 IN A 10.0.0.2"},
       {}},
      {"CNAME followed for MX, to a name without MX", "mxonly.example.test", 15, 0,
       {"mxonly.example.test 3600 IN CNAME www.example.test"}, {kSoa}},
      {"CNAME followed for MX", "mxalias.example.test", 15, 0,
       {"mxalias.example.test 3600 IN CNAME mail.example.test", "mail.example.test 3600 IN MX 10 mx1.example.test"},
       {}},
      {"CNAME followed for TXT", "txtalias.example.test", 16, 0,
       {"txtalias.example.test 3600 IN CNAME txt.example.test", "txt.example.test 3600 IN TXT hello world"}, {}},
      {"CNAME asked for", "alias.example.test", 5, 0,
       {"alias.example.test 3600 IN CNAME www.example.test"}, {}},
      {"CNAME out of the zone", "far.example.test", 1, 0,
       {"far.example.test 3600 IN CNAME www.other.test"}, {kSoa}},
      {"MX", "mail.example.test", 15, 0, {"mail.example.test 3600 IN MX 10 mx1.example.test"}, {}},
      {"TXT", "txt.example.test", 16, 0, {"txt.example.test 3600 IN TXT hello world"}, {}},
      {"the name's own SOA replaces the zone's", "sub.example.test", 15, 0, {},
       {"sub.example.test 1 IN SOA ns.sub.example.test hostmaster.sub.example.test 9 1 1 1 1"}},
      {"zone apex", "example.test", 2, 0, {"example.test 3600 IN NS ns1.example.test"}, {}},
  };
  // SCOPED_TRACE labels each failure with the case's description, since all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Ask(z.zone, c.name, c.qtype);
    EXPECT_EQ(a.rcode, c.rcode);
    EXPECT_EQ(a.answers, c.answers);
    EXPECT_EQ(a.authority, c.authority);
    // Plain zone answers never fill the additional section.
    EXPECT_EQ(a.additional, 0);
  }
}

// The chain from c1 stops after nine CNAMEs, c1 through c9. c10 is never looked up, so no A record
// appears. Because the chain ends without data, the zone SOA goes into authority with rcode 0.
TEST(MakeResponse, CnameChainStopsAfterNineLinks) {
  ZoneHolder z(dnstest::ZoneFromText(kZone, "example.test"));
  Answer a = Ask(z.zone, "c1.example.test", 1);
  EXPECT_EQ(a.rcode, 0);
  ASSERT_EQ(a.answers.size(), 9u);
  EXPECT_EQ(a.answers[0], "c1.example.test 3600 IN CNAME c2.example.test");
  EXPECT_EQ(a.answers[8], "c9.example.test 3600 IN CNAME c10.example.test");
  EXPECT_EQ(a.authority, std::vector<std::string>{kSoa});

  // A chain that comes back to a name met before ends there.
  Answer loop = Ask(z.zone, "loop1.example.test", 28);
  // loop1 CNAME loop2 and loop2 CNAME loop1 are both written. The second link's target was met
  // already, so following stops. The AAAA question then ends with no data, so the answer has rcode
  // 0 and one SOA.
  EXPECT_EQ(loop.rcode, 0);
  EXPECT_EQ(loop.answers, (std::vector<std::string>{"loop1.example.test 3600 IN CNAME loop2.example.test",
                                                    "loop2.example.test 3600 IN CNAME loop1.example.test"}));
  EXPECT_EQ(loop.authority.size(), 1u);
}

// Checks how request flags map to response flags. QR (0x8000) is always added. The request's other
// bits are copied through. The low four rcode bits are replaced by the rcode argument, so for
// example 0x010F with rcode 0 becomes 0x8100.
TEST(MakeResponse, FlagsAndRcode) {
  ZoneHolder z(dnstest::ZoneFromText(kZone, "example.test"));
  struct Case {
    uint16_t requestFlags;
    int rcode;
    uint16_t responseFlags;
  };
  const Case cases[] = {
      {0x0100, 0, 0x8100},  // rd kept, qr set
      {0x0500, 0, 0x8500},  // aa only when the request carried it
      {0x2900, 0, 0xA900},  // opcode, tc kept... as the request had them
      {0x010F, 0, 0x8100},  // the request's rcode bits are replaced
      {0x0100, 2, 0x8102},
      {0x0100, 5, 0x8105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestFlags);
    Answer a = Ask(z.zone, "www.example.test", 1, c.rcode, c.requestFlags);
    EXPECT_EQ(a.flags, c.responseFlags);
    // A nonzero rcode given by the caller produces a bare response: the zone is not searched, so
    // both sections stay empty.
    if (c.rcode != 0) {
      EXPECT_TRUE(a.answers.empty());
      EXPECT_TRUE(a.authority.empty());
    }
  }
  // With no zone at all, every name is a name error (rcode 3).
  Answer none = Ask(nullptr, "www.example.test", 1);
  EXPECT_EQ(none.rcode, 3);
  EXPECT_TRUE(none.answers.empty());

  uint8_t msg[kDnsMaxMessage];
  // A question without a name makes dns_make_response return -3 instead of a length.
  DnsQuestion q{nullptr, 1, 1};
  EXPECT_EQ(dns_make_response(&q, msg, 1, 0, 0, z.zone), -3);
}

// Local data holds records of a class; a question of class ANY takes them all.
TEST(MakeResponse, QuestionClass) {
  // The name chaos has a CH TXT and an IN A record. A record is taken only when its class equals
  // the question class (1 is IN, 3 is CH), or when the question class is 255. Since the name
  // exists in every case, a class mismatch gives a no-data answer with rcode 0 and the SOA, not a
  // name error.
  ZoneHolder z(dnstest::ZoneFromText(kZone, "example.test"));
  struct Case {
    const char* what;
    uint16_t qtype, qclass;
    std::vector<std::string> answers;
    std::vector<std::string> authority;
  } cases[] = {
      {"IN question, IN record", 1, 1, {"chaos.example.test 3600 IN A 10.3.3.3"}, {}},
      {"IN question, CH record only: no data", 16, 1, {}, {kSoa}},
      {"CH question, CH record", 16, 3, {"chaos.example.test 3600 CH TXT not for IN"}, {}},
      {"CH question, IN record only: no data", 1, 3, {}, {kSoa}},
      {"class ANY takes every class", 16, 255, {"chaos.example.test 3600 CH TXT not for IN"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Ask(z.zone, "chaos.example.test", c.qtype, 0, 0x0100, c.qclass);
    EXPECT_EQ(a.rcode, 0);
    EXPECT_EQ(a.answers, c.answers);
    EXPECT_EQ(a.authority, c.authority);
  }
}

// A finder over a few zones by origin, the longest suffix first, as the zone cache looks up.
struct Zones {
  // The zones are owned here. The destructor releases them with domain_info_free, which takes the
  // address of each pointer.
  std::vector<DomainInfo*> zones;
  int calls = 0;
  ~Zones() {
    for (DomainInfo*& z : zones) domain_info_free(&z);
  }
  static const DomainInfo* Find(void* context, const char* name) {
    auto* self = static_cast<Zones*>(context);
    ++self->calls;
    for (const char* s = name; s; s = std::strchr(s, '.') ? std::strchr(s, '.') + 1 : nullptr)
      for (const DomainInfo* z : self->zones)
        if (strcasecmp(z->origin, s) == 0) return z;
    return nullptr;
  }
};

// Follows CNAME chains through the finder into other zones. unresolved names the target only when
// the chain leaves all local data; every other case expects the empty string. The authority SOA
// belongs to the zone of the last name looked up. For example, far ends at y.a.test, which has no
// TXT, so the SOA is soaA.
TEST(MakeResponse, ChainsAcrossZones) {
  Zones zones;
  zones.zones.push_back(dnstest::ZoneFromText(R"($TTL 60
@ SOA ns hostmaster 1 1h 10m 1w 30
alias CNAME www.b.test.
out CNAME www.elsewhere.test.
back CNAME x.b.test.
y A 10.1.1.1
gone CNAME nothere.b.test.
loop CNAME loop.b.test.
far CNAME x.b.test.
)", "a.test"));
  zones.zones.push_back(dnstest::ZoneFromText(R"($TTL 60
@ SOA ns hostmaster 2 1h 10m 1w 30
www A 10.2.2.2
x CNAME y.a.test.
loop CNAME loop.a.test.
)", "b.test"));
  // $TTL 60 with an SOA minimum of 30 gives a negative TTL of min(60, 30) = 30.
  const std::string soaA = "a.test 30 IN SOA ns.a.test hostmaster.a.test 1 3600 600 604800 30";
  const std::string soaB = "b.test 30 IN SOA ns.b.test hostmaster.b.test 2 3600 600 604800 30";
  struct Case {
    const char* what;
    const char* name;
    uint16_t qtype;
    int rcode;
    std::vector<std::string> answers;
    std::vector<std::string> authority;
    const char* unresolved;
  } cases[] = {
      {"into another local zone", "alias.a.test", 1, 0,
       {"alias.a.test 60 IN CNAME www.b.test", "www.b.test 60 IN A 10.2.2.2"}, {}, ""},
      {"out of local data: the target is told", "out.a.test", 1, 0,
       {"out.a.test 60 IN CNAME www.elsewhere.test"}, {soaA}, "www.elsewhere.test"},
      {"there and back", "back.a.test", 1, 0,
       {"back.a.test 60 IN CNAME x.b.test", "x.b.test 60 IN CNAME y.a.test", "y.a.test 60 IN A 10.1.1.1"}, {}, ""},
      {"to a missing name of the other zone: its SOA", "gone.a.test", 1, 0,
       {"gone.a.test 60 IN CNAME nothere.b.test"}, {soaB}, ""},
      {"a loop across zones ends", "loop.a.test", 28, 0,
       {"loop.a.test 60 IN CNAME loop.b.test", "loop.b.test 60 IN CNAME loop.a.test"}, {soaB}, ""},
      {"followed for other types too", "far.a.test", 16, 0,
       {"far.a.test 60 IN CNAME x.b.test", "x.b.test 60 IN CNAME y.a.test"}, {soaA}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsChainEnd end;
    Answer a = Ask(zones.zones[0], c.name, c.qtype, 0, 0x0100, 1, Zones::Find, &zones, &end);
    EXPECT_EQ(a.rcode, c.rcode);
    EXPECT_EQ(a.answers, c.answers);
    EXPECT_EQ(a.authority, c.authority);
    EXPECT_STREQ(end.unresolved, c.unresolved);
    // ancount counts every record written to the answer section, CNAMEs included.
    EXPECT_EQ(end.ancount, static_cast<int>(c.answers.size()));
    // answerEnd is the offset where the answer section stops. It equals the whole length when
    // there is no authority record, and falls before the SOA otherwise.
    if (a.authority.empty()) {
      EXPECT_EQ(end.answerEnd, static_cast<size_t>(a.length));
    } else {
      EXPECT_LT(end.answerEnd, static_cast<size_t>(a.length)) << "the answers end where the authority begins";
    }
  }
  // Without a finder the chain stays in its zone, as before.
  Answer alone = Ask(zones.zones[0], "alias.a.test", 1);
  EXPECT_EQ(alone.answers, std::vector<std::string>{"alias.a.test 60 IN CNAME www.b.test"});
}

// The flags of answers the server makes itself.
TEST(MakeResponse, ReplyFlags) {
  // dns_reply_flags(request, authoritative, recursion) for answers the server makes itself. RD
  // (0x0100), CD (0x0010) and the opcode bits are kept. AA and RA are set from the two booleans.
  // AD, TC, Z and the rcode bits are cleared. QR is set in none of the expected values.
  struct Case {
    uint16_t request;
    bool authoritative, recursion;
    uint16_t flags;
  } cases[] = {
      {0x0100, true, false, 0x0500},   // RD kept, AA set
      {0x0120, true, true, 0x0580},    // AD cleared, RA set
      {0x0110, false, true, 0x0190},   // CD kept
      {0x2B4F, true, false, 0x2D00},   // opcode kept; AA, TC, Z, rcode bits of the request cleared
      {0x0000, false, false, 0x0000},
  };
  for (const Case& c : cases) EXPECT_EQ(dns_reply_flags(c.request, c.authoritative, c.recursion), c.flags) << c.request;
}

// Fills one name with 700 TXT records of 100 bytes each, more than a message can hold. The
// response must keep as many whole answers as fit and still report rcode 0. ANCOUNT (bytes 6 and
// 7) must equal that number of answers.
TEST(MakeResponse, AnswersThatOverflowAreLeftOut) {
  ZoneHolder z(domain_info_new());
  std::string text(100, 't');
  for (int i = 0; i < 700; ++i)
    domain_info_add(z.zone, dns_record_new_txt("big.test", 1, 60, text.c_str(), nullptr, true));
  uint8_t msg[kDnsMaxMessage];
  char name[] = "big.test";
  DnsQuestion q{name, 16, 1};
  int len = dns_make_response(&q, msg, 1, 0, 0, z.zone);
  // Header 12, question 10 + 4, each answer: owner pointer 2, fixed 10, string 101.
  const int per = 2 + 10 + 101;
  // 26 = header 12 + question name big.test encoded in 10 bytes + 4 bytes of type and class. Each
  // answer then costs per = 113 bytes, so the whole answers that fit are (kDnsMaxMessage - 26) /
  // 113, rounded down.
  const int fit = (static_cast<int>(kDnsMaxMessage) - 26) / per;
  ASSERT_LT(fit, 700);
  EXPECT_EQ(len, 26 + fit * per);
  // The low nibble of byte 3 is the rcode.
  EXPECT_EQ(msg[3] & 0xF, 0);
  EXPECT_EQ(msg[6] << 8 | msg[7], fit);

  // A first answer that cannot fit at all is a server failure.
  ZoneHolder huge(domain_info_new());
  const size_t n = kDnsMaxMessage + 1000;
  // The record is built by hand in one zeroed allocation: the owner sits right after the
  // DnsRecord, and the text starts 16 bytes later. The text is 1000 bytes longer than a whole
  // message, so even the first answer cannot fit.
  auto* rec = static_cast<DnsRecord*>(std::calloc(1, sizeof(DnsRecord) + 16 + n + 1));
  char* owner = reinterpret_cast<char*>(rec + 1);
  std::strcpy(owner, "big.test");
  char* txt = owner + 16;
  std::memset(txt, 'x', n);
  txt[n] = '\0';
  rec->name = owner;
  rec->type = 16;
  rec->class_ = 1;
  rec->str = txt;
  domain_info_add(huge.zone, rec);
  len = dns_make_response(&q, msg, 1, 0, 0, huge.zone);
  // Only the header and question remain (26 bytes), with rcode 2 and no answers.
  EXPECT_EQ(len, 26);
  EXPECT_EQ(msg[3] & 0xF, 2);
  EXPECT_EQ(msg[6] << 8 | msg[7], 0);
}

// A 700-byte TXT value is cut into strings of 255, 255 and 190 bytes. Each string gets a length
// byte, so RDLENGTH is 700 + 3 = 703.
TEST(MakeResponse, LongTxtReachesTheWireWhole) {
  ZoneHolder z(domain_info_new());
  std::string text;
  for (int i = 0; i < 700; ++i) text += static_cast<char>('a' + i % 26);
  domain_info_add(z.zone, dns_record_new_txt("t.test", 1, 60, text.c_str(), nullptr, true));
  uint8_t msg[kDnsMaxMessage];
  char name[] = "t.test";
  DnsQuestion q{name, 16, 1};
  int len = dns_make_response(&q, msg, 1, 0, 0, z.zone);
  ASSERT_GT(len, 0);
  // Answer data after header 12, question 8 + 4, owner pointer 2 and the fixed 10: strings of
  // 255, 255 and 190 bytes, RDLENGTH 703.
  const uint8_t* rd = msg + 12 + 12 + 2 + 8;
  EXPECT_EQ(rd[0] << 8 | rd[1], 703);
  EXPECT_EQ(rd[2], 255);
  EXPECT_EQ(rd[2 + 256], 255);
  EXPECT_EQ(rd[2 + 512], 190);
  // The last 190 bytes are the text from offset 510 = 255 + 255 onward.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rd + 2 + 512 + 1), 190), text.substr(510));
  EXPECT_EQ(len, 12 + 12 + 2 + 10 + 703);
}

// Takes its argument by value and returns a lower-cased copy, so two sets of answers can be
// compared regardless of case.
std::vector<std::string> Folded(std::vector<std::string> lines) {
  for (auto& l : lines)
    for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lines;
}

// The answer search as a literal scan of the zone list in order, for comparison with the index.
struct Expected {
  // The reference result. answers point into the zone list in the order they should appear. soa is
  // the record for authority, or null when the question was answered.
  int rcode;
  std::vector<const DnsRecord*> answers;
  const DnsRecord* soa;
};

// The reference answer search, as a plain scan of the zone list. Each round scans the whole list
// for the current name. It collects records of the asked type, or all records for ANY (255), and
// remembers the first CNAME and any SOA met. When nothing answers, it follows the CNAME and scans
// again.
Expected ScanReference(const DomainInfo* zone, const char* qname, uint16_t qtype) {
  Expected e{0, {}, nullptr};
  const char* current = qname;
  std::vector<const char*> visited = {qname};
  bool seen = false, answered = false;
  const DnsRecord* soa = nullptr;
  const DnsRecord* cname = nullptr;
  for (;;) {
    bool seenHere = false;
    for (const DnsRecord* r = zone->head; r; r = r->next) {
      // Before the owner check, so the first SOA anywhere in the list is the fallback for names
      // that own none.
      if (r->type == 6 && !soa) soa = r;
      if (strcasecmp(r->name, current) != 0) continue;
      seenHere = true;
      // An SOA owned by the current name replaces the fallback. Since soa is never reset, the last
      // such SOA along the chain is the one kept.
      if (r->type == 6) soa = r;
      if (r->type == 5 && !cname) cname = r;
      if (r->type == qtype || qtype == 255) {
        e.answers.push_back(r);
        answered = true;
      }
    }
    // Only the question name itself decides whether the name exists. A chain that ends at a
    // missing name still gives rcode 0.
    if (visited.size() == 1) seen = seenHere;
    // Once any record answers, no SOA is reported; e.soa stays null.
    if (answered) return e;
    // A CNAME is followed for any type but CNAME and ANY, at most 9 of them, no name twice.
    if (!cname || qtype == 5 || qtype == 255 || visited.size() > 9) break;
    // The CNAME is added before the loop check, so the link that closes a loop still appears in
    // the answer.
    e.answers.push_back(cname);
    bool loop = false;
    for (const char* v : visited) loop = loop || strcasecmp(v, cname->str) == 0;
    if (loop) break;
    current = cname->str;
    visited.push_back(current);
    cname = nullptr;
  }
  e.rcode = seen ? 0 : 3;
  e.soa = soa;
  return e;
}

// A fixed seed makes the 200 random zones the same on every run. Owners differ only in case (a/A,
// d.e/D.E), and A and CNAME are listed twice to make them more likely. The questions include C.z,
// a case variant, and h.z, which never exists.
TEST(MakeResponse, IndexGivesTheAnswersOfAListScan) {
  std::mt19937 rng(20240611);
  const char* owners[] = {"a", "B", "c", "A", "d.e", "D.E", "f", "g"};
  const uint16_t types[] = {1, 1, 28, 5, 5, 6, 15, 16, 2};
  for (int round = 0; round < 200; ++round) {
    ZoneHolder z(domain_info_new());
    int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const char* owner = owners[rng() % 8];
      uint16_t type = types[rng() % 9];
      std::string data;
      DnsRecord* rec = nullptr;
      switch (type) {
        case 1: rec = dns_record_new_a(owner, 1, i, ("10.0.0." + std::to_string(i)).c_str(), "z"); break;
        case 28: rec = dns_record_new_aaaa(owner, 1, i, ("::" + std::to_string(i)).c_str(), "z"); break;
        // CNAME and NS targets are random owners of the same zone, which may produce
        // self-references, loops and chains to missing names.
        case 5: case 2: rec = dns_record_new_name(owner, type, 1, i, owners[rng() % 8], "z"); break;
        case 6: rec = dns_record_new_soa(owner, 1, i, ("ns" + std::to_string(i) + " h 1 2 3 4 5").c_str(), "z"); break;
        case 15: rec = dns_record_new_mx(owner, 1, i, "5 mx", "z"); break;
        case 16: rec = dns_record_new_txt(owner, 1, i, ("t" + std::to_string(i)).c_str(), "z", false); break;
      }
      ASSERT_NE(rec, nullptr);
      domain_info_add(z.zone, rec);
    }
    for (const char* owner : {"a.z", "b.z", "C.z", "d.e.z", "f.z", "g.z", "h.z"}) {
      for (uint16_t qtype : {1, 28, 5, 6, 15, 16, 2, 255}) {
        SCOPED_TRACE(std::string(owner) + " " + dns_type_name(qtype) + " round " + std::to_string(round));
        Expected e = ScanReference(z.zone, owner, qtype);
        Answer a = Ask(z.zone, owner, qtype);
        std::vector<std::string> answers, authority;
        for (const DnsRecord* r : e.answers) answers.push_back(Render(*r));
        if (e.soa) {
          // A copy, so the record in the zone keeps its TTL. The TTL becomes min(TTL, minimum),
          // the same as the server's negative answer. With TTL i = 12 and minimum 5, for example,
          // it renders as 5.
          DnsRecord negative = *e.soa;  // a negative answer's SOA: min(TTL, minimum)
          if (negative.soa->minimum < negative.ttl) negative.ttl = negative.soa->minimum;
          authority.push_back(Render(negative));
        }
        EXPECT_EQ(a.rcode, e.rcode);
        // Names on the wire take the case of the first spelling written (compression).
        EXPECT_EQ(Folded(a.answers), Folded(answers));
        EXPECT_EQ(Folded(a.authority), Folded(authority));

        // Without its index the zone is scanned, with the same result byte for byte.
        uint8_t withIndex[kDnsMaxMessage], withoutIndex[kDnsMaxMessage];
        std::vector<char> qname(owner, owner + std::strlen(owner) + 1);
        DnsQuestion q{qname.data(), qtype, 1};
        int l1 = dns_make_response(&q, withIndex, 1, 0, 0, z.zone);
        // A shallow copy that shares the record list but has no index. The second response
        // therefore comes from the plain list, and it must match the indexed one byte for byte.
        DomainInfo copy = *z.zone;
        copy.index = nullptr;
        int l2 = dns_make_response(&q, withoutIndex, 1, 0, 0, &copy);
        ASSERT_EQ(l1, l2);
        EXPECT_EQ(0, std::memcmp(withIndex, withoutIndex, static_cast<size_t>(l1)));
      }
    }
  }
}

TEST(MakeResponse, LargeZoneIndexFindsEveryOwner) {
  ZoneHolder z(domain_info_new());
  domain_info_add(z.zone, dns_record_new_soa("@", 1, 60, "ns admin 1 2 3 4 5", "big.test"));
  for (int i = 0; i < 20000; ++i) {
    std::string owner = "h" + std::to_string(i);
    std::string ip = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
    domain_info_add(z.zone, dns_record_new_a(owner.c_str(), 1, 60, ip.c_str(), "big.test"));
  }
  EXPECT_EQ(z.zone->count, 20001);
  for (int i = 0; i < 20000; i += 997) {
    std::string name = "H" + std::to_string(i) + ".BIG.test";
    Answer a = Ask(z.zone, name.c_str(), 1);
    ASSERT_EQ(a.answers.size(), 1u) << name;
    std::string ip = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
    EXPECT_EQ(a.answers[0], name + " 60 IN A " + ip);
  }
  EXPECT_EQ(Ask(z.zone, "h20000.big.test", 1).rcode, 3);
}

// Expected bytes are built on this thread first. Then four threads each build 2000 responses on
// the same zone. Each thread has its own buffer and its own mismatch counter, so they write to no
// shared state.
TEST(MakeResponse, ConcurrentReadersGetTheSameAnswers) {
  ZoneHolder z(dnstest::ZoneFromText(kZone, "example.test"));
  const char* names[] = {"www.example.test", "alias.example.test", "c1.example.test",
                         "nothere.example.test", "sub.example.test", "txt.example.test"};
  const uint16_t types[] = {1, 28, 15, 16};
  // Answers built on this thread first.
  std::vector<std::vector<uint8_t>> expected;
  for (const char* n : names) {
    for (uint16_t t : types) {
      uint8_t msg[kDnsMaxMessage];
      std::vector<char> qname(n, n + std::strlen(n) + 1);
      DnsQuestion q{qname.data(), t, 1};
      int len = dns_make_response(&q, msg, 7, 0x0100, 0, z.zone);
      ASSERT_GT(len, 0);
      expected.emplace_back(msg, msg + len);
    }
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uint8_t msg[kDnsMaxMessage];
      for (int round = 0; round < 2000; ++round) {
        // There are 24 questions, 6 names by 4 types. i / 4 and i % 4 recover the name and type in
        // the same order as the nested loops above.
        size_t i = static_cast<size_t>(round + t) % expected.size();
        const char* n = names[i / 4];
        std::vector<char> qname(n, n + std::strlen(n) + 1);
        DnsQuestion q{qname.data(), types[i % 4], 1};
        int len = dns_make_response(&q, msg, 7, 0x0100, 0, z.zone);
        if (len != static_cast<int>(expected[i].size()) ||
            std::memcmp(msg, expected[i].data(), expected[i].size()) != 0)
          ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace

namespace {

// A parsed message as lines: "rcode N", then "AN ...", "NS ..." and "AR <type>" lines.
std::vector<std::string> Lines(const uint8_t* msg, int length) {
  // Renders a message as comparable lines. The first line gives the question name, the rcode, and
  // the remaining flags with the rcode bits masked off. Each record is then labelled by its
  // section from ancount and nscount. An OPT record is printed only as OPT.
  DnsHeader h;
  DnsQuestion q;
  DnsRecord recs[64];
  char names[kDnsNameBufferSize];
  size_t count = 64;
  std::vector<std::string> out;
  // A nonpositive length or a parse failure yields the single line "unreadable".
  if (length <= 0 || dns_parse_response(msg, static_cast<size_t>(length), &h, &q, recs, &count, names) != 0) {
    out.push_back("unreadable");
    return out;
  }
  out.push_back(std::string("question ") + q.name + " rcode " + std::to_string(h.flags & 15) + " flags " +
                std::to_string(h.flags & 0xFFF0));
  for (size_t i = 0; i < count; ++i) {
    const char* section = i < h.ancount ? "AN " : i < h.ancount + h.nscount ? "NS " : "AR ";
    out.push_back(section + (recs[i].type == DNS_TYPE_OPT ? std::string("OPT") : Render(recs[i])));
  }
  return out;
}

// Answers that go on across local data and the upstream: the end of a CNAME chain in an upstream
// answer continued from a local zone, and a local chain continued with an upstream answer.
TEST(MakeResponse, SplicesAcrossLocalDataAndTheUpstream) {
  ZoneHolder up(dnstest::ZoneFromText(R"($TTL 300
@ SOA ns hostmaster 1 1h 10m 1w 60
www A 198.51.100.1
mail MX 10 www
tolocal CNAME hop
hop CNAME www.local.test.
)", "up.test"));
  ZoneHolder local(dnstest::ZoneFromText(R"($TTL 60
@ SOA ns1 hostmaster 5 1h 10m 1w 30
www A 192.0.2.10
toup CNAME www.up.test.
tomail CNAME mail.up.test.
)", "local.test"));
  // The negative TTLs are min(60, 30) = 30 for local.test and min(300, 60) = 60 for up.test.
  const std::string soaLocal = "local.test 30 IN SOA ns1.local.test hostmaster.local.test 5 3600 600 604800 30";
  const std::string soaUp = "up.test 60 IN SOA ns.up.test hostmaster.up.test 1 3600 600 604800 60";
  // The bytes of one OPT record, passed later as the additional record of a continued answer.
  const uint8_t opt[] = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0};  // OPT, DO

  // An upstream answer whose chain ends in the local zone; only then is the target told.
  struct Target {
    // dns_cname_target reports 1 and fills target only when the last CNAME in the message points
    // at a name with no answer. A direct answer, a CNAME or ANY question (not followed), and a
    // name error all give 0 and an empty target.
    const char* name;
    uint16_t qtype;
    int dangling;
    const char* target;
  } targets[] = {
      {"tolocal.up.test", 1, 1, "www.local.test"},
      {"TOLOCAL.up.test", 28, 1, "www.local.test"},
      {"www.up.test", 1, 0, ""},
      {"tolocal.up.test", 5, 0, ""},
      {"tolocal.up.test", 255, 0, ""},
      {"nothere.up.test", 1, 0, ""},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    uint8_t msg[kDnsMaxMessage];
    std::string name = t.name;
    DnsQuestion q{name.data(), t.qtype, 1};
    int len = dns_make_response(&q, msg, 1, 0x8180, 0, up.zone);
    char target[kDnsMaxName + 1];
    EXPECT_EQ(dns_cname_target(msg, static_cast<size_t>(len), target), t.dangling);
    EXPECT_STREQ(target, t.target);
  }

  {
    SCOPED_TRACE("an upstream chain continued from a local zone");
    uint8_t msg[kDnsMaxMessage];
    std::string name = "tolocal.up.test", target = "www.local.test";
    DnsQuestion q{name.data(), 1, 1};
    // The upstream message is built with AA set (0x8580). It is then cut at the end of its answers
    // and continued with the local zone's answer for the target. The new flags come from 0x0180
    // with QR set: 33152 is 0x8180, without AA.
    int len = dns_make_response(&q, msg, 1, 0x8580, 0, up.zone);
    DnsSections s;
    ASSERT_EQ(dns_message_sections(msg, static_cast<size_t>(len), &s), 0);
    DnsQuestion t{target.data(), 1, 1};
    len = dns_continue_response(msg, s.answerEnd, s.ancount, 0x0180, &t, local.zone, nullptr, nullptr, opt,
                                sizeof opt);
    EXPECT_EQ(Lines(msg, len), (std::vector<std::string>{"question tolocal.up.test rcode 0 flags 33152",
                                                         "AN tolocal.up.test 300 IN CNAME hop.up.test",
                                                         "AN hop.up.test 300 IN CNAME www.local.test",
                                                         "AN www.local.test 60 IN A 192.0.2.10", "AR OPT"}));
    target = "nothere.local.test";
    DnsQuestion gone{target.data(), 1, 1};
    // With no OPT argument, the additional section stays empty. The local name error gives rcode 3
    // and the local SOA.
    len = dns_continue_response(msg, s.answerEnd, s.ancount, 0x0180, &gone, local.zone, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(Lines(msg, len), (std::vector<std::string>{"question tolocal.up.test rcode 3 flags 33152",
                                                         "AN tolocal.up.test 300 IN CNAME hop.up.test",
                                                         "AN hop.up.test 300 IN CNAME www.local.test",
                                                         "NS " + soaLocal}))
        << "the local name error, with the local SOA";
  }

  // Each case builds the local chain first, then appends an upstream answer built from up.test
  // behind its answers. The header, including id 7, is kept from the local message.
  struct Append {
    const char* what;
    const char* name;
    uint16_t qtype;
    const char* upstreamName;
    std::vector<std::string> lines;
  } appends[] = {
      {"A", "toup.local.test", 1, "www.up.test",
       {"question toup.local.test rcode 0 flags 33152", "AN toup.local.test 60 IN CNAME www.up.test",
        "AN www.up.test 300 IN A 198.51.100.1", "AR OPT"}},
      {"MX, its name decompressed", "tomail.local.test", 15, "mail.up.test",
       {"question tomail.local.test rcode 0 flags 33152", "AN tomail.local.test 60 IN CNAME mail.up.test",
        "AN mail.up.test 300 IN MX 10 www.up.test", "AR OPT"}},
      {"no data upstream: its SOA", "toup.local.test", 16, "www.up.test",
       {"question toup.local.test rcode 0 flags 33152", "AN toup.local.test 60 IN CNAME www.up.test",
        "NS " + soaUp, "AR OPT"}},
      {"a name error upstream", "toup.local.test", 1, "nothere.up.test",
       {"question toup.local.test rcode 3 flags 33152", "AN toup.local.test 60 IN CNAME www.up.test",
        "NS " + soaUp, "AR OPT"}},
  };
  for (const Append& a : appends) {
    SCOPED_TRACE(a.what);
    uint8_t msg[kDnsMaxMessage], answer[kDnsMaxMessage];
    std::string name = a.name, upName = a.upstreamName;
    DnsQuestion q{name.data(), a.qtype, 1};
    DnsChainEnd end;
    int len = dns_make_response_chained(&q, msg, 7, 0x0500, 0, local.zone, nullptr, nullptr, &end);
    ASSERT_GT(len, 0);
    // The upstream's answer, with an OPT record after it.
    DnsQuestion uq{upName.data(), a.qtype, 1};
    // Stands in for the upstream's reply: id 9, with QR and AA set.
    int ulen = dns_make_response(&uq, answer, 9, 0x8400, 0, up.zone);
    ASSERT_GT(ulen, 0);
    std::memcpy(answer + ulen, opt, sizeof opt);
    // Byte 11 is the low byte of ARCOUNT, so the added OPT is counted.
    answer[11] = static_cast<uint8_t>(answer[11] + 1);  // the OPT after any additional records
    ulen += static_cast<int>(sizeof opt);
    len = dns_append_response(msg, end.answerEnd, end.ancount, 0x0180, answer, static_cast<size_t>(ulen));
    EXPECT_EQ(Lines(msg, len), a.lines);
    EXPECT_EQ(msg[0] << 8 | msg[1], 7) << "the kept header's id";
  }
  // An upstream answer that cannot be read is not appended.
  uint8_t msg[kDnsMaxMessage];
  std::string name = "toup.local.test";
  DnsQuestion q{name.data(), 1, 1};
  DnsChainEnd end;
  ASSERT_GT(dns_make_response_chained(&q, msg, 7, 0, 0, local.zone, nullptr, nullptr, &end), 0);
  // A hand-built upstream message that dns_append_response cannot read. It must return
  // DNS_ERR_MALFORMED rather than a length.
  const uint8_t cut[] = {0, 9, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0xC0, 12, 0, 1};
  EXPECT_EQ(dns_append_response(msg, end.answerEnd, end.ancount, 0x0180, cut, sizeof cut), DNS_ERR_MALFORMED);
}

}  // namespace
