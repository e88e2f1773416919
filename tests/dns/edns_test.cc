// EDNS in the server's own answers: what the reader makes of a request's OPT record (a table of
// requests: placement, count, owner, version, DO, options known and unknown, broken lengths), the
// OPT record the writer makes, the swap of an answer's OPT record, the error replies, and the
// server cookies of RFC 9018 (its published examples, expiry, another client, another secret).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_cookie.h"
#include "dns/edns.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the value big-endian, high byte first, so 0x0100 becomes 01 00, the byte order every
// field built below needs.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// An option: code, length, data.
Bytes Option(uint16_t code, const Bytes& data) {
  // The length field is taken from data.size(), so Option(10, kClientCookie) gives 00 0a 00 08
  // followed by the eight cookie bytes, twelve bytes in all.
  Bytes o;
  Put16(o, code);
  Put16(o, static_cast<uint16_t>(data.size()));
  o.insert(o.end(), data.begin(), data.end());
  return o;
}

// An OPT record: owner (wire bytes), UDP size, version, DO, then the options.
Bytes Opt(const Bytes& options, uint8_t version = 0, bool dnssecOk = false, Bytes owner = {0}, uint16_t size = 4096) {
  // Writes the owner, type 41, the UDP size in the class field, then the four TTL bytes: extended
  // RCODE 0, version, and flags with DO as the top bit. The default owner {0} is the root name;
  // "OPT with a name" passes another owner.
  Bytes r(owner);
  Put16(r, 41);
  Put16(r, size);
  r.push_back(0);
  r.push_back(version);
  Put16(r, dnssecOk ? 0x8000 : 0);
  Put16(r, static_cast<uint16_t>(options.size()));
  r.insert(r.end(), options.begin(), options.end());
  return r;
}

// Serves as a record that is not OPT: it fills answer sections and precedes or follows an OPT
// record in the additional section.
const Bytes kARecord = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};

// A query for www.example.com A with the given records in its answer, authority and additional sections.
Bytes Message(const std::vector<Bytes>& answer, const std::vector<Bytes>& authority,
              const std::vector<Bytes>& additional, uint16_t qdcount = 1) {
  // The header counts come from the sizes of the vectors. qdcount only decides whether the one
  // question is written, so qdcount 0 gives the header-only messages.
  Bytes m;
  Put16(m, 0x1234);
  Put16(m, 0x0100);
  Put16(m, qdcount);
  Put16(m, static_cast<uint16_t>(answer.size()));
  Put16(m, static_cast<uint16_t>(authority.size()));
  Put16(m, static_cast<uint16_t>(additional.size()));
  if (qdcount > 0) {
    const Bytes q = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    m.insert(m.end(), q.begin(), q.end());
  }
  // Sections are appended in answer, authority, additional order, so the vector an OPT record is
  // placed in decides which section it lands in.
  for (const auto* section : {&answer, &authority, &additional})
    for (const Bytes& r : *section) m.insert(m.end(), r.begin(), r.end());
  return m;
}

// Also forms the first eight bytes of every server cookie built below.
const Bytes kClientCookie = {0x24, 0x64, 0xc4, 0xab, 0xcf, 0x10, 0xc9, 0x57};

