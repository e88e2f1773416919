/*
 * Makes and checks interoperable DNS server cookies. MakeServerCookie writes the version byte,
 * three zero bytes and a big-endian time stamp, then CookieHash fills the last eight bytes from
 * those bytes, the client cookie and the client address under one secret. CheckServerCookie reads
 * the stamp back, rejects stale or far-future ones, and recomputes the hash under each secret that
 * ParseCookieSecrets produced.
 */
#include "dns/dns_cookie.h"

#include <netinet/in.h>

#include <cstring>

#include "shell/secure_random.h"

namespace {

constexpr uint32_t kCookieLifetime = 3600;  // seconds after its time stamp
// A matching cookie whose age lies above this and within kCookieLifetime is reported as kRenew.
constexpr uint32_t kCookieRenewAfter = 1800;
constexpr uint32_t kClockSkew = 300;        // seconds before it

// p[0] becomes the lowest byte: bytes 01 00 00 00 00 00 00 00 give 1.
uint64_t LittleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hash of a server cookie: SipHash-2-4 of client cookie | version | reserved | time stamp |
// client address (4 or 16 bytes), the key read as two little-endian words, the result written
// little-endian (as the reference implementation does).
void CookieHash(const uint8_t secret[kCookieSecretBytes], const uint8_t clientCookie[8], const uint8_t head[8],
                const sockaddr* client, uint8_t out[8]) {
  // Room for the two 8-byte parts and an IPv6 address; with no client or another family only the
  // first 16 bytes are hashed.
  uint8_t input[8 + 8 + 16];
  std::memcpy(input, clientCookie, 8);
  std::memcpy(input + 8, head, 8);
  size_t length = 16;
  if (client != nullptr && client->sa_family == AF_INET) {
    std::memcpy(input + length, &reinterpret_cast<const sockaddr_in*>(client)->sin_addr, 4);
    length += 4;
  } else if (client != nullptr && client->sa_family == AF_INET6) {
    std::memcpy(input + length, &reinterpret_cast<const sockaddr_in6*>(client)->sin6_addr, 16);
    length += 16;
  }
  const SipKey key{LittleEndian64(secret), LittleEndian64(secret + 8)};
  uint64_t hash = SipHash24(key, input, length);
  for (int i = 0; i < 8; ++i, hash >>= 8) out[i] = static_cast<uint8_t>(hash);
}

}  // namespace

bool ParseCookieSecrets(const char* text, CookieSecrets* out) {
  if (text == nullptr || out == nullptr) return false;
  // Parsing goes into a local copy, so out is untouched on every failure.
  CookieSecrets parsed;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (parsed.count == kCookieSecrets) return false;
    uint8_t* key = parsed.key[parsed.count];
    // Exactly 32 digits per secret; a short string stops here, since HexDigit('\0') is -1. Two
    // digits "ab" shift into the zeroed byte as 0x0a, then 0xab.
    for (size_t i = 0; i < 2 * kCookieSecretBytes; ++i) {
      const int d = HexDigit(p[i]);
      if (d < 0) return false;
      key[i / 2] = static_cast<uint8_t>(key[i / 2] << 4 | d);
    }
    p += 2 * kCookieSecretBytes;
    ++parsed.count;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    if (*p != ',') return false;
    ++p;
  }
  *out = parsed;
  return true;
}

void MakeServerCookie(const uint8_t secret[kCookieSecretBytes], const uint8_t clientCookie[8], uint32_t now,
                      const sockaddr* client, uint8_t out[kServerCookieBytes]) {
  out[0] = 1;  // version
  out[1] = out[2] = out[3] = 0;
  out[4] = static_cast<uint8_t>(now >> 24);
  out[5] = static_cast<uint8_t>(now >> 16);
  out[6] = static_cast<uint8_t>(now >> 8);
  out[7] = static_cast<uint8_t>(now);
  // CookieHash reads out[0..7] as the head before writing the hash into out[8..15].
  CookieHash(secret, clientCookie, out, client, out + 8);
}

CookieCheck CheckServerCookie(const CookieSecrets& secrets, const uint8_t* cookie, size_t length, uint32_t now,
                              const sockaddr* client) {
  if (cookie == nullptr || length != 8 + kServerCookieBytes) return CookieCheck::kInvalid;
  const uint8_t* server = cookie + 8;
  if (server[0] != 1) return CookieCheck::kInvalid;
  const uint32_t stamp = static_cast<uint32_t>(server[4]) << 24 | static_cast<uint32_t>(server[5]) << 16 |
                         static_cast<uint32_t>(server[6]) << 8 | server[7];
  // Serial-number arithmetic (RFC 1982): the age may be "negative" by the clock skew at most.
  const uint32_t age = now - stamp;
  // Wraparound lets slightly future stamps pass: with now 1000 and stamp 1200, age is huge but
  // stamp - now is 200, within 300; a stamp of 1400 (400 ahead) fails.
  if (age > kCookieLifetime && stamp - now > kClockSkew) return CookieCheck::kInvalid;
  // With count 0 no secret is tried and the result is kInvalid.
  for (int i = 0; i < secrets.count; ++i) {
    uint8_t hash[8];
    CookieHash(secrets.key[i], cookie, server, client, hash);
    // Compared without an early exit, so that the time taken tells nothing about the hash.
    uint8_t differ = 0;
    for (int j = 0; j < 8; ++j) differ = static_cast<uint8_t>(differ | (hash[j] ^ server[8 + j]));
    // A future stamp's wrapped age exceeds the lifetime, so it yields kValid; age 2000 yields
    // kRenew.
    if (differ == 0) return age <= kCookieLifetime && age > kCookieRenewAfter ? CookieCheck::kRenew : CookieCheck::kValid;
  }
  return CookieCheck::kInvalid;
}
