/*
 * Tests ResponseCache by writing DNS requests and answers as raw wire bytes, storing each answer
 * with StoreAt under the key bits of the request it was fetched for, and reading it back with
 * LookupAt at chosen times. Time passes only through the explicit now argument, counted from the
 * store time kT. Keep and LookUp wrap the two cache calls, and Ttls parses a served message to
 * check the rewritten TTLs. Most table-driven tests build a fresh cache per case; the length and
 * eviction tests reuse one cache, so their steps depend on order.
 */
#include "server/response_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

// EDNS of a request or an answer: none, an OPT record, an OPT record with the DO bit, or an OPT
// record that carries an option (a cookie).
enum class Edns { kNone, kPlain, kDo, kCookie };

void PutName(Bytes& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

// Network byte order, high byte first.
void Put16(Bytes& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes& m, uint32_t v) {
  Put16(m, static_cast<uint16_t>(v >> 16));
  Put16(m, static_cast<uint16_t>(v));
}

// The OPT record sets a UDP size of 1232 in the class field. Its TTL field is 00 00 80 00, so only
// the DO bit is set when asked for. A cookie gives RDLENGTH 12: option code 10, option length 8,
// then 8 bytes.
void PutOpt(Bytes& m, Edns edns) {
  m.push_back(0);  // the root
  Put16(m, DNS_TYPE_OPT);
  Put16(m, 1232);
  Put32(m, edns == Edns::kDo ? 0x8000u : 0);
  if (edns == Edns::kCookie) {
    Put16(m, 12);
    Put16(m, 10);  // COOKIE
    Put16(m, 8);
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(i));
  } else {
    Put16(m, 0);
  }
}

// A request for name (written as given), id 0xABCD, with the given header flags.
Bytes Request(const std::string& name, uint16_t type, Edns edns = Edns::kNone, uint16_t flags = DNS_FLAG_RD,
              uint16_t qclass = DNS_CLASS_IN) {
  // The header holds id 0xABCD, QDCOUNT 1, and ARCOUNT 1 only when an OPT record follows. The
  // question name therefore starts at offset 12, with its first label's text at offset 13.
  Bytes m = {0xAB, 0xCD, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags), 0, 1, 0, 0, 0, 0, 0,
             static_cast<uint8_t>(edns == Edns::kNone ? 0 : 1)};
  PutName(m, name);
  Put16(m, type);
  Put16(m, qclass);
  if (edns != Edns::kNone) PutOpt(m, edns);
  return m;
}

// The defaults describe a positive A answer with one record of TTL 300 and no EDNS.
struct Answer {
  std::string name = "www.example.test";
  uint16_t type = DNS_TYPE_A;
  uint16_t qclass = DNS_CLASS_IN;
  uint16_t flags = 0x8180;        // QR, RD, RA, NOERROR
  std::vector<uint32_t> ttls = {300};  // one answer record each
  bool soa = false;               // an SOA in the authority section
  uint32_t soaTtl = 0, soaMinimum = 0;
  Edns edns = Edns::kNone;
  size_t padTo = 0;               // more records (of the largest TTL) up to about this length
};