TEST(EdnsRead, RulesOfTheOptRecord) {
  // Pads the client cookie to 24 bytes with 0xAB. The expected cookieLength of 24 shows this
  // length is accepted even though the padding bytes are not a real server cookie.
  Bytes serverCookie = kClientCookie;
  serverCookie.resize(24, 0xAB);
  // One request and what the reader should report for it. cookieLength is 0 where no usable cookie
  // is expected.
  struct Case {
    const char* what;
    Bytes message;
    bool present, formErr;
    int version;
    bool dnssecOk, nsid;
    int cookieLength;
  };
  // Cookie lengths of 7, 12 and 41 bytes all set formErr, while 8 and 24 are read.
  const std::vector<Case> cases = {
      {"no OPT record", Message({}, {}, {}), false, false, 0, false, false, 0},
      {"plain OPT record", Message({}, {}, {Opt({})}), true, false, 0, false, false, 0},
      {"DO set", Message({}, {}, {Opt({}, 0, true)}), true, false, 0, true, false, 0},
      {"version 1", Message({}, {}, {Opt({}, 1)}), true, false, 1, false, false, 0},
      {"after another additional record", Message({}, {}, {kARecord, Opt({})}), true, false, 0, false, false, 0},
      {"unknown option ignored", Message({}, {}, {Opt(Option(65001, {1, 2, 3}))}), true, false, 0, false, false, 0},
      {"NSID asked", Message({}, {}, {Opt(Option(3, {}))}), true, false, 0, false, true, 0},
      {"client cookie", Message({}, {}, {Opt(Option(10, kClientCookie))}), true, false, 0, false, false, 8},
      {"client and server cookie", Message({}, {}, {Opt(Option(10, serverCookie))}), true, false, 0, false, false, 24},
      {"cookie of 7 bytes", Message({}, {}, {Opt(Option(10, Bytes(7, 1)))}), true, true, 0, false, false, 0},
      {"cookie of 12 bytes", Message({}, {}, {Opt(Option(10, Bytes(12, 1)))}), true, true, 0, false, false, 0},
      {"cookie of 41 bytes", Message({}, {}, {Opt(Option(10, Bytes(41, 1)))}), true, true, 0, false, false, 0},
      {"two OPT records", Message({}, {}, {Opt({}), Opt({})}), true, true, 0, false, false, 0},
      {"OPT in the answer section", Message({Opt({})}, {}, {}), true, true, 0, false, false, 0},
      {"OPT in the authority section", Message({}, {Opt({})}, {}), true, true, 0, false, false, 0},
      {"OPT with a name", Message({}, {}, {Opt({}, 0, false, {1, 'a', 0})}), true, true, 0, false, false, 0},
      {"option past the data", Message({}, {}, {Opt({0, 10, 0, 8, 1, 2})}), true, true, 0, false, false, 0},
      {"header only, cookie", Message({}, {}, {Opt(Option(10, kClientCookie))}, 0), true, false, 0, false, false, 8},
  };
  // The reader returns 0 for every case, malformed ones included. Problems show up only in
  // formErr.
  for (const Case& c : cases) {
    EdnsRequest e;
    EXPECT_EQ(dns_edns_read(c.message.data(), c.message.size(), &e), 0) << c.what;
    EXPECT_EQ(e.present, c.present) << c.what;
    EXPECT_EQ(e.formErr, c.formErr) << c.what;
    EXPECT_EQ(e.version, c.version) << c.what;
    EXPECT_EQ(e.dnssecOk, c.dnssecOk) << c.what;
    EXPECT_EQ(e.nsid, c.nsid) << c.what;
    EXPECT_EQ(e.cookieLength, c.cookieLength) << c.what;
  }
  // A message cut anywhere is read without passing its end.
  const Bytes whole = Message({}, {}, {Opt(Option(10, kClientCookie), 0, true)});
  // Every proper prefix of the message, down to zero bytes, must still return 0. None of them may
  // be reported as a well-formed OPT with an 8-byte cookie, since that record fits only at full
  // length.
  for (size_t n = 0; n < whole.size(); ++n) {
    EdnsRequest e;
    EXPECT_EQ(dns_edns_read(whole.data(), n, &e), 0);
    EXPECT_FALSE(e.present && !e.formErr && e.cookieLength == 8) << n;
  }
}

