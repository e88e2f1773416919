// Forwarder: the forwarding upstream of the requests that nothing local answers. It owns the
// forward slots (the requests in flight with their random ids, how to reply to each, and the rules
// their answers must pass: forward_table.h), the questions in flight with the clients waiting on
// them (questions_in_flight.h), the upstream hosts DNSHost and DNSHost2 with their
// ports and DNSTimeout, the local answers waiting for the upstream answer of their CNAME chain's
// target, the keys of the questions' letter case and digest, the count of dropped (forged)
// answers with their rate-limited debug lines, and the report URLs whose documents set DNSHost.
// It sends the copies of a request upstream (over UDP from a pool socket, or over TCP for a
// request that came over TCP) and matches the answers that come back. Relaying an accepted answer
// to its client is the server's.
//
// It owns no engine: the ways out of a copy and the drop of a TCP request that will get no reply
// go through the server (Forwarder::Link, where a test server captures them), inside the server's
// cross-send gate; hosts are resolved by the server's engines and counted in its metrics.
//
// Threads: ForwardRequest runs on the service threads (the UDP packet threads, the TCP event
// thread), MatchAnswer and ForgedLineAllowed on the upstream threads (the upstream engine's packet
// thread, the upstream TCP client's thread), the host setters on the thread that applies the
// settings and on the report thread, the status reads on the metrics thread. The upstream lock
// guards the slots, the chases, the hosts and their ports; the timeout, the IPv6 flag and the
// counters are atomic; the report list and the forged-line limiter have their own locks.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/packet_pool.h"
#include "net/reply_target.h"
#include "net/udp_engine.h"
#include "dns/edns.h"
#include "server/cross_send_gate.h"
#include "server/forward_table.h"
#include "server/metrics.h"
#include "server/questions_in_flight.h"
#include "server/report_urls.h"
#include "server/server_status.h"
#include "shell/locks.h"
#include "shell/secure_random.h"

// A local answer whose CNAME chain leads out of local data, kept while its target is asked
// upstream: the whole local answer (sent as it is when the target gets no usable answer), where
// its answer section ends and how many records it holds.
struct ChasedAnswer {
  std::vector<uint8_t> local;
  size_t answerEnd = 0;
  int ancount = 0;
  EdnsRequest edns;  // the client's OPT record
};

// A request forwarded upstream whose time ran out without an answer: who to reply to, the header
// and question of the client's request (its id, flags and letter case), its OPT record, and the
// local answer whose CNAME target it asked for, if any. The server answers it SERVFAIL.
struct ExpiredRequest {
  ReplyTarget reply;
  std::string request;
  EdnsRequest edns;
  std::shared_ptr<const ChasedAnswer> chase;
  uint8_t keyBits = 0;      // its key in the cache of forwarded answers (for a stale answer)
  uint16_t udpLimit = 0;    // the longest UDP answer the client takes
  uint32_t questionId = 0;  // the question in flight it led (0: none), whose waiting clients fail too
};

class Forwarder {
 public:
  static constexpr int kSlots = ForwardTable::kSlots;

  // What the forwarder needs of the server it forwards for (see DNSServer for each).
  class Link {
   public:
    // The way out of one copy of a request to destination (called inside the cross-send gate):
    // *ticket and *serial get what SendUpstream needs and what its answer is checked with. False:
    // it cannot leave now. Then SendUpstream, or CancelUpstream when it is not sent after all.
    virtual bool PrepareUpstream(bool overTcp, const sockaddr* destination, PoolTicket* ticket, uint32_t* serial) = 0;
    virtual void SendUpstream(bool overTcp, PoolTicket* ticket, const sockaddr* destination, uint16_t length,
                              const uint8_t* message) = 0;
    virtual void CancelUpstream(bool overTcp, PoolTicket* ticket) = 0;
    // The request will get no reply (a TCP connection then frees its place).
    virtual void DropReply(const ReplyTarget& target, bool crossThread) = 0;
    // A question in flight failed (its query could not be sent, or got no answer in time): its
    // waiting clients get no upstream answer. By default their requests are dropped (the client
    // that led it is answered, or dropped, by its own forward slot).
    virtual void FailedQuestion(ReleasedQuestion& question) {
      for (const WaitingClient& w : question.waiters) DropReply(w.reply, true);
    }
    // A request whose time ran out without an answer (called inside the cross-send gate).
    virtual void ReplyExpired(const ExpiredRequest& /*expired*/) {}

