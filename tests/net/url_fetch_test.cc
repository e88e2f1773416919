// The URL fetch against a real HTTP server on loopback, a socket that never answers and a port
// that refuses.
#include "net/url_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../http_test_server.h"
#include "../log_capture.h"

using test_support::LogCapture;

namespace {

class UrlFetchTest : public test_support::HttpServerSuite {
 protected:
  // Fetches and returns the pieces; ok gets the result.
  static std::vector<std::string> Fetch(const std::string& url, bool* ok, const char* agent = "",
                                        const UrlFetchOptions& options = UrlFetchOptions()) {
    std::vector<std::string> pieces;
    *ok = FetchUrl(url.c_str(), agent, [&](const char* data, size_t size) {
      // Each piece is kept as its own string, so tests can check where the pieces split and not
      // just the joined body.
      pieces.emplace_back(data, size);
      // Returning true asks the fetch to keep delivering pieces.
      return true;
    }, options);
    return pieces;
  }
};

// A socket on loopback that listens but never accepts or answers; the kernel still completes the
// connection, so a fetch from it waits for an answer that never comes.
class SilentSocket {
 public:
  // With sin_port left zero, the kernel picks a free loopback port, which getsockname then reads
  // back in host order.
  SilentSocket() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 4);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing frees the port again. The refused-connection case depends on nothing listening there
  // afterwards.
  ~SilentSocket() { close(fd_); }
  int port() const { return port_; }

 private:
  // The listening socket, owned by this object and closed in its destructor.
  int fd_;
  int port_;
};

// Lines of "hostN.example\n" are appended until the body reaches 200000 bytes, so it spans several
// pieces and ends in a partial one.
TEST_F(UrlFetchTest, BodyComesInFullPiecesOfAtMost65536Bytes) {
  std::string body;
  for (int i = 0; body.size() < 200000; ++i) body += "host" + std::to_string(i) + ".example\n";
  server_->Serve("big.txt", body);
  bool ok = false;
  auto pieces = Fetch(server_->Url("big.txt"), &ok);
  ASSERT_TRUE(ok);
  // The expected count is a ceiling division. For example, a 200010-byte body with 65536-byte
  // pieces gives (200010 + 65535) / 65536 = 4 pieces.
  ASSERT_EQ(pieces.size(), (body.size() + kUrlPieceSize - 1) / kUrlPieceSize);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Only the last piece may be short; every earlier piece must be exactly kUrlPieceSize.
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].size(), kUrlPieceSize) << "piece " << i;
    }
    joined += pieces[i];
  }
  EXPECT_EQ(joined, body);
}

// The query strings tell the two requests apart in the server's record. An empty agent string must
// go out as "Mozilla".
TEST_F(UrlFetchTest, SendsTheUserAgentOrMozilla) {
  server_->Serve("a.txt", "x\n");
  bool ok = false;
  Fetch(server_->Url("a.txt?agent"), &ok, "ListFetcher/2.0");
  ASSERT_TRUE(ok);
  Fetch(server_->Url("a.txt?none"), &ok, "");
  ASSERT_TRUE(ok);
  auto requests = server_->Requests();
  auto agents = server_->Agents();
  // The server keeps requests from earlier fetches, so the last two entries are these two fetches
  // in order.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2], "/a.txt?agent");
  EXPECT_EQ(agents[agents.size() - 2], "ListFetcher/2.0");
  EXPECT_EQ(agents.back(), "Mozilla");
}

// Both spellings of the proxy variable name a loopback proxy. Getting the body from the server
// anyway shows that the fetch ignored them.
TEST_F(UrlFetchTest, ConnectsDirectlyWhateverTheProxyEnvironmentSays) {
  server_->Serve("direct.txt", "direct\n");
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  bool ok = false;
  auto pieces = Fetch(server_->Url("direct.txt"), &ok);
  // The variables are removed before any ASSERT can return, so a failure does not leave them set
  // for later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(ok);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "direct\n");
}

TEST_F(UrlFetchTest, FailuresAreReportedWithCurlsResultCode) {
  int refusedPort;
  {
    SilentSocket closed;  // a port that was free a moment ago: connections are refused
    refusedPort = closed.port();
  }
  // Each case pairs a URL with the code that must appear in the logged message: HTTP error
  // statuses, a refused connection, a file scheme and an empty URL.
  struct Case {
    const char* name;
    std::string url;
    const char* message;
  } cases[] = {
      {"HTTP 404 error page", server_->Url("missing.txt"), "InternetOpenUrl failed with error 0x16"},
      {"HTTP 500", server_->Url("status/500"), "InternetOpenUrl failed with error 0x16"},
      {"HTTP 403", server_->Url("status/403"), "InternetOpenUrl failed with error 0x16"},
      {"refused connection", "http://127.0.0.1:" + std::to_string(refusedPort) + "/x",
       "InternetOpenUrl failed with error 0x7"},
      {"local file scheme", "file:///etc/hostname", "InternetOpenUrl failed with error 0x1"},
      {"empty URL", "", "InternetOpenUrl failed with error 0x3"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case means each message is matched only against that case's own log.
    LogCapture log;
    // ok starts true so that the EXPECT_FALSE proves the fetch wrote a failure. The empty-pieces
    // check shows that even a 404 error page body reaches no sink.
    bool ok = true;
    auto pieces = Fetch(c.url, &ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(pieces.empty()) << c.name;
    EXPECT_TRUE(log.Contains(c.message)) << c.name << ": " << log.Text();
  }
}

// The kernel completes the connection through the listen backlog, so only the 1000 ms transfer
// limit can end this fetch.
TEST_F(UrlFetchTest, AUrlThatDoesNotAnswerFailsWithTheTimeOut) {
  SilentSocket silent;
  UrlFetchOptions options;
  options.transferTimeoutMs = 1000;
  LogCapture log;
  bool ok = true;
  Fetch("http://127.0.0.1:" + std::to_string(silent.port()) + "/list", &ok, "", options);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.Contains("InternetOpenUrl failed with error 0x1c")) << log.Text();  // time-out
  // The HTTP server's own slow path too.
  log.Clear();
  // The log was cleared just before, so this check sees only the message from the second fetch.
  Fetch(server_->Url("hang"), &ok, "", options);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.Contains("InternetOpenUrl failed with error 0x1c")) << log.Text();
}

