// The allowed and denied lists filled from text, files and URLs of a real HTTP server on
// loopback, reloaded, printed, and read while they are replaced.
#include "acl/domain_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using test_support::LogCapture;
using test_support::MakeTempDir;
using test_support::RemoveTree;
using test_support::WriteFile;

namespace {

class DomainListTest : public test_support::HttpServerSuite {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(DomainListTest, InactiveListsAllowAndDenyAsConfigured) {
  AllowedDomainList allowed;
  DeniedDomainList denied;
  EXPECT_FALSE(allowed.IsAllowed("a.com"));  // not switched on by the server yet
  allowed.SetAllowWhenInactive(true);
  EXPECT_TRUE(allowed.IsAllowed("a.com"));
  EXPECT_FALSE(allowed.IsAllowed(nullptr));
  EXPECT_FALSE(denied.IsDenied("a.com"));

  // Text with no value switches a list off but keeps its entries.
  denied.SetFromText("a.com");
  EXPECT_TRUE(denied.IsDenied("www.a.com"));
  EXPECT_TRUE(denied.SetFromText(nullptr));
  EXPECT_FALSE(denied.IsDenied("www.a.com"));
  EXPECT_FALSE(denied.Active());
  EXPECT_EQ(denied.Count(), 1u);
}

TEST_F(DomainListTest, SettingsTextAsThePartsExamplesShow) {
  AllowedDomainList allowed;
  allowed.SetAllowWhenInactive(true);
  allowed.SetFromText("y.z,.only.below,Caps.Example, blank.com");
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"y.z", true},          {"x.y.z", true},        {"y.z.", true},
      {"y.q", false},         {"xy.z", false},        {"a.only.below", true},
      {"only.below", false},  {"caps.example", true}, {"WWW.CAPS.EXAMPLE", true},
      {"blank.com", true},    {"other.org", false},  // blanks around an item are not part of it
  };
  for (const auto& c : cases) EXPECT_EQ(allowed.IsAllowed(c.name), c.allowed) << c.name;
}

TEST_F(DomainListTest, FileLinesAreNamesAndAFailedOrEmptyLoadKeepsTheOldEntries) {
  std::string longLine(300, 'q');
  WriteFile(Path("denied.txt"), "Bad.Example\r\n\nworse.example,not.split\n" + longLine + "\nlast.example");
  DeniedDomainList denied;
  ASSERT_TRUE(denied.LoadFromFile(Path("denied.txt").c_str()));
  EXPECT_TRUE(denied.Active());
  EXPECT_TRUE(denied.IsDenied("www.bad.example"));
  // Files are not cut at ","; a line with a comma names nothing and is skipped.
  EXPECT_FALSE(denied.IsDenied("worse.example,not.split"));
  EXPECT_FALSE(denied.IsDenied("worse.example"));
  EXPECT_TRUE(denied.IsDenied("last.example"));
  EXPECT_FALSE(denied.IsDenied(longLine.substr(255).c_str()));  // no piece of a long line
  EXPECT_EQ(denied.Count(), 2u);
  EXPECT_EQ(denied.LineCounts().Skipped(), 2u);

  LogCapture log;
  EXPECT_FALSE(denied.LoadFromFile(Path("missing.txt").c_str()));
  EXPECT_TRUE(log.Contains("Unable to load file " + Path("missing.txt") + " (error 2)")) << log.Text();
  std::string tooLong(260, 'p');
  EXPECT_FALSE(denied.LoadFromFile(tooLong.c_str()));
  EXPECT_TRUE(log.Contains("Error: ")) << log.Text();
  EXPECT_TRUE(log.Contains("Domains File too long")) << log.Text();
  WriteFile(Path("empty.txt"), "\r\n\n");
  EXPECT_TRUE(denied.LoadFromFile(Path("empty.txt").c_str()));
  EXPECT_TRUE(denied.IsDenied("bad.example"));

  // Reload reads the source file again and takes its new contents.
  ASSERT_TRUE(denied.LoadFromFile(Path("denied.txt").c_str()));
  WriteFile(Path("denied.txt"), "new.example\n");
  EXPECT_TRUE(denied.Reload());
  EXPECT_TRUE(denied.IsDenied("new.example"));
  EXPECT_FALSE(denied.IsDenied("bad.example"));
}

