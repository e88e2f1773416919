// The server's settings applied from a settings map, checked through the configuration print and
// the messages, as an operator sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/settings_file.h"
#include "server/dns_server.h"
#include "server/server_settings.h"
#include "shell/log.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file name carries the process id, so runs that share the temporary directory don't read
    // each other's output. A file left over from an earlier run is removed before the log opens on
    // it.
    path_ = std::string(::testing::TempDir()) + "server_settings_" + std::to_string(getpid()) + ".log";
    std::remove(path_.c_str());
    StartLogAndWinsock(path_.c_str());
  }
  void TearDown() override {
    // The log is stopped first and its file then deleted, so the next test's log starts in a file
    // of its own.
    StopLogAndWinsock();
    std::remove(path_.c_str());
  }
  // Applies the text as a settings file and returns what the log holds afterwards, the
  // configuration print included.
  std::string Apply(DNSServer& server, const std::string& text, bool reload = false, bool* ok = nullptr) {
    // A text that fails to parse is reported through EXPECT_TRUE, but the application still goes
    // on with the map as it stands.
    SettingsMap map;
    EXPECT_TRUE(ReadSettingsText(text, "", map));
    bool applied = server.ApplySettings(map, reload);
    // When ok is given, it receives the result of ApplySettings. The configuration is printed only
    // on success, so the log of a rejected setting holds no configuration print.
    if (ok) *ok = applied;
    if (applied) server.PrintConfiguration();
    return TakeLog();
  }
  // Reads the whole log file and then deletes it. The checks for a line's absence after several
  // applications depend on this deletion keeping one application's output apart from the next.
  std::string TakeLog() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(path_.c_str());
    return ss.str();
  }
  std::string path_;
};

// With nothing set, the print shows the defaults: any address on port 53, no upstream server, a
// 10-second timeout, no cache and the Deny,Allow order. The comparison is exact, so an added or
// reordered print line fails it.
TEST_F(SettingsTest, EmptyFileGivesTheDefaults) {
  DNSServer server(nullptr);
  std::string log = Apply(server, "");
  EXPECT_EQ(log,
            "Service IP: ANY\nService Port: 53\nFrom IP: ANY\nDNS Server is not specified\n"
            "DNS Timeout: 10 sec.\nNo DNS Cache.\nAccess from IP Allow-Deny order: Deny,Allow\n");
}

TEST_F(SettingsTest, RejectedValuesStopWithTheirMessage) {
  // Each case pairs a settings line with the message that must follow "] " in the log.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"DNSPort 65536", "Unable to set DNSPort=65536"},
      {"DNSPort 0", "Unable to set DNSPort=0"},
      {"DNSCacheTTL h2", "Unable to set DNSCacheTTL=h2"},
      {"DNSTimeout 0", "Unable to set DNSTimeout=0"},
      {"SrvIP 300.1.1.1", "Unable to set SrvIP=300.1.1.1"},
      {"DNSHost no-such-host.invalid", "Unable to set DNSHost=no-such-host.invalid"},
      {"AllowDenyOrder sideways", "Unable to set AllowDenyOrder=sideways"},
      {"DeniedAnswer drop", "Unable to set DeniedAnswer=drop"},
      {"NotAllowedAnswer NODATA", "Unable to set NotAllowedAnswer=NODATA"},
      {"NotForwardedAnswer=", "Unable to set NotForwardedAnswer="},
      {"NullAddressTTL x", "Unable to set NullAddressTTL=x"},
      {"NullAddressTTL 2147483648", "Unable to set NullAddressTTL=2147483648"},
      {"Group.kids.Networks 10.0.0.0/40", "Unable to set Group.kids.Networks=10.0.0.0/40"},
      {"Group.kids.Network 10.0.0.0/8", "Unable to set Group.kids.Network=10.0.0.0/8"},
      {"PacketThreads 0", "Unable to set PacketThreads=0"},
      {"PacketThreads 17", "Unable to set PacketThreads=17"},
      {"PacketThreads two", "Unable to set PacketThreads=two"},
      {"PacketThreads 2x", "Unable to set PacketThreads=2x"},
      {"PacketThreads=", "Unable to set PacketThreads="},
  };
  // A new server for each case keeps one rejection from affecting the next. 65536 is past the last
  // 16-bit port, and 2147483648 is one more than the largest signed 32-bit number. A /40 prefix is
  // longer than an IPv4 address, and the .invalid domain is reserved and never resolves.
  // Group.kids.Network without the s is refused like a bad value, and 0 and 17 fall outside
  // PacketThreads' accepted range.
  for (const Case& c : cases) {
    DNSServer server(nullptr);
    bool ok = true;
    std::string log = Apply(server, c.text, false, &ok);
    EXPECT_FALSE(ok) << c.text;
    // The message must appear after "] " and end its line. The text inside the brackets is not
    // checked, and the value is echoed as written, even when empty.
    EXPECT_NE(log.find(std::string("Error: [")), std::string::npos) << c.text;
    EXPECT_NE(log.find(std::string("] ") + c.message + "\n"), std::string::npos) << log;
  }
}