TEST(EdnsWrite, OptRecordAndItsOptions) {
  uint8_t out[256];
  EdnsAnswer a;
  a.dnssecOk = true;
  a.rcode = DNS_RCODE_BADVERS;
  a.ede = DNS_EDE_NETWORK_ERROR;
  const uint8_t nsid[] = {'n', 's', '1'};
  a.nsid = nsid;
  a.nsidLength = 3;
  // The result is the number of bytes written. The expected bytes carry DO as 0x80 in the flags
  // and BADVERS's upper RCODE bits in the TTL's first byte, followed by the NSID option and a
  // two-byte extended error.
  const size_t n = dns_edns_write_opt(a, out, sizeof(out));
  const Bytes expected = {0, 0, 41, 0x04, 0xD0, 1, 0, 0x80, 0, 0, 13, 0, 3, 0, 3, 'n', 's', '1', 0, 15, 0, 2, 0, 23};
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(Bytes(out, out + n), expected);
  // A buffer one byte short yields 0, not a partial record.
  EXPECT_EQ(dns_edns_write_opt(a, out, expected.size() - 1), 0u);  // does not fit
}

TEST(EdnsSetOpt, ReplacesOrAddsTheOptRecord) {
  uint8_t opt[64];
  EdnsAnswer a;
  // A default EdnsAnswer writes an OPT without DO and without a cookie, which the read-back at the
  // end of each case relies on.
  const size_t optLength = dns_edns_write_opt(a, opt, sizeof(opt));
  struct Case {
    const char* what;
    Bytes message;
    int arcount;
  };
  const std::vector<Case> cases = {
      {"without OPT", Message({kARecord}, {}, {}), 1},
      {"with the upstream's OPT", Message({kARecord}, {}, {Opt(Option(10, kClientCookie), 0, true)}), 1},
      {"OPT before another record", Message({kARecord}, {}, {Opt({}), kARecord}), 2},
  };
  // The buffer is kDnsMaxMessage long so dns_edns_set_opt can grow the message in place. Its
  // return value is the new length.
  for (const Case& c : cases) {
    std::vector<uint8_t> msg(kDnsMaxMessage);
    std::memcpy(msg.data(), c.message.data(), c.message.size());
    // Passes RCODE 3, which must appear in the low four bits of header byte 3.
    const int n = dns_edns_set_opt(msg.data(), c.message.size(), opt, optLength, 3);
    ASSERT_GT(n, 0) << c.what;
    // ARCOUNT stays 1 when an OPT is replaced and goes from 0 to 1 when one is added. In the third
    // case it stays 2, with the new OPT moved to the end of the message.
    EXPECT_EQ(msg[11], c.arcount) << c.what;
    EXPECT_EQ(msg[3] & 0xF, 3) << c.what;
    EXPECT_EQ(Bytes(msg.begin() + n - static_cast<long>(optLength), msg.begin() + n), Bytes(opt, opt + optLength))
        << c.what;
    EdnsRequest e;
    dns_edns_read(msg.data(), static_cast<size_t>(n), &e);
    // Reading the result back must find only the new OPT, so the upstream's DO bit and cookie are
    // gone.
    EXPECT_TRUE(e.present && !e.formErr && !e.dnssecOk && e.cookieLength == 0) << c.what;
  }
}

