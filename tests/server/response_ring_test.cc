#include "server/response_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// EDNS of a request or an answer: none, an OPT record, an OPT record with the DO bit, or an OPT
// record that carries an option (a cookie).
enum class Edns { kNone, kPlain, kDo, kCookie };

void PutName(std::vector<uint8_t>& m, const std::string& name) {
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

void Put16(std::vector<uint8_t>& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& m, uint32_t v) {
  Put16(m, static_cast<uint16_t>(v >> 16));
  Put16(m, static_cast<uint16_t>(v));
}

void PutOpt(std::vector<uint8_t>& m, Edns edns) {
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

// A request for name (written as given) of a type and class, with the id 0xABCD.
std::vector<uint8_t> Request(const std::string& name, uint16_t type, Edns edns = Edns::kNone,
                             uint16_t qclass = DNS_CLASS_IN) {
  std::vector<uint8_t> m = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(edns == Edns::kNone ? 0 : 1)};
  PutName(m, name);
  Put16(m, type);
  Put16(m, qclass);
  if (edns != Edns::kNone) PutOpt(m, edns);
  return m;
}

// An answer to name: one A record per TTL (owner compressed to the question), its address saying
// which store made it (serial), padded with further A records of the largest TTL up to about
// `length` bytes. No TTLs: a negative answer with an SOA in the authority section (TTL soaTtl,
// minimum soaMinimum).
std::vector<uint8_t> AnswerTo(const std::string& name, uint16_t type, uint32_t serial, std::vector<uint32_t> ttls,
                              Edns edns = Edns::kNone, size_t length = 0, uint16_t qclass = DNS_CLASS_IN,
                              uint32_t soaTtl = 0, uint32_t soaMinimum = 0) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, static_cast<uint8_t>(edns == Edns::kNone ? 0 : 1)};
  PutName(m, name);
  Put16(m, type);
  Put16(m, qclass);
  const size_t optSize = edns == Edns::kNone ? 0 : (edns == Edns::kCookie ? 23 : 11);
  uint16_t count = 0;
  const uint32_t padTtl = ttls.empty() ? 0 : *std::max_element(ttls.begin(), ttls.end());
  for (size_t i = 0; i < ttls.size() || (!ttls.empty() && m.size() + 16 + optSize <= length); ++i) {
    m.insert(m.end(), {0xC0, 0x0C});
    Put16(m, DNS_TYPE_A);
    Put16(m, qclass);
    Put32(m, i < ttls.size() ? ttls[i] : padTtl);
    Put16(m, 4);
    Put32(m, serial + static_cast<uint32_t>(i));
    ++count;
  }
  m[7] = static_cast<uint8_t>(count);
  if (ttls.empty()) {
    m[9] = 1;
    m.insert(m.end(), {0xC0, 0x0C});
    Put16(m, DNS_TYPE_SOA);
    Put16(m, qclass);
    Put32(m, soaTtl);
    Put16(m, 2 + 2 + 20);
    m.insert(m.end(), {0xC0, 0x0C, 0xC0, 0x0C});
    for (uint32_t v : {serial, 3600u, 600u, 86400u, soaMinimum}) Put32(m, v);
  }
  if (edns != Edns::kNone) PutOpt(m, edns);
  return m;
}