TEST_F(SettingsTest, ValueSyntaxes) {
  DNSServer server(nullptr);
  // DNSPort 65589 must come out as port 53, which is 65589 minus 65536. 2h is 2 × 3600 = 7200
  // seconds, and 1M is one minute, 60 seconds.
  std::string log = Apply(server,
                          "DNSHost 127.0.0.1\nDNSPort 65589\nDNSCacheTTL 2h\nDNSTimeout 1M\n"
                          "SrvIP 127.0.0.1\nSrvPort 5353\nSrvPort2 5353\nFromIP 127.0.0.1\n");
  EXPECT_NE(log.find("DNS Server Host: 127.0.0.1\nDNS Server Port: 53\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DNS Cache TTL: 7200 sec.\n"), std::string::npos);
  EXPECT_NE(log.find("DNS Timeout: 60 sec.\n"), std::string::npos);
  EXPECT_NE(log.find("Service IP: 127.0.0.1\nService Port: 5353\nFrom IP: 127.0.0.1\n"), std::string::npos) << log;
}

TEST_F(SettingsTest, PacketThreadsDefaultToTheCoresAndAreKeptOverAReload) {
  DNSServer server(nullptr);
  Apply(server, "");
  // hardware_concurrency returns 0 when the count is unknown, and the expected default is then 1.
  // Otherwise it is the core count capped at 16: 4 cores give 4, and 32 give 16.
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(server.PacketThreads(), cores == 0 ? 1u : std::min(cores, 16u));
  EXPECT_EQ(DNSServer::DefaultPacketThreads(), server.PacketThreads());
  // Each value is applied as a fresh, non-reload application and must be kept as written. The last
  // one, 16, is what the reload below has to keep.
  for (const char* value : {"1", "3", "16"}) {
    bool ok = false;
    Apply(server, std::string("PacketThreads ") + value, false, &ok);
    EXPECT_TRUE(ok) << value;
    EXPECT_EQ(server.PacketThreads(), static_cast<uint32_t>(std::atoi(value)));
  }
  // A reload without the setting leaves it (the engines read it when they start).
  Apply(server, "", true);
  EXPECT_EQ(server.PacketThreads(), 16u);
}

TEST_F(SettingsTest, SecondServicePortBindsTheServiceAddressAgain) {
  {
    DNSServer server(nullptr);
    // SrvPort keeps its default of 53 while SrvPort2 is 5353. The ports differ, so the service
    // address is listed again for the second port.
    std::string log = Apply(server, "SrvIP 127.0.0.1\nSrvPort2 5353\n");
    EXPECT_NE(log.find("Service Port: 53\nService IP 2: 127.0.0.1\nService Port 2: 5353\n"), std::string::npos) << log;
  }
  {
    // The default second port 53 differs from 5353: the service address is bound on 53 too.
    DNSServer server(nullptr);
    std::string log = Apply(server, "SrvIP 127.0.0.1\nSrvPort 5353\n");
    EXPECT_NE(log.find("Service Port: 5353\nService IP 2: 127.0.0.1\nService Port 2: 53\n"), std::string::npos) << log;
  }
  {
    DNSServer server(nullptr);
    // With both ports at 5353 there is no second binding, so no "Service IP 2" line is printed.
    std::string log = Apply(server, "SrvIP 127.0.0.1\nSrvPort 5353\nSrvPort2 5353\n");
    EXPECT_EQ(log.find("Service IP 2"), std::string::npos) << log;
  }
}