// The id 0x1234 differs from the request's 0xABCD, so a hit that carries 0xABCD shows the cache
// rewrote the id. Every record owner is the pointer C0 0C to the question name at offset 12.
Bytes Build(const Answer& a) {
  Bytes m = {0x12, 0x34, static_cast<uint8_t>(a.flags >> 8), static_cast<uint8_t>(a.flags), 0, 1, 0, 0, 0, 0, 0,
             static_cast<uint8_t>(a.edns == Edns::kNone ? 0 : 1)};
  PutName(m, a.name);
  Put16(m, a.type);
  Put16(m, a.qclass);
  const uint32_t padTtl = a.ttls.empty() ? 0 : *std::max_element(a.ttls.begin(), a.ttls.end());
  uint16_t count = 0;
  // Writes each entry of ttls first. While ttls is not empty, it then adds padTtl records until
  // fewer than 56 bytes would remain below padTo. Each A record is 16 bytes, so padTo 20000 yields
  // about 1250 records, and ANCOUNT still fits in 16 bits.
  for (size_t i = 0; i < a.ttls.size() || (!a.ttls.empty() && m.size() + 16 + 40 <= a.padTo); ++i) {
    m.insert(m.end(), {0xC0, 0x0C});
    Put16(m, DNS_TYPE_A);
    Put16(m, a.qclass);
    Put32(m, i < a.ttls.size() ? a.ttls[i] : padTtl);
    Put16(m, 4);
    Put32(m, 0xC0000200u + static_cast<uint32_t>(i));
    ++count;
  }
  // ANCOUNT is patched only after the loop, because the padding decides the count.
  m[6] = static_cast<uint8_t>(count >> 8);
  m[7] = static_cast<uint8_t>(count);
  // The SOA sets NSCOUNT to 1. Its RDATA is two 2-byte compressed names plus five 32-bit fields,
  // with the minimum last.
  if (a.soa) {
    m[9] = 1;
    m.insert(m.end(), {0xC0, 0x0C});
    Put16(m, DNS_TYPE_SOA);
    Put16(m, a.qclass);
    Put32(m, a.soaTtl);
    Put16(m, 2 + 2 + 20);
    m.insert(m.end(), {0xC0, 0x0C, 0xC0, 0x0C});
    for (uint32_t v : {1u, 3600u, 600u, 86400u, a.soaMinimum}) Put32(m, v);
  }
  if (a.edns != Edns::kNone) PutOpt(m, a.edns);
  return m;
}

// The store time, in seconds; each test adds ages to it.
const int64_t kT = 1700000000;

struct Looked {
  ResponseCache::Result result;
  Bytes message;
};

// LookupAt writes the hit over the request in place, so the buffer is grown to kDnsMaxMessage and
// length is passed in and out. On a miss or kStaleKept the message is emptied, so only served
// bytes are ever compared.
Looked LookUp(ResponseCache& cache, int64_t now, uint32_t ttl, const Bytes& request) {
  Looked r;
  r.message = request;
  r.message.resize(kDnsMaxMessage);
  uint16_t length = static_cast<uint16_t>(request.size());
  r.result = cache.LookupAt(now, ttl, &length, r.message.data());
  r.message.resize(r.result == ResponseCache::Result::kHit || r.result == ResponseCache::Result::kStaleHit ? length
                                                                                                            : 0);
  return r;
}

// The key bits come from the request, not the answer. The answer is therefore filed under the
// question as it was asked, with that request's EDNS, DO and CD.
bool Keep(ResponseCache& cache, int64_t now, uint32_t ttl, const Bytes& answer, const Bytes& request) {
  return cache.StoreAt(now, ttl, static_cast<uint16_t>(answer.size()), answer.data(),
                       ResponseCache::KeyBits(request.data(), static_cast<uint16_t>(request.size())));
}

// The TTLs of every record but OPT, in message order.
std::vector<uint32_t> Ttls(const Bytes& m) {
  DnsHeader h;
  DnsQuestion q;
  DnsRecord records[64];
  size_t count = 64;
  char names[kDnsNameBufferSize];
  std::vector<uint32_t> out;
  // A parse failure returns the single value 0xDEAD, so any expected TTL list fails to match it;
  // an empty list would falsely match the miss cases.
  if (dns_parse_response(m.data(), m.size(), &h, &q, records, &count, names) != 0) return {0xDEAD};
  for (size_t i = 0; i < count; ++i)
    if (records[i].type != DNS_TYPE_OPT) out.push_back(records[i].ttl);
  return out;
}

