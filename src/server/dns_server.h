// DNSServer: the one object that is the DNS server. It owns the service and upstream UDP engines
// (the upstream one with a pool of sockets on random ports), the TCP engine on the same service
// addresses and ports and the upstream TCP client, the forwarder (forwarder.h: the requests in
// flight upstream, the upstream hosts and the report URLs that set them), the cache of forwarded
// answers (response_cache.h), the
// zone cache (unless given one), the client IP control, the allowed and denied domain lists, the
// client groups with their own lists, the answers chosen for refused names, the MYIP and
// decode-IP domain sets and the background threads. It runs the request pipeline and relays the
// answers the forwarder accepts to their clients. Virtual operations let the database-backed
// server add the database without touching the pipeline.
//
// Threads: Run blocks the main thread; the request pipeline runs on the UDP service engine's
// packet threads (PacketThreads of them, side by side) and on the TCP engine's event thread, the
// upstream answers on the upstream engine's packet thread and on the upstream TCP client's thread,
// plus the status, reload and report threads. Shared state is guarded: the forwarder's locks
// (forwarder.h), the cache of forwarded answers' shard locks, the zone cache's own locks, and reader/writer
// locks over the domain sets and the access-log path; the metrics count per thread. Sends from one engine's thread into another engine pass the cross-send gate.
// Settings are applied on the main thread (and again by the database-backed server's reloads)
// while requests are served.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acl/client_groups.h"
#include "acl/domain_list.h"
#include "acl/ip_access_control.h"
#include "config/settings_file.h"
#include "dns/dns_message.h"
#include "dns/refusal_answer.h"
#include "net/reply_target.h"
#include "net/tcp_engine.h"
#include "net/tcp_upstream.h"
#include "net/udp_engine.h"
#include "server/cross_send_gate.h"
#include "server/domain_set.h"
#include "server/edns_responder.h"
#include "server/forward_table.h"
#include "server/forwarder.h"
#include "server/metrics.h"
#include "server/pipeline_result.h"
#include "server/rate_limit.h"
#include "server/response_cache.h"
#include "server/thread_context.h"
#include "shell/access_log_writer.h"
#include "shell/address.h"
#include "shell/locks.h"
#include "shell/log.h"
#include "shell/platform.h"

class DNSCache;

// The TTL of the null addresses given to refused names, unless NullAddressTTL says otherwise.
constexpr uint32_t kDefaultNullAddressTTL = 10;
// A domain set of the settings with its switch: an absent setting switches the set off and keeps
// its entries.
struct SwitchedDomainSet {
  DomainSet names;
  bool on = false;
};

// Why a start failed, for the exit code of the process: the settings (file, a rejected value, a
// list that could not be loaded), the database (unreachable, or its schema refused), or the
// service and upstream sockets (an address or port that cannot be bound).
enum class StartFailure { kNone, kSettings, kDatabase, kSockets };

// The stop event of the process, created by main at its start and set by the stop signals.
// Null when the server runs without one (Run then makes its own). Read by the URL fetches of any
// thread and by the signal handler, hence atomic.
extern std::atomic<Event*> gProcessStopEvent;

class DNSServer : private Forwarder::Link {
 public:
  static constexpr int kForwardSlots = Forwarder::kSlots;
  // The upstream port pool: sockets per address family, and when one is replaced by a socket on
  // a fresh random port (see UdpEngine and ConfigureUpstreamPool).
  static constexpr int kUpstreamSockets = 8;
  static constexpr uint32_t kUpstreamSendsPerSocket = 1024;
  static constexpr uint32_t kUpstreamSocketLifetimeMs = 1000;
  static constexpr int kUpstreamRetiredSockets = 256;
  static constexpr size_t kTextSize = 260;
  // PacketThreads: the packet threads of the UDP service engine, each with its own socket per
  // service address; by default one per CPU of the process's affinity mask, at most kMaxPacketThreads.
  static constexpr uint32_t kMaxPacketThreads = 16;
  static uint32_t DefaultPacketThreads();
  uint32_t PacketThreads() const { return packetThreads_.load(); }
  static constexpr size_t kParsedRecords = 64;  // the records of a response read for the debug lines