TEST(EdnsErrorReply, HeaderQuestionOptAndExtendedError) {
  struct Case {
    const char* what;
    bool question;
    int rcode;
    bool edns;
    int ede;
    uint8_t headerRcode;
    uint8_t extended;  // the upper RCODE bits in the OPT record
  };
  const std::vector<Case> cases = {
      {"SERVFAIL without EDNS", true, DNS_RCODE_SERVFAIL, false, DNS_EDE_NONE, 2, 0},
      {"SERVFAIL, no reachable authority", true, DNS_RCODE_SERVFAIL, true, DNS_EDE_NO_REACHABLE_AUTHORITY, 2, 0},
      {"BADVERS", true, DNS_RCODE_BADVERS, true, DNS_EDE_NONE, 0, 1},
      {"BADCOOKIE", true, DNS_RCODE_BADCOOKIE, true, DNS_EDE_NONE, 7, 1},
      {"NOTIMP, header only", false, DNS_RCODE_NOTIMP, true, DNS_EDE_NONE, 4, 0},
      {"cookie alone, header only", false, DNS_RCODE_OK, true, DNS_EDE_NONE, 0, 0},
      {"FORMERR with a question", true, DNS_RCODE_FORMERR, true, DNS_EDE_NONE, 1, 0},
  };
  char name[] = "www.example.com";
  const DnsQuestion q{name, DNS_TYPE_A, DNS_CLASS_IN};
  for (const Case& c : cases) {
    // Filling with 0xEE makes any byte the reply fails to write stand out.
    std::vector<uint8_t> msg(kDnsMaxMessage, 0xEE);
    EdnsAnswer a;
    a.ede = c.ede;
    // ID 0xBEEF and flags 0x0100 (RD). The reply keeps RD and adds QR, giving 0x81 in byte 2.
    const int n = dns_make_error_reply(c.question ? &q : nullptr, msg.data(), 0xBEEF, 0x0100, c.rcode,
                                       c.edns ? &a : nullptr);
    ASSERT_GT(n, 0) << c.what;
    EXPECT_EQ(msg[0], 0xBE) << c.what;
    EXPECT_EQ(msg[2], 0x81) << c.what;  // QR and RD
    // The header holds only the low four RCODE bits. BADVERS (16) gives 0 here and 1 in the OPT
    // record, and BADCOOKIE (23) gives 7 and 1.
    EXPECT_EQ(msg[3] & 0xF, c.headerRcode) << c.what;
    EXPECT_EQ(msg[5], c.question ? 1 : 0) << c.what;
    // Checks only the low bytes of ANCOUNT and NSCOUNT.
    EXPECT_EQ(msg[7] + msg[9], 0) << c.what;  // no answer, no authority
    EXPECT_EQ(msg[11], c.edns ? 1 : 0) << c.what;
    if (!c.edns) continue;
    // The OPT record ends the reply: its TTL's first byte holds the upper RCODE bits.
    const size_t optStart = static_cast<size_t>(n) - 11 - (c.ede >= 0 ? 6 : 0);
    EXPECT_EQ(msg[optStart + 1], 0) << c.what;
    EXPECT_EQ(msg[optStart + 2], 41) << c.what;
    // optStart + 1 and + 2 are the type bytes, and optStart + 5 is the first TTL byte.
    EXPECT_EQ(msg[optStart + 5], c.extended) << c.what;
    if (c.ede >= 0) {
      // The reply's last byte is the low byte of the extended-error info code.
      EXPECT_EQ(msg[static_cast<size_t>(n) - 1], c.ede) << c.what;
    }
  }
}

// Lowercase, two digits per byte, matching the expected cookie text.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// IPv4 is tried first. Any other text is taken as IPv6, and the IPv6 parse result is not checked.
sockaddr_storage Address(const char* text) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else {
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
  }
  return ss;
}

