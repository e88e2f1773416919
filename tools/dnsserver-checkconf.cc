// dnsserver-checkconf: checks a settings file and everything it names before the server is
// (re)started, with the server's own code.
//
//   dnsserver-checkconf [-q] [-cfgfile dnscfg.ini]
//
// Prints every problem as "file:line: message" (the messages the server would log, and the data it
// would skip) and exits 1 when there is one, 0 when there is none (warnings, such as an open
// resolver, are printed but do not count); -q prints nothing. Exit code 2: a usage error. See dnsserver-checkconf(8).
#include <cstdio>
#include <cstring>
#include <string>

#include "checkconf/config_check.h"
#include "net/packet_pool.h"
#include "shell/log.h"

int main(int argc, char** argv) {
  bool quiet = false;
  std::string settingsFile = "dnscfg.ini";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-q") == 0) {
      quiet = true;
    } else if (std::strcmp(argv[i], "-cfgfile") == 0 && i + 1 < argc) {
      settingsFile = argv[++i];
    } else {
      std::fprintf(stderr, "Usage: dnsserver-checkconf [-q] [-cfgfile dnscfg.ini]\n");
      return 2;
    }
  }
  StartLogAndWinsock(nullptr);
  const std::vector<ConfigProblem> problems = CheckConfiguration(settingsFile);
  StopLogAndWinsock();
  ReleasePacketPools();
  if (!quiet)
    for (const ConfigProblem& p : problems) std::printf("%s\n", FormatProblem(p).c_str());
  std::fflush(stdout);
  for (const ConfigProblem& p : problems)
    if (!p.warning) return 1;
  return 0;
}
