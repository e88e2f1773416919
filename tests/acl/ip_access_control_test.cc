// Client IP access control: entry syntax of both families, both orders, ports, IPv4-mapped
// clients, list files read in pieces, printing.
#include "acl/ip_access_control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "test_support.h"

using test_support::LogCapture;
using test_support::MakeTempDir;
using test_support::RemoveTree;
using test_support::WriteFile;

namespace {

uint32_t Ip(const char* text) { return inet_addr(text); }

// A client socket address of either family, as the service engine hands it to the pipeline.
sockaddr_storage Client(const char* text, uint16_t port) {
  sockaddr_storage storage;
  // Zeroing first means every field the branches below leave alone stays zero, as in a freshly
  // accepted socket address: flow info, scope id and the IPv4 padding.
  std::memset(&storage, 0, sizeof(storage));
  // Both views alias the one storage; only the view that matches the parsed family is filled in.
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    // The port is stored in network order, as the kernel fills it in for a real peer.
    in6->sin6_port = htons(port);
  } else {
    // An unreadable client text fails the test here instead of quietly passing an all-zero IPv4
    // address on to the control.
    EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  }
  return storage;
}

bool Allowed(const IPAccessControl& control, const char* client, uint16_t port) {
  sockaddr_storage address = Client(client, port);
  // The port goes both into the socket address and into the second argument, so the outcome is the
  // same whichever of the two IsClientAllowed reads.
  return control.IsClientAllowed(reinterpret_cast<const sockaddr*>(&address), port);
}

// Each case builds its own control, so no list or order carries over from the case before. The
// IPv4 client goes in through IsAllowed, bypassing socket addresses.
TEST(IPAccessControl, Decisions) {
  struct Case {
    const char* name;
    // A null list is handed to the setter as is. The first two cases show that empty lists leave
    // the decision to the order alone.
    const char* allow;
    const char* deny;
    // Both spellings appear, with and without the comma, and the loop below refuses to run a case
    // whose order text is rejected.
    const char* order;
    const char* client;
    // This is compared with an entry's ":port" suffix; entries without a suffix match on any port
    // here.
    uint16_t port;
    bool allowed;
  } cases[] = {
      {"Deny,Allow with empty lists allows", nullptr, nullptr, "DenyAllow", "10.1.2.3", 1000, true},
      {"Allow,Deny with empty lists refuses", nullptr, nullptr, "AllowDeny", "10.1.2.3", 1000, false},
      {"10/8 allows 10.1.2.3", "10.0.0.0/8", nullptr, "Allow,Deny", "10.1.2.3", 1000, true},
      {"10/8 refuses 11.0.0.1", "10.0.0.0/8", nullptr, "Allow,Deny", "11.0.0.1", 1000, false},
      {"10/8 refuses loopback", "10.0.0.0/8", nullptr, "Allow,Deny", "127.0.0.1", 1000, false},
      {"deny 10.1/16 wins", "10.0.0.0/8", "10.1.0.0/16", "Allow,Deny", "10.1.2.3", 1000, false},
      {"deny 10.1/16 leaves 10.2", "10.0.0.0/8", "10.1.0.0/16", "Allow,Deny", "10.2.0.1", 1000, true},
      {"deny all, allow one: the one", "192.168.1.5", "0.0.0.0/0", "Deny,Allow", "192.168.1.5", 7, true},
      {"deny all, allow one: others", "192.168.1.5", "0.0.0.0/0", "Deny,Allow", "192.168.1.6", 7, false},
      {"port entry, that port", "192.168.1.5:53", nullptr, "AllowDeny", "192.168.1.5", 53, true},
      {"port entry, other port", "192.168.1.5:53", nullptr, "AllowDeny", "192.168.1.5", 54, false},
      {":53 any address from port 53", ":53", nullptr, "AllowDeny", "8.8.4.4", 53, true},
      {":53 not from port 54", ":53", nullptr, "AllowDeny", "8.8.4.4", 54, false},
      {"network with port", "10.0.0.0/8:5353", nullptr, "AllowDeny", "10.9.9.9", 5353, true},
      {"network with port, other port", "10.0.0.0/8:5353", nullptr, "AllowDeny", "10.9.9.9", 53, false},
      {"exact with wrong port falls to networks", "10.0.0.1:1,10.0.0.0/8", nullptr, "AllowDeny",
       "10.0.0.1", 2, true},
      {"/40 is an exact entry", "10.0.0.1/40", nullptr, "AllowDeny", "10.0.0.1", 9, true},
      {"/40 is not a network", "10.0.0.1/40", nullptr, "AllowDeny", "10.0.0.2", 9, false},
      {"/x reads as prefix 0", "10.0.0.1/x", nullptr, "AllowDeny", "200.1.1.1", 9, true},
      {"host bits of a network are cleared", "10.1.2.3/8", nullptr, "AllowDeny", "10.200.0.1", 9, true},
      {"255.255.255.255 is skipped", "255.255.255.255", nullptr, "AllowDeny", "255.255.255.255", 9, false},
      {"16 characters are skipped", "010.000.000.0001", nullptr, "AllowDeny", "10.0.0.1", 9, false},
      {"a trailing slash is no prefix", "10.0.0.1/", nullptr, "AllowDeny", "10.0.0.1", 9, false},
      {"shortened form", "10.1", nullptr, "AllowDeny", "10.0.0.1", 9, true},
      {"CRLF separated", "1.1.1.1\r\n2.2.2.2\r\n", nullptr, "AllowDeny", "2.2.2.2", 9, true},
      {"blanks are not removed", " 3.3.3.3", nullptr, "AllowDeny", "3.3.3.3", 9, false},
      {"garbage", "hello,1..2", nullptr, "AllowDeny", "1.0.0.2", 9, false},
  };
  for (const auto& c : cases) {
    IPAccessControl control;
    control.SetAllowList(c.allow);
    control.SetDenyList(c.deny);
    ASSERT_TRUE(control.SetOrder(c.order)) << c.name;
    // Every case passes the same port to the entry match that the table lists, so an entry port
    // differing from it makes the entry miss. A miss then leaves the decision to the networks or
    // the order.
    EXPECT_EQ(control.IsAllowed(Ip(c.client), c.port), c.allowed) << c.name;
  }
}

