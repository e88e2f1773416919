// The cost of client groups on the lookups of one request: one denied list of 1,000,000 names for
// every client, against the same names in 10 client groups of 100,000 each (the client's group
// found by its address, then its lists, then the global ones, as the request pipeline does).
// Names of four labels as the peer benchmark asks them: all misses (the zone's names), and a mix
// with one denied name in ten. Rounds of both set-ups alternate; the best round of each counts.
//
//   build/bench/client_groups_bench [rounds]     (default 7)
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acl/client_groups.h"
#include "acl/domain_list.h"
#include "config/settings_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNames = 1000000;
constexpr int kGroups = 10;
constexpr int kQueries = 1000;     // distinct query names, asked in turn
constexpr int kLookups = 2000000;  // per round and set-up

std::string Denied(int i) { return "ad" + std::to_string(i) + ".tracker" + std::to_string(i % 997) + ".example"; }

struct Setup {
  const char* what;
  // Returns the number of refused names (so that the work cannot be optimised away).
  long (*run)(const std::vector<std::string>& names, const sockaddr* client);
};

DeniedDomainList* g_single;
AllowedDomainList* g_allowed;
DeniedDomainList* g_emptyDenied;
ClientGroups* g_groups;

long RunSingle(const std::vector<std::string>& names, const sockaddr*) {
  long refused = 0;
  for (int i = 0; i < kLookups; ++i) {
    const char* name = names[static_cast<size_t>(i) % names.size()].c_str();
    if (g_single->IsDenied(name) || !g_allowed->IsAllowed(name)) ++refused;
  }
  return refused;
}

long RunGroups(const std::vector<std::string>& names, const sockaddr* client) {
  long refused = 0;
  for (int i = 0; i < kLookups; ++i) {
    const char* name = names[static_cast<size_t>(i) % names.size()].c_str();
    GroupVerdict group;
    g_groups->Judge(client, name, &group);
    bool denied = group.denied || g_emptyDenied->IsDenied(name);
    bool allowed = !denied && !group.notAllowed && g_allowed->IsAllowed(name);
    if (!allowed) ++refused;
  }
  return refused;
}

double NsPerLookup(const Setup& s, const std::vector<std::string>& names, const sockaddr* client, long* refused) {
  auto start = Clock::now();
  *refused = s.run(names, client);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  std::printf("Building one list of %d names and %d groups of %d ...\n", kNames, kGroups, kNames / kGroups);
  std::string all;
  std::vector<std::string> groupText(kGroups);
  for (int i = 0; i < kNames; ++i) {
    std::string name = Denied(i);
    all += name + "\n";
    groupText[static_cast<size_t>(i / (kNames / kGroups))] += name + "\n";
  }
  DeniedDomainList single;
  single.SetFromText(all.c_str());
  AllowedDomainList allowed;
  allowed.SetAllowWhenInactive(true);
  allowed.SetFromText(nullptr);
  DeniedDomainList emptyDenied;
  emptyDenied.SetFromText(nullptr);
  ClientGroups groups;
  SettingsMap settings;
  for (int g = 0; g < kGroups; ++g) {
    std::string prefix = "Group.g" + std::to_string(g) + ".";
    SetSetting(settings, prefix + "Networks",
               g == 0 ? "127.0.0.0/8" : "10." + std::to_string(g) + ".0.0/16, fd00:" + std::to_string(g) + "::/48");
    SetSetting(settings, prefix + "DeniedDomains", groupText[static_cast<size_t>(g)]);
  }
  if (!groups.Apply(settings, false)) {
    std::fprintf(stderr, "groups not applied\n");
    return 1;
  }
  all.clear();
  groupText.clear();
  g_single = &single;
  g_allowed = &allowed;
  g_emptyDenied = &emptyDenied;
  g_groups = &groups;

  std::vector<std::string> misses, mixed;
  for (int i = 1; i <= kQueries; ++i) {
    misses.push_back("host" + std::to_string(i) + ".bench.test");
    // One name in ten is denied, taken from the client's group (the first 100,000).
    mixed.push_back(i % 10 == 0 ? Denied(i * 97 % (kNames / kGroups)) : misses.back());
  }
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(40000);
  inet_pton(AF_INET, "127.0.0.1", &client.sin_addr);
  const sockaddr* c = reinterpret_cast<const sockaddr*>(&client);

  const Setup setups[] = {{"1 list of 1,000,000", RunSingle}, {"10 groups of 100,000", RunGroups}};
  struct Load {
    const char* what;
    const std::vector<std::string>* names;
  } loads[] = {{"misses (zone names)", &misses}, {"1 denied name in 10", &mixed}};
  std::printf("%d rounds of %d lookups each, best round:\n", rounds, kLookups);
  for (const Load& load : loads) {
    double best[2] = {1e30, 1e30};
    long refused[2] = {0, 0};
    for (int r = 0; r < rounds; ++r)
      for (int s = 0; s < 2; ++s) best[s] = std::min(best[s], NsPerLookup(setups[s], *load.names, c, &refused[s]));
    std::printf("  %-22s %-22s %7.1f ns/request (%ld refused)\n", load.what, setups[0].what, best[0], refused[0]);
    std::printf("  %-22s %-22s %7.1f ns/request (%ld refused)  = %.2fx\n", load.what, setups[1].what, best[1],
                refused[1], best[1] / best[0]);
  }
  return 0;
}