  explicit DNSServer(DNSCache* cache);
  virtual bool OnStart(ThreadContext* context);
  virtual void OnStop(ThreadContext* context);
  virtual void StartThreads();
  virtual void StopThreads();
  virtual void OnStatusTick(ThreadContext* context);
  virtual ~DNSServer();
  virtual ThreadContext* CreateThreadContext(int32_t tag);
  virtual bool LoadSettings(ThreadContext* context, SettingsMap& settings);
  // Whether the settings put the server on the database (the database-backed server only).
  virtual bool UsesDatabase() const { return false; }
  // The state shown by the metrics and the status page (server_status.cc); any thread.
  virtual void FillStatus(ServerStatus* out);
  // What the server would do with the name for the client (an address, or "": none): the group,
  // the lists with the entry, source and line that decide, and the answer (name_explain.cc).
  std::string ExplainName(const std::string& name, const std::string& client) const;

  // Empty, or why the settings make an open resolver: forwarding on, a service address beyond
  // loopback and IP lists that let clients from anywhere in (safety.cc). Logged at the start and
  // reported by dnsserver-checkconf.
  std::string OpenForwarderWarning();

  bool LoadConfig(ThreadContext* context, const char* fileName);
  // Serves until the stop event; false when the start failed (StartFailureReason says why).
  bool Run(ThreadContext* context);
  // The reason of the last failed LoadConfig or Run; kNone while nothing failed.
  StartFailure StartFailureReason() const { return startFailure_; }

  // Settings: every row in its order; false after "Unable to set %s=%s" (or a URL message).
  // With onRejected, a rejected row is reported to it (with the name it was read under) and the
  // rows after it are still applied when it returns true (dnsserver-checkconf shows them all).
  using SettingRejected = std::function<bool(const char* name, const char* text)>;
  bool ApplySettings(const SettingsMap& settings, bool reload, const SettingRejected& onRejected = nullptr);
  void PrintConfiguration();

  // Address setters used by the settings; false when the text is not an address.
  bool SetServiceAddress(const char* text);
  bool SetSecondServiceAddress(const char* text);
  bool SetFromAddress(const char* text);
  void SetSecondServicePort(uint16_t port);
  bool IsIPv6Available();

  // Domain sets; text null switches the set off and keeps its entries. Always true.
  bool SetMyIPDomains(const char* text);
  bool SetDecodeIPDomains(const char* text);
  bool IsMyIPDomain(const char* name);
  bool DecodeDomainIP(const char* name, char* out, size_t outSize);

  // The request pipeline, for every transport: one request (length bytes in message, a buffer of
  // kDnsMaxMessage bytes that the answer is built in) and how to reply to it. Runs on the packet
  // thread of the UDP service engine or on the TCP engine's event thread.
  void HandleClientRequest(const ReplyTarget& target, uint16_t length, uint8_t* message);
  // The same for a datagram of the UDP service engine (its buffer is smaller: the request is copied).
  void HandleClientRequest(int socket, const sockaddr* client, const AddressRecord* local,
                           uint16_t length, const uint8_t* message);
  // Parses a response (for the debug lines: its header, question and records). records: kParsedRecords;
  // nameBuffer: kDnsNameBufferSize bytes that hold the parsed names (the question's name points
  // into it). False when it cannot be read or has no question name.
  bool ParseAndLogResponse(uint16_t length, const uint8_t* message, DnsHeader* header,
                           DnsQuestion* question, DnsRecord* records, char* nameBuffer);
  // An answer (kDnsMaxMessage-byte buffer, *length bytes) whose CNAME chain ends at a name of a local zone
  // is continued from that zone in place; true when it was.
  bool ContinueIntoLocal(uint8_t* message, uint16_t* length);
  // A local answer (in message, *length bytes) whose CNAME chain left local data at
  // chain.unresolved, for the request whose first bytes are in request: its target is answered
  // from the cache of forwarded answers (the answer appended in place: kAnswered) or asked
  // upstream (kForwarded; the answer follows when it arrives). kNone: the local answer stands as it
  // is. kFailed: the target could not be asked (the message holds the local answer again; the
  // client gets SERVFAIL).
  enum class Chase { kNone, kAnswered, kForwarded, kFailed };
  Chase ChaseUpstream(const ReplyTarget& target, uint8_t* message, uint16_t* length, const DnsChainEnd& chain, const uint8_t* request,
                      size_t requestLength);
  // The answer to a chased target (upstream answer in message, *length bytes) appended to its
  // local answer in place; false (message unchanged) when it cannot be.
  static bool AppendChasedAnswer(const ChasedAnswer& chase, uint8_t* message, uint16_t* length);
  // An answer of the upstream UDP engine (its buffer is smaller: the answer is copied).
  void HandleUpstreamResponse(int socket, const sockaddr* upstream, const AddressRecord* local,
                              uint16_t length, const uint8_t* message);
  // An upstream answer in a buffer of kDnsMaxMessage bytes that arrived on pool socket serial, or
  // from the upstream TCP client (serial kStreamCopySerial).
  void HandleUpstreamAnswer(uint32_t serial, const sockaddr* upstream, uint16_t length, uint8_t* message);

