// The query metrics without sockets: counts from several threads add up, off means nothing is
// counted, upstream queries time out, and the status page shows the counters (the outcomes of the
// pipeline's results: pipeline_result_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server/dns_server.h"
#include "server/metrics.h"
#include "server/status_page.h"

namespace {

// A metrics object that counts without an endpoint: Start with an address would open a port, so
// the tests open one on a free loopback port (port 0 is refused by the setting, hence a real one).
class MetricsTest : public ::testing::Test {
 protected:
  void StartOn(ServerMetrics& m) {
    ASSERT_TRUE(m.SetAddress("127.0.0.1:0") == false);
    for (int port = 39153; port < 39253; ++port) {
      ASSERT_TRUE(m.SetAddress(("127.0.0.1:" + std::to_string(port)).c_str()));
      if (m.Start([](ServerStatus* s) { s->dnsHost = "192.0.2.53"; s->dnsPort = 53; }, "1.2.3.4")) return;
    }
    FAIL() << "no free port for the metrics endpoint";
  }
};

TEST_F(MetricsTest, OffCountsNothing) {
  ServerMetrics m;
  EXPECT_FALSE(m.On());
  EXPECT_EQ(m.Now(), 0u);
  m.CountQuery(QueryTransport::kUdp, QueryOutcome::kRing);
  m.CountErrorReply(QueryTransport::kUdp, 2);
  m.ObserveLocalAnswer(QueryTransport::kUdp, 12345);
  EXPECT_EQ(m.Totals().AllQueries(), 0u);
  EXPECT_TRUE(m.Start(nullptr, "x")) << "no address: nothing to open, and still off";
  EXPECT_FALSE(m.On());
}

TEST_F(MetricsTest, CountsOfSeveralThreadsAddUp) {
  ServerMetrics m;
  StartOn(m);
  ASSERT_TRUE(m.On());
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        m.CountQuery(t % 2 ? QueryTransport::kTcp : QueryTransport::kUdp, QueryOutcome::kZoneCache);
        m.ObserveLocalAnswer(QueryTransport::kUdp, m.Now());
      }
      m.CountErrorReply(QueryTransport::kUdp, 3);
    });
  for (auto& th : threads) th.join();
  MetricsTotals t = m.Totals();
  EXPECT_EQ(t.Queries(QueryOutcome::kZoneCache), uint64_t{kThreads * kEach});
  EXPECT_EQ(t.Queries(QueryTransport::kTcp, QueryOutcome::kZoneCache), uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(t.AllQueries(), uint64_t{kThreads * kEach});
  EXPECT_EQ(t.c[metrics_layout::ErrorReply(QueryTransport::kUdp, 3)], uint64_t{kThreads});
  EXPECT_EQ(t.c[metrics_layout::PerTransport(metrics_layout::kLocalCount, QueryTransport::kUdp)],
            uint64_t{kThreads * kEach});
  m.Stop();
  EXPECT_FALSE(m.On());
  m.CountQuery(QueryTransport::kUdp, QueryOutcome::kZoneCache);
  EXPECT_EQ(m.Totals().AllQueries(), uint64_t{kThreads * kEach}) << "stopped: kept, no longer counting";
}

TEST_F(MetricsTest, UpstreamQueriesAreAnsweredOrTimeOut) {
  ServerMetrics m;
  StartOn(m);
  m.CountUpstreamQuery(QueryTransport::kUdp, 5, 6);  // two hosts
  m.CountUpstreamQuery(QueryTransport::kUdp, 7, -1);
  m.CountUpstreamQuery(QueryTransport::kTcp, 9, -1);
  EXPECT_EQ(m.UpstreamWaiting(), 4u);
  m.CountUpstreamAnswer(QueryTransport::kUdp, 6, 5);  // the second host answered first
  EXPECT_EQ(m.UpstreamWaiting(), 2u) << "the partner's query is answered too";
  m.ExpireUpstreamQueries(0);                          // every waiting query is past a 0 s time-out
  EXPECT_EQ(m.UpstreamWaiting(), 0u);
  m.CountUpstreamAnswer(QueryTransport::kUdp, 7, -1);  // late: an answer, but no round trip
  m.OnForgedAnswerDropped();
  MetricsTotals t = m.Totals();
  using namespace metrics_layout;
  EXPECT_EQ(t.Sum(kUpstreamQueries), 4u);
  EXPECT_EQ(t.Sum(kUpstreamAnswers), 2u);
  // Each time-out under its own transport.
  EXPECT_EQ(t.c[PerTransport(kUpstreamTimeouts, QueryTransport::kUdp)], 1u);
  EXPECT_EQ(t.c[PerTransport(kUpstreamTimeouts, QueryTransport::kTcp)], 1u);
  EXPECT_EQ(t.Sum(kForgedDropped), 1u);
  EXPECT_EQ(t.c[kRttCount], 1u);
}