TEST_F(SettingsTest, IPv6ServiceAddressAndAnyInAnyCase) {
  DNSServer server(nullptr);
  // The test stops here on a host without IPv6, since the settings below need it.
  ASSERT_TRUE(server.IsIPv6Available());
  // "any" in lower case is accepted and printed as ANY. SrvPort2 53 matches the default service
  // port.
  std::string log = Apply(server, "SrvIPv6 yes\nSrvIP any\nSrvPort2 53\n");
  EXPECT_NE(log.find("Service IPv6: ON\nService IP: ANY\n"), std::string::npos) << log;
  // An IPv6 service address is printed inside square brackets, as [::1].
  log = Apply(server, "SrvIPv6 yes\nSrvIP ::1\n");
  EXPECT_NE(log.find("Service IP: [::1]\n"), std::string::npos) << log;
}

TEST_F(SettingsTest, ReloadKeepsAbsentSettingsButSwitchesTheAlwaysRowsOff) {
  DNSServer server(nullptr);
  // The first application is not a reload, so it sets every row, the defaults included. The reload
  // below names only DNSPort.
  Apply(server, "DNSHost 127.0.0.1\nDNSTimeout 30\nAllowExternalDomains yes\nMyIPDomains myip.test\n");
  EXPECT_TRUE(server.IsMyIPDomain("a.myip.test"));
  // The reload changes only what it names: the host and the 30-second timeout stay, and the port
  // becomes 5300.
  std::string log = Apply(server, "DNSPort 5300\n", true);
  EXPECT_NE(log.find("DNS Server Host: 127.0.0.1\nDNS Server Port: 5300\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DNS Timeout: 30 sec.\n"), std::string::npos);
  EXPECT_FALSE(server.IsMyIPDomain("a.myip.test")) << "MyIPDomains is switched off on every application";
  // Its entries stay: giving the setting again switches the same set on.
  Apply(server, "MyIPDomains other.test\n", true);
  EXPECT_TRUE(server.IsMyIPDomain("other.test"));
}

TEST_F(SettingsTest, AnswersToRefusedNames) {
  DNSServer server(nullptr);
  // The defaults (no reply) print nothing.
  std::string log = Apply(server, "DeniedAnswer NoReply\n");
  EXPECT_EQ(log.find("Answer to"), std::string::npos) << log;
  // 1m is 60 seconds. NotAllowedAnswer is not given in this non-reload application, so it prints
  // as NoReply.
  log = Apply(server, "DeniedAnswer nxdomain\nNotForwardedAnswer NullAddress\nNullAddressTTL 1m\n");
  EXPECT_NE(log.find("\nAnswer to denied names: NXDOMAIN\nAnswer to names not allowed: NoReply\n"
                     "Answer to names not forwarded: NullAddress\nNull address TTL: 60 sec.\n"),
            std::string::npos)
      << log;
  // The database's rows change only what they name; a file applied again sets the defaults.
  log = Apply(server, "NotAllowedAnswer REFUSED\n", true);
  EXPECT_NE(log.find("Answer to denied names: NXDOMAIN\nAnswer to names not allowed: REFUSED\n"
                     "Answer to names not forwarded: NullAddress\nNull address TTL: 60 sec.\n"),
            std::string::npos)
      << log;
  log = Apply(server, "NotAllowedAnswer REFUSED\n");
  EXPECT_NE(log.find("Answer to denied names: NoReply\nAnswer to names not allowed: REFUSED\n"
                     "Answer to names not forwarded: NoReply\n"),
            std::string::npos)
      << log;
  // After this non-reload application no answer is NullAddress, and the Null address TTL line is
  // gone from the print.
  EXPECT_EQ(log.find("Null address TTL"), std::string::npos) << log;
}