  // Read-only views for tests and the database-backed server.
  bool Log() const { return log_; }
  uint32_t CacheTTL() const { return cacheTTL_; }
  DNSCache* Cache() const { return cache_; }
  ResponseCache& Answers() { return answers_; }
  bool Started() const { return started_.load(); }
  // Upstream datagrams dropped because they did not answer a request in flight: unknown id, wrong
  // socket, wrong source, qr clear or another question. Any thread.
  uint64_t ForgedAnswersDropped() const { return forwarder_.ForgedAnswersDropped(); }
  UdpEngine& ServiceEngine() { return *serviceEngine_; }
  UdpEngine& UpstreamEngine() { return *upstreamEngine_; }
  TcpEngine& StreamEngine() { return *tcpEngine_; }
  TcpUpstream& StreamUpstream() { return *tcpUpstream_; }
  // The limits the TCP engine gets at the next start (from the TCP settings and DNSTimeout).
  TcpLimits StreamLimits() const;
  ServerMetrics& Metrics() { return metrics_; }

 protected:
  friend struct ServerSettingRows;
  friend struct SafetySettingRows;
  // Background thread bodies.
  void StatusThread();
  void ReloadThread();
  void ReportThread();
  // A reload asked for by SIGHUP (reload_on_request.cc): on the reload thread.
  void ReloadOnRequest();
  // The access log file is opened again at its path (after a rotation or a reload).
  void ReopenAccessLog();
  // Waits for the start, then calls tick every second until the stop; false when the thread
  // should end without its "Terminated." line (stopped before the server ever started).
  template <class Tick>
  bool ThreadLoop(Tick&& tick);
  // Sends one reply to a client: the one place every answer leaves through (a test server
  // captures them here). crossThread: the sender is not the thread of the target's own engine
  // (a relayed upstream answer), so the send passes the cross-send gate.
  virtual void SendReply(const ReplyTarget& target, uint16_t length, const uint8_t* message, bool crossThread);
  // The request will get no reply (a TCP connection then frees its place); crossThread as above.
  void DropReply(const ReplyTarget& target, bool crossThread) override;
  // The clients that waited on a question whose query failed: a stale answer when serve-stale has
  // one, else no reply (their TCP requests are dropped).
  void FailedQuestion(ReleasedQuestion& question) override;
  // The answer (length bytes) sent to each client that waited on its question, made theirs.
  void RelayToWaiters(const ReleasedQuestion& question, const uint8_t* message, uint16_t length);
  void LogWaiterLine(const WaitingClient& w, const uint8_t* message, uint16_t length);
  // A request of a released question (with the id, flags and letter case of w, when given) in
  // message; its length.
  static uint16_t QuestionRequest(const ReleasedQuestion& released, const WaitingClient* w, uint8_t* message);
  // The OPT record a request with the key bits carries (DO as they say, no options): its 11 bytes
  // at out. Their count.
  static size_t WriteKeyOpt(uint8_t keyBits, uint8_t* out);
  // The way out of one copy of a request to destination (inside the cross-send gate): a pool
  // socket of the upstream engine reserved in *ticket (UDP), or the upstream TCP client; *serial
  // gets what its answer will be checked with. False: it cannot leave now. Then SendUpstream, or
  // CancelUpstream when it is not sent after all. A test server takes the copies here.
  bool PrepareUpstream(bool overTcp, const sockaddr* destination, PoolTicket* ticket, uint32_t* serial) override;
  void SendUpstream(bool overTcp, PoolTicket* ticket, const sockaddr* destination, uint16_t length,
                    const uint8_t* message) override;
  void CancelUpstream(bool overTcp, PoolTicket* ticket) override;
  // A forwarded request whose time ran out: SERVFAIL, "No Reachable Authority" with EDNS.
  void ReplyExpired(const ExpiredRequest& expired) override;
  // A stale answer for a request whose time ran out, when serve-stale has one: sent, true.
  bool ServeStale(const ExpiredRequest& expired);
  // Answers SERVFAIL (with the Extended DNS Error ede when the request had EDNS) to the request
  // whose header and question are the first length bytes of request: the failures of forwarding.
  void SendUpstreamFailure(const ReplyTarget& target, const uint8_t* request, size_t length, const EdnsRequest& edns,
                           int ede, bool crossThread);
  // Ends the forwarded requests whose time ran out, a few times a second, and renews the random
  // cookie secret.
  void DeadlineThread();
  void AccessLog(const char* fmt, ...) DNS_PRINTF(2, 3);
  // The response rate limit on one UDP answer (safety.cc): true when it goes out, as it is or (a
  // slip) as the truncated answer now in slip (kSlipAnswerSize bytes; *length and *message then
  // name it); false when it is dropped.
  static constexpr size_t kSlipAnswerSize = 12 + 255 + 4;
  bool PassRateLimit(const ReplyTarget& target, uint16_t* length, const uint8_t** message, uint8_t* slip);
  // The counters of the rate limit, the access log writer and the forward table.
  void FillSafetyCounters(ServerStatus* out);
  // The configuration print's line of the rate limit, when it is off or not at its defaults.
  void PrintSafetyConfiguration();
  // One time-stamped access-log line to the access log writer (access_log.cc).
  void WriteAccessLogLine(const char* fmt, va_list args);

