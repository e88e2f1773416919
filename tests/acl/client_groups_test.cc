// Client groups: the network entries, the lookup of a client's group (longest prefix, ports, both
// families), the group settings of a settings text (blocks, files, URLs from the real HTTP test
// server), the database-style application over the file's groups, reloads and the messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acl/client_groups.h"
#include "config/settings_file.h"
#include "test_support.h"

namespace {

using test_support::LogCapture;

sockaddr_storage Client(const char* address, uint16_t port = 40000) {
  sockaddr_storage ss{};
  if (std::strchr(address, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, address, &in6->sin6_addr), 1) << address;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, address, &in->sin_addr), 1) << address;
  }
  return ss;
}

// The cast every lookup needs, since Find and Judge take a sockaddr pointer.
const sockaddr* Addr(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

TEST(ClientNetwork, EntriesOfTheIpListSyntax) {
  struct Case {
    const char* entry;
    const char* text;  // the network read, or null when refused
    const char* why;
  } cases[] = {
      // IPv4
      {"192.0.2.7", "192.0.2.7/32", nullptr},
      {"  192.0.2.0/24  ", "192.0.2.0/24", nullptr},
      {"192.0.2.77/24", "192.0.2.0/24", nullptr},
      {"10.0.0.0/8:5353", "10.0.0.0/8:5353", nullptr},
      {"192.0.2.7:53", "192.0.2.7/32:53", nullptr},
      {":53", "0.0.0.0/0:53", nullptr},
      {"0.0.0.0/0", "0.0.0.0/0", nullptr},
      {"10.1", "10.0.0.1/32", nullptr},  // the short forms inet_aton reads
      {"192.0.2.0/33", nullptr, "bad prefix"},
      {"192.0.2.0/x", nullptr, "bad prefix"},
      {"192.0.2.0/", nullptr, "bad prefix"},
      {"192.0.2.7:65536", nullptr, "bad port"},
      {"192.0.2.7:", nullptr, "bad port"},
      {"192.0.2.300", nullptr, "not an address"},
      {"255.255.255.255", nullptr, "not an address"},
      {"192.0.2.7 x", nullptr, "not an address"},
      {"host.example", nullptr, "not an address"},
      {"", nullptr, "empty"},
      {"   ", nullptr, "empty"},
      // IPv6
      {"2001:db8::1", "2001:db8::1/128", nullptr},
      {"2001:db8::77/32", "2001:db8::/32", nullptr},
      {"[2001:db8::1]", "2001:db8::1/128", nullptr},
      {"[2001:db8::]/48:53", "[2001:db8::]/48:53", nullptr},
      {"[2001:db8::/48]:53", "[2001:db8::]/48:53", nullptr},
      {"[2001:db8::1]:53", "[2001:db8::1]/128:53", nullptr},
      {"::/0", "::/0", nullptr},
      {"::1", "::1/128", nullptr},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24", nullptr},  // IPv4-mapped: the IPv4 network
      {"[::ffff:192.0.2.7]:53", "192.0.2.7/32:53", nullptr},
      {"::ffff:0:0/80", "::/80", nullptr},  // wider than the mapped space: stays IPv6
      {"2001:db8::/129", nullptr, "bad prefix"},
      {"[2001:db8::1]:x", nullptr, "bad port"},
      {"[2001:db8::1", nullptr, "not an address"},
      {"[2001:db8::1]x", nullptr, "not an address"},
      {"2001:db8::g", nullptr, "not an address"},
      {"[]:53", nullptr, "not an address"},
  };
  // A fresh network for every entry, so nothing left by a refused entry carries into the next.
  for (const Case& c : cases) {
    ClientNetwork n;
    const char* why = ParseClientNetwork(c.entry, &n);
    if (c.text != nullptr) {
      // An accepted entry must give no reason; the reason is printed so an unexpected refusal says
      // why.
      EXPECT_EQ(why, nullptr) << c.entry << ": " << (why ? why : "");
      EXPECT_EQ(n.Text(), c.text) << c.entry;
    } else {
      // ASSERT stops the test at a refused entry that gives no reason, before its reason is
      // compared.
      ASSERT_NE(why, nullptr) << c.entry;
      EXPECT_STREQ(why, c.why) << c.entry;
    }
  }
}

TEST(ClientNetworkIndex, MostSpecificNetworkWins) {
  // A few networks are tried one by one, many are looked up by prefix: the same answers both ways.
 for (int filler : {0, 40}) {
  // Labels every failure with the filler count it happened under.
  SCOPED_TRACE(filler);
  ClientNetworkIndex index;
  // Each k adds one IPv4 /24 and one IPv6 /64 in group 99, so filler 40 adds 80 networks that the
  // cases below must not hit.
  for (int k = 0; k < filler; ++k) {
    ClientNetwork far;
    ASSERT_EQ(ParseClientNetwork("100.64." + std::to_string(k) + ".0/24", &far), nullptr);
    ASSERT_TRUE(index.Add(far, 99, nullptr));
    ASSERT_EQ(ParseClientNetwork("2001:db8:ffff:" + std::to_string(k) + "::/64", &far), nullptr);
    ASSERT_TRUE(index.Add(far, 99, nullptr));
  }
  struct Net {
    const char* entry;
    uint32_t group;
  } nets[] = {
      {"10.0.0.0/8", 0},          {"10.1.0.0/16", 1},   {"10.1.2.3", 2},         {"10.1.2.0/24:53", 3},
      {"2001:db8::/32", 4},       {"2001:db8:1::/48", 5}, {"[2001:db8:1::]/48:53", 6}, {"::ffff:172.16.0.0/108", 7},
  };
  for (const Net& n : nets) {
    ClientNetwork network;
    ASSERT_EQ(ParseClientNetwork(n.entry, &network), nullptr) << n.entry;
    // The eight networks all differ, so each Add must succeed.
    ASSERT_TRUE(index.Add(network, n.group, nullptr)) << n.entry;
  }
  struct Case {
    const char* client;
    uint16_t port;
    int64_t group;
  } cases[] = {
      {"10.9.9.9", 1000, 0},   {"10.1.9.9", 1000, 1},  {"10.1.2.3", 1000, 2},     {"10.1.2.3", 53, 2},
      {"10.1.2.4", 53, 3},     {"10.1.2.4", 54, 1},    {"11.0.0.1", 53, -1},      {"2001:db8:2::1", 53, 4},
      {"2001:db8:1::1", 54, 5}, {"2001:db8:1::1", 53, 6}, {"2001:db9::1", 53, -1}, {"172.16.5.5", 1, 7},
      {"172.32.0.1", 1, -1},
      // IPv4 clients on a dual-stack socket come as IPv4-mapped IPv6 addresses.
      {"::ffff:10.1.2.3", 1000, 2}, {"::ffff:172.16.5.5", 1, 7}, {"::ffff:11.0.0.1", 1, -1},
  };
  for (const Case& c : cases) {
    sockaddr_storage client = Client(c.client, c.port);
    // The outer loop asks every case both with and without the filler networks.
    EXPECT_EQ(index.Find(Addr(client)), c.group) << c.client << " port " << c.port;
  }
  sockaddr_storage farClient = Client("100.64.7.9");
  EXPECT_EQ(index.Find(Addr(farClient)), filler > 7 ? 99 : -1);
 }
}

TEST(ClientNetworkIndex, OneNetworkBelongsToOneGroup) {
  ClientNetworkIndex index;
  ClientNetwork a, b, c;
  ASSERT_EQ(ParseClientNetwork("192.0.2.0/24", &a), nullptr);
  // Host bits are cleared, so b equals a.
  ASSERT_EQ(ParseClientNetwork("192.0.2.99/24", &b), nullptr);  // the same network
  ASSERT_EQ(ParseClientNetwork("192.0.2.0/24:53", &c), nullptr);  // the same network, one port
  EXPECT_TRUE(index.Add(a, 3, nullptr));
  // The same network added again to the group that holds it succeeds.
  EXPECT_TRUE(index.Add(b, 3, nullptr));
  uint32_t owner = 99;
  // Another group cannot take it: Add fails and reports the holder, 3, through the pointer.
  EXPECT_FALSE(index.Add(b, 4, &owner));
  EXPECT_EQ(owner, 3u);
  // The port-bound form is a different network, so another group may hold it.
  EXPECT_TRUE(index.Add(c, 4, nullptr));
  EXPECT_TRUE(ClientNetworkIndex().Empty());
  EXPECT_FALSE(index.Empty());
}

// Names are split after a case-insensitive "Group." prefix at the last dot: "Group.x.y.Networks"
// gives group "x.y" and key "Networks", a name with no further dot is all group with an empty key,
// and "Groups." or a bare "Group" is no group setting.
TEST(ClientGroupNames, SettingNamesSplit) {
  struct Case {
    const char* name;
    bool group;
    const char* groupName;
    const char* key;
  } cases[] = {
      {"Group.kids.Networks", true, "kids", "Networks"},
      {"group.Kids.deniedurl", true, "Kids", "deniedurl"},
      {"GROUP.a-b_c.DeniedFile", true, "a-b_c", "DeniedFile"},
      {"Group.kids", true, "kids", ""},
      {"Group.", true, "", ""},
      {"Group.x.y.Networks", true, "x.y", "Networks"},
      {"Groups.kids.Networks", false, "", ""},
      {"Group", false, "", ""},
      {"DeniedDomains", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view group, key;
    ASSERT_EQ(SplitGroupSettingName(c.name, &group, &key), c.group) << c.name;
    // The outputs are checked only for names that are group settings.
    if (!c.group) continue;
    EXPECT_EQ(group, c.groupName) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
  }
}

// The suite supplies server_, the HTTP server the group URLs are fetched from; each test gets its
// own temporary directory for list files, removed afterwards.
class ClientGroupsTest : public test_support::HttpServerSuite {
 protected:
  void SetUp() override { dir_ = test_support::MakeTempDir(); }
  void TearDown() override { test_support::RemoveTree(dir_); }

  // The text goes through the same reader as a settings file, the read must succeed, and the
  // result is what ClientGroups::Apply returns for the map; reload selects the key-by-key
  // application.
  static bool Apply(ClientGroups& groups, const std::string& text, bool reload = false) {
    SettingsMap map;
    EXPECT_TRUE(ReadSettingsText(text, "", map));
    return groups.Apply(map, reload);
  }
  // The group name of a client, "" for none.
  static std::string GroupOf(const ClientGroups& groups, const char* client, uint16_t port = 40000) {
    sockaddr_storage ss = Client(client, port);
    auto g = groups.Find(Addr(ss));
    return g ? g->Name() : "";
  }
  // A client in no group is never denied by group lists.
  static bool Denied(const ClientGroups& groups, const char* client, const char* name) {
    sockaddr_storage ss = Client(client);
    auto g = groups.Find(Addr(ss));
    return g && g->Denied().IsDenied(name);
  }
  // A client in no group is always allowed; in a group, its allowed list decides.
  static bool Allowed(const ClientGroups& groups, const char* client, const char* name) {
    sockaddr_storage ss = Client(client);
    auto g = groups.Find(Addr(ss));
    return !g || g->Allowed().IsAllowed(name);
  }

  std::string dir_;
  // Catches the log lines, so failure messages and Print output can be checked.
  LogCapture log_;
};

TEST_F(ClientGroupsTest, GroupsFromBlocksFilesAndUrls) {
  // The guests' allowed list is a local file and the kids' denied list is served over HTTP, so
  // both kinds of source are read.
  test_support::WriteFile(dir_ + "/guests-allowed.txt", "wiki.example\nnews.example\n");
  server_->Serve("kids.txt", "games.example\nvideo.example\n");
  // The text mixes the block form, the "=" form and the space form, and spells "Group" and
  // "guests" in different cases.
  const std::string text =
      "<Group.kids.Networks>\n"
      "127.0.0.2\n"
      "192.168.10.0/24, 2001:db8:10::/64\n"
      "</Group.kids.Networks>\n"
      "Group.kids.DeniedUrl " + server_->Url("kids.txt") + "\n"
      "Group.Guests.Networks = 192.168.99.0/24\n"
      "GROUP.guests.AllowedFile " + dir_ + "/guests-allowed.txt\n"
      "<group.guests.DeniedDomains>\n"
      "ads.example\n"
      "</group.guests.DeniedDomains>\n"
      "Group.office.Networks 192.168.0.0/16\n";
  ClientGroups groups;
  EXPECT_TRUE(groups.Empty());
  ASSERT_TRUE(Apply(groups, text)) << log_.Text();
  // Three groups: "Guests" and "guests" name the same one.
  EXPECT_EQ(groups.Count(), 3u);
  EXPECT_FALSE(groups.Empty());

  // Names as first spelled in the map (which orders names without regard to case).
  EXPECT_EQ(GroupOf(groups, "127.0.0.2"), "kids");
  EXPECT_EQ(GroupOf(groups, "192.168.10.20"), "kids");
  EXPECT_EQ(GroupOf(groups, "2001:db8:10::5"), "kids");
  EXPECT_EQ(GroupOf(groups, "192.168.99.1"), "guests");
  EXPECT_EQ(GroupOf(groups, "192.168.1.1"), "office");
  EXPECT_EQ(GroupOf(groups, "127.0.0.1"), "");
  EXPECT_EQ(GroupOf(groups, "::1"), "");

  struct Case {
    const char* client;
    const char* name;
    bool denied;
    bool allowed;
  } cases[] = {
      {"192.168.10.20", "games.example", true, true},
      {"192.168.10.20", "www.video.example", true, true},
      {"192.168.10.20", "wiki.example", false, true},
      {"192.168.99.1", "ads.example", true, false},
      {"192.168.99.1", "wiki.example", false, true},
      {"192.168.99.1", "en.news.example", false, true},
      {"192.168.99.1", "games.example", false, false},
      {"192.168.1.1", "games.example", false, true},  // office: no lists of its own
      {"127.0.0.1", "games.example", false, true},    // no group
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Denied(groups, c.client, c.name), c.denied) << c.client << " " << c.name;
    EXPECT_EQ(Allowed(groups, c.client, c.name), c.allowed) << c.client << " " << c.name;
    // The pipeline's question: one visit, the allowed list asked only for names not denied.
    sockaddr_storage ss = Client(c.client);
    // Judge answers for one client and name at once; its fields must agree with the separate
    // lookups above.
    GroupVerdict v;
    groups.Judge(Addr(ss), c.name, &v);
    EXPECT_EQ(v.inGroup, GroupOf(groups, c.client) != "") << c.client;
    EXPECT_EQ(std::string(v.group), GroupOf(groups, c.client)) << c.client;
    EXPECT_EQ(v.denied, c.denied) << c.client << " " << c.name;
    // notAllowed is set only for a name the allowed list refuses and the denied list does not
    // hold, as games.example for guests.
    EXPECT_EQ(v.notAllowed, !c.denied && !c.allowed) << c.client << " " << c.name;
  }
  // The kids' URL was fetched once, at Apply; none of the lookups fetched it again.
  EXPECT_EQ(server_->Requests(), std::vector<std::string>{"/kids.txt"});

  log_.Clear();
  groups.Print();
  const std::string printed = log_.Text();
  // Guests print their networks, then the allowed list with its count and ALLOWED marks, then the
  // denied list with DENIED.
  EXPECT_NE(printed.find("\nClient group guests: 192.168.99.0/24\n\n2 group guests domains:\nwiki.example ALLOWED\n"
                         "news.example ALLOWED\n\n1 group guests domains:\nads.example DENIED\n"),
            std::string::npos)
      << printed;
  // Networks print in normal form, a single address as /32, in the order given.
  EXPECT_NE(printed.find("\nClient group kids: 127.0.0.2/32, 192.168.10.0/24, 2001:db8:10::/64\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("\nClient group office: 192.168.0.0/16\n"), std::string::npos) << printed;
}

TEST_F(ClientGroupsTest, ReloadReadsTheGroupsFilesAndUrlsAgain) {
  const std::string file = dir_ + "/deny.txt";
  // The denied list starts as one.example.
  test_support::WriteFile(file, "one.example\n");
  server_->Serve("allow-a.txt", "a.example\n");
  server_->Serve("allow-b.txt", "b.example\n");
  ClientGroups groups;
  // Two allowed URLs in one value, separated by a comma.
  ASSERT_TRUE(Apply(groups, "Group.g.Networks 10.0.0.0/8\nGroup.g.DeniedFile " + file +
                                "\nGroup.g.AllowedUrl " + server_->Url("allow-a.txt") + "," +
                                server_->Url("allow-b.txt") + "\n"))
      << log_.Text();
  EXPECT_TRUE(Denied(groups, "10.1.1.1", "one.example"));
  EXPECT_TRUE(Allowed(groups, "10.1.1.1", "a.example"));
  // Only the first allowed URL is in force, so b.example is refused.
  EXPECT_FALSE(Allowed(groups, "10.1.1.1", "b.example"));

  test_support::WriteFile(file, "two.example\n");
  // Reload reads the file again: one.example goes, two.example comes.
  groups.Reload();
  EXPECT_FALSE(Denied(groups, "10.1.1.1", "one.example"));
  EXPECT_TRUE(Denied(groups, "10.1.1.1", "two.example"));
  // The allowed URLs take turns, as the global allowed list's do.
  EXPECT_TRUE(Allowed(groups, "10.1.1.1", "b.example"));
  // After the reload the second URL is in force and a.example is refused.
  EXPECT_FALSE(Allowed(groups, "10.1.1.1", "a.example"));
}

// A group's DeniedUrl takes several URLs, merged: hosts and adblock lists, whose exceptions undo
// the names of the group's other lists only (the global lists are another scope).
TEST_F(ClientGroupsTest, AGroupsDeniedUrlsAreMergedWithTheirExceptions) {
  server_->Serve("g-hosts.txt", "127.0.0.1 localhost\n0.0.0.0 games.example\n0.0.0.0 chat.example\n");
  // A comment line, a block rule for video.example and an exception for homework.chat.example.
  server_->Serve("g-adblock.txt", "! kids\n||video.example^\n@@||homework.chat.example^\n");
  ClientGroups groups;
  ASSERT_TRUE(Apply(groups, "Group.kids.Networks 192.168.10.0/24\n<Group.kids.DeniedUrl>\n" + server_->Url("g-hosts.txt") +
                                "\n" + server_->Url("g-adblock.txt") + "\n</Group.kids.DeniedUrl>\n"))
      << log_.Text();
  struct Case {
    const char* name;
    bool denied;
  } cases[] = {{"games.example", true},          {"www.video.example", true}, {"chat.example", true},
               {"homework.chat.example", false}, {"localhost", false},        {"other.example", false}};
  // homework.chat.example is not denied although chat.example is: the exception from one URL
  // undoes a name from the other.
  for (const auto& c : cases) EXPECT_EQ(Denied(groups, "192.168.10.5", c.name), c.denied) << c.name;
  auto group = groups.Groups();
  ASSERT_EQ(group.size(), 1u);
  // Both URLs stay sources of the one denied list, with one exception line counted.
  EXPECT_EQ(group[0]->Denied().Sources().size(), 2u);
  EXPECT_EQ(group[0]->Denied().LineCounts().exceptions, 1u);
}

TEST_F(ClientGroupsTest, DatabaseRowsChangeTheFilesGroupsKeyByKey) {
  ClientGroups groups;
  // kids gets a network, a denied and an allowed list; guests a network and a denied list.
  ASSERT_TRUE(Apply(groups,
                    "Group.kids.Networks 10.1.0.0/16\nGroup.kids.DeniedDomains games.example\n"
                    "Group.kids.AllowedDomains school.example,games.example\n"
                    "Group.guests.Networks 10.2.0.0/16\nGroup.guests.DeniedDomains ads.example\n"));
  // The rows name one setting of kids and a new group; guests and the kids' allowed list stay.
  ASSERT_TRUE(Apply(groups, "group.KIDS.DeniedDomains video.example\nGroup.lab.Networks 10.3.0.0/16\n", true))
      << log_.Text();
  // kids, guests and the new lab.
  EXPECT_EQ(groups.Count(), 3u);
  // The row's "KIDS" reaches kids, since group names are matched without regard to case, and its
  // DeniedDomains replaces the old list: games.example is no longer denied.
  EXPECT_TRUE(Denied(groups, "10.1.0.1", "video.example"));
  EXPECT_FALSE(Denied(groups, "10.1.0.1", "games.example"));
  // The allowed list the row did not name is kept.
  EXPECT_TRUE(Allowed(groups, "10.1.0.1", "school.example"));
  EXPECT_FALSE(Allowed(groups, "10.1.0.1", "wiki.example"));
  EXPECT_TRUE(Denied(groups, "10.2.0.1", "ads.example"));
  EXPECT_EQ(GroupOf(groups, "10.3.0.1"), "lab");
  EXPECT_EQ(GroupOf(groups, "10.1.0.1"), "kids");
  // A row that moves a group's networks.
  ASSERT_TRUE(Apply(groups, "Group.guests.Networks 10.9.0.0/16\n", true));
  EXPECT_EQ(GroupOf(groups, "10.2.0.1"), "");
  EXPECT_EQ(GroupOf(groups, "10.9.0.1"), "guests");
  EXPECT_TRUE(Denied(groups, "10.9.0.1", "ads.example"));

  // Applying a file again (not a reload) makes the groups exactly those of the file.
  ASSERT_TRUE(Apply(groups, "Group.other.Networks 10.4.0.0/16\n"));
  // Only the group named in this text remains.
  EXPECT_EQ(groups.Count(), 1u);
  EXPECT_EQ(GroupOf(groups, "10.1.0.1"), "");
  // An empty text leaves no groups at all.
  ASSERT_TRUE(Apply(groups, ""));
  EXPECT_TRUE(groups.Empty());
  EXPECT_EQ(GroupOf(groups, "10.4.0.1"), "");
}

TEST_F(ClientGroupsTest, BadGroupSettingsStopWithTheirMessage) {
  struct Case {
    const char* text;
    const char* reason;
    const char* message;
  } cases[] = {
      {"Group.kids.Networks 10.0.0.0/33\n", "Group kids network \"10.0.0.0/33\": bad prefix",
       "Unable to set Group.kids.Networks=10.0.0.0/33"},
      {"Group.kids.Networks 10.0.0.0/8, nowhere\n", "Group kids network \"nowhere\": not an address",
       "Unable to set Group.kids.Networks=10.0.0.0/8, nowhere"},
      {"Group.kids.DeniedDomains a.example\n", "Group kids has no client network",
       "Unable to set Group.kids.Networks="},
      {"Group.kids.Networks ,\n", "Group kids has no client network", "Unable to set Group.kids.Networks="},
      {"Group.kids.Networks 10.0.0.0/8\nGroup.kids.Denied a.example\n", "Group kids: unknown setting \"Denied\"",
       "Unable to set Group.kids.Denied=a.example"},
      {"Group.kids.Networks 10.0.0.0/8\nGroup.kids=x\n", "Group kids: unknown setting \"\"",
       "Unable to set Group.kids=x"},
      {"Group.a.b.Networks 10.0.0.0/8\n", "Group name \"a.b\" is not valid", "Unable to set Group.a.b.Networks=10.0.0.0/8"},
      {"Group..Networks 10.0.0.0/8\n", "Group name \"\" is not valid", "Unable to set Group..Networks=10.0.0.0/8"},
      {"Group.abcdefghijabcdefghijabcdefghijabc.Networks 10.0.0.0/8\n", "is not valid: 1 to 32 letters",
       "Unable to set Group.abcdefghijabcdefghijabcdefghijabc.Networks=10.0.0.0/8"},
      {"Group.a.Networks 10.0.0.0/8\nGroup.b.Networks 10.0.0.1/8\n", "Groups a and b both hold the client network 10.0.0.0/8",
       "Unable to set Group.b.Networks=10.0.0.0/8"},
      {"Group.a.Networks 10.0.0.0/8\nGroup.a.DeniedFile /nonexistent/deny.txt\n",
       "Unable to load file /nonexistent/deny.txt (error 2)", "Unable to set Group.a.DeniedFile=/nonexistent/deny.txt"},
      {"Group.a.Networks 10.0.0.0/8\nGroup.a.AllowedUrl http://127.0.0.1:1/x\n", "InternetOpenUrl failed with error",
       "Unable to set Group.a.AllowedUrl=http://127.0.0.1:1/x"},
  };
  for (const Case& c : cases) {
    ClientGroups groups;
    // A valid group applied first, to show that the failed text changes nothing.
    ASSERT_TRUE(Apply(groups, "Group.before.Networks 172.16.0.0/12\n"));
    log_.Clear();
    EXPECT_FALSE(Apply(groups, c.text)) << c.text;
    const std::string text = log_.Text();
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.text << "\n" << text;
    // The "] " ties the message to the end of the timestamp prefix.
    EXPECT_NE(text.find(std::string("] ") + c.message + "\n"), std::string::npos) << c.text << "\n" << text;
    // Nothing of a failed application is in force: the groups before it stay.
    EXPECT_EQ(GroupOf(groups, "172.16.0.1"), "before") << c.text;
    EXPECT_EQ(GroupOf(groups, "10.0.0.1"), "") << c.text;
  }
}

TEST_F(ClientGroupsTest, UserAgentReachesTheGroupsFetches) {
  server_->Serve("agent.txt", "x.example\n");
  ClientGroups groups;
  // The agent set before Apply goes with Apply's fetch.
  groups.SetUserAgent("GroupAgent/1");
  // The server is shared by the suite, so only agents recorded from here on are checked.
  const size_t before = server_->Agents().size();
  ASSERT_TRUE(Apply(groups, "Group.g.Networks 10.0.0.0/8\nGroup.g.DeniedUrl " + server_->Url("agent.txt") + "\n"));
  groups.SetUserAgent("GroupAgent/2");
  groups.Reload();
  std::vector<std::string> agents = server_->Agents();
  // Exactly two fetches, one by Apply and one by Reload, each with the agent set at its time.
  ASSERT_EQ(agents.size(), before + 2);
  EXPECT_EQ(agents[before], "GroupAgent/1");
  EXPECT_EQ(agents[before + 1], "GroupAgent/2");
}

TEST_F(ClientGroupsTest, RequestsDuringAppliesAndReloadsSeeWholeGroups) {
  // Every table applied holds the client in a group whose list denies "last.example"; a request
  // that finds no group, or a group without that name, saw half a change.
  const std::string file = dir_ + "/deny.txt";
  std::string names;
  // 5000 names before last.example make the file long, so each load of group a has work to do
  // while requests run.
  for (int i = 0; i < 5000; ++i) names += "n" + std::to_string(i) + ".example\n";
  test_support::WriteFile(file, names + "last.example\n");
  const std::string texts[] = {
      "Group.a.Networks 10.0.0.0/8\nGroup.a.DeniedFile " + file + "\n",
      "Group.b.Networks 10.1.0.0/16, ::/0\nGroup.b.DeniedDomains last.example\nGroup.c.Networks 172.16.0.0/12\n",
  };
  ClientGroups groups;
  ASSERT_TRUE(Apply(groups, texts[0]));
  std::atomic<bool> done{false};
  std::atomic<long> bad{0}, checks{0};
  // Asks the same question in a loop until the main thread has finished its changes.
  std::thread requests([&] {
    sockaddr_storage client = Client("10.1.2.3");
    while (!done.load()) {
      GroupVerdict v;
      groups.Judge(Addr(client), "www.last.example", &v);
      if (!v.inGroup || !v.denied) ++bad;
      ++checks;
    }
  });
  for (int round = 0; round < 20; ++round) {
    // The texts alternate; rounds 3, 7, 11, 15 and 19 apply key by key instead, and every round
    // also reloads.
    ASSERT_TRUE(Apply(groups, texts[round % 2], round % 4 == 3));
    groups.Reload();
  }
  done = true;
  requests.join();
  EXPECT_EQ(bad.load(), 0);
  // At least one request ran, so the zero count of bad answers means something.
  EXPECT_GT(checks.load(), 0);
}

}  // namespace
