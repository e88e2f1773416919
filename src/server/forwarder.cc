// Upstream forwarding: requests that nothing local answers go to DNSHost and DNSHost2 through the
// forward slots, over UDP (each copy from a random pool socket) or, for a request that came over
// TCP, over TCP (the upstream TCP client reuses its connections); each copy carries a random id
// and its question in a random letter case. An answer is taken only when it passes the rules of
// the forward table; anything else is dropped and counted.
#include "server/forwarder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "server/response_cache.h"
#include "server/udp_answer_size.h"
#include "shell/log.h"
#include "shell/platform.h"
#include "shell/lock_sites.h"

namespace {


// One copy of a request on its way to one upstream host.
struct UpstreamCopy {
  const char* host = nullptr;
  uint16_t port = 0;
  SocketAddress destination;
  PoolTicket ticket;
  bool ready = false;       // resolved and its way out reserved (PrepareUpstream)
  uint32_t serial = 0;      // what its answer is checked with
  uint64_t caseNonce = 0;
  uint64_t digest = 0;
};

}  // namespace

Forwarder::Forwarder(Link& link, CrossSendGate& gate, ServerMetrics& metrics, UdpEngine& serviceEngine,
                     UdpEngine& upstreamEngine)
    : link_(link),
      gate_(gate),
      metrics_(metrics),
      serviceEngine_(serviceEngine),
      upstreamEngine_(upstreamEngine),
      caseKey_(NewSipKey()),
      digestKey_(NewSipKey()) {}

void Forwarder::SetLog(bool on) {
  log_ = on;
  reportUrls_.SetLog(on);
}

void Forwarder::SetNetworkShare(uint32_t percent) {
  CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamNetworkShare);
  forwards_.SetNetworkShare(percent);
}

void Forwarder::Clear() {
  CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamClear);
  forwards_.Clear();
  chases_.clear();
  questions_.Clear();
  deadlines_.clear();
}

// Sets one upstream host: empty clears it; otherwise the text must resolve (in the service family
// first) and fit its 256-character field. An IPv6 result turns the upstream engine to IPv6.
bool Forwarder::SetUpstreamHost(char* field, const char* text, int32_t clearSite, int32_t setSite) {
  if (text == nullptr || text[0] == '\0') {
    CriticalLockGuard guard(upstreamLock_, clearSite);
    field[0] = '\0';
    return true;
  }
  AddressRecord resolved;
  if (!serviceEngine_.ResolveHostUncached(&resolved, text)) return false;
  if (resolved.family == AF_INET6) upstreamIPv6_ = true;
  CriticalLockGuard guard(upstreamLock_, setSite);
  if (std::strlen(text) >= sizeof(dnsHost_)) return false;
  std::strncpy(field, text, sizeof(dnsHost_) - 1);
  field[sizeof(dnsHost_) - 1] = '\0';
  return true;
}

bool Forwarder::SetDNSHost(const char* text) { return SetUpstreamHost(dnsHost_, text, lock_site::kUpstreamClearHost, lock_site::kUpstreamSetHost); }

bool Forwarder::SetDNSHost2(const char* text) {
  return SetUpstreamHost(dnsHost2_, text, lock_site::kUpstreamClearHost2, lock_site::kUpstreamSetHost2);
}

void Forwarder::SetDNSPort(uint16_t port) {
  CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamPort);
  dnsPort_ = port;
}

void Forwarder::SetDNSPort2(uint16_t port) {
  CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamPort2);
  dnsPort2_ = port;
}

void Forwarder::PrintHosts() {
  CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamPrint);
  if (dnsHost_[0] != '\0') {
    LogRaw("DNS Server Host: %s\n", dnsHost_);
    LogRaw("DNS Server Port: %hu\n", dnsPort_);
  }
  if (dnsHost_[0] == '\0' && dnsHost2_[0] == '\0') LogRaw("DNS Server is not specified\n");
  if (dnsHost2_[0] != '\0') {
    LogRaw("DNS Server 2 Host: %s\n", dnsHost2_);
    LogRaw("DNS Server 2 Port: %hu\n", dnsPort2_);
  }
}

