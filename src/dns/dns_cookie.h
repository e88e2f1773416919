// DNS cookies (RFC 7873) with the interoperable server cookie of RFC 9018: 16 bytes made of
// version 1, three reserved zero bytes, a 32-bit time stamp and the SipHash-2-4 (64-bit) of the
// client cookie, those first eight bytes and the client's IP address under a 128-bit secret.
// Servers that share the secret accept each other's cookies. A cookie is valid for an hour after
// its time stamp (and from five minutes before it, for clocks a little apart); one older than
// half an hour is replaced in the answer.
//
// CookieSecrets holds the secret that makes cookies and the older secrets still accepted (so that
// a fleet can change its secret in steps: first accepted everywhere, then used, then dropped).
// Plain values and pure functions: safe from any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

constexpr size_t kCookieSecretBytes = 16;
constexpr size_t kServerCookieBytes = 16;
constexpr int kCookieSecrets = 3;  // the one in use and at most two older ones

struct CookieSecrets {
  int count = 0;  // 0: no cookie is made or accepted
  uint8_t key[kCookieSecrets][kCookieSecretBytes] = {};
};

// The setting's text: one to three secrets of 32 hex digits each, separated by commas (spaces
// around them are allowed); the first makes the cookies. False (out unchanged) for anything else.
bool ParseCookieSecrets(const char* text, CookieSecrets* out);

// The server cookie for a client cookie (8 bytes) from client at time stamp now (seconds since
// 1970, modulo 2^32), under secret: 16 bytes into out.
void MakeServerCookie(const uint8_t secret[kCookieSecretBytes], const uint8_t clientCookie[8], uint32_t now,
                      const sockaddr* client, uint8_t out[kServerCookieBytes]);

enum class CookieCheck : uint8_t {
  kValid,    // made by one of the secrets for this client cookie and address, and not expired
  kRenew,    // valid, but older than half an hour: the answer carries a new one
  kInvalid,  // missing, of another version or length, expired, or made with another secret or for another client
};
// Checks the whole cookie option (client cookie and server cookie, length bytes) at time now.
CookieCheck CheckServerCookie(const CookieSecrets& secrets, const uint8_t* cookie, size_t length, uint32_t now,
                              const sockaddr* client);