TEST_F(SettingsTest, ClientGroupsAfterTheGlobalLists) {
  DNSServer server(nullptr);
  // The <Group.kids.Networks> block gives one setting several values, one per line, here an IPv4
  // and an IPv6 network. The print lists the global domains first, then each group with its
  // networks and its own domain list.
  std::string log = Apply(server,
                          "DeniedDomains ads.example\n"
                          "<Group.kids.Networks>\n192.168.10.0/24\n2001:db8:10::/64\n</Group.kids.Networks>\n"
                          "<Group.kids.DeniedDomains>\ngames.example\n</Group.kids.DeniedDomains>\n");
  EXPECT_NE(log.find("\n1 domains:\nads.example DENIED\n\nClient group kids: 192.168.10.0/24, 2001:db8:10::/64\n"
                     "\n1 group kids domains:\ngames.example DENIED\n"),
            std::string::npos)
      << log;
  // A database row adds a network to nothing but the group it names.
  log = Apply(server, "Group.guests.Networks 192.168.99.0/24\n", true);
  EXPECT_NE(log.find("\nClient group guests: 192.168.99.0/24\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nClient group kids: 192.168.10.0/24, 2001:db8:10::/64\n"), std::string::npos) << log;
  // A non-reload application without group settings leaves no client group, neither kids nor
  // guests.
  log = Apply(server, "");
  EXPECT_EQ(log.find("Client group"), std::string::npos) << log;
}

TEST_F(SettingsTest, FirstAlternativeWins) {
  DNSServer server(nullptr);
  // The list comes from AllowedDomains, the first name given. The AllowedFile path does not exist,
  // yet ok.test is still printed as allowed.
  std::string log = Apply(server, "AllowedDomains ok.test\nAllowedFile /nonexistent/list\n");
  EXPECT_NE(log.find("1 domains:\nok.test ALLOWED\n"), std::string::npos) << log;
}

TEST_F(SettingsTest, NumberedUrlsAreLimited) {
  DNSServer server(nullptr);
  std::string big(260, 'u');
  bool ok = true;
  std::string log = Apply(server, "AllowedUrl3 http://" + big + "\n", false, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("] Domains Url too long\n"), std::string::npos) << log;
  // The tenth numbered URL is never read: a bad one there changes nothing.
  log = Apply(server, "ReportUrl10 http://127.0.0.1:1/never\n", false, &ok);
  EXPECT_TRUE(ok) << log;
}

TEST(SettingRows, TableIsInApplicationOrder) {
  size_t count = 0;
  // SettingRows returns the table and writes its length into count.
  const SettingRow* rows = SettingRows(&count);
  ASSERT_GE(count, 30u);
  EXPECT_STREQ(rows[0].names[0], "Log");
  EXPECT_STREQ(rows[3].names[0], "DNSCacheTTL");
  EXPECT_STREQ(rows[26].names[0], "AllowExternalDomains");
  // Rows 26, 27 and 28 carry the always flag, and AllowExternalDomains is the first of them.
  EXPECT_TRUE(rows[26].always && rows[27].always && rows[28].always);
  // The rows of the first release keep their places (the numbered URLs of the allowed and the
  // report list share one row); later settings follow them.
  ASSERT_GE(count, 41u);
  EXPECT_STREQ(rows[32].names[0], "ReportSeconds");
  const char* const later[] = {"MetricsAddress", "DeniedAnswer", "NotAllowedAnswer", "NotForwardedAnswer",
                               "NullAddressTTL", "Group.NAME.Networks", "Group.NAME.AllowedDomains",
                               "Group.NAME.DeniedDomains", "PacketThreads", "DNSCacheSize", "DNSCacheMaxTTL",
                               "DNSServeStale", "DNSQueryWaiters", "NSID", "CookieSecret", "CookieRequired",
                               "RateLimit", "RateLimitSlip", "RateLimitIPv4Prefix", "RateLimitIPv6Prefix",
                               "RateLimitExempt", "ForwardNetworkShare"};
  // The 22 later settings must sit at rows 33 to 54 in this order. The last check pins the table
  // to exactly 33 + 22 = 55 rows, so a new setting has to be added to this list as well.
  for (size_t i = 0; i < sizeof(later) / sizeof(later[0]); ++i) EXPECT_STREQ(rows[33 + i].names[0], later[i]);
  EXPECT_EQ(count, 33u + sizeof(later) / sizeof(later[0]));
}