void Forwarder::FillStatus(ServerStatus* out) {
  {
    CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamStatus);
    out->dnsHost = dnsHost_;
    out->dnsHost2 = dnsHost2_;
    out->dnsPort = dnsPort_;
    out->dnsPort2 = dnsPort2_;
  }
  out->dnsTimeoutSeconds = timeout_;
}

ListStatus Forwarder::ReportListStatus() const {
  ListStatus report;
  report.name = "report_urls";
  const std::string urls = reportUrls_.Text();
  for (size_t at = 0; at < urls.size();) {
    size_t sep = urls.find_first_of(",\n", at);
    if (sep == std::string::npos) sep = urls.size();
    if (sep > at) ++report.entries;
    at = sep + 1;
  }
  report.active = report.entries != 0;
  report.source = report.active ? "url" : "";
  report.lastGoodLoad = reportUrls_.LoadStatus().LastGood();
  report.lastLoadTry = reportUrls_.LoadStatus().LastTry();
  report.lastLoadFailed = reportUrls_.LoadStatus().LastFailed();
  return report;
}

bool Forwarder::SetReportUrls(const char* text) {
  return reportUrls_.SetReportUrls(text, [this](const std::string& host) { return SetDNSHost(host.c_str()); });
}

bool Forwarder::NextReportUrl(std::string* url) { return reportUrls_.NextReportUrl(url); }

bool Forwarder::FetchDnsHostFromUrl(const char* url, const char* list) {
  return reportUrls_.FetchDnsHostFromUrl(url, list, [this](const std::string& host) { return SetDNSHost(host.c_str()); });
}

bool Forwarder::ForgedLineAllowed() {
  std::lock_guard<std::mutex> guard(forgedLineLock_);
  const int64_t now = NowSeconds();
  if (now != forgedLineSecond_) {
    forgedLineSecond_ = now;
    forgedLinesShown_ = 0;
  }
  if (forgedLinesShown_ >= kForgedLinesPerSecond) {
    ++forgedLinesHidden_;
    return false;
  }
  ++forgedLinesShown_;
  if (forgedLinesHidden_ != 0) {
    LogMessage("DNS RESPONSE REJECTED: %llu more dropped answers not shown",
               static_cast<unsigned long long>(forgedLinesHidden_));
    forgedLinesHidden_ = 0;
  }
  return true;
}