   protected:
    ~Link() = default;
  };

  // serviceEngine resolves the hosts when they are set (in the service family), upstreamEngine
  // resolves them (through its host cache) for every copy.
  Forwarder(Link& link, CrossSendGate& gate, ServerMetrics& metrics, UdpEngine& serviceEngine,
            UdpEngine& upstreamEngine);
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void SetLog(bool on);
  // Every slot free and no chase waiting; before the engines start.
  void Clear();

  // The upstream hosts: empty or null clears one; otherwise the text must resolve (in the service
  // family first) and fit 255 characters. An IPv6 result turns the upstream side to IPv6. Also set
  // by the report thread.
  bool SetDNSHost(const char* text);
  bool SetDNSHost2(const char* text);
  void SetDNSPort(uint16_t port);
  void SetDNSPort2(uint16_t port);
  // An upstream host resolved to IPv6: the upstream engine starts on IPv6.
  bool UpstreamIPv6() const { return upstreamIPv6_.load(); }
  // DNSTimeout: how long a request in flight waits for its answer.
  void SetTimeout(uint32_t seconds) { timeout_.store(seconds); }
  uint32_t Timeout() const { return timeout_.load(); }
  // ForwardNetworkShare: the percent of the forward slots one client network may hold.
  void SetNetworkShare(uint32_t percent);
  // Forwards refused because their client network held its share of the slots.
  uint64_t ShareRefusals() const { return forwards_.ShareRefusals(); }
  // The configuration print's lines of the upstream hosts.
  void PrintHosts();
  // The upstream hosts, ports and timeout of the status; the report list's state.
  void FillStatus(ServerStatus* out);
  ListStatus ReportListStatus() const;

  // The report URLs and the upstream host fetched from them (see ReportUrlList).
  bool SetReportUrls(const char* text);
  bool NextReportUrl(std::string* url);
  bool FetchDnsHostFromUrl(const char* url, const char* list);
  // For the settings of its fetches (user agent, log, cancellation).
  ReportUrlList& ReportUrls() { return reportUrls_; }

  // Sends the request (length bytes in message, a buffer of kDnsMaxMessage bytes; left as it
  // was but for its id) to each upstream host, over TCP when it came over TCP, else over UDP. chase (may be null):
  // the request asks for the target of a local CNAME chain, and its answer is to be appended to
  // that local answer before it is relayed.
  enum class ForwardResult {
    kSent,        // the forward slot now replies to the target (or drops its TCP request)
    kNotNow,      // not sent while the engines start or stop
    kNoUpstream,  // no upstream host is set
    kNoSlot,      // no free slot, or no question to compare answers with
    kJoined,      // the same question is in flight: the client waits on its answer
    kNoRoute,     // no copy can leave: no host resolves, no socket or connection is free
  };
  ForwardResult ForwardRequest(const ReplyTarget& target, uint16_t length, uint8_t* message,
                               std::shared_ptr<const ChasedAnswer> chase = nullptr);

  // What an upstream answer turned out to be. Accepted and in time: reply names the client (empty
  // when the partner's answer won) with what its answer needs; accepted but late (timedOut): the
  // slot is left to the sweep, which answers its client SERVFAIL. Anything else is forged.
  struct Match {
    AnswerFacts facts;
    AnswerVerdict verdict = AnswerVerdict::kUnknownId;
    bool timedOut = false;
    ReplyTarget reply;
    uint16_t clientId = 0;  // network order
    uint16_t udpLimit = 0;
    uint64_t caseNonce = 0;
    uint8_t keyBits = 0;      // the cache key bits of the request it answers
    uint32_t questionId = 0;  // the question in flight it answers (0: none)
    std::shared_ptr<const ChasedAnswer> chase;
    bool Forged() const { return verdict != AnswerVerdict::kAccepted; }
  };
  // Matches an answer (length bytes) that arrived on pool socket serial (kStreamCopySerial: from
  // the upstream TCP client) from upstream against the requests in flight; an accepted answer frees
  // its slot, a forged one is counted.
  Match MatchAnswer(uint32_t serial, const sockaddr* upstream, uint16_t length, const uint8_t* message);
  // Ends the requests in flight whose time (DNSTimeout) ran out at now (seconds since 1970): their
  // slots are freed and each client still waiting is handed to the link's ReplyExpired. The
  // server calls it a few times a second; a forward calls it too before it takes slots.
  void SweepExpired(int64_t now);