// Each entry alone in the allow list under Allow,Deny: a client is allowed exactly when the entry
// matches it. A skipped entry leaves one message naming the list, the entry and the reason.
TEST(IPAccessControl, EntriesOfBothFamilies) {
  struct Case {
    const char* entry;
    const char* client;
    uint16_t port;
    // Under Allow,Deny with an empty deny list a client is allowed only when the one entry matches
    // it, so the allowed result equals this field.
    bool matches;
    const char* skipped;  // the reason of the message, or null when the entry is taken
  } cases[] = {
      {"2001:db8::1", "2001:db8::1", 9, true, nullptr},
      {"2001:db8::1", "2001:db8::2", 9, false, nullptr},
      {"2001:DB8::A", "2001:db8::a", 9, true, nullptr},
      {"2001:db8::1:53", "2001:db8::1:53", 9, true, nullptr},  // without brackets all of it is the address
      {"2001:db8::/32", "2001:db8:ffff::1", 9, true, nullptr},
      {"2001:db8::/32", "2001:db9::", 9, false, nullptr},
      {"2001:db8::1/16", "2001:ffff::", 9, true, nullptr},  // host bits of a network are cleared
      {"2001:db8::/64", "2001:db8::ffff:0:0:1", 9, true, nullptr},
      {"2001:db8::/64", "2001:db8:0:1::", 9, false, nullptr},
      {"2001:db8::/65", "2001:db8::7fff:0:0:1", 9, true, nullptr},
      {"2001:db8::/65", "2001:db8::8000:0:0:0", 9, false, nullptr},
      {"2001:db8::1/127", "2001:db8::", 9, true, nullptr},
      {"2001:db8::1/128", "2001:db8::1", 9, true, nullptr},
      {"::1/128", "::1", 9, true, nullptr},
      {"::/0", "2a00::1", 9, true, nullptr},
      {"::/0", "127.0.0.1", 9, false, nullptr},  // IPv6 entries judge IPv6 clients only
      {"[2001:db8::1]", "2001:db8::1", 9, true, nullptr},
      {"[2001:db8::1]:5353", "2001:db8::1", 5353, true, nullptr},
      {"[2001:db8::1]:5353", "2001:db8::1", 53, false, nullptr},
      {"[2001:db8::1]:0", "2001:db8::1", 53, true, nullptr},
      {"[2001:db8::1]:53,[2001:db8::1]:54", "2001:db8::1", 54, true, nullptr},  // set again: the port replaced
      {"[2001:db8::1]:53,[2001:db8::1]:54", "2001:db8::1", 53, false, nullptr},
      {"[2001:db8::]/32:5353", "2001:db8:1::5", 5353, true, nullptr},
      {"[2001:db8::]/32:5353", "2001:db8:1::5", 53, false, nullptr},
      {"[2001:db8::/32]:5353", "2001:db8:1::5", 5353, true, nullptr},
      {"[2001:db8::/32]", "2001:db8:1::5", 1, true, nullptr},
      {"[2001:db8::]/32", "2001:db8:1::5", 1, true, nullptr},
      {"[2001:db8::1]/128:53", "2001:db8::1", 53, true, nullptr},
      {"::ffff:192.0.2.1", "192.0.2.1", 9, true, nullptr},  // a mapped entry is the IPv4 entry
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 9, true, nullptr},
      {"::ffff:10.0.0.0/104", "10.9.9.9", 9, true, nullptr},
      {"::ffff:10.0.0.0/104", "11.0.0.1", 9, false, nullptr},
      {"[::ffff:192.0.2.1]:53", "192.0.2.1", 53, true, nullptr},
      {"[::ffff:192.0.2.1]:53", "192.0.2.1", 54, false, nullptr},
      {"0.0.0.0/0", "::1", 9, false, nullptr},  // IPv4 entries judge IPv4 clients only
      {"0.0.0.0/0", "::ffff:1.2.3.4", 9, true, nullptr},
      {":53", "1.2.3.4", 53, true, nullptr},
      {":53", "::1", 53, false, nullptr},
      {"2001:db8::/129", "2001:db8::", 9, false, "bad prefix"},
      {"2001:db8::/", "2001:db8::", 9, false, "bad prefix"},
      {"2001:db8::/x", "2001:db8::", 9, false, "bad prefix"},  // unlike IPv4, not read as prefix 0
      {"2001:db8::/-1", "2001:db8::", 9, false, "bad prefix"},
      {"2001:db8::/0128", "2001:db8::", 9, false, "bad prefix"},
      {"[2001:db8::/32]/16", "2001:db8::", 9, false, "bad prefix"},
      {"[2001:db8::1]:65536", "2001:db8::1", 0, false, "bad port"},
      {"[2001:db8::1]:", "2001:db8::1", 0, false, "bad port"},
      {"[2001:db8::1]:5x", "2001:db8::1", 5, false, "bad port"},
      {"[2001:db8::1]:-1", "2001:db8::1", 65535, false, "bad port"},
      {"[2001:db8::1", "2001:db8::1", 9, false, "not an address"},
      {"[2001:db8::1]x", "2001:db8::1", 9, false, "not an address"},
      {"[]:53", "::", 53, false, "not an address"},
      {"2001:db8:::1", "2001:db8::1", 9, false, "not an address"},
      {"2001:db8::g", "2001:db8::", 9, false, "not an address"},
      {"fe80::1%eth0", "fe80::1", 9, false, "not an address"},
      {" ::1", "::1", 9, false, "not an address"},  // blanks are not removed
      {"[10.0.0.1]:53", "10.0.0.1", 53, false, "not an address"},
      {"255.255.255.255", "255.255.255.255", 9, false, "not an address"},
      {"010.000.000.0001", "10.0.0.1", 9, false, "not an address"},
      {"hello", "10.0.0.1", 9, false, "not an address"},
  };
  // One capture serves the whole loop; it is cleared at the start of each case so a case's
  // messages are judged alone.
  LogCapture log;
  for (const auto& c : cases) {
    log.Clear();
    IPAccessControl control;
    // Allow,Deny makes a client that matches nothing refused, which is what ties the result to the
    // entry.
    ASSERT_TRUE(control.SetOrder("Allow,Deny"));
    // The call reports success even when its only entry is skipped, so a bad entry leaves an empty
    // list and a message, not a failed set.
    EXPECT_TRUE(control.SetAllowList(c.entry));
    // Example for the /65 cases: the 65th bit is the top bit of the fifth group, clear in 7fff and
    // set in 8000, so only the first client lies inside. Port 0 in "[2001:db8::1]:0" matches a
    // client on port 53.
    EXPECT_EQ(Allowed(control, c.client, c.port), c.matches) << c.entry << " / " << c.client << ":" << c.port;
    // An entry that is taken writes nothing at all to the log.
    if (c.skipped == nullptr)
      EXPECT_EQ(log.Text(), "") << c.entry;
    else
      EXPECT_TRUE(log.Contains(std::string("Error: [")) &&
                  log.Contains(std::string("] Allow List entry \"") + c.entry + "\" skipped: " + c.skipped + "\n"))
          << c.entry << ": " << log.Text();
  }
  // The deny list names itself, and the good entries beside a bad one still apply.
  log.Clear();
  IPAccessControl control;
  control.SetDenyList("2001:db8::/33x,::1,127.0.0.1");
  EXPECT_TRUE(log.Contains("Deny List entry \"2001:db8::/33x\" skipped: bad prefix")) << log.Text();
  EXPECT_FALSE(Allowed(control, "::1", 1));
  EXPECT_FALSE(Allowed(control, "127.0.0.1", 1));
  // No order was set on this control. A client matching no entry is let through by default, so the
  // two refusals above come from the deny entries.
  EXPECT_TRUE(Allowed(control, "2001:db8::1", 1));
}