Forwarder::ForwardResult Forwarder::ForwardRequest(const ReplyTarget& target, uint16_t length, uint8_t* message,
                                                   std::shared_ptr<const ChasedAnswer> chase) {
  if (length < 2) return ForwardResult::kNoSlot;
  // A request that came over TCP goes upstream over TCP: its answer may be longer than a datagram.
  const bool overTcp = target.transport == Transport::kTcp;
  const uint16_t udpLimit = overTcp ? 0 : UdpAnswerLimit(message, length);
  const bool log = log_;
  const int64_t now = NowSeconds();
  char host[256], host2[256];
  UpstreamCopy copies[2];
  int wanted = 0;
  {
    CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamForward);
    std::memcpy(host, dnsHost_, sizeof(host));
    std::memcpy(host2, dnsHost2_, sizeof(host2));
    if (host[0] != '\0') {
      copies[wanted].host = host;
      copies[wanted++].port = dnsPort_;
    }
    if (host2[0] != '\0') {
      copies[wanted].host = host2;
      copies[wanted++].port = dnsPort2_;
    }
  }
  if (wanted == 0) {
    if (log) LogMessage("DNS Host is not specified.");
    return ForwardResult::kNoUpstream;
  }
  // The question as it will be sent: without one that can be compared, no answer could be taken.
  WireQuestion question;
  if (!ReadWireQuestion(message, length, &question)) return ForwardResult::kNoSlot;
  // What a SERVFAIL needs if no answer comes in time: the header and question as the client sent
  // them, and its OPT record.
  Deadline deadline;
  deadline.request.assign(reinterpret_cast<const char*>(message), kWireQuestionOffset + question.nameLength + 4u);
  dns_edns_read(message, length, &deadline.edns);

  // An identical question in flight: the client waits on its answer (a CNAME target asked for a
  // local answer goes on its own).
  const uint8_t keyBits = ResponseCache::KeyBits(message, length);
  uint32_t questionId = 0;
  if (!chase) {
    const QuestionsInFlight::Join join =
        questions_.JoinAt(now, message, length, keyBits, overTcp, target, udpLimit, &questionId);
    if (join == QuestionsInFlight::Join::kWaiting) return ForwardResult::kJoined;
    if (join != QuestionsInFlight::Join::kLead) questionId = 0;
  }

  // While the engines start or stop nothing is sent (the client may ask again).
  if (!gate_.Enter()) {
    FailWaiters(questionId);
    return ForwardResult::kNotNow;
  }
  SecureRandom& random = SecureRandom::ThisThread();
  for (int i = 0; i < wanted; ++i) {
    UpstreamCopy& c = copies[i];
    c.ready = upstreamEngine_.ResolveDestination(c.host, c.port, &c.destination) &&
              link_.PrepareUpstream(overTcp, &c.destination.sa, &c.ticket, &c.serial);
    if (!c.ready) std::memset(&c.destination, 0, sizeof(c.destination));
    // Each copy's question in its own letter case; the digest is of the bytes as they will leave.
    c.caseNonce = random.Next64();
    ScrambleQuestionCase(message, question, caseKey_, c.caseNonce);
    c.digest = QuestionDigest(message, question, digestKey_);
    ScrambleQuestionCase(message, question, caseKey_, c.caseNonce);
  }
  // Only the copies that can leave take a slot; when none can, the client is told at once.
  int ready = 0;
  for (int i = 0; i < wanted; ++i)
    if (copies[i].ready) copies[ready++] = copies[i];
  if (ready == 0) {
    if (log) LogMessage("DNS REQUEST NOT SENT: no way to the upstream host");
    gate_.Leave();
    FailWaiters(questionId);
    return ForwardResult::kNoRoute;
  }
  wanted = ready;

  uint16_t clientId;
  std::memcpy(&clientId, message, 2);
  int taken;
  uint16_t ids[2] = {0, 0};
  // The TCP requests of slots that timed out: they will get no answer (dropped after the lock).
  ReplyTarget expired[ForwardTable::kReclaimPerTake];
  const uint64_t network = ForwardNetworkOf(&target.client.sa);
  int expiredCount = 0;
  uint32_t expiredQuestions[2] = {0, 0};
  std::vector<ExpiredRequest> ended;  // requests whose time ran out before this one took slots
  {
    CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamForward);
    // One time-out for both: the sweep ends every request the take would reclaim, so each client
    // of a timed-out request gets its SERVFAIL.
    const int64_t timeout = static_cast<int64_t>(timeout_.load());
    CollectExpired(now, timeout, &ended);
    int index[2];
    taken = forwards_.Take(wanted, now, timeout, index,
                           [&](const ForwardSlot& timedOut) {
      if (log) LogMessage("DNS REQUEST TIMEOUT [id=0x%i]", timedOut.sent.id);
      if (timedOut.sent.questionId != 0 && expiredQuestions[0] != timedOut.sent.questionId)
        expiredQuestions[expiredQuestions[0] == 0 ? 0 : 1] = timedOut.sent.questionId;
      // A pair is dropped once: by the slot that times out last.
      if (timedOut.partner == nullptr && timedOut.reply.transport == Transport::kTcp &&
          expiredCount < ForwardTable::kReclaimPerTake)
        expired[expiredCount++] = timedOut.reply;
    }, network);
    if (taken == 0 && log) LogMessage("No free slots.");
    for (int i = 0; i < taken; ++i) {
      ForwardSlot& slot = forwards_[index[i]];
      slot.reply = target;
      slot.sent.clientId = clientId;
      slot.sent.udpLimit = udpLimit;
      slot.sent.upstream = copies[i].destination;
      slot.sent.socketSerial = copies[i].ready ? copies[i].serial : 0;
      slot.sent.questionDigest = copies[i].digest;
      slot.sent.caseNonce = copies[i].caseNonce;
      slot.sent.questionLength = static_cast<uint16_t>(question.nameLength + 4);
      slot.sent.keyBits = keyBits;
      slot.sent.questionId = questionId;
      slot.sentTime = now;
      slot.partner = nullptr;
      ids[i] = forwards_.AssignId(index[i], random);
      // A slot taken over from a request that timed out may still hold its chased answer.
      if (!chases_.empty()) chases_.erase(index[i]);
      if (chase) chases_[index[i]] = chase;
    }
    if (taken == 2) {
      forwards_[index[0]].partner = &forwards_[index[1]];
      forwards_[index[1]].partner = &forwards_[index[0]];
    }
    if (taken > 0) {
      deadline.sentTime = now;
      deadline.count = taken;
      deadline.keyBits = keyBits;
      deadline.udpLimit = udpLimit;
      deadline.questionId = questionId;
      for (int i = 0; i < taken; ++i) {
        deadline.index[i] = index[i];
        deadline.id[i] = ids[i];
      }
      deadlines_.push_back(std::move(deadline));
      // Answered requests leave their entry until its time passes; when they pile up (a busy
      // server), the entries of requests no longer in flight are dropped, so the list never holds
      // much more than the slots in flight.
      if (deadlines_.size() > 2u * static_cast<size_t>(kSlots)) {
        deadlines_.erase(std::remove_if(deadlines_.begin(), deadlines_.end(),
                                        [&](const Deadline& d) { return !InFlight(d); }),
                         deadlines_.end());
      }
    }
    if (taken > 0)
      metrics_.CountUpstreamQuery(overTcp ? QueryTransport::kTcp : QueryTransport::kUdp, index[0],
                                  taken == 2 ? index[1] : -1);
  }

  // Sends happen after the lock is released; their outcome is not looked at. When both hosts are
  // set but only one slot was found, only the first host is asked.
  for (int i = 0; i < wanted; ++i) {
    UpstreamCopy& c = copies[i];
    if (!c.ready) continue;
    if (i >= taken) {
      link_.CancelUpstream(overTcp, &c.ticket);
      continue;
    }
    const uint16_t id = htons(ids[i]);
    std::memcpy(message, &id, 2);
    ScrambleQuestionCase(message, question, caseKey_, c.caseNonce);
    link_.SendUpstream(overTcp, &c.ticket, &c.destination.sa, length, message);
    ScrambleQuestionCase(message, question, caseKey_, c.caseNonce);
  }
  for (int i = 0; i < expiredCount; ++i) link_.DropReply(expired[i], false);  // inside the gate already
  // The waiting clients first: a failed question may let a stale answer be served to all.
  for (const ExpiredRequest& e : ended) FailWaiters(e.questionId);
  for (const ExpiredRequest& e : ended) link_.ReplyExpired(e);
  for (uint32_t id : expiredQuestions) FailWaiters(id);
  if (taken == 0) FailWaiters(questionId);
  gate_.Leave();
  return taken == 0 ? ForwardResult::kNoSlot : ForwardResult::kSent;
}