TEST_F(SettingsTest, MetricsAddressTakesAnAddressAndAPort) {
  struct Case {
    const char* value;
    bool accepted;
    const char* kept;  // what the server keeps when accepted
  } cases[] = {
      {"127.0.0.1:9153", true, "127.0.0.1:9153"},
      {"[::1]:9153", true, "[::1]:9153"},
      {"0.0.0.0:80", true, "0.0.0.0:80"},
      {"", true, ""},                      // off
      {"127.0.0.1", false, nullptr},       // no port
      {"127.0.0.1:0", false, nullptr},     // port 0
      {"127.0.0.1:65536", false, nullptr}, // past the last port
      {"127.0.0.1:9153x", false, nullptr},
      {"localhost:9153", false, nullptr},  // names are not resolved
      {"::1:9153", false, nullptr},        // IPv6 needs its brackets
      {"[::1:9153", false, nullptr},
  };
  for (const Case& c : cases) {
    DNSServer server(nullptr);
    bool ok = false;
    // An empty value is accepted and leaves the address empty, which the cases treat as off. Any
    // other value must be a numeric address and a port from 1 to 65535, with IPv6 in brackets and
    // nothing after the port.
    std::string log = Apply(server, std::string("MetricsAddress=") + c.value + "\n", false, &ok);
    EXPECT_EQ(ok, c.accepted) << c.value;
    if (c.accepted) {
      EXPECT_EQ(server.Metrics().Address(), c.kept) << c.value;
    } else {
      EXPECT_NE(log.find(std::string("Unable to set MetricsAddress=") + c.value), std::string::npos) << log;
    }
  }
  DNSServer absent(nullptr);
  Apply(absent, "");
  EXPECT_EQ(absent.Metrics().Address(), "") << "off by default";
}

TEST(SettingSyntax, PortsAndSeconds) {
  uint16_t port = 0;
  // Text after the digits is ignored, so "8080abc" gives 8080. "65589" is accepted as 53, which is
  // 65536 less. "65536" and a text without digits are refused.
  EXPECT_TRUE(ParsePortSetting("53", &port));
  EXPECT_EQ(port, 53);
  EXPECT_TRUE(ParsePortSetting("65589", &port));
  EXPECT_EQ(port, 53);
  EXPECT_TRUE(ParsePortSetting("8080abc", &port));
  EXPECT_EQ(port, 8080);
  EXPECT_FALSE(ParsePortSetting("65536", &port));
  EXPECT_FALSE(ParsePortSetting("x", &port));
  uint32_t s = 0;
  // Units are read in either case: m for minutes, h for hours, d for days (2d = 2 × 86400 =
  // 172800) and W for weeks (7 × 86400 = 604800). "1h30m" yields 3600, so only the first number
  // and its unit count. An empty text, a unit before the number or a leading space is refused.
  struct {
    const char* text;
    bool ok;
    uint32_t seconds;
  } cases[] = {{"3600", true, 3600}, {"1H", true, 3600}, {"1h", true, 3600}, {"2d", true, 172800},
               {"1W", true, 604800}, {"5m", true, 300}, {"1h30m", true, 3600}, {"0", true, 0},
               {"h1", false, 0}, {"", false, 0}, {" 5", false, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSecondsSetting(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
}

}  // namespace