TEST(ServerCookie, PublishedExamplesAndChecks) {
  CookieSecrets secrets;
  // The setting text is one key of 32 hex digits, giving count 1.
  ASSERT_TRUE(ParseCookieSecrets("e5ea6cea8d6fb71577c602f03985c75a", &secrets));
  ASSERT_EQ(secrets.count, 1);
  const sockaddr_storage client = Address("198.51.100.100");
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&client);
  uint8_t cookie[24];
  std::memcpy(cookie, kClientCookie.data(), 8);
  // RFC 9018, appendix A.1: the cookie made on Wed Jun  5 10:53:05 UTC 2019.
  MakeServerCookie(secrets.key[0], cookie, 1559731985, sa, cookie + 8);
  // Byte 8 of the cookie is the version byte, which the "another version" check below changes.
  EXPECT_EQ(Hex(cookie, 24), "2464c4abcf10c957010000005cf79f111f8130c3eee29480");

  struct Case {
    const char* what;
    uint32_t now;
    const char* address;
    const char* secrets;
    CookieCheck expected;
  };
  // The numbers bound the accepted ages. 600 seconds old is valid, 2400 asks for renewal, and 7200
  // is invalid. A timestamp 200 seconds ahead of the clock is accepted, and 900 ahead is not.
  const std::vector<Case> cases = {
      {"at once", 1559731985, "198.51.100.100", "e5ea6cea8d6fb71577c602f03985c75a", CookieCheck::kValid},
      {"ten minutes later", 1559731985 + 600, "198.51.100.100", "e5ea6cea8d6fb71577c602f03985c75a", CookieCheck::kValid},
      {"forty minutes later", 1559731985 + 2400, "198.51.100.100", "e5ea6cea8d6fb71577c602f03985c75a",
       CookieCheck::kRenew},
      {"two hours later", 1559731985 + 7200, "198.51.100.100", "e5ea6cea8d6fb71577c602f03985c75a", CookieCheck::kInvalid},
      {"clock a little behind", 1559731985 - 200, "198.51.100.100", "e5ea6cea8d6fb71577c602f03985c75a",
       CookieCheck::kValid},
      {"clock far behind", 1559731985 - 900, "198.51.100.100", "e5ea6cea8d6fb71577c602f03985c75a",
       CookieCheck::kInvalid},
      {"another client", 1559731985, "198.51.100.101", "e5ea6cea8d6fb71577c602f03985c75a", CookieCheck::kInvalid},
      {"IPv6 client", 1559731985, "2001:db8::1", "e5ea6cea8d6fb71577c602f03985c75a", CookieCheck::kInvalid},
      {"another secret", 1559731985, "198.51.100.100", "00000000000000000000000000000001", CookieCheck::kInvalid},
      {"old secret still accepted", 1559731985, "198.51.100.100",
       "00000000000000000000000000000001, e5ea6cea8d6fb71577c602f03985c75a", CookieCheck::kValid},
  };
  // Each case parses its own secrets, but all of them check the one cookie made above. The last
  // case passes with the signing key listed second, so any listed key may match.
  for (const Case& c : cases) {
    CookieSecrets s;
    ASSERT_TRUE(ParseCookieSecrets(c.secrets, &s)) << c.what;
    const sockaddr_storage from = Address(c.address);
    EXPECT_EQ(CheckServerCookie(s, cookie, 24, c.now, reinterpret_cast<const sockaddr*>(&from)), c.expected) << c.what;
  }
  // A cookie of another version, or cut short, is never valid.
  uint8_t other[24];
  std::memcpy(other, cookie, 24);
  // Version 2 in byte 8, and below a length of 16, must each fail even with the right key, time
  // and address.
  other[8] = 2;
  EXPECT_EQ(CheckServerCookie(secrets, other, 24, 1559731985, sa), CookieCheck::kInvalid);
  EXPECT_EQ(CheckServerCookie(secrets, cookie, 16, 1559731985, sa), CookieCheck::kInvalid);
}

TEST(ServerCookie, SecretSettingText) {
  struct Case {
    const char* text;
    int count;  // -1: refused
  };
  // Uppercase hex and spaces around commas are accepted. An empty text, 31 or 33 digits, a non-hex
  // digit, a trailing comma, or a fourth key are refused, while three keys are accepted.
  const std::vector<Case> cases = {
      {"e5ea6cea8d6fb71577c602f03985c75a", 1},
      {"E5E973E5A6B2A43F48E7DC849E37BFCF,00000000000000000000000000000001", 2},
      {" e5ea6cea8d6fb71577c602f03985c75a , 00000000000000000000000000000001 ,00000000000000000000000000000002", 3},
      {"", -1},
      {"e5e973e5a6b2a43f48e7dc849e37bfc", -1},
      {"e5ea6cea8d6fb71577c602f03985c75a0", -1},
      {"g5e973e5a6b2a43f48e7dc849e37bfcf", -1},
      {"e5ea6cea8d6fb71577c602f03985c75a,", -1},
      {"00000000000000000000000000000001,00000000000000000000000000000002,00000000000000000000000000000003,"
       "00000000000000000000000000000004",
       -1},
  };
  for (const Case& c : cases) {
    CookieSecrets s;
    // ParseCookieSecrets returns only success or failure, so the key count is checked only for
    // accepted texts.
    EXPECT_EQ(ParseCookieSecrets(c.text, &s), c.count > 0) << c.text;
    if (c.count > 0) {
      EXPECT_EQ(s.count, c.count) << c.text;
    }
  }
}

}  // namespace