  // The accepted answer's question back in the client's letter case.
  void RestoreClientCase(uint8_t* message, const Match& match) const;
  // Debug lines of dropped answers: at most kForgedLinesPerSecond datagrams a second are shown
  // (the first shown after a hidden run says how many were hidden).
  bool ForgedLineAllowed();
  // Upstream datagrams dropped because they did not answer a request in flight. Any thread.
  uint64_t ForgedAnswersDropped() const { return forgedAnswers_.load(std::memory_order_relaxed); }

  // The questions in flight and the clients waiting on them.
  QuestionsInFlight& Questions() { return questions_; }
  // The answer of question id arrived: its waiting clients go to *out (false: none).
  bool TakeWaiters(uint32_t id, ReleasedQuestion* out) { return id != 0 && questions_.Take(id, out); }
  // The question id failed: it leaves, and its waiting clients go to the link's FailedQuestion.
  void FailWaiters(uint32_t id);
  // Every question led longer ago than DNSTimeout fails (called once a second).
  void ExpireQuestions();

 private:
  bool SetUpstreamHost(char* field, const char* text, int32_t clearSite, int32_t setSite);

  Link& link_;
  CrossSendGate& gate_;
  ServerMetrics& metrics_;
  UdpEngine& serviceEngine_;
  UdpEngine& upstreamEngine_;
  std::atomic<bool> log_{false};
  std::atomic<uint32_t> timeout_{10};
  std::atomic<bool> upstreamIPv6_{false};

  CriticalLock upstreamLock_;
  // Guarded by upstreamLock_: the requests in flight, the local answers waiting for the upstream
  // answer of their CNAME chain's target (by forward slot), the hosts and their ports.
  ForwardTable forwards_;
  std::unordered_map<int, std::shared_ptr<const ChasedAnswer>> chases_;
  // The requests in flight in the order they were sent, for the sweep of the expired ones: the
  // slots of their copies (each checked to still be theirs by its sent time and id), and what
  // their SERVFAIL needs.
  struct Deadline {
    int64_t sentTime = 0;
    int count = 0;
    int index[2] = {0, 0};
    uint16_t id[2] = {0, 0};
    std::string request;
    EdnsRequest edns;
    uint8_t keyBits = 0;
    uint16_t udpLimit = 0;
    uint32_t questionId = 0;
  };
  std::deque<Deadline> deadlines_;
  // Whether a slot of the entry still holds its request.
  bool InFlight(const Deadline& deadline) const;
  // Moves the requests sent timeout seconds or more before now out of the table (under the
  // upstream lock).
  void CollectExpired(int64_t now, int64_t timeout, std::vector<ExpiredRequest>* out);
  char dnsHost_[256] = {0};
  uint16_t dnsPort_ = 53;
  char dnsHost2_[256] = {0};
  uint16_t dnsPort2_ = 53;

  // The keys of the questions' case and digest (set once by the constructor).
  const SipKey caseKey_;
  const SipKey digestKey_;

  std::atomic<uint64_t> forgedAnswers_{0};
  static constexpr uint32_t kForgedLinesPerSecond = 10;
  std::mutex forgedLineLock_;  // over the three below
  int64_t forgedLineSecond_ = 0;
  uint32_t forgedLinesShown_ = 0;
  uint64_t forgedLinesHidden_ = 0;

  ReportUrlList reportUrls_;
  QuestionsInFlight questions_;
};