// The same lists and orders judge clients of both families; lists of IPv4 entries only give an
// IPv6 client what the order gives a client that matches no entry.
TEST(IPAccessControl, ClientsOfBothFamilies) {
  struct Case {
    const char* name;
    const char* allow;
    const char* deny;
    const char* order;
    const char* client;
    bool allowed;
  } cases[] = {
      {"Deny,Allow, empty lists, IPv6", nullptr, nullptr, "DenyAllow", "::1", true},
      {"Allow,Deny, empty lists, IPv6", nullptr, nullptr, "AllowDeny", "::1", false},
      {"IPv4 allow list, Allow,Deny refuses ::1", "10.0.0.0/8", nullptr, "Allow,Deny", "::1", false},
      {"IPv4 allow list, Allow,Deny allows 10.1.2.3", "10.0.0.0/8", nullptr, "Allow,Deny", "10.1.2.3", true},
      {"IPv4 deny-all, Deny,Allow lets IPv6 through", "192.168.1.5", "0.0.0.0/0", "Deny,Allow", "::1", true},
      {"deny ::1/128 refuses ::1", nullptr, "::1/128", "Deny,Allow", "::1", false},
      {"deny ::1/128 leaves 127.0.0.1", nullptr, "::1/128", "Deny,Allow", "127.0.0.1", true},
      {"deny ::1/128 leaves ::2", nullptr, "::1/128", "Deny,Allow", "::2", true},
      {"allow /32, deny /48: inside the /48", "2001:db8::/32", "2001:db8:1::/48", "Allow,Deny", "2001:db8:1::1", false},
      {"allow /32, deny /48: beside the /48", "2001:db8::/32", "2001:db8:1::/48", "Allow,Deny", "2001:db8:2::1", true},
      {"allow /32, deny /48: outside the /32", "2001:db8::/32", "2001:db8:1::/48", "Allow,Deny", "2001:db9::1", false},
      {"deny ::/0, allow one: the one", "2001:db8::5", "::/0", "Deny,Allow", "2001:db8::5", true},
      {"deny ::/0, allow one: others", "2001:db8::5", "::/0", "Deny,Allow", "2001:db8::6", false},
      {"deny ::/0 leaves IPv4", "2001:db8::5", "::/0", "Deny,Allow", "10.0.0.1", true},
      {"mapped client judged as IPv4: inside", "10.0.0.0/8", nullptr, "Allow,Deny", "::ffff:10.1.2.3", true},
      {"mapped client judged as IPv4: outside", "10.0.0.0/8", nullptr, "Allow,Deny", "::ffff:11.0.0.1", false},
      {"mapped client denied by its IPv4 entry", nullptr, "192.0.2.1", "Deny,Allow", "::ffff:192.0.2.1", false},
      {"mapped client is not under ::/0", nullptr, "::/0", "Deny,Allow", "::ffff:192.0.2.1", true},
      {"IPv4-compatible ::10.0.0.1 is IPv6", "10.0.0.1", nullptr, "Allow,Deny", "::10.0.0.1", false},
  };
  for (const auto& c : cases) {
    IPAccessControl control;
    control.SetAllowList(c.allow);
    control.SetDenyList(c.deny);
    ASSERT_TRUE(control.SetOrder(c.order)) << c.name;
    // A fixed port is used because no entry in this table names a port.
    EXPECT_EQ(Allowed(control, c.client, 4000), c.allowed) << c.name;
  }
  // A client of another family matches no entry either.
  sockaddr_un local;
  std::memset(&local, 0, sizeof(local));
  // Only the family is set; Allowed cannot build this address, so IsClientAllowed is called
  // directly.
  local.sun_family = AF_UNIX;
  IPAccessControl control;
  control.SetAllowList("::/0,0.0.0.0/0");
  control.SetOrder("AllowDeny");
  EXPECT_FALSE(control.IsClientAllowed(reinterpret_cast<const sockaddr*>(&local), 0));
  control.SetOrder("DenyAllow");
  control.SetDenyList("::/0,0.0.0.0/0");
  // With the same all-covering entries in the deny list, Deny,Allow lets the local client through,
  // because it matches neither list.
  EXPECT_TRUE(control.IsClientAllowed(reinterpret_cast<const sockaddr*>(&local), 0));
}