uint8_t VariantOf(Edns e) { return e == Edns::kNone ? 0 : e == Edns::kDo ? 2 : 1; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The rings as their behaviour is described: entries in store order; a lookup first drops the
// expired entries at the front, then the oldest live entry of the same key answers. An entry lives
// min(DNSCacheTTL, its lifetime) seconds.
class ReferenceRing {
 public:
  struct Key {
    std::string name;  // lower case
    uint8_t variant;
    bool operator==(const Key& o) const { return name == o.name && variant == o.variant; }
  };
  bool Lookup(int64_t now, uint32_t ttl, const Key& key, std::vector<uint8_t>* answer, int64_t* age) {
    while (start_ != end_ && Expired(entries_[start_], now, ttl)) start_ = (start_ + 1) % kN;
    for (int i = start_; i != end_; i = (i + 1) % kN) {
      if (entries_[i].key == key && !Expired(entries_[i], now, ttl)) {
        *answer = entries_[i].answer;
        *age = now - entries_[i].stored;
        return true;
      }
    }
    return false;
  }
  void Store(int64_t now, const Key& key, uint32_t lifetime, const std::vector<uint8_t>& answer) {
    entries_[end_] = Entry{key, now, lifetime, answer};
    end_ = (end_ + 1) % kN;
    if (end_ == start_) start_ = (start_ + 1) % kN;
  }
  int Size() const { return (end_ - start_ + kN) % kN; }

 private:
  static constexpr int kN = ResponseRings::kEntries;
  struct Entry {
    Key key;
    int64_t stored = 0;
    uint32_t lifetime = 0;
    std::vector<uint8_t> answer;
  };
  static bool Expired(const Entry& e, int64_t now, uint32_t ttl) {
    return now - e.stored >= static_cast<int64_t>(std::min(ttl, e.lifetime));
  }
  Entry entries_[kN];
  int start_ = 0, end_ = 0;
};

struct LookupResult {
  bool hit;
  std::vector<uint8_t> message;
};

LookupResult Lookup(ResponseRings& rings, int64_t now, uint32_t ttl, std::string name, uint16_t type,
                    Edns edns = Edns::kNone, uint16_t qclass = DNS_CLASS_IN) {
  std::vector<uint8_t> request = Request(name, type, edns, qclass);
  LookupResult r;
  r.message = request;
  r.message.resize(512, 0);
  uint16_t length = static_cast<uint16_t>(request.size());
  DnsQuestion q{&name[0], type, qclass};
  r.hit = rings.LookupAt(now, ttl, false, &length, r.message.data(), q);
  r.message.resize(r.hit ? length : 0);
  return r;
}

void Store(ResponseRings& rings, int64_t now, std::string name, uint16_t type, const std::vector<uint8_t>& a,
           uint16_t qclass = DNS_CLASS_IN) {
  DnsQuestion q{&name[0], type, qclass};
  rings.StoreAt(now, false, static_cast<uint16_t>(a.size()), a.data(), q);
}

// The answer as a client asking `name` (its spelling) at the given age must receive it.
std::vector<uint8_t> Served(std::vector<uint8_t> stored, const std::string& name, int64_t age) {
  stored[0] = 0xAB;
  stored[1] = 0xCD;
  std::vector<uint8_t> wire;
  PutName(wire, name);
  std::copy(wire.begin(), wire.end(), stored.begin() + 12);
  uint8_t* m = stored.data();
  if (age > 0) {
    EXPECT_EQ(dns_age_ttls(m, stored.size(), static_cast<uint32_t>(age)), 0);
  }
  return stored;
}

// Random stores and lookups over few names in random letter case and EDNS variants with random
// record TTLs, checked step by step against the reference: the same hits, the same bytes, the same
// number of entries. The clock mostly runs forward; in the runs that allow it, it is sometimes set
// back.
TEST(ResponseRings, GiveTheAnswerOfTheReferenceInEveryCase) {
  struct Run {
    const char* what;
    int names;
    uint32_t ttl;
    uint32_t maxRecordTtl;
    bool clockSetBack;
    int steps;
  } runs[] = {
      {"few names, long life", 40, 1000, 100000, false, 20000},
      {"few names, record TTLs shorter than the life", 40, 1000, 20, false, 20000},
      {"many names, ring overwrites", 3000, 100000, 100000, false, 20000},
      {"short life, front expiry", 200, 5, 8, false, 20000},
      {"clock set back", 200, 8, 10, true, 30000},
      {"clock set back, ring full", 1500, 50, 60, true, 30000},
  };
  const Edns variants[] = {Edns::kNone, Edns::kPlain, Edns::kDo};
  for (const Run& run : runs) {
    std::mt19937 random(7);
    ResponseRings rings;
    ReferenceRing reference;
    int64_t now = 1700000000;
    uint32_t serial = 0;
    int hits = 0;
    for (int step = 0; step < run.steps; ++step) {
      int r = static_cast<int>(random() % 100);
      if (r < 30) now += random() % 3;
      if (run.clockSetBack && r == 99) now -= random() % 20;
      std::string name = "host" + std::to_string(random() % run.names) + ".example.test";
      for (char& c : name)
        if (random() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const Edns edns = variants[random() % 3];
      const ReferenceRing::Key key{Lower(name), VariantOf(edns)};
      if (random() % 3 == 0) {
        std::vector<uint32_t> ttls;
        for (int i = 1 + static_cast<int>(random() % 3); i > 0; --i) ttls.push_back(1 + random() % run.maxRecordTtl);
        std::vector<uint8_t> a = AnswerTo(name, DNS_TYPE_A, ++serial, ttls, edns, 12 + random() % 500);
        ASSERT_LE(a.size(), 512u);
        Store(rings, now, name, DNS_TYPE_A, a);
        reference.Store(now, key, *std::min_element(ttls.begin(), ttls.end()), a);
      } else {
        std::vector<uint8_t> expected;
        int64_t age = 0;
        bool expectHit = reference.Lookup(now, run.ttl, key, &expected, &age);
        LookupResult got = Lookup(rings, now, run.ttl, name, DNS_TYPE_A, edns);
        ASSERT_EQ(got.hit, expectHit) << run.what << ", step " << step << ", " << name;
        if (expectHit) {
          ++hits;
          ASSERT_EQ(got.message, Served(expected, name, age)) << run.what << ", step " << step;
        }
      }
      ASSERT_EQ(rings.Size(DNS_TYPE_A), reference.Size()) << run.what << ", step " << step;
    }
    EXPECT_GT(hits, 50) << run.what << ": the run must exercise hits";
  }
}

// Which stored answer serves which request: the key is the name without regard to case, the class,
// the EDNS presence and the DO bit.
TEST(ResponseRings, KeyOfAnAnswer) {
  struct Case {
    const char* what;
    std::string storedName;
    Edns storedEdns;
    uint16_t storedClass;
    std::string askedName;
    Edns askedEdns;
    uint16_t askedClass;
    bool hit;
  } cases[] = {
      {"same question", "www.example.com", Edns::kNone, 1, "www.example.com", Edns::kNone, 1, true},
      {"any letter case", "www.Example.com", Edns::kNone, 1, "WWW.example.COM", Edns::kNone, 1, true},
      {"EDNS answer, request without", "www.example.com", Edns::kPlain, 1, "www.example.com", Edns::kNone, 1, false},
      {"answer without EDNS, EDNS request", "www.example.com", Edns::kNone, 1, "www.example.com", Edns::kPlain, 1,
       false},
      {"answer without DO, DO request", "www.example.com", Edns::kPlain, 1, "www.example.com", Edns::kDo, 1, false},
      {"DO answer, request without DO", "www.example.com", Edns::kDo, 1, "www.example.com", Edns::kPlain, 1, false},
      {"DO answer, DO request", "www.example.com", Edns::kDo, 1, "wWw.example.com", Edns::kDo, 1, true},
      {"a cookie answers only its asker: never stored", "www.example.com", Edns::kCookie, 1, "www.example.com",
       Edns::kCookie, 1, false},
      {"the class", "www.example.com", Edns::kNone, 3, "www.example.com", Edns::kNone, 1, false},
      {"the same class CH", "version.test", Edns::kNone, 3, "Version.test", Edns::kNone, 3, true},
  };
  const int64_t t = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseRings rings;
    std::vector<uint8_t> a = AnswerTo(c.storedName, DNS_TYPE_A, 1, {300}, c.storedEdns, 0, c.storedClass);
    Store(rings, t, c.storedName, DNS_TYPE_A, a, c.storedClass);
    LookupResult r = Lookup(rings, t + 1, 60, c.askedName, DNS_TYPE_A, c.askedEdns, c.askedClass);
    EXPECT_EQ(r.hit, c.hit);
    if (r.hit) {
      EXPECT_EQ(r.message, Served(a, c.askedName, 1)) << "the asker's id and spelling, TTLs aged";
    }
  }
}

// How long an answer lives and the TTLs it is served with.
TEST(ResponseRings, LifetimeAndTtls) {
  struct Case {
    const char* what;
    std::vector<uint32_t> ttls;  // empty: a negative answer with an SOA
    uint32_t soaTtl, soaMinimum;
    uint32_t cacheTtl;
    int64_t age;
    bool hit;
    std::vector<uint32_t> servedTtls;  // answer records then authority, as served
  } cases[] = {
      {"young answer, TTLs lowered by its age", {300, 60}, 0, 0, 3600, 10, true, {290, 50}},
      {"the shortest record TTL ends it", {300, 5}, 0, 0, 3600, 5, false, {}},
      {"just before the shortest TTL", {300, 5}, 0, 0, 3600, 4, true, {296, 1}},
      {"DNSCacheTTL ends it first", {300}, 0, 0, 60, 60, false, {}},
      {"a record of TTL 0: never stored", {300, 0}, 0, 0, 3600, 0, false, {}},
      {"negative answer: the SOA minimum", {}, 3600, 30, 3600, 29, true, {3571}},
      {"negative answer: past the SOA minimum", {}, 3600, 30, 3600, 30, false, {}},
      {"negative answer: the SOA TTL", {}, 20, 300, 3600, 20, false, {}},
  };
  const int64_t t = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseRings rings;
    std::vector<uint8_t> a = AnswerTo("ttl.test", DNS_TYPE_TXT, 1, c.ttls, Edns::kNone, 0, DNS_CLASS_IN, c.soaTtl,
                                      c.soaMinimum);
    Store(rings, t, "ttl.test", DNS_TYPE_TXT, a);
    LookupResult r = Lookup(rings, t + c.age, c.cacheTtl, "ttl.test", DNS_TYPE_TXT);
    ASSERT_EQ(r.hit, c.hit);
    if (!r.hit) continue;
    DnsHeader h;
    DnsQuestion q;
    DnsRecord recs[8];
    char names[kDnsNameBufferSize];
    size_t count = 8;
    ASSERT_EQ(dns_parse_response(r.message.data(), r.message.size(), &h, &q, recs, &count, names), 0);
    std::vector<uint32_t> served;
    for (size_t i = 0; i < count; ++i) served.push_back(recs[i].ttl);
    EXPECT_EQ(served, c.servedTtls);
  }
}