Forwarder::Match Forwarder::MatchAnswer(uint32_t serial, const sockaddr* upstream, uint16_t length,
                                        const uint8_t* message) {
  const bool overTcp = serial == kStreamCopySerial;
  // Nothing of the datagram is believed before it proved to answer a request of ours: its id must
  // name a request in flight, and that request's rules must hold.
  Match match;
  match.facts = ReadAnswerFacts(message, length, digestKey_);
  {
    CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamAnswer);
    const int index = length >= 2 ? forwards_.Find(match.facts.id) : -1;
    if (index >= 0) {
      ForwardSlot& slot = forwards_[index];
      match.verdict = CheckAnswer(slot, match.facts, serial, upstream);
      if (match.verdict == AnswerVerdict::kAccepted) {
        match.keyBits = slot.sent.keyBits;
        if (NowSeconds() - slot.sentTime >= static_cast<int64_t>(timeout_)) {
          // Too late: the sweep answers the client SERVFAIL and frees the slot.
          match.timedOut = true;
        } else {
          if (!chases_.empty()) {
            auto it = chases_.find(index);
            if (it != chases_.end()) {
              match.chase = std::move(it->second);
              chases_.erase(it);
            }
          }
          metrics_.CountUpstreamAnswer(overTcp ? QueryTransport::kTcp : QueryTransport::kUdp, index,
                                       slot.partner ? forwards_.IndexOf(slot.partner) : -1);
          match.reply = slot.reply;
          match.clientId = slot.sent.clientId;
          match.udpLimit = slot.sent.udpLimit;
          match.caseNonce = slot.sent.caseNonce;
          match.questionId = slot.sent.questionId;
          if (slot.partner != nullptr) slot.partner->reply.Clear();
          forwards_.Free(index);
        }
      }
    }
  }
  if (match.Forged()) {
    forgedAnswers_.fetch_add(1, std::memory_order_relaxed);
    metrics_.OnForgedAnswerDropped();
  }
  return match;
}