  // The steps of the request pipeline (request_pipeline.cc), each on one request in flight: it
  // goes on to the next step, or this step settled it.
  struct ClientQuery;
  enum class Step : uint8_t { kNext, kDone };
  // The road of a request.
  Step LogArrival(ClientQuery& q);
  Step CheckClientIP(ClientQuery& q);
  Step DropNotQuery(ClientQuery& q);
  Step KeepRequest(ClientQuery& q);
  Step AnswerLocally(ClientQuery& q);
  Step CheckForwarding(ClientQuery& q);
  Step CountResult(ClientQuery& q);
  Step RefuseRequest(ClientQuery& q);
  Step LogRequestLine(ClientQuery& q);
  Step ChaseCnameTarget(ClientQuery& q);
  Step SendLocalAnswer(ClientQuery& q);
  Step Forward(ClientQuery& q);
  Step SendErrorReply(ClientQuery& q);
  // Its local part: what local data and the lists make of the request (q.result).
  PipelineResult MakeLocalResponse(ClientQuery& q);
  Step ParseRequest(ClientQuery& q);
  void AnswerHeaderOnly(ClientQuery& q);
  Step CheckEdns(ClientQuery& q);
  Step CheckDeniedLists(ClientQuery& q);
  Step LogRequestHeader(ClientQuery& q);
  Step CheckAllowedLists(ClientQuery& q);
  Step CheckOpcode(ClientQuery& q);
  Step AnswerMyIP(ClientQuery& q);
  Step AnswerFromCache(ClientQuery& q);
  Step AnswerFromZoneCache(ClientQuery& q);
  Step AnswerFromZoneFiles(ClientQuery& q);
  Step AnswerMyIPOtherType(ClientQuery& q);
  Step SettleLocalAnswer(ClientQuery& q, int built, AnswerSource source, const char* builder);
  void SendRefusalAnswer(ClientQuery& q);
  void SendAnswer(ClientQuery& q, uint16_t replyLength);