TEST_F(DomainListTest, AllowedListRotatesOverThreeUrlsAcrossReloads) {
  server_->Serve("one.txt", "one.example\n");
  server_->Serve("two.txt", "two.example\r\n");
  server_->Serve("three.txt", "three.example");
  std::string urls = server_->Url("one.txt") + "\r\n" + server_->Url("two.txt") + "," + server_->Url("three.txt");
  AllowedDomainList allowed;
  allowed.SetUserAgent("ListAgent");
  size_t before = server_->Requests().size();
  ASSERT_TRUE(allowed.LoadFromUrls(urls.c_str()));
  EXPECT_TRUE(allowed.IsAllowed("one.example"));
  const char* expected[] = {"two", "three", "one", "two"};
  for (const char* name : expected) {
    ASSERT_TRUE(allowed.Reload());
    std::string host = std::string(name) + ".example";
    EXPECT_TRUE(allowed.IsAllowed(host.c_str())) << host;
    EXPECT_EQ(allowed.Count(), 1u);
  }
  auto requests = server_->Requests();
  auto agents = server_->Agents();
  std::vector<std::string> got(requests.begin() + before, requests.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/one.txt", "/two.txt", "/three.txt", "/one.txt", "/two.txt"}));
  EXPECT_EQ(agents.back(), "ListAgent");
}

TEST_F(DomainListTest, DeniedListRefetchesItsUrlAndFollowsChanges) {
  server_->Serve("deny.txt", "ads.example,tracker.example\n");
  DeniedDomainList denied;
  size_t before = server_->Requests().size();
  ASSERT_TRUE(denied.LoadFromUrl(server_->Url("deny.txt").c_str()));
  EXPECT_TRUE(denied.IsDenied("x.ads.example"));
  server_->Serve("deny.txt", "spam.example\n");
  ASSERT_TRUE(denied.Reload());
  EXPECT_TRUE(denied.IsDenied("spam.example"));
  EXPECT_FALSE(denied.IsDenied("ads.example"));
  auto requests = server_->Requests();
  EXPECT_EQ(requests.size() - before, 2u);
  EXPECT_EQ(requests.back(), "/deny.txt");
}

TEST_F(DomainListTest, HtmlPagesEmptyDocumentsAndErrorsKeepTheOldEntries) {
  struct Case {
    const char* name;
    const char* body;  // null: the file is gone (404)
    std::string message;
  } cases[] = {
      {"HTML page", "<html><body>Login required</body></html>\n",
       "Load domains from url failed (" + server_->Url("list.txt") + ")\n<html><body>Login required"},
      {"HTML page with attributes", "<!DOCTYPE html>\n<HTML lang=\"en\">\nx.example\n",
       "Load domains from url failed ("},
      {"empty document", "\r\n,\n", ""},
      {"no such file", nullptr, "InternetOpenUrl failed with error 0x16"},
  };
  for (const auto& c : cases) {
    server_->Serve("list.txt", "kept.example\n");
    DeniedDomainList denied;
    ASSERT_TRUE(denied.LoadFromUrl(server_->Url("list.txt").c_str()));
    if (c.body)
      server_->Serve("list.txt", c.body);
    else
      server_->Remove("list.txt");
    LogCapture log;
    EXPECT_FALSE(denied.Reload()) << c.name;
    EXPECT_TRUE(denied.Active()) << c.name;
    EXPECT_TRUE(denied.IsDenied("kept.example")) << c.name;
    EXPECT_FALSE(denied.IsDenied("x.example")) << c.name;
    EXPECT_TRUE(log.Contains(c.message)) << c.name << ": " << log.Text();
    // The source is still the same URL: once it serves a list again, the list follows.
    server_->Serve("list.txt", "x.example\n");
    EXPECT_TRUE(denied.Reload()) << c.name;
    EXPECT_TRUE(denied.IsDenied("x.example")) << c.name;
  }
  // At start: an HTML page or an empty document fails the load (the server does not start).
  server_->Serve("page.txt", "<html>Not here</html>");
  AllowedDomainList allowed;
  EXPECT_FALSE(allowed.LoadFromUrls(server_->Url("page.txt").c_str()));
}

TEST_F(DomainListTest, UrlLengthLimits) {
  LogCapture log;
  AllowedDomainList allowed;
  DeniedDomainList denied;
  std::string url260 = "http://127.0.0.1/" + std::string(243, 'u');
  ASSERT_EQ(url260.size(), 260u);
  EXPECT_FALSE(denied.LoadFromUrl(url260.c_str()));
  EXPECT_FALSE(allowed.LoadFromUrls((url260 + ",http://127.0.0.1/b").c_str()));
  std::string list1040;
  while (list1040.size() < 1040) list1040 += "http://127.0.0.1:1/short,";
  EXPECT_FALSE(allowed.LoadFromUrls(list1040.c_str()));
  std::string text = log.Text();
  size_t count = 0;
  for (size_t at = 0; (at = text.find("Domains Url too long", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 3u) << text;
  EXPECT_FALSE(allowed.Active());
}

TEST_F(DomainListTest, PrintListsTheEntriesOfAnActiveList) {
  DeniedDomainList denied;
  LogCapture log;
  denied.Print();
  EXPECT_EQ(log.Text(), "");
  denied.SetFromText("b.example,A.example");
  denied.Print();
  EXPECT_EQ(log.Text(), "\n2 domains:\nb.example DENIED\na.example DENIED\n");
  AllowedDomainList allowed;
  allowed.SetFromText("c.example");
  log.Clear();
  allowed.Print();
  EXPECT_EQ(log.Text(), "\n1 domains:\nc.example ALLOWED\n");
}

TEST_F(DomainListTest, ProgressLinesWithTheLogSwitch) {
  server_->Serve("p.txt", "p.example\nq.example\n");
  WriteFile(Path("p.txt"), "p.example\n");
  DeniedDomainList denied;
  denied.SetLog(true);
  denied.SetUserAgent("Agent/1");
  LogCapture log;
  ASSERT_TRUE(denied.LoadFromUrl(server_->Url("p.txt").c_str()));
  ASSERT_TRUE(denied.LoadFromFile(Path("p.txt").c_str()));
  std::string text = log.Text();
  EXPECT_NE(text.find("Loading domains from url " + server_->Url("p.txt") + " [Agent/1]..."), std::string::npos) << text;
  EXPECT_NE(text.find("] 2 domains loaded."), std::string::npos) << text;
  EXPECT_NE(text.find("Loading domains from file " + Path("p.txt") + "..."), std::string::npos) << text;
  EXPECT_NE(text.find("] Domains loaded."), std::string::npos) << text;
}

// Lists as they are published: a hosts file, an adblock list and a plain list, fetched from three
// URLs of one denied list and merged; an exception of one list undoes the names of the others,
// except the important ones.
TEST_F(DomainListTest, DeniedListMergesHostsAdblockAndPlainListsFromSeveralUrls) {
  server_->Serve("m-hosts.txt",
                 "# hosts\n127.0.0.1 localhost\n::1 localhost ip6-localhost\n0.0.0.0 ads.example\n"
                 "0.0.0.0 cdn.good.example tracker.example # two\n192.0.2.1 router.example\n");
  server_->Serve("m-adblock.txt",
                 "[Adblock Plus 2.0]\n! Title: test\n||metrics.example^\n@@||cdn.good.example^\n"
                 "@@||ads.example^\n||ads.example^$important\n||banner.example/img/*\n"
                 "news.example##.ad\n||pixel.example^$third-party\n");
  server_->Serve("m-plain.txt", "# plain\nplain.example\n*.wild.example\n");
  const std::string urls = server_->Url("m-hosts.txt") + "," + server_->Url("m-adblock.txt") + "\n" +
                           server_->Url("m-plain.txt");
  DeniedDomainList denied;
  size_t before = server_->Requests().size();
  ASSERT_TRUE(denied.LoadFromUrl(urls.c_str()));
  struct Case {
    const char* name;
    bool denied;
  } cases[] = {
      {"ads.example", true},          // excepted, but important elsewhere
      {"x.tracker.example", true},    // hosts line with two names
      {"cdn.good.example", false},    // hosts name undone by the adblock exception
      {"img.cdn.good.example", false},
      {"metrics.example", true},      // adblock domain rule
      {"plain.example", true},        // plain name
      {"a.wild.example", true},       // wildcard: below only
      {"wild.example", false},
      {"localhost", false},           // hosts header lines
      {"router.example", false},      // an address that is not a null one
      {"banner.example", false},      // a path rule
      {"pixel.example", false},       // an option that is not about DNS
      {"news.example", false},        // a cosmetic rule
  };
  for (const auto& c : cases) EXPECT_EQ(denied.IsDenied(c.name), c.denied) << c.name;
  EXPECT_EQ(denied.SourceKind(), std::string("url"));
  std::vector<ListSourceStatus> sources = denied.Sources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].source, server_->Url("m-hosts.txt"));
  EXPECT_EQ(sources[0].counts.lines, 6u);
  EXPECT_EQ(sources[0].counts.skipped[static_cast<size_t>(ListSkip::kLocalName)], 2u);
  EXPECT_EQ(sources[0].counts.skipped[static_cast<size_t>(ListSkip::kOtherAddress)], 1u);
  EXPECT_EQ(sources[1].counts.exceptions, 2u);
  EXPECT_EQ(sources[1].counts.skipped[static_cast<size_t>(ListSkip::kAdblockPath)], 1u);
  EXPECT_EQ(sources[1].counts.skipped[static_cast<size_t>(ListSkip::kAdblockOption)], 1u);
  EXPECT_EQ(sources[1].counts.skipped[static_cast<size_t>(ListSkip::kAdblockOther)], 1u);
  EXPECT_EQ(denied.LineCounts().lines, 6u + 9u + 3u);
  // Every list came gzip-compressed.
  auto encodings = server_->Encodings();
  EXPECT_EQ(std::vector<std::string>(encodings.begin() + before, encodings.end()),
            (std::vector<std::string>{"gzip", "gzip", "gzip"}));
}

TEST_F(DomainListTest, ReloadsAskConditionallyAnd304KeepsTheList) {
  server_->Serve("c-one.txt", "0.0.0.0 one.example\n");
  server_->Serve("c-two.txt", "||two.example^\n");
  const std::string urls = server_->Url("c-one.txt") + "," + server_->Url("c-two.txt");
  DeniedDomainList denied;
  size_t before = server_->Requests().size();
  ASSERT_TRUE(denied.LoadFromUrl(urls.c_str()));
  ASSERT_TRUE(denied.Reload());  // nothing changed: two 304s
  EXPECT_TRUE(denied.IsDenied("one.example"));
  EXPECT_TRUE(denied.IsDenied("two.example"));
  server_->Serve("c-two.txt", "||three.example^\n");
  ASSERT_TRUE(denied.Reload());  // one 304, one new document
  EXPECT_TRUE(denied.IsDenied("one.example"));
  EXPECT_FALSE(denied.IsDenied("two.example"));
  EXPECT_TRUE(denied.IsDenied("three.example"));
  auto statuses = server_->Statuses();
  auto etags = server_->IfNoneMatch();
  auto since = server_->IfModifiedSince();
  EXPECT_EQ(std::vector<std::string>(statuses.begin() + before, statuses.end()),
            (std::vector<std::string>{"200", "200", "304", "304", "304", "200"}));
  EXPECT_EQ(etags[before], "-");  // the first fetch has nothing to compare with
  EXPECT_NE(etags[before + 2], "-");
  EXPECT_NE(since[before + 2], "-");
  EXPECT_EQ(etags[before + 3], etags[before + 5]);  // what the list held of c-two.txt

  // The allowed list's single URL is asked conditionally too.
  server_->Serve("c-allowed.txt", "ok.example\n");
  AllowedDomainList allowed;
  ASSERT_TRUE(allowed.LoadFromUrls(server_->Url("c-allowed.txt").c_str()));
  ASSERT_TRUE(allowed.Reload());
  EXPECT_TRUE(allowed.IsAllowed("ok.example"));
  EXPECT_EQ(server_->Statuses().back(), "304");
}

TEST_F(DomainListTest, AUrlThatFailsKeepsWhatItLastGaveTheOthersMoveOn) {
  server_->Serve("f-one.txt", "one.example\n");
  server_->Serve("f-two.txt", "two.example\n");
  const std::string urls = server_->Url("f-one.txt") + "," + server_->Url("f-two.txt");
  DeniedDomainList denied;
  ASSERT_TRUE(denied.LoadFromUrl(urls.c_str()));
  server_->Remove("f-one.txt");
  server_->Serve("f-two.txt", "new-two.example\n");
  LogCapture log;
  EXPECT_FALSE(denied.Reload());  // one URL failed
  EXPECT_TRUE(denied.IsDenied("one.example"));
  EXPECT_TRUE(denied.IsDenied("new-two.example"));
  EXPECT_FALSE(denied.IsDenied("two.example"));
  EXPECT_TRUE(denied.LoadStatus().LastFailed());
  server_->Serve("f-one.txt", "<html><body>maintenance</body></html>\n");
  EXPECT_FALSE(denied.Reload());  // an HTML page keeps the old names too
  EXPECT_TRUE(denied.IsDenied("one.example"));
  server_->Serve("f-one.txt", "back.example\n");
  EXPECT_TRUE(denied.Reload());
  EXPECT_FALSE(denied.IsDenied("one.example"));
  EXPECT_TRUE(denied.IsDenied("back.example"));
  EXPECT_FALSE(denied.LoadStatus().LastFailed());

  // At start every URL must give names: one that does not fails the load (and the start).
  DeniedDomainList fresh;
  const std::string withMissing = server_->Url("f-two.txt") + "," + server_->Url("missing.txt");
  EXPECT_FALSE(fresh.LoadFromUrl(withMissing.c_str()));
  EXPECT_TRUE(fresh.IsDenied("new-two.example"));
}

TEST_F(DomainListTest, ExplainNamesTheEntryTheSourceAndTheLine) {
  WriteFile(Path("x-hosts.txt"), "# test\n127.0.0.1 localhost\n0.0.0.0 ads.example\n0.0.0.0 good.ads.example\n");
  server_->Serve("x-adblock.txt", "! exceptions\n@@||good.ads.example^\n||bad.example^$important\n");
  DeniedDomainList denied;
  ASSERT_TRUE(denied.LoadFromFile(Path("x-hosts.txt").c_str()));
  ListVerdict v = denied.Explain("www.ads.example");
  EXPECT_TRUE(v.active);
  EXPECT_TRUE(v.listed);
  EXPECT_EQ(v.entry, "ads.example");
  EXPECT_EQ(v.source, Path("x-hosts.txt"));
  EXPECT_EQ(v.line, 3u);
  EXPECT_FALSE(denied.Explain("other.example").listed);

  ASSERT_TRUE(denied.LoadFromUrl(server_->Url("x-adblock.txt").c_str()));
  denied.SetFromText("x.example\n0.0.0.0 good.ads.example");
  v = denied.Explain("good.ads.example");
  EXPECT_TRUE(v.listed);  // the settings text holds no exception
  EXPECT_EQ(v.source, "");
  EXPECT_EQ(v.line, 2u);

  const std::string urls = server_->Url("x-adblock.txt") + "," + server_->Url("x-hosts.txt");
  server_->Serve("x-hosts.txt", test_support::ReadFile(Path("x-hosts.txt")));
  ASSERT_TRUE(denied.LoadFromUrl(urls.c_str()));
  v = denied.Explain("cdn.good.ads.example");
  EXPECT_FALSE(v.listed);
  EXPECT_TRUE(v.excepted);
  EXPECT_EQ(v.entry, "ads.example");  // the shortest entry that matches
  EXPECT_EQ(v.source, server_->Url("x-hosts.txt"));
  EXPECT_EQ(v.exceptionEntry, "good.ads.example");
  EXPECT_EQ(v.exceptionSource, server_->Url("x-adblock.txt"));
  EXPECT_EQ(v.exceptionLine, 2u);
  EXPECT_FALSE(denied.IsDenied("cdn.good.ads.example"));
  v = denied.Explain("bad.example");
  EXPECT_TRUE(v.listed);
  EXPECT_TRUE(v.important);
  EXPECT_EQ(v.line, 3u);
  EXPECT_FALSE(DeniedDomainList().Explain("ads.example").active);
}

// The log says what each source skipped, and why; a list that skipped nothing says nothing
// unless its log switch is on.
TEST_F(DomainListTest, TheLogCountsTheLinesOfEachLoad) {
  WriteFile(Path("l-hosts.txt"), "# hosts\n127.0.0.1 localhost\n0.0.0.0 ads.example\n192.0.2.1 r.example\n"
                                 "||x.example/path\n");
  WriteFile(Path("l-plain.txt"), "plain.example\n");
  DeniedDomainList denied;
  LogCapture log;
  ASSERT_TRUE(denied.LoadFromFile(Path("l-hosts.txt").c_str()));
  EXPECT_TRUE(log.Contains("Domains " + Path("l-hosts.txt") +
                           ": 5 lines read, 1 names, 0 exceptions, 1 comments, 3 skipped (1 local host name, 1 hosts "
                           "line with an address other than a null or loopback one, 1 adblock rule for a path or a "
                           "pattern, not a name)"))
      << log.Text();
  log.Clear();
  ASSERT_TRUE(denied.LoadFromFile(Path("l-plain.txt").c_str()));
  EXPECT_EQ(log.Text(), "");
  denied.SetLog(true);
  ASSERT_TRUE(denied.LoadFromFile(Path("l-plain.txt").c_str()));
  EXPECT_TRUE(log.Contains(": 1 lines read, 1 names, 0 exceptions, 0 comments, 0 skipped\n")) << log.Text();
}

// Lookups running while the list is replaced see the old or the new list, never an empty or a
// half-built one.
TEST_F(DomainListTest, LookupsDuringReloadsSeeAWholeList) {
  // Both documents end with the same name: a list that lacks it is empty or half-built.
  std::string a, b;
  for (int i = 0; i < 20000; ++i) {
    a += "a" + std::to_string(i) + ".example\n";
    b += "b" + std::to_string(i) + ".example\n";
  }
  a += "last.example\n";
  b += "last.example\n";
  WriteFile(Path("a.txt"), a);
  WriteFile(Path("b.txt"), b);
  server_->Serve("a.txt", a);
  server_->Serve("b.txt", b);
  DeniedDomainList denied;
  ASSERT_TRUE(denied.LoadFromFile(Path("a.txt").c_str()));
  std::atomic<bool> done{false};
  std::atomic<long> bad{0}, checks{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!denied.IsDenied("www.last.example")) ++bad;
      ++checks;
    }
  });
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(denied.LoadFromFile(Path(round % 2 ? "a.txt" : "b.txt").c_str()));
    ASSERT_TRUE(denied.LoadFromUrl(server_->Url(round % 2 ? "b.txt" : "a.txt").c_str()));
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(checks.load(), 0);
}

}  // namespace