// The tables under the lists: many entries (so buckets fill and send entries on), every one found
// with its port, absent keys not found, a second Set replaces the port.
template <typename Key, typename Make>
void CheckAddressMap(Make make) {
  AddressMap<Key> map;
  // Large enough that many keys share buckets; the loop at the end checks as many absent keys
  // again.
  const uint32_t n = 50000;
  // Every third key gets port 0, the rest get a port from 1000 to 1006. For example, i = 3 gets 0
  // and i = 1 gets 1001.
  for (uint32_t i = 0; i < n; ++i) map.Set(make(i), static_cast<uint16_t>(i % 3 == 0 ? 0 : 1000 + i % 7));
  ASSERT_EQ(map.Size(), n);
  // Setting half the keys again with their own ports must replace them, not add them, so the size
  // stays at n.
  for (uint32_t i = 0; i < n; i += 2) map.Set(make(i), static_cast<uint16_t>(i % 3 == 0 ? 0 : 1000 + i % 7));
  ASSERT_EQ(map.Size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t port = static_cast<uint16_t>(1000 + i % 7);
    ASSERT_TRUE(map.Matches(make(i), port)) << i;
    // Port 0 matches any port, so Matches(key, 1) holds only for keys set with 0. Key 3 matches
    // both 1003 and 1, while key 1 matches 1001 but not 1.
    ASSERT_EQ(map.Matches(make(i), 1), i % 3 == 0) << i;
  }
  // These keys were never set, so even a lookup with port 0 finds nothing.
  for (uint32_t i = n; i < 2 * n; ++i) ASSERT_FALSE(map.Matches(make(i), 0)) << i;
  // Replacing key 1's port 1001 with 0 makes it match any port, including 1.
  map.Set(make(1), 0);
  EXPECT_TRUE(map.Matches(make(1), 1));
  size_t seen = 0;
  // ForEach visits each stored key once, so re-setting keys and replacing a port left exactly n
  // entries.
  map.ForEach([&](const Key&, uint16_t) { ++seen; });
  EXPECT_EQ(seen, n);
  map.Clear();
  EXPECT_TRUE(map.Empty());
  EXPECT_FALSE(map.Matches(make(1), 1));
}