TEST_F(UrlFetchTest, CancelledFetchFails) {
  UrlFetchOptions options;
  // The cancellation check answers true from the start, so the hanging path ends with the cancel
  // code rather than the time-out.
  options.cancelled = [] { return true; };
  LogCapture log;
  bool ok = true;
  Fetch(server_->Url("hang"), &ok, "", options);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.Contains("InternetOpenUrl failed with error 0x2a")) << log.Text();
}

// Three full pieces are served. A sink that returns false on the first one must be called exactly
// once, and stopping counts as success with nothing logged.
TEST_F(UrlFetchTest, SinkThatStopsEndsTheFetchWithSuccess) {
  server_->Serve("stop.txt", std::string(3 * kUrlPieceSize, 'a'));
  int calls = 0;
  LogCapture log;
  bool ok = FetchUrl(server_->Url("stop.txt").c_str(), "", [&](const char*, size_t) {
    ++calls;
    return false;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.Text(), "");
}

// By these cases, an html tag in any letter case counts, whether after a doctype or on a later
// line. Its name must end in '>' or whitespace inside the piece, so "<htmlx>" and an unfinished
// "<html" do not.
TEST(LooksLikeHtmlPage, Cases) {
  struct Case {
    const char* body;
    bool html;
  } cases[] = {
      {"<html><body>x</body></html>", true},
      {"<HTML>", true},
      {"<!DOCTYPE html>\n<html lang=\"en\">", true},
      {"<Html>", true},
      {"example.com\n<html\n", true},
      {"<htmlx>", false},
      {"<html", false},  // the tag does not end within the piece
      {"example.com,example.org", false},
      {"html.example.com", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LooksLikeHtmlPage(c.body, std::strlen(c.body)), c.html) << c.body;
}

// A conditional fetch: gzip asked for and decoded, the validators of the document returned, and a
// 304 (no body) when they still describe it; changed content gets a new body and new validators.
TEST_F(UrlFetchTest, ConditionalFetchesGetTheValidatorsAGzipBodyAnd304) {
  std::string doc;
  for (int i = 0; i < 20000; ++i) doc += "0.0.0.0 host" + std::to_string(i) + ".example\n";
  server_->Serve("cond.txt", doc);
  // The body is cleared first so that a 304 reply shows up as an empty body rather than the
  // previous one.
  auto fetch = [&](const UrlValidators* ask, UrlFetchReply* reply, std::string* body) {
    body->clear();
    return FetchUrl(server_->Url("cond.txt").c_str(), "", [&](const char* data, size_t size) {
      body->append(data, size);
      return true;
    }, UrlFetchOptions(), ask, reply);
  };
  std::string body;
  UrlFetchReply first;
  // A null validator pointer makes an unconditional fetch. The reply still carries both
  // validators, the body arrives decoded, and the server records that gzip was requested.
  ASSERT_TRUE(fetch(nullptr, &first, &body));
  EXPECT_EQ(body, doc);  // decoded
  EXPECT_FALSE(first.notModified);
  EXPECT_FALSE(first.validators.etag.empty());
  EXPECT_FALSE(first.validators.lastModified.empty());
  EXPECT_EQ(server_->Encodings().back(), "gzip");

  // Either validator alone that matches yields a 304. A wrong ETag yields 200 even when the date
  // matches, and sending neither validator yields 200.
  struct Case {
    const char* what;
    UrlValidators ask;
    bool notModified;
  } cases[] = {
      {"both validators", first.validators, true},
      {"the ETag alone", {first.validators.etag, ""}, true},
      {"the date alone", {"", first.validators.lastModified}, true},
      {"another ETag", {"\"other\"", first.validators.lastModified}, false},
      {"nothing to compare", {"", ""}, false},
  };
  for (const Case& c : cases) {
    UrlFetchReply reply;
    ASSERT_TRUE(fetch(&c.ask, &reply, &body)) << c.what;
    EXPECT_EQ(reply.notModified, c.notModified) << c.what;
    EXPECT_EQ(body.empty(), c.notModified) << c.what;
    // The reply's ETag equals the first one in both the 304 and the 200 cases.
    EXPECT_EQ(reply.validators.etag, first.validators.etag) << c.what;
    EXPECT_EQ(server_->Statuses().back(), c.notModified ? "304" : "200") << c.what;
  }
  // Changing the document changes its ETag, so the old validators no longer match and a full 200
  // body comes back.
  server_->Serve("cond.txt", doc + "0.0.0.0 new.example\n");
  UrlFetchReply changed;
  ASSERT_TRUE(fetch(&first.validators, &changed, &body));
  EXPECT_FALSE(changed.notModified);
  EXPECT_EQ(body, doc + "0.0.0.0 new.example\n");
  EXPECT_NE(changed.validators.etag, first.validators.etag);

  // A plain fetch asks for no compression and sends no validators.
  bool ok = false;
  // This call passes no validators and no reply. The server records "-" for a request header that
  // is absent.
  Fetch(server_->Url("cond.txt"), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(server_->Encodings().back(), "-");
  EXPECT_EQ(server_->IfNoneMatch().back(), "-");
}

}  // namespace
