// The server's side of EDNS in its own answers: the OPT record every local answer, refusal and
// error reply to a request with EDNS carries (DO echoed, the DNS cookie, the NSID when asked and
// set, an Extended DNS Error when there is one), and the settings behind it: the NSID text, the
// cookie secrets (the CookieSecret setting, shared by a fleet; without it a random secret drawn at
// the start and replaced every day, the previous one still accepted), and whether a request over
// UDP without a valid server cookie is refused with BADCOOKIE (CookieRequired).
//
// Threads: the settings are replaced whole (an immutable state swapped atomically) by the thread
// that applies the settings and by the daily renewal (Tick, on the deadline thread); the packet
// threads read them with one atomic load per answer.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dns/dns_cookie.h"
#include "dns/edns.h"

class EdnsResponder {
 public:
  EdnsResponder();

  // NSID: 1 to 128 characters given back to a request with the NSID option; null or "" for none.
  bool SetNsid(const char* text);
  // CookieSecret: ParseCookieSecrets's text; null or "" for a random secret renewed every day.
  bool SetCookieSecrets(const char* text);
  void SetCookieRequired(bool on) { cookieRequired_.store(on); }
  bool CookieRequired() const { return cookieRequired_.load(); }
  // Renews a random secret once it is a day old (the old one stays accepted for a day more).
  void Tick(int64_t now);

  // What the request's cookie is worth now (kInvalid without a server cookie).
  CookieCheck Check(const EdnsRequest& request, const sockaddr* client) const;
  // Whether a request over UDP gets BADCOOKIE: CookieRequired is on, the request carries a client
  // cookie and no valid server cookie.
  bool Refuses(const EdnsRequest& request, const sockaddr* client) const;

  // Writes the OPT record of the answer to request (which has EDNS) into out: DO echoed, the
  // client cookie with a server cookie (the request's when still good, else a new one), the NSID
  // when asked and set, rcode's upper bits and the Extended DNS Error ede. Its length, or 0.
  size_t WriteOpt(const EdnsRequest& request, const sockaddr* client, int rcode, int ede, uint8_t* out,
                  size_t capacity) const;
  // The answer in message (length bytes, kDnsMaxMessage buffer) with that OPT record in place of its
  // own; the new length (length unchanged when the request had no EDNS or the answer cannot be walked).
  uint16_t Apply(const EdnsRequest& request, const sockaddr* client, int rcode, int ede, uint8_t* message,
                 uint16_t length) const;

 private:
  struct State {
    CookieSecrets secrets;
    bool fromSetting = false;
    int64_t drawnAt = 0;  // a random secret: when it was drawn
    std::string nsid;
  };
  std::shared_ptr<const State> Load() const { return std::atomic_load(&state_); }
  void Store(std::shared_ptr<const State> state) { std::atomic_store(&state_, std::move(state)); }
  static void DrawSecret(State* state, int64_t now);

  std::shared_ptr<const State> state_;
  std::atomic<bool> cookieRequired_{false};
};
