/*
 * Applies the response rate limit and forward-share settings to a server. Each number row reads
 * its value into a bounded number and hands it to the server's rate limiter or forwarder, and the
 * exempt row hands over its list. A null text means the setting is absent, and the row then
 * applies the named default. A number row returns false and changes nothing when a given value is
 * not plain decimal digits or is outside its range.
 */
#include "server/safety_settings.h"

#include <cctype>
#include <cstdlib>

#include "server/dns_server.h"

namespace {
// A decimal number from low to high; null: the fallback.
bool Number(const char* text, uint32_t fallback, uint32_t low, uint32_t high, uint32_t* out) {
  // When the value is absent, the fallback is taken without any range check.
  if (text == nullptr) {
    *out = fallback;
    return true;
  }
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  // The first character must be a digit, so a sign, a leading space or empty text is refused even
  // though strtoull would skip or accept them. The end pointer must reach the terminator, so "12x"
  // fails.
  if (!std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || parsed < low || parsed > high) return false;
  *out = static_cast<uint32_t>(parsed);
  return true;
}
}  // namespace

bool SafetySettingRows::RateLimit(DNSServer& s, const char*, const char* text) {
  uint32_t v;
  if (!Number(text, ResponseRateLimiter::kDefaultRate, 0, 1000000, &v)) return false;
  s.rateLimiter_.SetRate(v);
  return true;
}

bool SafetySettingRows::RateLimitSlip(DNSServer& s, const char*, const char* text) {
  uint32_t v;
  if (!Number(text, ResponseRateLimiter::kDefaultSlip, 0, 10, &v)) return false;
  s.rateLimiter_.SetSlip(v);
  return true;
}

bool SafetySettingRows::RateLimitIPv4Prefix(DNSServer& s, const char*, const char* text) {
  uint32_t v;
  if (!Number(text, ResponseRateLimiter::kDefaultIPv4Prefix, 8, 32, &v)) return false;
  // SetPrefixes takes both lengths at once, so the current IPv6 length is read back to keep it
  // unchanged.
  s.rateLimiter_.SetPrefixes(static_cast<int>(v), s.rateLimiter_.IPv6Prefix());
  return true;
}

bool SafetySettingRows::RateLimitIPv6Prefix(DNSServer& s, const char*, const char* text) {
  uint32_t v;
  if (!Number(text, ResponseRateLimiter::kDefaultIPv6Prefix, 16, 128, &v)) return false;
  // The current IPv4 length is read back in the same way, so only the IPv6 length changes.
  s.rateLimiter_.SetPrefixes(s.rateLimiter_.IPv4Prefix(), static_cast<int>(v));
  return true;
}

bool SafetySettingRows::RateLimitExempt(DNSServer& s, const char*, const char* text) {
  // Any given text is passed on without checks here, and only an absent setting restores the
  // default list.
  s.rateLimiter_.SetExempt(text != nullptr ? text : ResponseRateLimiter::kDefaultExempt);
  return true;
}

bool SafetySettingRows::ForwardNetworkShare(DNSServer& s, const char*, const char* text) {
  uint32_t v;
  if (!Number(text, ForwardTable::kDefaultNetworkShare, 1, 100, &v)) return false;
  s.forwarder_.SetNetworkShare(v);
  return true;
}
