// dnsserver-checkconf's checks: reads the settings file exactly as the server does (encrypted
// lines included), applies it to a server object of its own that never serves (so the lists,
// the IP list files and the URLs are loaded, and every value is judged, by the server's own code),
// then reads the domain directory or the index file and every zone file they name with the
// server's zone parser. Every problem is kept with its file and line: the messages the server
// would log, and the data it would skip without a word (zone lines, list entries, unknown names).
//
// Owns the collected problems. Not thread-safe: it takes over the process log while it runs.
#pragma once

#include <string>
#include <vector>

struct ConfigProblem {
  std::string file;
  int line = 0;  // 0: the file as a whole
  std::string message;
  bool warning = false;  // a risk, not a fault: printed, but the configuration still passes
};

// "file:line: message", or "file: message" without a line.
std::string FormatProblem(const ConfigProblem& problem);

// Checks the settings file (the server's -cfgfile value) and everything it names. The log must be
// armed (StartLogAndWinsock); its lines are collected while the check runs.
std::vector<ConfigProblem> CheckConfiguration(const std::string& settingsFile);

// What a check can tell besides the problems: the lines of every source of the domain lists, and
// what the server would do with one name for one client (DNSServer::ExplainName).
struct CheckExtras {
  std::string explainName;    // empty: no look-up
  std::string explainClient;  // an address, or empty
  std::string explanation;
  // "denied_domains: <source>: 9 lines read, 4 names, 0 exceptions, 2 comments, 3 skipped (...)"
  std::vector<std::string> listLines;
};
std::vector<ConfigProblem> CheckConfiguration(const std::string& settingsFile, CheckExtras* extras);
