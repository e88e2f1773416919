// dnsserver-checkconf: checks a settings file and everything it names before the server is
// (re)started, with the server's own code.
//
//   dnsserver-checkconf [-q] [-cfgfile dnscfg.ini] [-lists] [-explain NAME [-client ADDRESS]]
//
// Prints every problem as "file:line: message" (the messages the server would log, and the data it
// would skip) and exits 1 when there is one, 0 when there is none (warnings, such as an open
// resolver, are printed but do not count); -q prints nothing. -lists then prints the lines each
// source of the domain lists read, gave and skipped (and why); -explain what the server would do
// with the name for the client: the group, the list entry with its source and line, the answer.
// Exit code 2: a usage error. See dnsserver-checkconf(8).
#include <cstdio>
#include <cstring>
#include <string>

#include "checkconf/config_check.h"
#include "net/packet_pool.h"
#include "shell/log.h"

int main(int argc, char** argv) {
  bool quiet = false, lists = false;
  std::string settingsFile = "dnscfg.ini";
  CheckExtras extras;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-q") == 0) {
      quiet = true;
    } else if (std::strcmp(argv[i], "-cfgfile") == 0 && i + 1 < argc) {
      settingsFile = argv[++i];
    } else if (std::strcmp(argv[i], "-lists") == 0) {
      lists = true;
    } else if (std::strcmp(argv[i], "-explain") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      extras.explainName = argv[++i];
    } else if (std::strcmp(argv[i], "-client") == 0 && i + 1 < argc) {
      extras.explainClient = argv[++i];
    } else {
      std::fprintf(stderr, "Usage: dnsserver-checkconf [-q] [-cfgfile dnscfg.ini] [-lists] [-explain NAME [-client ADDRESS]]\n");
      return 2;
    }
  }
  if (!extras.explainClient.empty() && extras.explainName.empty()) {
    std::fprintf(stderr, "dnsserver-checkconf: -client goes with -explain NAME\n");
    return 2;
  }
  StartLogAndWinsock(nullptr);
  const std::vector<ConfigProblem> problems = CheckConfiguration(settingsFile, &extras);
  StopLogAndWinsock();
  ReleasePacketPools();
  if (!quiet) {
    for (const ConfigProblem& p : problems) std::printf("%s\n", FormatProblem(p).c_str());
    if (lists)
      for (const std::string& line : extras.listLines) std::printf("%s\n", line.c_str());
    if (!extras.explanation.empty()) std::printf("\n%s", extras.explanation.c_str());
  }
  std::fflush(stdout);
  for (const ConfigProblem& p : problems)
    if (!p.warning) return 1;
  return 0;
}
