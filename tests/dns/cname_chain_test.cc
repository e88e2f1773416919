// The chain of CNAMEs that opens an answer section: each link's end and target, for chains in
// order, chains that stop at another record, loops, and messages cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/cname_chain.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes a dotted name as wire labels: each label is preceded by its length, and a zero byte ends
// the name. For example, "a.test" becomes 1 'a' 4 't' 'e' 's' 't' 0. An empty string gives only
// the root's zero, and a trailing dot adds no empty label, because the loop stops once start
// reaches the end.
Bytes Name(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

struct Rec {
  std::string owner;
  uint16_t type;
  std::string target;  // CNAME: the name; A: ignored
};

// Builds a response with one type-A class-IN question, then one record per Rec. Each record is the
// owner's labels, fixed bytes with the type in the low byte of its field, a two-byte length, and
// the rdata. The rdata is the target's labels for type 5 and four fixed bytes otherwise. Only the
// low byte of the answer count, of each type and of each length is written, so each must stay
// below 256.
Bytes Answer(const std::string& qname, const std::vector<Rec>& records) {
  Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<uint8_t>(records.size()), 0, 0, 0, 0};
  Bytes q = Name(qname);
  m.insert(m.end(), q.begin(), q.end());
  m.insert(m.end(), {0, 1, 0, 1});
  for (const Rec& r : records) {
    Bytes o = Name(r.owner);
    m.insert(m.end(), o.begin(), o.end());
    m.insert(m.end(), {0, static_cast<uint8_t>(r.type), 0, 1, 0, 0, 1, 0});
    Bytes data = r.type == 5 ? Name(r.target) : Bytes{192, 0, 2, 1};
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(data.size()));
    m.insert(m.end(), data.begin(), data.end());
  }
  return m;
}

// The chain starts only with a CNAME owned by the question name, and owners match in any letter
// case. A link must follow its predecessor directly, except that type-46 records between links do
// not break it. The chain stops at the first record owned by another name, or when a target
// repeats.
TEST(CnameChain, LeadingLinks) {
  struct Case {
    const char* what;
    Bytes message;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"no CNAME", Answer("a.test", {{"a.test", 1, ""}}), {}},
      {"one link and its answer", Answer("a.test", {{"a.test", 5, "www.local.test"}, {"www.local.test", 1, ""}}),
       {"www.local.test"}},
      {"two links", Answer("a.test", {{"a.test", 5, "b.test"}, {"B.TEST", 5, "c.local.test"}, {"c.local.test", 1, ""}}),
       {"b.test", "c.local.test"}},
      {"a CNAME of another name first", Answer("a.test", {{"x.test", 5, "b.test"}, {"a.test", 5, "b.test"}}), {}},
      {"out of order", Answer("a.test", {{"a.test", 5, "b.test"}, {"c.test", 5, "d.test"}, {"b.test", 5, "c.test"}}),
       {"b.test"}},
      {"signatures of the CNAMEs stay with their links",
       Answer("a.test", {{"a.test", 5, "b.test"}, {"a.test", 46, ""}, {"b.test", 5, "c.test"}, {"b.test", 46, ""},
                         {"c.test", 1, ""}, {"c.test", 46, ""}}),
       {"b.test", "c.test"}},
      {"a loop ends the chain", Answer("a.test", {{"a.test", 5, "b.test"}, {"b.test", 5, "a.test"}, {"a.test", 5, "b.test"}}),
       {"b.test", "a.test"}},
  };
  for (const Case& c : cases) {
    // Room for nine links; no case needs more than two.
    DnsChainLink links[9];
    const int n = dns_leading_cname_chain(c.message.data(), c.message.size(), links, 9);
    ASSERT_EQ(n, static_cast<int>(c.targets.size())) << c.what;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(links[i].target, c.targets[static_cast<size_t>(i)]) << c.what;
      EXPECT_LE(links[i].end, c.message.size()) << c.what;
    }
    // Each link ends before the next begins, and counts the records up to its end.
    if (n > 1) {
      EXPECT_LT(links[0].end, links[1].end) << c.what;
    }
    // Only the signatures case checks the record counts. The first link's end covers its CNAME and
    // that CNAME's signature (2 records); the second link's end covers the four records before the
    // A record.
    if (std::string(c.what).rfind("signatures", 0) == 0) {
      EXPECT_EQ(links[0].records, 2);
      EXPECT_EQ(links[1].records, 4);
    }
  }
  // Cut anywhere, the message gives at most the links that lie whole inside it.
  const Bytes whole = Answer("a.test", {{"a.test", 5, "b.test"}, {"b.test", 5, "c.test"}});
  DnsChainLink all[9];
  ASSERT_EQ(dns_leading_cname_chain(whole.data(), whole.size(), all, 9), 2);
  for (size_t size = 0; size < whole.size(); ++size) {
    DnsChainLink links[9];
    const int n = dns_leading_cname_chain(whole.data(), size, links, 9);
    EXPECT_EQ(n, size >= all[1].end ? 2 : size >= all[0].end ? 1 : 0) << size;
  }
  // With room for one link, only one is returned, though the message holds two.
  EXPECT_EQ(dns_leading_cname_chain(whole.data(), whole.size(), all, 1), 1);
}

}  // namespace