TEST(ResponseRings, EdgeCases) {
  ResponseRings rings;
  const int64_t t = 1700000000;
  std::vector<uint8_t> a = AnswerTo("www.Example.com", DNS_TYPE_A, 1, {300});
  Store(rings, t, "www.Example.com", DNS_TYPE_A, a);
  // The rings are per type; types without a ring store and find nothing.
  EXPECT_FALSE(Lookup(rings, t, 10, "www.example.com", DNS_TYPE_PTR).hit);
  Store(rings, t, "www.example.com", DNS_TYPE_AAAA, AnswerTo("www.example.com", DNS_TYPE_AAAA, 1, {300}));
  EXPECT_FALSE(Lookup(rings, t, 10, "www.example.com", DNS_TYPE_AAAA).hit);
  EXPECT_EQ(rings.Size(DNS_TYPE_AAAA), 0);
  // Stored exactly TTL seconds ago: expired, and dropped by the lookup.
  EXPECT_FALSE(Lookup(rings, t + 10, 10, "www.example.com", DNS_TYPE_A).hit);
  EXPECT_EQ(rings.Size(DNS_TYPE_A), 0);
  // Two answers for one name: the older one answers until it expires.
  Store(rings, t, "two.test", DNS_TYPE_MX, AnswerTo("two.test", DNS_TYPE_MX, 2, {300}));
  Store(rings, t + 5, "TWO.test", DNS_TYPE_MX, AnswerTo("TWO.test", DNS_TYPE_MX, 3, {300, 300}));
  EXPECT_EQ(Lookup(rings, t + 6, 10, "two.test", DNS_TYPE_MX).message[7], 1);
  EXPECT_EQ(Lookup(rings, t + 10, 10, "two.test", DNS_TYPE_MX).message[7], 2);
  EXPECT_EQ(rings.Size(DNS_TYPE_MX), 1);
  // An entry that expired by its records behind a live one stays until the front reaches it, and
  // answers nothing meanwhile.
  Store(rings, t, "long.test", DNS_TYPE_PTR, AnswerTo("long.test", DNS_TYPE_PTR, 4, {1000}));
  Store(rings, t, "short.test", DNS_TYPE_PTR, AnswerTo("short.test", DNS_TYPE_PTR, 5, {2}));
  EXPECT_FALSE(Lookup(rings, t + 2, 100, "short.test", DNS_TYPE_PTR).hit);
  EXPECT_TRUE(Lookup(rings, t + 2, 100, "long.test", DNS_TYPE_PTR).hit);
  EXPECT_EQ(rings.Size(DNS_TYPE_PTR), 2);
  // The 1024th answer overwrites the oldest; the ring then holds 1023.
  for (int i = 0; i < 1024; ++i) {
    std::string n = "n" + std::to_string(i) + ".test";
    Store(rings, t, n, DNS_TYPE_TXT, AnswerTo(n, DNS_TYPE_TXT, static_cast<uint32_t>(i), {300}));
  }
  EXPECT_EQ(rings.Size(DNS_TYPE_TXT), 1023);
  EXPECT_FALSE(Lookup(rings, t, 10, "n0.test", DNS_TYPE_TXT).hit);
  EXPECT_TRUE(Lookup(rings, t, 10, "n1.test", DNS_TYPE_TXT).hit);
  EXPECT_TRUE(Lookup(rings, t, 10, "n1023.test", DNS_TYPE_TXT).hit);
  // Lengths outside 1..512 and answers that cannot be walked are not stored; Clear empties every
  // ring.
  std::vector<uint8_t> big = AnswerTo("big.test", DNS_TYPE_A, 9, {300}, Edns::kNone, 530);
  ASSERT_GT(big.size(), 512u);
  Store(rings, t, "big.test", DNS_TYPE_A, big);
  EXPECT_FALSE(Lookup(rings, t, 10, "big.test", DNS_TYPE_A).hit);
  std::vector<uint8_t> cut = AnswerTo("cut.test", DNS_TYPE_A, 9, {300});
  cut.pop_back();
  Store(rings, t, "cut.test", DNS_TYPE_A, cut);
  EXPECT_FALSE(Lookup(rings, t, 10, "cut.test", DNS_TYPE_A).hit);
  rings.Clear();
  EXPECT_EQ(rings.Size(DNS_TYPE_TXT), 0);
  EXPECT_FALSE(Lookup(rings, t, 10, "n1.test", DNS_TYPE_TXT).hit);
  Store(rings, t, "n1.test", DNS_TYPE_TXT, AnswerTo("n1.test", DNS_TYPE_TXT, 10, {300}));
  EXPECT_TRUE(Lookup(rings, t, 10, "n1.test", DNS_TYPE_TXT).hit);
}

}  // namespace
