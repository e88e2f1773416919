// The status, reload and report threads.
#include <cstring>

#include "server/dns_server.h"
#include "server/reload_request.h"
#include "shell/exceptions.h"
#include "shell/log.h"

namespace {
constexpr const char* kStatusThread = "DNS::StatusThread";
constexpr const char* kReloadThread = "DNS::ReloadThread";
constexpr const char* kReportThread = "DNS::ReportThread";
constexpr int64_t kGraceMs = 5000;
}  // namespace

// Each thread is started on its own: a failure is logged with its error value and the remaining
// threads are still started.
void DNSServer::StartThreads() {
  int error = 0;
  if (!statusThread_.Start([this] { StatusThread(); }, &error))
    LogError("Status thread was not able to be created. GetLastError returned [%i]", error);
  if (!reloadThread_.Start([this] { ReloadThread(); }, &error))
    LogError("Reload domains thread was not able to be created. GetLastError returned [%i]", error);
  if (!reportThread_.Start([this] { ReportThread(); }, &error))
    LogError("Reload dns host thread was not able to be created. GetLastError returned [%i]", error);
  if (!deadlineThread_.Start([this] { DeadlineThread(); }, &error))
    LogError("Upstream deadline thread was not able to be created. GetLastError returned [%i]", error);
}

// Each running thread gets a 5000 ms grace to end, and the status thread is joined last.
void DNSServer::StopThreads() {
  if (reloadThread_.Running() && !reloadThread_.Join(kGraceMs))
    LogError("Reload domains thread did not properly terminate in %i seconds.", 5);
  if (reportThread_.Running() && !reportThread_.Join(kGraceMs))
    LogError("Reload dns host thread did not properly terminate in %i seconds.", 5);
  if (deadlineThread_.Running() && !deadlineThread_.Join(kGraceMs))
    LogError("Upstream deadline thread did not properly terminate in %i seconds.", 5);
  if (statusThread_.Running() && !statusThread_.Join(kGraceMs))
    LogError("Status thread did not properly terminate in %i seconds.", 5);
}

// Polls every 100 ms until the server has started, then runs tick about once a second until the
// stop event fires or started_ clears. The result tells the caller whether to log "Terminated.":
// it is false when the wait ends without a started server, or when there is no stop event at all.
template <class Tick>
bool DNSServer::ThreadLoop(Tick&& tick) {
  Event* stop = stopEvent_;
  while (!started_.load()) {
    if (stop == nullptr) return false;
    // Stopped before the server ever started: end without the "Terminated." line. A stop that
    // came while this wait missed the start still counts as a stop of a started server.
    if (stop->Wait(100)) return started_.load();
  }
  for (;;) {
    if (stop->Wait(1000) || !started_.load()) break;
    tick();
  }
  return true;
}

void DNSServer::StatusThread() {
  InstallExceptionTranslator();
  if (log_) LogMessage("[%s] Started.", kStatusThread);
  // The context is made inside the loop's reported run but ended and deleted in a run of its own,
  // and only when one was made. If Begin fails, the loop is skipped and ranToEnd stays true.
  ThreadContext* context = nullptr;
  bool ranToEnd = true;
  RunReported(kStatusThread, [&] {
    context = CreateThreadContext(0);
    if (context->Begin(kStatusThread))
      ranToEnd = ThreadLoop([&] {
        OnStatusTick(context);
        forwarder_.ExpireQuestions();  // the clients of questions whose query timed out
      });
  });
  if (context != nullptr) {
    RunReported(kStatusThread, [&] {
      context->End(kStatusThread);
      delete context;
    });
  }
  if (ranToEnd && log_) LogMessage("[%s] Terminated.", kStatusThread);
}

void DNSServer::ReloadThread() {
  InstallExceptionTranslator();
  if (log_) LogMessage("[%s] Started.", kReloadThread);
  bool ranToEnd = true;
  RunReported(kReloadThread, [&] {
    Event* stop = stopEvent_;  // a thread left behind at the stop must not see it cleared
    ranToEnd = ThreadLoop([&] {
      // Wait(0) polls the stop event without blocking, so a pending reload request is served only
      // while no stop is signalled.
      if (TakeReloadRequest() && stop != nullptr && !stop->Wait(0)) ReloadOnRequest();
      // A reloadSeconds_ of 0 turns the timed reload off.
      if (reloadSeconds_ == 0 || stop == nullptr || stop->Wait(0) || !started_.load()) return;
      uint32_t now = GetTickCount32();
      // The unsigned difference of 32-bit tick counts stays correct across wraparound. With
      // reloadSeconds_ 60, the reload runs once 60000 ms have passed. OnStart sets the start tick,
      // so the first reload comes one interval after the start.
      if (lastDomainReload_ != 0 && now - lastDomainReload_ < reloadSeconds_ * 1000u) return;
      if (log_) LogMessage("Reloading domains...");
      allowedDomains_.Reload();
      deniedDomains_.Reload();
      clientGroups_.Reload();
      lastDomainReload_ = now;
    });
  });
  if (ranToEnd && log_) LogMessage("[%s] Terminated.", kReloadThread);
}

void DNSServer::ReportThread() {
  InstallExceptionTranslator();
  if (log_) LogMessage("[%s] Started.", kReportThread);
  bool ranToEnd = true;
  RunReported(kReportThread, [&] {
    std::string url;
    ranToEnd = ThreadLoop([&] {
      // A reportSeconds_ of 0 turns the report off. The url string is reused on every tick.
      if (reportSeconds_ == 0) return;
      uint32_t now = GetTickCount32();
      if (lastHostReload_ != 0 && now - lastHostReload_ < reportSeconds_ * 1000u) return;
      if (log_) LogMessage("Reloading DNS server host...");
      if (forwarder_.NextReportUrl(&url)) forwarder_.FetchDnsHostFromUrl(url.c_str(), nullptr);
      // The time is stamped even when no report URL was given, so the next try waits a full
      // interval.
      lastHostReload_ = now;
    });
  });
  if (ranToEnd && log_) LogMessage("[%s] Terminated.", kReportThread);
}