TEST(IPAccessControl, AddressMaps) {
  // Keys that differ only in a few bits, as the addresses of one network do.
  CheckAddressMap<uint32_t>([](uint32_t i) { return 0x0A000000u + i * 256; });
  // The first member is fixed and the second counts, so the keys differ only in the second member.
  CheckAddressMap<IPv6Key>([](uint32_t i) { return IPv6Key{0x20010db800000000ull, i}; });
  // Here the counter is ORed into the low bits of the first member and the second member is zero,
  // so the keys differ only in the first member.
  CheckAddressMap<IPv6Key>([](uint32_t i) { return IPv6Key{0x20010db800000000ull | i, 0}; });
}

TEST(IPAccessControl, SetOrderTexts) {
  struct Case {
    const char* text;
    bool accepted;
    bool allowDeny;
  } cases[] = {
      {"allowdeny", true, true},    {"Allow, Deny", true, true},  {"ALLOW,DENY", true, true},
      {"denyallow", true, false},   {"Deny,Allow", true, false},  {"deny, allow", true, false},
      {"allow deny", false, false}, {"allow;deny", false, false}, {"", false, false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    IPAccessControl control;
    // The starting order is the opposite of the one the text names, so an accepted text is seen to
    // change it.
    bool initial = !c.allowDeny;
    ASSERT_TRUE(control.SetOrder(initial ? "AllowDeny" : "DenyAllow"));
    EXPECT_EQ(control.SetOrder(c.text), c.accepted) << (c.text ? c.text : "(null)");
    // A rejected text, null and empty included, leaves the starting order. For example, "allow
    // deny" keeps AllowDeny, because a blank alone does not separate the two words while a comma
    // with blanks after it does.
    EXPECT_EQ(control.AllowDenyOrder(), c.accepted ? c.allowDeny : initial) << (c.text ? c.text : "(null)");
  }
}

TEST(IPAccessControl, EmptyTextEmptiesTheList) {
  IPAccessControl control;
  control.SetDenyList("127.0.0.1");
  EXPECT_FALSE(control.IsAllowed(Ip("127.0.0.1"), 5));
  // An empty text clears the list. With no order set, the client that matched nothing is then
  // allowed again.
  control.SetDenyList("");
  EXPECT_TRUE(control.IsAllowed(Ip("127.0.0.1"), 5));
}

TEST(IPAccessControl, ListFilesAreReadIn24CharacterPieces) {
  std::string dir = MakeTempDir();
  // The first line is 8 + 1 + 17 = 26 characters: pieces "10.0.0.1 ..." of 24, then "17".
  // "10.0.0.1,10.0.0.2,10.0.0" is one piece and one (unconvertible) entry.
  WriteFile(dir + "/allow.txt",
            "1.1.1.1\r\n"
            "\n"
            "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4\n"
            "                        2.2.2.2\n"
            "192.168.0.0/16:53\r\n");
  IPAccessControl control;
  control.SetOrder("AllowDeny");
  // Verbose mode is what makes the load write its "Loading ... from file" line.
  control.SetVerbose(true);
  LogCapture log;
  // True loads the allow list; false loads the deny list, as the messages further down show.
  ASSERT_TRUE(control.LoadListFile((dir + "/allow.txt").c_str(), true));
  EXPECT_TRUE(log.Contains("Loading Allow List from file " + dir + "/allow.txt...")) << log.Text();
  struct Check {
    const char* client;
    uint16_t port;
    bool allowed;
  } checks[] = {
      {"1.1.1.1", 1, true},      {"10.0.0.1", 1, false},  {"10.0.0.2", 1, false},
      {"10.0.0.3", 1, false},    {"2.2.2.2", 1, true},    {"192.168.7.7", 53, true},
      {"192.168.7.7", 54, false},
  };
  for (const auto& c : checks)
    EXPECT_EQ(control.IsAllowed(Ip(c.client), c.port), c.allowed) << c.client << ":" << c.port;

  // A file that does not open leaves the list as it was.
  log.Clear();
  EXPECT_FALSE(control.LoadListFile((dir + "/none.txt").c_str(), true));
  // Error 2 is the errno value for a file that does not exist (ENOENT), and the allow list keeps
  // what the earlier file gave.
  EXPECT_TRUE(log.Contains("Unable to load Allow List from file " + dir + "/none.txt (error 2)")) << log.Text();
  EXPECT_TRUE(control.IsAllowed(Ip("1.1.1.1"), 1));
  // An empty name fails before any file is opened, and the message names the deny list because the
  // second argument is false.
  EXPECT_FALSE(control.LoadListFile("", false));
  EXPECT_TRUE(log.Contains("Deny List filename is empty")) << log.Text();

  WriteFile(dir + "/deny.txt", "1.1.1.1\n");
  ASSERT_TRUE(control.LoadListFile((dir + "/deny.txt").c_str(), false));
  EXPECT_FALSE(control.IsAllowed(Ip("1.1.1.1"), 1));
  EXPECT_TRUE(control.IsAllowed(Ip("2.2.2.2"), 1));
  RemoveTree(dir);
}

// IPv6 entries are longer than a file piece: a line that holds one is taken whole, while other
// long lines keep their pieces.
TEST(IPAccessControl, ListFilesHoldIPv6Lines) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/allow.txt",
            "2001:db8:85a3:8d3:1319:8a2e:370:7348\n"           // 36 characters, one entry
            "[2001:db8:85a3:8d3:1319:8a2e:370:7349]:5353\r\n"   // with a port and CRLF
            "[2001:0db8:0000:0000:0000:0000:0000:0000]/48:53\n"  // a network with a port
            "::1\n"
            "2001:0db8:0000:0000:0000:0000:0000:0001/129\n"     // bad: one message, no pieces
            "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4\n"             // pieces, as before
            "::ffff:192.168.100.200\n"
            "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.254/128]:65535");  // longest form, no line end
  IPAccessControl control;
  control.SetOrder("AllowDeny");
  LogCapture log;
  // The file holds IPv6, mapped, pieced IPv4 and bad lines together. The load still succeeds,
  // because bad lines only leave messages.
  ASSERT_TRUE(control.LoadListFile((dir + "/allow.txt").c_str(), true));
  struct Check {
    const char* client;
    uint16_t port;
    bool allowed;
  } checks[] = {
      {"2001:db8:85a3:8d3:1319:8a2e:370:7348", 1, true},
      {"2001:db8:85a3:8d3:1319:8a2e:370:7349", 5353, true},
      {"2001:db8:85a3:8d3:1319:8a2e:370:7349", 53, false},
      {"2001:db8:0:ffff::1", 53, true},
      {"2001:db8:1::1", 53, false},
      {"::1", 1, true},
      {"2001:db8::1", 1, false},
      {"1.2.3.4", 1, false},  // no piece of the bad line became an entry
      {"10.0.0.1", 1, false},
      {"192.168.100.200", 1, true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 65535, true},
  };
  for (const auto& c : checks)
    EXPECT_EQ(Allowed(control, c.client, c.port), c.allowed) << c.client << ":" << c.port;
  EXPECT_TRUE(log.Contains("Allow List entry \"2001:0db8:0000:0000:0000:0000:0000:0001/129\" skipped: bad prefix\n"))
      << log.Text();
  // The IPv4 comma line is still cut at 24 characters, unlike the bad IPv6 line before it, which
  // gave a single message for its whole text.
  EXPECT_TRUE(log.Contains("Allow List entry \"10.0.0.1,10.0.0.2,10.0.0\" skipped: not an address\n")) << log.Text();
  RemoveTree(dir);
}

