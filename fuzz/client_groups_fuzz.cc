// Client group settings: the input as the network list of one group and, cut at its middle, of a
// second one (each also read entry by entry), with lists given as text, then lookups of addresses
// of both families taken from the input.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "acl/client_groups.h"
#include "config/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of(",\n", at);
    if (end == std::string::npos) end = text.size();
    ClientNetwork network;
    if (ParseClientNetwork(std::string_view(text).substr(at, end - at), &network) == nullptr) network.Text();
    at = end + 1;
  }

  SettingsMap settings;
  SetSetting(settings, "Group.one.Networks", text);
  SetSetting(settings, "Group.one.DeniedDomains", text);
  SetSetting(settings, "Group.Two.Networks", text.substr(size / 2));
  SetSetting(settings, "Group.two.AllowedDomains", text.substr(size / 2));
  ClientGroups groups;
  groups.Apply(settings, false);
  groups.Apply(settings, true);

  for (size_t i = 0; i + 18 <= size; i += 18) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, data + i, 4);
    std::memcpy(&in.sin_port, data + i + 16, 2);
    if (auto g = groups.Find(reinterpret_cast<const sockaddr*>(&in))) g->Denied().IsDenied(text.c_str());
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, data + i, 16);
    std::memcpy(&in6.sin6_port, data + i + 16, 2);
    if (auto g = groups.Find(reinterpret_cast<const sockaddr*>(&in6))) g->Allowed().IsAllowed(text.c_str());
  }
  return 0;
}
