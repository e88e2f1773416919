// Fuzz target for what the response rate limit reads of an answer on its way out (a relayed
// upstream answer is outside input): its kind, its account, and the slip answer built over it,
// which must hold the header and the question only and never be longer than what it was built
// from.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/rate_limit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ResponseRateLimiter* limiter = [] {
    auto* l = new ResponseRateLimiter();
    l->SetExempt(nullptr);
    l->SetRate(1);
    l->SetSlip(1);
    return l;
  }();
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_addr.s_addr = htonl(0xC0000201u);
  const RateVerdict verdict = limiter->Check(reinterpret_cast<const sockaddr*>(&client), data, size, 1000);
  if (verdict != RateVerdict::kSend && verdict != RateVerdict::kDrop && verdict != RateVerdict::kSlip) abort();
  (void)ClassifyAnswer(data, size);
  const size_t kept = size < 12 + 255 + 4 ? size : 12 + 255 + 4;
  std::vector<uint8_t> copy(data, data + kept);
  const uint16_t built = MakeSlipAnswer(copy.data(), static_cast<uint16_t>(kept));
  if (built > kept) abort();
  if (built != 0) {
    if (built < 12 + 1 + 4) abort();
    if ((copy[2] & 0x02) == 0) abort();
    for (int i = 6; i < 12; ++i)
      if (copy[static_cast<size_t>(i)] != 0) abort();
  }
  return 0;
}
