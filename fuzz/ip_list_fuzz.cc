// IP list entries and texts of both families: the input as a list text, as the 24-character pieces
// of a list file and as one list file, then checks of IPv4 and IPv6 clients (mapped ones included)
// taken from the input under both orders.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acl/ip_access_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  IPList list;
  list.AddText(text, nullptr);
  IPList pieces;
  for (size_t at = 0; at < text.size(); at += 24) pieces.AddEntry(std::string_view(text).substr(at, 24));
  list.AddEntry(text);

  IPAccessControl control;
  control.SetAllowList(text.c_str());
  control.SetDenyList(text.substr(size / 2).c_str());
  // The same bytes as a list file (NUL bytes and lines of any length included).
  char path[] = "/tmp/ip-list-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) {
    bool written = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    if (written) control.LoadListFile(path, size % 2 == 0);
    unlink(path);
  }
  for (size_t at = 0; at + 6 <= size; at += 6) {
    uint32_t address;
    uint16_t port;
    std::memcpy(&address, data + at, 4);
    std::memcpy(&port, data + at + 4, 2);
    list.Matches(address, port);
    pieces.Matches(address, port);
    control.SetOrder((at / 6) % 2 ? "AllowDeny" : "DenyAllow");
    control.IsAllowed(address, port);
  }
  for (size_t at = 0; at + 18 <= size; at += 18) {
    sockaddr_in6 client;
    std::memset(&client, 0, sizeof(client));
    client.sin6_family = AF_INET6;
    std::memcpy(&client.sin6_addr, data + at, 16);
    uint16_t port;
    std::memcpy(&port, data + at + 16, 2);
    list.Matches6(MakeIPv6Key(client.sin6_addr.s6_addr), port);
    control.IsClientAllowed(reinterpret_cast<const sockaddr*>(&client), port);
    // The same address bytes as an IPv4-mapped client.
    std::memset(client.sin6_addr.s6_addr, 0, 10);
    std::memset(client.sin6_addr.s6_addr + 10, 0xFF, 2);
    control.IsAllowed6(client.sin6_addr.s6_addr, port);
  }
  return 0;
}
