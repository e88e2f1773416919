// Fuzz target for the cache of forwarded answers: any datagram as an upstream answer to store,
// then as a request to look up, then the stored answer looked up with its own question. A hit never
// passes the buffer, keeps the request's id, and is itself a message the cache could walk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dns/dns_message.h"
#include "server/response_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535 || size < 1) return 0;
  // A cache of its own: a hit can only be this input's answer.
  std::unique_ptr<ResponseCache> cache(new ResponseCache());
  cache->SetMaxBytes(1 << 20);
  cache->SetStaleSeconds(60);
  const uint16_t length = static_cast<uint16_t>(size);
  const int64_t now = 1700000000;
  const uint8_t bits = data[size - 1] & 7;
  const bool stored = cache->StoreAt(now, 600, length, data, bits);
  std::vector<uint8_t> buffer(kDnsMaxMessage);
  std::memcpy(buffer.data(), data, size);
  if (size >= kDnsHeaderSize) buffer[2] = static_cast<uint8_t>(buffer[2] & 0x7F);  // as a request
  uint16_t asked = length;
  const ResponseCache::Result r = cache->LookupAt(now + (data[0] & 0x7F), 600, &asked, buffer.data());
  if (r == ResponseCache::Result::kHit || r == ResponseCache::Result::kStaleHit) {
    if (asked < kDnsHeaderSize || asked > size) abort();  // options only ever leave the copy
    if (std::memcmp(buffer.data(), data, 2) != 0) abort();
    DnsMessageInfo info;
    if (dns_message_info(buffer.data(), asked, &info) != 0) abort();
  }
  if (stored) cache->NoteRefreshFailedAt(now + 1, data, length, bits);
  return 0;
}