  Event* stopEvent_ = nullptr;
  std::unique_ptr<Event> ownStopEvent_;
  StartFailure startFailure_ = StartFailure::kNone;  // main thread only
  std::atomic<bool> started_{false};
  std::unique_ptr<UdpEngine> serviceEngine_;
  std::unique_ptr<UdpEngine> upstreamEngine_;
  // DNS over TCP: the service listeners on the service addresses and ports, and the connections
  // upstream for the requests that came over TCP.
  std::unique_ptr<TcpEngine> tcpEngine_;
  std::unique_ptr<TcpUpstream> tcpUpstream_;
  std::atomic<uint32_t> tcpIdleSeconds_{10};
  std::atomic<uint32_t> tcpMaxConnections_{1000};
  std::atomic<uint32_t> tcpMaxPerClient_{20};
  // Packet threads of the UDP service engine (PacketThreads), from the next start on.
  std::atomic<uint32_t> packetThreads_{DefaultPacketThreads()};
  void ConfigureUpstreamPool();
  ResponseCache answers_;
  bool ipv6KnownAvailable_ = false;
  bool ipv6KnownUnavailable_ = false;
  bool serviceIPv6_ = false;
  AddressRecord serviceAddress_;
  uint16_t servicePort_ = 53;
  AddressRecord secondServiceAddress_;
  uint16_t secondServicePort_ = 53;
  AddressRecord fromAddress_;
  std::atomic<uint32_t> cacheTTL_{0};
  std::atomic<bool> log_{false};
  std::atomic<bool> dump_{false};
  // The access-log path; a settings reload may replace it while the packet threads write lines.
  RWGuarded<std::array<char, kTextSize>> accessLogFile_;
  std::atomic<bool> accessLogOn_{false};
  // The access log's lines go to its writer thread (access_log_writer.h).
  AccessLogWriter accessLogWriter_;
  // Response rate limiting of UDP answers (rate_limit.h).
  ResponseRateLimiter rateLimiter_;
  std::unique_ptr<DNSCache> ownedCache_;
  DNSCache* cache_ = nullptr;
  IPAccessControl ipControl_;
  AllowedDomainList allowedDomains_;
  DeniedDomainList deniedDomains_;
  ClientGroups clientGroups_;
  // What each kind of refused name gets (DeniedAnswer, NotAllowedAnswer, NotForwardedAnswer).
  std::atomic<RefusalAnswer> deniedAnswer_{RefusalAnswer::kNoReply};
  std::atomic<RefusalAnswer> notAllowedAnswer_{RefusalAnswer::kNoReply};
  std::atomic<RefusalAnswer> notForwardedAnswer_{RefusalAnswer::kNoReply};
  std::atomic<uint32_t> nullAddressTTL_{kDefaultNullAddressTTL};
  std::atomic<bool> allowExternalDomains_{false};
  RWGuarded<SwitchedDomainSet> decodeIPDomains_;
  RWGuarded<SwitchedDomainSet> myIPDomains_;
  char userAgent_[kTextSize] = {0};
  std::atomic<uint32_t> reloadSeconds_{0};
  std::atomic<uint32_t> reportSeconds_{0};
  uint32_t lastDomainReload_ = 0;
  uint32_t lastHostReload_ = 0;
  ManagedThread statusThread_, reloadThread_, reportThread_, deadlineThread_;
  CrossSendGate crossSends_;
  ServerMetrics metrics_;  // counts from the packet threads; off unless MetricsAddress is set
  // The forwarding upstream: the forward slots, the upstream hosts, the report URLs.
  Forwarder forwarder_;
  // The OPT record of the server's own answers: NSID, cookie secrets, CookieRequired.
  EdnsResponder edns_;
};
