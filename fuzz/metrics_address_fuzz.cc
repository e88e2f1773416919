// Fuzz target for the MetricsAddress value: any text is judged; an accepted one gives an address
// that converts and a port of 1 to 65535, and is accepted again when written back.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string address;
  uint16_t port = 0;
  if (!ParseMetricsAddress(text.c_str(), &address, &port)) return 0;
  if (port == 0) abort();
  unsigned char buf[16];
  const bool v6 = address.find(':') != std::string::npos;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), buf) != 1) abort();
  const std::string again = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  if (!ParseMetricsAddress(again.c_str(), nullptr, nullptr)) abort();
  return 0;
}