TEST(IPAccessControl, Print) {
  IPAccessControl control;
  control.SetAllowList("10.0.0.1:53,10.0.0.0/8");
  control.SetOrder("allow,deny");
  LogCapture log;
  // Only a list with entries gets a section, so the empty deny list prints nothing. The order text
  // set in lower case is printed as "Allow,Deny".
  control.Print();
  EXPECT_EQ(log.Text(),
            "\nAccess allowed from IP:\n"
            "  10.0.0.1:53 ALLOWED\n"
            "  10.0.0.0/8 ALLOWED\n"
            "\n"
            "Access from IP Allow-Deny order: Allow,Deny\n");
  log.Clear();
  control.SetAllowList(nullptr);
  control.SetDenyList("0.0.0.0/0:53");
  control.SetOrder("deny,allow");
  control.Print();
  EXPECT_EQ(log.Text(),
            "\nAccess denied from IP:\n"
            "  0.0.0.0/0:53 DENIED\n"
            "\n"
            "Access from IP Allow-Deny order: Deny,Allow\n");
  // IPv4 entries first, then IPv6 ones in brackets, exact before networks; a mapped entry is IPv4.
  log.Clear();
  // "2001:DB8:0:0::/32" prints as "[2001:db8::]/32", lower case with its zero groups compressed.
  // The mapped entry prints as plain IPv4, and the deny list text replaces the previous entries.
  control.SetDenyList("[2001:db8::1]:53,2001:DB8:0:0::/32,::ffff:10.0.0.1,[2001:db8::]/48:5353");
  control.Print();
  EXPECT_EQ(log.Text(),
            "\nAccess denied from IP:\n"
            "  10.0.0.1 DENIED\n"
            "  [2001:db8::1]:53 DENIED\n"
            "  [2001:db8::]/32 DENIED\n"
            "  [2001:db8::]/48:5353 DENIED\n"
            "\n"
            "Access from IP Allow-Deny order: Deny,Allow\n");
}

