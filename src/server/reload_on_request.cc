// The reload asked for by SIGHUP, on the reload thread: what ReloadSeconds reads again, plus the
// IP list files and the zone files, and the access log reopened.
#include "server/dns_server.h"
#include "server/reload_request.h"
#include "dns/dns_cache.h"
#include "shell/log.h"

void DNSServer::ReloadOnRequest() {
  LogMessage("Reload requested (SIGHUP): reopening the log files, reading the domain lists, the IP lists and the zone files again");
  ReopenAccessLog();
  allowedDomains_.Reload();
  deniedDomains_.Reload();
  clientGroups_.Reload();
  const int ipLists = ipControl_.ReloadListFiles();
  const size_t zones = ForgetFileZones(cache_);
  lastDomainReload_ = GetTickCount32();
  LogMessage("Reload done: domain lists and client groups read again, %i IP list file(s) read again, "
             "%zu zone(s) from files to be read again at their next question",
             ipLists, zones);
}