// Which kept answer serves which request: the name in any letter case, type, class, EDNS, DO and CD.
TEST(ResponseCache, KeyOfAnAnswer) {
  struct Case {
    const char* what;
    Bytes storedFor;  // the request the answer was fetched for
    Bytes asked;
    bool hit;
  } cases[] = {
      {"same question", Request("www.example.test", 1), Request("www.example.test", 1), true},
      {"any letter case", Request("www.Example.test", 1), Request("WWW.example.TEST", 1), true},
      {"another type", Request("www.example.test", 1), Request("www.example.test", 28), false},
      {"another class", Request("www.example.test", 1, Edns::kNone, DNS_FLAG_RD, 3),
       Request("www.example.test", 1), false},
      {"request with EDNS, answer kept without", Request("www.example.test", 1),
       Request("www.example.test", 1, Edns::kPlain), false},
      {"request without EDNS, answer kept with", Request("www.example.test", 1, Edns::kPlain),
       Request("www.example.test", 1), false},
      {"DO apart from no DO", Request("www.example.test", 1, Edns::kPlain), Request("www.example.test", 1, Edns::kDo),
       false},
      {"DO with DO", Request("www.example.test", 1, Edns::kDo), Request("wWw.example.test", 1, Edns::kDo), true},
      {"a cookie in the request is no part of the key", Request("www.example.test", 1, Edns::kCookie),
       Request("www.example.test", 1, Edns::kPlain), true},
      {"fetched with CD, asked without", Request("www.example.test", 1, Edns::kDo, DNS_FLAG_RD | DNS_FLAG_CD),
       Request("www.example.test", 1, Edns::kDo), false},
      {"fetched without CD, asked with", Request("www.example.test", 1, Edns::kDo),
       Request("www.example.test", 1, Edns::kDo, DNS_FLAG_RD | DNS_FLAG_CD), false},
      {"CD with CD", Request("www.example.test", 1, Edns::kDo, DNS_FLAG_CD),
       Request("www.example.test", 1, Edns::kDo, DNS_FLAG_RD | DNS_FLAG_CD), true},
      {"RD is no part of the key", Request("www.example.test", 1, Edns::kNone, DNS_FLAG_RD),
       Request("www.example.test", 1, Edns::kNone, 0), true},
  };
  // The answer takes its type and class from the parsed storedFor request, so it always matches
  // the key it is kept under. Only the request that is asked varies. The lookup one second later
  // is well inside the TTL of 300.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseCache cache;
    Answer a;
    a.name = "www.example.test";
    Bytes asked = c.storedFor;
    DnsHeader h;
    DnsQuestion q;
    char names[kDnsNameBufferSize];
    ASSERT_EQ(dns_parse_request(&h, c.storedFor.data(), c.storedFor.size(), &q, names), 0);
    a.type = q.qtype;
    a.qclass = q.qclass;
    ASSERT_TRUE(Keep(cache, kT, 600, Build(a), c.storedFor));
    EXPECT_EQ(LookUp(cache, kT + 1, 600, c.asked).result == ResponseCache::Result::kHit, c.hit);
  }
}

