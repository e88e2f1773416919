#include "server/dns_server.h"

#include <sched.h>

#include <arpa/inet.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>
#include <strings.h>

#include "dns/dns_cache.h"
#include "shell/build_version.h"
#include "shell/exceptions.h"
#include "shell/log.h"
#include "shell/lock_sites.h"

std::atomic<Event*> gProcessStopEvent{nullptr};

namespace {

void ServicePacket(void* context, int socket, const sockaddr* remote, const AddressRecord* local,
                   uint16_t length, uint8_t* data) {
  static_cast<DNSServer*>(context)->HandleClientRequest(socket, remote, local, length, data);
}

void UpstreamPacket(void* context, int socket, const sockaddr* remote, const AddressRecord* local,
                    uint16_t length, uint8_t* data) {
  static_cast<DNSServer*>(context)->HandleUpstreamResponse(socket, remote, local, length, data);
}

// A message of a TCP client: the engine's buffer holds the longest message, the answer is built in it.
void ServiceStream(void* context, TcpConnectionId connection, const sockaddr* remote, const AddressRecord* local,
                   uint16_t length, uint8_t* data) {
  auto* server = static_cast<DNSServer*>(context);
  server->HandleClientRequest(ReplyTarget::Tcp(&server->StreamEngine(), connection, remote, local), length, data);
}

void UpstreamStream(void* context, int, const sockaddr* remote, const AddressRecord*, uint16_t length,
                    uint8_t* data) {
  static_cast<DNSServer*>(context)->HandleUpstreamAnswer(kStreamCopySerial, remote, length, data);
}

static_assert(kDnsMaxMessage <= kStreamMaxMessage, "a TCP engine's buffer holds any message the codec builds");
}  // namespace

DNSServer::DNSServer(DNSCache* cache)
    : serviceEngine_(new UdpEngine(this)),
      upstreamEngine_(new UdpEngine(this)),
      tcpEngine_(new TcpEngine(this)),
      tcpUpstream_(new TcpUpstream(this)),
      forwarder_(*this, crossSends_, metrics_, *serviceEngine_, *upstreamEngine_) {
  if (cache == nullptr) {
    ownedCache_.reset(new DNSCache());
    cache_ = ownedCache_.get();
  } else {
    cache_ = cache;
  }
  serviceEngine_->SetHandler(ServicePacket);
  upstreamEngine_->SetHandler(UpstreamPacket);
  tcpEngine_->SetHandler(ServiceStream);
  tcpUpstream_->SetHandler(UpstreamStream);
  allowedDomains_.SetAllowWhenInactive(true);
  // A fetch in progress gives up when the process is asked to stop.
  UrlFetchOptions fetch;
  fetch.cancelled = [] {
    Event* stop = gProcessStopEvent.load();
    return stop != nullptr && stop->IsSet();
  };
  allowedDomains_.SetFetchOptions(fetch);
  deniedDomains_.SetFetchOptions(fetch);
  clientGroups_.SetFetchOptions(fetch);
  forwarder_.ReportUrls().SetFetchOptions(fetch);
  SetAnyAddress(&serviceAddress_, AF_INET);
  SetNoneAddress(&secondServiceAddress_);
  SetAnyAddress(&fromAddress_, AF_INET);
}

DNSServer::~DNSServer() {
  tcpEngine_.reset();
  tcpUpstream_.reset();
  upstreamEngine_.reset();
  serviceEngine_.reset();
}

bool DNSServer::OnStart(ThreadContext*) {
  lastDomainReload_ = GetTickCount32();
  lastHostReload_ = lastDomainReload_;
  return true;
}

void DNSServer::OnStop(ThreadContext*) {}

void DNSServer::OnStatusTick(ThreadContext*) {}

ThreadContext* DNSServer::CreateThreadContext(int32_t tag) { return new ThreadContext(tag); }

bool DNSServer::LoadSettings(ThreadContext*, SettingsMap& settings) { return ApplySettings(settings, false); }

bool DNSServer::LoadConfig(ThreadContext* context, const char* fileName) {
  SettingsMap settings;
  if (ReadSettingsFile(fileName, settings) && LoadSettings(context, settings)) return true;
  if (startFailure_ == StartFailure::kNone) startFailure_ = StartFailure::kSettings;
  return false;
}

