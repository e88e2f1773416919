// Process entry of dnsserver: banner, command line, logging, the database-module probe, one server
// object, its settings, and the run until a stop signal (SIGINT, SIGTERM, SIGQUIT; SIGHUP asks for
// a reload instead); then the shutdown in a fixed order.
// The exit code says how the process ended (ExitCode below): 0 only after a stop by signal, so that
// a service manager sees a failed start as a failure.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "net/packet_pool.h"
#include "server/database_module.h"
#include "server/dns_server.h"
#include "server/reload_request.h"
#include "shell/banner.h"
#include "shell/exceptions.h"
#include "shell/log.h"
#include "shell/platform.h"

namespace {

// Exit codes (also in dnsserver(8) and the README).
enum ExitCode : int {
  kExitStopped = 0,    // served until a stop signal (or a stop signal ended the start)
  kExitSettings = 1,   // the settings file could not be read, or a setting or list was refused
  kExitSockets = 2,    // a service or upstream socket could not be opened (address, port, rights)
  kExitDatabase = 3,   // the database could not be reached, or refused its schema
  kExitInternal = 4,   // an unexpected error (reported in the log) ended the process
};

int ExitCodeOf(StartFailure failure) {
  switch (failure) {
    case StartFailure::kNone: return kExitStopped;
    case StartFailure::kSettings: return kExitSettings;
    case StartFailure::kSockets: return kExitSockets;
    case StartFailure::kDatabase: return kExitDatabase;
  }
  return kExitInternal;
}

void OnStopSignal(int) {
  // async-signal-safe: a lock-free load and one write(2)
  if (Event* stop = gProcessStopEvent.load()) stop->Set();
}

void OnReloadSignal(int) {
  RequestReload();  // async-signal-safe: a lock-free store
}

// SIGINT, SIGTERM and SIGQUIT stop the server (exit code 0); SIGHUP reloads it (reopens the log
// files, reads the lists and the zone files again) and it goes on serving.
void InstallStopSignals(bool install) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = install ? OnStopSignal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaction(sig, &sa, nullptr);
  // Also while the settings are read: a log rotation's SIGHUP must not end a start.
  sa.sa_handler = install ? OnReloadSignal : SIG_DFL;
  sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  InstallExceptionTranslator();
  PrintBanner();

  // "-logfile" counts only first, "-cfgfile" only right after it (or first); each needs its value.
  const char* logFile = nullptr;
  const char* cfgFile = "dnscfg.ini";
  int next = 1;
  if (argc >= 3 && std::strcmp(argv[1], "-logfile") == 0) {
    logFile = argv[2];
    next = 3;
  }
  if (next + 1 < argc && std::strcmp(argv[next], "-cfgfile") == 0) cfgFile = argv[next + 1];

  if (!StartLogAndWinsock(logFile)) return kExitInternal;
  // The process stop event exists from the start, so stop signals are caught from the start too;
  // the server's Run waits on it, and a URL fetch gives up when it is set.
  static Event stopEvent;
  gProcessStopEvent = &stopEvent;
  InstallStopSignals(true);

  DatabaseModule database;
  database.Load();
  std::unique_ptr<DNSServer> server = database.CreateServer();
  const bool fileMode = server == nullptr;
  if (server == nullptr) server = std::make_unique<DNSServer>(nullptr);

  std::unique_ptr<ThreadContext> context;
  int exitCode = kExitInternal;
  const bool completed = RunReported("DNSServer", [&] {
    context.reset(server->CreateThreadContext(0));
    if (!server->LoadConfig(context.get(), cfgFile)) {
      exitCode = ExitCodeOf(server->StartFailureReason());
      return;
    }
    if (fileMode || !server->UsesDatabase()) LogMessage("Operating in file mode");
    if (server->Log()) {
      server->PrintConfiguration();
      LogRaw("\n");
    }
    std::printf("Press Ctrl+Break to stop.\n\n");
    std::fflush(stdout);
    // Only the database-backed server's context can fail to begin: it opens the database.
    if (!context->Begin("DNSServer"))
      exitCode = kExitDatabase;
    else
      exitCode = server->Run(context.get()) ? kExitStopped : ExitCodeOf(server->StartFailureReason());
  });
  if (!completed) exitCode = kExitInternal;
  // A start that a stop signal cut short (a fetch given up, for instance) is a stop, not a fault.
  if (exitCode != kExitStopped && exitCode != kExitInternal && stopEvent.IsSet()) exitCode = kExitStopped;

  // The context ends and goes before the server, and both before the module is unloaded.
  RunReported("DNSServer", [&] {
    if (context != nullptr) {
      context->End("DNSServer");
      context.reset();
    }
    server.reset();
  });
  // What an unexpected error left undeleted above is not touched again after the shutdown below
  // (its engines would outlive the packet pools): the process exit takes it.
  (void)context.release();
  (void)server.release();
  database.Unload();
  InstallStopSignals(false);
  gProcessStopEvent = nullptr;
  ReleasePacketPools();
  StopLogAndWinsock();
  return exitCode;
}