// A hit is built for its client: its id, question bytes, RD and CD; AA cleared; AD only when it
// asked with AD or DO; TTLs lowered by the age.
TEST(ResponseCache, HitIsBuiltForTheNewClient) {
  struct Case {
    const char* what;
    uint16_t storedFlags;   // the answer's header flags
    Edns edns;
    uint16_t askedFlags;    // the new request's
    uint16_t servedFlags;   // the hit's
  } cases[] = {
      {"RD set by the answer, cleared by the client", 0x8180, Edns::kNone, 0, 0x8080},
      {"RD clear in the answer, set by the client", 0x8080, Edns::kNone, DNS_FLAG_RD, 0x8180},
      {"AA cleared", 0x8580, Edns::kNone, DNS_FLAG_RD, 0x8180},
      {"AD kept for a DO client", 0x81A0, Edns::kDo, DNS_FLAG_RD, 0x81A0},
      {"AD kept for an AD client", 0x81A0, Edns::kPlain, DNS_FLAG_RD | DNS_FLAG_AD, 0x81A0},
      {"AD cleared for a client without AD or DO", 0x81A0, Edns::kPlain, DNS_FLAG_RD, 0x8180},
      {"CD given back", 0x8190, Edns::kDo, DNS_FLAG_RD | DNS_FLAG_CD, 0x8190},
  };
  // The flag words are QR 0x8000, AA 0x0400, RD 0x0100, RA 0x0080, AD 0x0020 and CD 0x0010. For
  // example, "AA cleared" stores 0x8580 and serves 0x8180 to an RD client.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseCache cache;
    Answer a;
    a.name = "Www.Example.Test";
    a.flags = c.storedFlags;
    a.ttls = {300, 60};
    a.edns = c.edns;
    // The answer is stored under a request with the same EDNS and flags as the later lookup, so
    // only the name's letter case differs.
    const Bytes storedFor = Request("www.example.test", 1, c.edns, c.askedFlags);
    ASSERT_TRUE(Keep(cache, kT, 3600, Build(a), storedFor));
    Looked r = LookUp(cache, kT + 10, 3600, Request("wWW.exaMPLE.test", 1, c.edns, c.askedFlags));
    ASSERT_EQ(r.result, ResponseCache::Result::kHit);
    EXPECT_EQ(r.message[0], 0xAB);
    EXPECT_EQ(r.message[1], 0xCD);
    EXPECT_EQ(dns_wire_flags(r.message.data()), c.servedFlags);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.message[13]), 3), "wWW");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.message[17]), 7), "exaMPLE");
    // Age 10 lowers each record: 300 becomes 290 and 60 becomes 50.
    EXPECT_EQ(Ttls(r.message), (std::vector<uint32_t>{290, 50}));
  }
}