uint32_t DNSServer::DefaultPacketThreads() {
  // The CPUs this process may run on (its affinity mask), not the machine's cores: a server
  // pinned to one CPU gains nothing from two threads that take turns on it.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return cpus <= 0 ? 1u : std::min<uint32_t>(static_cast<uint32_t>(cpus), kMaxPacketThreads);
}

bool DNSServer::Run(ThreadContext* context) {
  if (started_.load()) {
    if (log_) LogMessage("Already started.");
    return false;
  }
  if (!OnStart(context)) {
    if (startFailure_ == StartFailure::kNone) startFailure_ = StartFailure::kDatabase;
    return false;
  }
  forwarder_.Clear();
  answers_.Clear();
  rateLimiter_.Clear();
  metrics_.SetExplainer([this](const std::string& name, const std::string& client) { return ExplainName(name, client); });
  const std::string openForwarder = OpenForwarderWarning();
  if (!openForwarder.empty()) LogMessage("WARNING: %s", openForwarder.c_str());
  // The metrics endpoint opens before the engines, so that every query is counted.
  if (!metrics_.Start([this](ServerStatus* out) { FillStatus(out); }, DNSSERVER_VERSION)) {
    OnStop(context);
    startFailure_ = StartFailure::kSockets;
    return false;
  }
  // The upstream side starts first and the services last: a request that arrives as soon as a
  // service socket is bound can be forwarded at once, and a client that got a UDP answer finds the
  // TCP listeners there too. Nothing sends into a service engine before a request has come through
  // it, so the cross-send gate opens before the services start.
  ConfigureUpstreamPool();
  if (!upstreamEngine_->Start(&fromAddress_, forwarder_.UpstreamIPv6() ? AF_INET6 : AF_INET, 0, nullptr, 0)) {
    OnStop(context);
    metrics_.Stop();
    startFailure_ = StartFailure::kSockets;
    return false;
  }
  if (!tcpUpstream_->Start()) {
    OnStop(context);
    upstreamEngine_->Stop();
    metrics_.Stop();
    startFailure_ = StartFailure::kSockets;
    return false;
  }
  if (Event* processStop = gProcessStopEvent.load()) {
    stopEvent_ = processStop;
  } else {
    ownStopEvent_.reset(new Event());
    stopEvent_ = ownStopEvent_.get();
  }
  crossSends_.Open();
  // TCP on the service addresses and ports of UDP.
  serviceEngine_->SetPacketThreads(static_cast<int>(packetThreads_.load()));
  const bool tcpStarted = tcpEngine_->Start(&serviceAddress_, serviceIPv6_ ? AF_INET6 : AF_INET, servicePort_,
                                            &secondServiceAddress_, secondServicePort_, StreamLimits());
  if (!tcpStarted || !serviceEngine_->Start(&serviceAddress_, serviceIPv6_ ? AF_INET6 : AF_INET, servicePort_,
                                            &secondServiceAddress_, secondServicePort_)) {
    crossSends_.CloseAndDrain();
    OnStop(context);
    tcpEngine_->Stop();
    tcpUpstream_->Stop();
    upstreamEngine_->Stop();
    serviceEngine_->Stop();
    metrics_.Stop();
    stopEvent_ = nullptr;
    ownStopEvent_.reset();
    startFailure_ = StartFailure::kSockets;
    return false;
  }
  // Started before the background threads exist: a stop signal that comes between the first
  // answer and their start is then a stop of a started server, and each thread logs its end.
  started_ = true;
  StartThreads();
  stopEvent_->Wait(-1);
  StopThreads();
  crossSends_.CloseAndDrain();
  tcpEngine_->Stop();
  tcpUpstream_->Stop();
  upstreamEngine_->Stop();
  serviceEngine_->Stop();
  metrics_.Stop();
  started_ = false;
  if (log_) LogMessage("Upstream answers dropped as forged: %llu", static_cast<unsigned long long>(ForgedAnswersDropped()));
  // The event is forgotten only after the threads that wait on it have ended.
  stopEvent_ = nullptr;
  ownStopEvent_.reset();
  OnStop(context);
  return true;
}