TEST_F(MetricsTest, StatusPageShowsTheCounters) {
  ServerMetrics m;
  StartOn(m);
  for (int i = 0; i < 3; ++i) m.CountQuery(QueryTransport::kUdp, QueryOutcome::kMyIP);
  m.CountQuery(QueryTransport::kUdp, QueryOutcome::kDeniedName);
  StatusSnapshot s = TakeStatusSnapshot(m);
  EXPECT_EQ(s.version, "1.2.3.4");
  EXPECT_EQ(s.server.dnsHost, "192.0.2.53");
  EXPECT_STREQ(UpstreamHealth(s), "idle");
  const std::string html = RenderStatusHtml(s);
  EXPECT_NE(html.find("id=\"outcome-myip\">3<"), std::string::npos);
  EXPECT_NE(html.find("id=\"share-myip\">75.0%<"), std::string::npos);
  EXPECT_NE(html.find("id=\"outcome-denied_name\">1<"), std::string::npos);
  EXPECT_NE(html.find("id=\"queries-total\">4<"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http://"), std::string::npos) << "no outside assets";
  const std::string json = RenderStatusJson(s);
  EXPECT_NE(json.find("\"myip\":3"), std::string::npos);
  EXPECT_NE(json.find("\"queries_total\":4"), std::string::npos);
  EXPECT_NE(json.find("\"host\":\"192.0.2.53\""), std::string::npos);
}

// The server's further counters (rate limit, access log, forward slots): a row each on the page,
// a member each in the JSON, with their text escaped.
TEST_F(MetricsTest, StatusPageShowsTheServersFurtherCounters) {
  ServerMetrics m;
  StartOn(m);
  StatusSnapshot s = TakeStatusSnapshot(m);
  s.server.counters.push_back({"dnsserver_rate_limited_answers_total", "answers held <back>", 7});
  s.server.counters.push_back({"dnsserver_forward_share_refusals_total", "refused forwards", 2});
  const std::string html = RenderStatusHtml(s);
  EXPECT_NE(html.find("<th>answers held &lt;back&gt;</th><td class=\"n\" id=\"dnsserver_rate_limited_answers_total\">7<"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("id=\"dnsserver_forward_share_refusals_total\">2<"), std::string::npos);
  const std::string json = RenderStatusJson(s);
  EXPECT_NE(json.find("\"counters\":{\"dnsserver_rate_limited_answers_total\":7,"
                      "\"dnsserver_forward_share_refusals_total\":2}"),
            std::string::npos)
      << json;
  s.server.counters.clear();
  EXPECT_EQ(RenderStatusHtml(s).find("Protection"), std::string::npos);
  EXPECT_NE(RenderStatusJson(s).find("\"counters\":{}"), std::string::npos);
}

// The lines of each source of a domain list: a row of the page per source, with the skipped
// lines by why, and the list's totals in the JSON; other lists have none.
TEST_F(MetricsTest, StatusPageShowsTheLinesOfEachListSource) {
  StatusSnapshot s;
  ListStatus denied;
  denied.name = "denied_domains";
  denied.active = true;
  denied.domainList = true;
  ListSourceStatus hosts{"http://lists.test/hosts.txt?a=1&b=<2>", 3, {}};
  hosts.counts.lines = 9;
  hosts.counts.names = 3;
  hosts.counts.comments = 2;
  hosts.counts.skipped[static_cast<size_t>(ListSkip::kLocalName)] = 3;
  hosts.counts.skipped[static_cast<size_t>(ListSkip::kOtherAddress)] = 1;
  ListSourceStatus text{"", 1, {}};
  text.counts.lines = 1;
  text.counts.names = 1;
  denied.sources = {hosts, text};
  for (const ListSourceStatus& src : denied.sources) denied.lines.Add(src.counts);
  ListStatus ip;
  ip.name = "allow_ip";
  s.server.lists = {denied, ip};
  const std::string html = RenderStatusHtml(s);
  EXPECT_NE(html.find("<td>http://lists.test/hosts.txt?a=1&amp;b=&lt;2&gt;</td><td class=\"n\">9</td>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("4 (3 local host name, 1 hosts line with an address other than a null or loopback one)"),
            std::string::npos);
  EXPECT_NE(html.find("<td>settings text</td>"), std::string::npos);
  EXPECT_NE(html.find("action=\"/status/explain\""), std::string::npos);
  const std::string json = RenderStatusJson(s);
  EXPECT_NE(json.find("\"lines\":{\"read\":10,\"names\":4,\"exceptions\":0,\"comments\":2,\"skipped\":4,"
                      "\"skipped_by_reason\":{\"local_name\":3,\"other_address\":1,"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"lines\"", json.find("\"allow_ip\"")), std::string::npos);
}

}  // namespace