void Forwarder::FailWaiters(uint32_t id) {
  ReleasedQuestion released;
  if (id == 0 || !questions_.Fail(id, &released)) return;
  link_.FailedQuestion(released);
}

void Forwarder::ExpireQuestions() {
  std::vector<ReleasedQuestion> expired;
  questions_.ExpireAt(NowSeconds(), timeout_.load(), &expired);
  for (ReleasedQuestion& released : expired) link_.FailedQuestion(released);
}

void Forwarder::RestoreClientCase(uint8_t* message, const Match& match) const {
  ScrambleQuestionCase(message, match.facts.question, caseKey_, match.caseNonce);
}

bool Forwarder::InFlight(const Deadline& d) const {
  for (int i = 0; i < d.count; ++i) {
    const ForwardSlot& slot = forwards_[d.index[i]];
    if (slot.sentTime == d.sentTime && slot.sent.id == d.id[i]) return true;
  }
  return false;
}

void Forwarder::CollectExpired(int64_t now, int64_t timeout, std::vector<ExpiredRequest>* out) {
  const bool log = log_;
  while (!deadlines_.empty() && now - deadlines_.front().sentTime >= timeout) {
    Deadline& d = deadlines_.front();
    ExpiredRequest expired;
    for (int i = 0; i < d.count; ++i) {
      ForwardSlot& slot = forwards_[d.index[i]];
      if (slot.sentTime != d.sentTime || slot.sent.id != d.id[i]) continue;  // answered, or taken since
      if (log) LogMessage("DNS REQUEST TIMEOUT [id=0x%i]", slot.sent.id);
      // The client may still wait (a pair's partner whose answer won does not).
      if (expired.reply.Empty()) expired.reply = slot.reply;
      if (!chases_.empty()) {
        auto it = chases_.find(d.index[i]);
        if (it != chases_.end()) {
          if (!expired.chase) expired.chase = std::move(it->second);
          chases_.erase(it);
        }
      }
      forwards_.Free(d.index[i]);
    }
    if (!expired.reply.Empty()) {
      expired.request = std::move(d.request);
      expired.edns = d.edns;
      expired.keyBits = d.keyBits;
      expired.udpLimit = d.udpLimit;
      expired.questionId = d.questionId;
      out->push_back(std::move(expired));
    }
    deadlines_.pop_front();
  }
}

void Forwarder::SweepExpired(int64_t now) {
  std::vector<ExpiredRequest> ended;
  {
    CriticalLockGuard guard(upstreamLock_, lock_site::kUpstreamForward);
    CollectExpired(now, static_cast<int64_t>(timeout_.load()), &ended);
  }
  if (ended.empty() || !gate_.Enter()) return;
  for (const ExpiredRequest& e : ended) FailWaiters(e.questionId);
  for (const ExpiredRequest& e : ended) link_.ReplyExpired(e);
  gate_.Leave();
}