bool DNSServer::SetServiceAddress(const char* text) {
  if (text == nullptr || strcasecmp(text, "ANY") == 0) {
    SetAnyAddress(&serviceAddress_, serviceIPv6_ ? AF_INET6 : AF_INET);
    return true;
  }
  AddressRecord r;
  if (!TextToAddress(text, &r)) return false;
  serviceAddress_ = r;
  return true;
}

bool DNSServer::SetFromAddress(const char* text) {
  if (text == nullptr || strcasecmp(text, "ANY") == 0) {
    SetAnyAddress(&fromAddress_, forwarder_.UpstreamIPv6() ? AF_INET6 : AF_INET);
    return true;
  }
  AddressRecord r;
  if (!TextToAddress(text, &r)) return false;
  fromAddress_ = r;
  return true;
}

bool DNSServer::SetSecondServiceAddress(const char* text) {
  if (text == nullptr || strcasecmp(text, "NO") == 0) {
    SetNoneAddress(&secondServiceAddress_);
    return true;
  }
  AddressRecord r;
  if (!TextToAddress(text, &r)) return false;
  secondServiceAddress_ = r;
  return true;
}

void DNSServer::SetSecondServicePort(uint16_t port) {
  if (port == 0) return;
  secondServicePort_ = port;
  // A second port without a second address binds the service address a second time.
  if (port != servicePort_ && IsNoneAddress(secondServiceAddress_)) secondServiceAddress_ = serviceAddress_;
}

bool DNSServer::IsIPv6Available() {
  if (ipv6KnownAvailable_) return true;
  if (ipv6KnownUnavailable_) return false;
  AddressRecord r;
  // The address text converts only where the system supports IPv6 sockets at all.
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  bool ok = TextToAddress("::1", &r) && r.family == AF_INET6 && fd >= 0;
  if (fd >= 0) close(fd);
  (ok ? ipv6KnownAvailable_ : ipv6KnownUnavailable_) = true;
  return ok;
}

namespace {
// Fills a domain set from its setting, or switches it off (text null) and keeps its entries.
void SetSwitchedDomains(SwitchedDomainSet& domains, const char* text) {
  if (text != nullptr) {
    domains.names.Parse(text);
    domains.on = true;
  } else {
    domains.on = false;
  }
}
}  // namespace

bool DNSServer::SetMyIPDomains(const char* text) {
  SetSwitchedDomains(*myIPDomains_.Write(lock_site::kMyIPWrite), text);
  return true;
}

bool DNSServer::SetDecodeIPDomains(const char* text) {
  SetSwitchedDomains(*decodeIPDomains_.Write(lock_site::kDecodeIPWrite), text);
  return true;
}

bool DNSServer::IsMyIPDomain(const char* name) {
  const auto domains = myIPDomains_.Read(lock_site::kMyIPRead);
  return domains->on && domains->names.Find(name);
}

bool DNSServer::DecodeDomainIP(const char* name, char* out, size_t outSize) {
  const auto domains = decodeIPDomains_.Read(lock_site::kDecodeIPRead);
  if (!domains->on || !domains->names.Find(name)) return false;
  return DecodeIPCode(name, out, outSize);
}

TcpLimits DNSServer::StreamLimits() const {
  TcpLimits limits;
  limits.idleTimeoutMs = tcpIdleSeconds_.load() * 1000u;
  limits.maxConnections = tcpMaxConnections_.load();
  limits.maxPerClient = tcpMaxPerClient_.load();
  // A forwarded answer must still find its connection: the in-flight bound outlasts DNSTimeout.
  const uint32_t wait = (forwarder_.Timeout() + 5) * 1000u;
  if (limits.inFlightTimeoutMs < wait) limits.inFlightTimeoutMs = wait;
  return limits;
}

void DNSServer::SendReply(const ReplyTarget& target, uint16_t length, const uint8_t* message, bool crossThread) {
  uint8_t slip[kSlipAnswerSize];
  if (target.transport == Transport::kUdp && !PassRateLimit(target, &length, &message, slip)) return;
  if (crossThread && !crossSends_.Enter()) return;  // the engines are starting or stopping
  target.Send(message, length);
  if (crossThread) crossSends_.Leave();
}

void DNSServer::DropReply(const ReplyTarget& target, bool crossThread) {
  if (target.transport != Transport::kTcp) return;
  if (crossThread && !crossSends_.Enter()) return;
  target.Drop();
  if (crossThread) crossSends_.Leave();
}