TEST(IPAccessControl, ReloadReadsTheListFilesAgainAndLeavesTextListsAlone) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/deny.txt", "192.0.2.1\n");
  IPAccessControl control;
  // The deny list comes from a file and the allow list from a text, so a reload has exactly one
  // list to read again.
  ASSERT_TRUE(control.LoadListFile((dir + "/deny.txt").c_str(), false));
  control.SetAllowList("198.51.100.1");
  EXPECT_FALSE(Allowed(control, "192.0.2.1", 1000));
  EXPECT_TRUE(Allowed(control, "192.0.2.2", 1000));
  WriteFile(dir + "/deny.txt", "192.0.2.2\n");
  EXPECT_FALSE(Allowed(control, "192.0.2.1", 1000)) << "nothing changes before the reload";
  // The return value counts the lists that were read again from their files.
  EXPECT_EQ(control.ReloadListFiles(), 1) << "the allow list came from a text";
  EXPECT_TRUE(Allowed(control, "192.0.2.1", 1000));
  EXPECT_FALSE(Allowed(control, "192.0.2.2", 1000));
  // A file that cannot be read keeps the list it gave.
  RemoveTree(dir);
  {
    LogCapture log;
    EXPECT_EQ(control.ReloadListFiles(), 0);
  }
  EXPECT_FALSE(Allowed(control, "192.0.2.2", 1000));
  // A list set from a text afterwards is no longer read from the file.
  control.SetDenyList(nullptr);
  EXPECT_EQ(control.ReloadListFiles(), 0);
  EXPECT_TRUE(Allowed(control, "192.0.2.2", 1000));
}

}  // namespace