// What is kept, for how long, and the TTLs it is served with (RFC 2181 section 8, RFC 2308).
TEST(ResponseCache, LifeAndTtls) {
  auto positive = [](std::vector<uint32_t> ttls) {
    Answer a;
    a.ttls = std::move(ttls);
    return a;
  };
  auto negative = [](uint16_t rcode, uint32_t soaTtl, uint32_t soaMinimum) {
    Answer a;
    a.flags = static_cast<uint16_t>(0x8180 | rcode);
    a.ttls = {};
    a.soa = true;
    a.soaTtl = soaTtl;
    a.soaMinimum = soaMinimum;
    return a;
  };
  auto flags = [](Answer a, uint16_t f) {
    a.flags = f;
    return a;
  };
  // An NXDOMAIN answer without an authority SOA, so it has no negative TTL to live by.
  Answer noSoa = negative(DNS_RCODE_NXDOMAIN, 300, 300);
  noSoa.soa = false;
  // Worked lives from the table: TTL 200000 is capped to maxTtl 86400, so age 86399 serves 1.
  // NXDOMAIN lives min(SOA TTL, SOA minimum), so 3600/30 at age 29 serves the SOA with 1. NODATA
  // 600/120 at age 100 serves 20. A negative answer is also capped by the cache TTL, so 900 serves
  // 60. A positive one capped at 60 still serves 300 minus its age. Flag 0x8380 sets TC, 0x0180
  // lacks QR, and 0x9180 has a nonzero opcode.
  struct Case {
    const char* what;
    Answer answer;
    uint32_t cacheTtl, maxTtl;
    bool kept;
    int64_t age;
    bool hit;
    std::vector<uint32_t> servedTtls;  // answer records, then authority
  } cases[] = {
      {"young answer, TTLs lowered by its age", positive({300, 60}), 3600, 86400, true, 10, true, {290, 50}},
      {"the shortest TTL ends it", positive({300, 5}), 3600, 86400, true, 5, false, {}},
      {"just before the shortest TTL", positive({300, 5}), 3600, 86400, true, 4, true, {296, 1}},
      {"DNSCacheTTL ends it first", positive({300}), 60, 86400, true, 10, true, {290}},
      {"DNSCacheTTL reached", positive({300}), 60, 86400, true, 60, false, {}},
      {"the maximum TTL caps the life", positive({200000}), 0x7FFFFFFF, 86400, true, 86399, true, {1}},
      {"the maximum TTL ends it", positive({200000}), 0x7FFFFFFF, 86400, true, 86400, false, {}},
      {"a TTL of 0: not kept", positive({300, 0}), 3600, 86400, false, 0, false, {}},
      {"a TTL with the high bit set counts as 0: not kept", positive({0xFFFFFFFFu}), 3600, 86400, false, 0, false, {}},
      {"NXDOMAIN: the SOA minimum", negative(DNS_RCODE_NXDOMAIN, 3600, 30), 3600, 86400, true, 29, true, {1}},
      {"NXDOMAIN: past the SOA minimum", negative(DNS_RCODE_NXDOMAIN, 3600, 30), 3600, 86400, true, 30, false, {}},
      {"NXDOMAIN: the SOA TTL", negative(DNS_RCODE_NXDOMAIN, 20, 300), 3600, 86400, true, 19, true, {1}},
      {"NXDOMAIN: past the SOA TTL", negative(DNS_RCODE_NXDOMAIN, 20, 300), 3600, 86400, true, 20, false, {}},
      {"NXDOMAIN: DNSCacheTTL", negative(DNS_RCODE_NXDOMAIN, 900, 900), 60, 86400, true, 0, true, {60}},
      {"NODATA: the SOA", negative(DNS_RCODE_OK, 600, 120), 3600, 86400, true, 100, true, {20}},
      {"NXDOMAIN without an SOA: not kept", noSoa, 3600, 86400, false, 0, false, {}},
      {"SERVFAIL: not kept", negative(DNS_RCODE_SERVFAIL, 600, 600), 3600, 86400, false, 0, false, {}},
      {"REFUSED: not kept", negative(DNS_RCODE_REFUSED, 600, 600), 3600, 86400, false, 0, false, {}},
      {"truncated: not kept", flags(positive({300}), 0x8380), 3600, 86400, false, 0, false, {}},
      {"not a response: not kept", flags(positive({300}), 0x0180), 3600, 86400, false, 0, false, {}},
      {"another opcode: not kept", flags(positive({300}), 0x9180), 3600, 86400, false, 0, false, {}},
      {"DNSCacheTTL 0: nothing kept", positive({300}), 0, 86400, false, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseCache cache;
    cache.SetMaxTtl(c.maxTtl);
    // The request is built from the answer's own name and type, so the lookup key matches whenever
    // the answer was kept.
    const Bytes request = Request(c.answer.name, c.answer.type);
    EXPECT_EQ(Keep(cache, kT, c.cacheTtl, Build(c.answer), request), c.kept);
    // The lookup runs even when the store was refused, and must then miss.
    Looked r = LookUp(cache, kT + c.age, c.cacheTtl, request);
    ASSERT_EQ(r.result == ResponseCache::Result::kHit, c.hit);
    if (c.hit) {
      EXPECT_EQ(Ttls(r.message), c.servedTtls);
    }
  }
}

TEST(ResponseCache, AnswersOfEveryLengthAndWithoutTheirOptions) {
  ResponseCache cache;
  // A long answer (as over TCP) is kept whole.
  Answer big;
  // A length well past any UDP size but under 64 KiB, so it fits the 16-bit length.
  big.padTo = 20000;
  const Bytes request = Request(big.name, 1);
  const Bytes bigAnswer = Build(big);
  ASSERT_GT(bigAnswer.size(), 19000u);
  ASSERT_TRUE(Keep(cache, kT, 600, bigAnswer, request));
  Looked r = LookUp(cache, kT, 600, request);
  ASSERT_EQ(r.result, ResponseCache::Result::kHit);
  Bytes expected = bigAnswer;
  expected[0] = 0xAB;
  expected[1] = 0xCD;
  // The hit equals the stored bytes except for the id, since the question was asked in the same
  // case.
  EXPECT_EQ(r.message, expected);
  // The options of the OPT record (a server cookie) are not served to others.
  Answer cookie;
  cookie.name = "cookie.test";
  // The answer carries a server cookie option. The later request without a cookie must still hit,
  // and it must be served an OPT with RDLENGTH 0, exactly as Build writes for kPlain.
  cookie.edns = Edns::kCookie;
  const Bytes asked = Request("cookie.test", 1, Edns::kCookie);
  ASSERT_TRUE(Keep(cache, kT, 600, Build(cookie), asked));
  r = LookUp(cache, kT, 600, Request("cookie.test", 1, Edns::kPlain));
  ASSERT_EQ(r.result, ResponseCache::Result::kHit);
  Answer plain = cookie;
  plain.edns = Edns::kPlain;
  expected = Build(plain);
  expected[0] = 0xAB;
  expected[1] = 0xCD;
  EXPECT_EQ(r.message, expected);
  // A newer answer of a key replaces the older one.
  Answer newer;
  newer.ttls = {300, 300, 300};
  // Byte 7 is ANCOUNT's low byte, so 3 shows the newer answer is served. The two entries are the
  // big answer's key and the cookie key; the replacement added none.
  ASSERT_TRUE(Keep(cache, kT + 5, 600, Build(newer), request));
  EXPECT_EQ(LookUp(cache, kT + 6, 600, request).message[7], 3);
  EXPECT_EQ(cache.GetStats().entries, 2u);
  // Messages that cannot be walked are not kept, and requests that cannot be read miss.
  Answer cut;
  cut.name = "cut.test";
  Bytes cutAnswer = Build(cut);
  // Dropping the last byte cuts the A record's RDATA, so the message cannot be walked.
  cutAnswer.pop_back();
  EXPECT_FALSE(Keep(cache, kT, 600, cutAnswer, Request("cut.test", 1)));
  Bytes noQuestion = request;
  // QDCOUNT's low byte set to zero leaves the request with no question to key on.
  noQuestion[5] = 0;
  EXPECT_EQ(LookUp(cache, kT, 600, noQuestion).result, ResponseCache::Result::kMiss);
  cache.Clear();
  EXPECT_EQ(cache.GetStats().entries, 0u);
  EXPECT_EQ(cache.GetStats().bytes, 0u);
  EXPECT_EQ(LookUp(cache, kT, 600, request).result, ResponseCache::Result::kMiss);
}

// The bound in bytes holds, and CLOCK keeps the answers asked again.
TEST(ResponseCache, EvictionAtTheBound) {
  ResponseCache cache;
  // A 64 KiB bound.
  const uint64_t bound = 64 << 10;
  cache.SetMaxBytes(bound);
  auto request = [](int i) { return Request("n" + std::to_string(i) + ".evict.test", 1); };
  auto answer = [](int i) {
    Answer a;
    a.name = "n" + std::to_string(i) + ".evict.test";
    return a;
  };
  // fit is how many of these answers the bound holds. Names for smaller i are shorter, so the
  // number of answers that fit varies with the name length.
  const uint64_t charge = ResponseCache::Charge(static_cast<uint16_t>(Build(answer(1000)).size()));
  const int fit = static_cast<int>(bound / charge);
  // The first 16 are asked again and again while the others stream by.
  for (int i = 0; i < 5 * fit; ++i) {
    ASSERT_TRUE(Keep(cache, kT, 600, Build(answer(i)), request(i)));
    // From the seventeenth store on, every store is followed by lookups of the first 16. This
    // marks them as referenced before the next CLOCK sweep reaches them.
    if (i >= 16)
      for (int hot = 0; hot < 16; ++hot) LookUp(cache, kT, 600, request(hot));
    // The bound must hold after every single store, not only at the end.
    ASSERT_LE(cache.GetStats().bytes, bound);
  }
  const ResponseCache::Stats stats = cache.GetStats();
  // With 5 × fit stores into room for fit, more than 3 × fit evictions are expected.
  EXPECT_GT(stats.evictions, static_cast<uint64_t>(3 * fit));
  EXPECT_GT(stats.entries, static_cast<uint64_t>(fit / 2)) << "the bound is used, not emptied";
  int hotKept = 0;
  for (int hot = 0; hot < 16; ++hot) hotKept += LookUp(cache, kT, 600, request(hot)).result == ResponseCache::Result::kHit;
  EXPECT_GE(hotKept, 14) << "answers asked again survive the sweeps";
  // The answer stored last must still be present right after its store.
  EXPECT_EQ(LookUp(cache, kT, 600, request(5 * fit - 1)).result, ResponseCache::Result::kHit) << "the newest stays";
  // A smaller bound evicts at once.
  cache.SetMaxBytes(bound / 2);
  EXPECT_LE(cache.GetStats().bytes, bound / 2);
}

// Serve-stale: an answer past its life is kept the window long, and served (TTL 30) only after a
// refresh failed in the last 30 seconds.
TEST(ResponseCache, ServeStale) {
  // The answer lives 60 seconds. Cases check live, off, stale with no failure, a failure 0 and 29
  // seconds old, one 30 seconds old, and age 3660, which reaches the end of the 3600-second
  // window.
  struct Case {
    const char* what;
    uint32_t window;
    int64_t age;
    int64_t failedAt;  // seconds after the store; -1: no failure
    ResponseCache::Result result;
  } cases[] = {
      {"live: a hit", 3600, 50, -1, ResponseCache::Result::kHit},
      {"off: expired is a miss", 0, 60, 59, ResponseCache::Result::kMiss},
      {"stale, no failure: ask upstream", 3600, 60, -1, ResponseCache::Result::kStaleKept},
      {"stale, refresh failed now", 3600, 70, 70, ResponseCache::Result::kStaleHit},
      {"stale, refresh failed 29 seconds ago", 3600, 99, 70, ResponseCache::Result::kStaleHit},
      {"stale, refresh failed 30 seconds ago: ask again", 3600, 100, 70, ResponseCache::Result::kStaleKept},
      {"past the window", 3600, 60 + 3600, 60 + 3600, ResponseCache::Result::kMiss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseCache cache;
    cache.SetStaleSeconds(c.window);
    Answer a;
    a.ttls = {60};
    // Request and answer both carry DO, so the EDNS of the key and of the kept answer agree.
    const Bytes request = Request(a.name, 1, Edns::kDo);
    a.edns = Edns::kDo;
    ASSERT_TRUE(Keep(cache, kT, 600, Build(a), request));
    // The failure is noted under the same key bits as the stored answer, at kT plus failedAt.
    if (c.failedAt >= 0)
      cache.NoteRefreshFailedAt(kT + c.failedAt, request.data(), static_cast<uint16_t>(request.size()),
                                ResponseCache::KeyBits(request.data(), static_cast<uint16_t>(request.size())));
    Looked r = LookUp(cache, kT + c.age, 600, request);
    EXPECT_EQ(r.result, c.result);
    if (r.result == ResponseCache::Result::kStaleHit) {
      EXPECT_EQ(Ttls(r.message), std::vector<uint32_t>{30});
    }
  }
}

// The lookups of a key on its own: an expired entry met by a lookup leaves the cache.
TEST(ResponseCache, ExpiredEntriesLeave) {
  ResponseCache cache;
  Answer a;
  a.ttls = {5};
  const Bytes request = Request(a.name, 1);
  ASSERT_TRUE(Keep(cache, kT, 600, Build(a), request));
  EXPECT_EQ(cache.GetStats().entries, 1u);
  // No stale window is set here, so at age 5 the answer is a miss, and that lookup removes it,
  // dropping the count to 0.
  EXPECT_EQ(LookUp(cache, kT + 5, 600, request).result, ResponseCache::Result::kMiss);
  EXPECT_EQ(cache.GetStats().entries, 0u);
  // A clock set back serves the answer as new.
  ASSERT_TRUE(Keep(cache, kT, 600, Build(a), request));
  // A lookup 100 seconds before the store time still hits, and serves TTL 5 unchanged, as if no
  // time had passed.
  Looked r = LookUp(cache, kT - 100, 600, request);
  ASSERT_EQ(r.result, ResponseCache::Result::kHit);
  EXPECT_EQ(Ttls(r.message), std::vector<uint32_t>{5});
}

}  // namespace
