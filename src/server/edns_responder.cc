/*
 * Keeps the EDNS state of the server's answers in one immutable State that is replaced whole: each
 * setter copies the current state, changes the copy and stores it atomically, so readers keep the
 * snapshot they loaded. Random cookie secrets rotate through DrawSecret, which keeps the previous
 * one in the second slot. Check, Refuses and WriteOpt judge a request's cookie against one loaded
 * snapshot, and Apply puts the OPT record from WriteOpt into an answer.
 */
#include "server/edns_responder.h"

#include <cstring>

#include "shell/platform.h"
#include "shell/secure_random.h"

namespace {
constexpr int64_t kSecretLifetime = 86400;  // a random secret is replaced after a day
}  // namespace

// A secret is drawn at construction, before any setting is applied.
EdnsResponder::EdnsResponder() {
  auto state = std::make_shared<State>();
  DrawSecret(state.get(), NowSeconds());
  Store(std::move(state));
}

// count is capped at 2: a third draw overwrites the oldest key. Clearing fromSetting lets Tick
// renew this secret later.
void EdnsResponder::DrawSecret(State* state, int64_t now) {
  // The secret in use moves to the second place: cookies made with it stay good for their hour.
  if (state->secrets.count > 0) std::memcpy(state->secrets.key[1], state->secrets.key[0], kCookieSecretBytes);
  FillSystemRandom(state->secrets.key[0], kCookieSecretBytes);
  state->secrets.count = state->secrets.count > 0 ? 2 : 1;
  state->fromSetting = false;
  state->drawnAt = now;
}

bool EdnsResponder::SetNsid(const char* text) {
  if (text != nullptr && std::strlen(text) > kDnsMaxNsid) return false;
  auto state = std::make_shared<State>(*Load());
  state->nsid = text != nullptr ? text : "";
  Store(std::move(state));
  return true;
}

bool EdnsResponder::SetCookieSecrets(const char* text) {
  auto state = std::make_shared<State>(*Load());
  // An empty text replaces only secrets that came from the setting; a random secret keeps running
  // with its age.
  if (text == nullptr || text[0] == '\0') {
    if (state->fromSetting) {
      // The secrets are reset first so that the setting's key is not kept in the second slot by
      // DrawSecret.
      state->secrets = CookieSecrets{};
      DrawSecret(state.get(), NowSeconds());
    }
  } else {
    CookieSecrets secrets;
    // On a parse failure the stored state stays as it was.
    if (!ParseCookieSecrets(text, &secrets)) return false;
    state->secrets = secrets;
    state->fromSetting = true;
  }
  Store(std::move(state));
  return true;
}

void EdnsResponder::Tick(int64_t now) {
  std::shared_ptr<const State> current = Load();
  // Example: with drawnAt 1000, now 87399 gives 86399 and nothing changes; at 87400 a new secret
  // is drawn.
  if (current->fromSetting || now - current->drawnAt < kSecretLifetime) return;
  auto state = std::make_shared<State>(*current);
  DrawSecret(state.get(), now);
  Store(std::move(state));
}

CookieCheck EdnsResponder::Check(const EdnsRequest& request, const sockaddr* client) const {
  // A request with only a client cookie, or less, has no server cookie to check.
  if (request.cookieLength <= kDnsClientCookie) return CookieCheck::kInvalid;
  return CheckServerCookie(Load()->secrets, request.cookie, request.cookieLength,
                           static_cast<uint32_t>(NowSeconds()), client);
}

bool EdnsResponder::Refuses(const EdnsRequest& request, const sockaddr* client) const {
  // A request without a cookie is never refused. One carrying only a client cookie is refused,
  // because Check returns kInvalid for it.
  return CookieRequired() && request.present && request.cookieLength >= kDnsClientCookie &&
         Check(request, client) == CookieCheck::kInvalid;
}

size_t EdnsResponder::WriteOpt(const EdnsRequest& request, const sockaddr* client, int rcode, int ede, uint8_t* out,
                               size_t capacity) const {
  std::shared_ptr<const State> state = Load();
  EdnsAnswer answer;
  answer.dnssecOk = request.dnssecOk;
  answer.rcode = rcode;
  answer.ede = ede;
  uint8_t cookie[kDnsClientCookie + kServerCookieBytes];
  // A cookie is written only when the request carried a client cookie. The request's server cookie
  // is echoed when it is valid under this snapshot; otherwise a new one is made with key[0].
  if (request.cookieLength >= kDnsClientCookie && state->secrets.count > 0) {
    std::memcpy(cookie, request.cookie, kDnsClientCookie);
    const uint32_t now = static_cast<uint32_t>(NowSeconds());
    if (CheckServerCookie(state->secrets, request.cookie, request.cookieLength, now, client) == CookieCheck::kValid)
      std::memcpy(cookie + kDnsClientCookie, request.cookie + kDnsClientCookie, kServerCookieBytes);
    else
      MakeServerCookie(state->secrets.key[0], request.cookie, now, client, cookie + kDnsClientCookie);
    answer.cookie = cookie;
    answer.cookieLength = sizeof(cookie);
  }
  if (request.nsid && !state->nsid.empty()) {
    answer.nsid = reinterpret_cast<const uint8_t*>(state->nsid.data());
    answer.nsidLength = state->nsid.size();
  }
  return dns_edns_write_opt(answer, out, capacity);
}

uint16_t EdnsResponder::Apply(const EdnsRequest& request, const sockaddr* client, int rcode, int ede, uint8_t* message,
                              uint16_t length) const {
  if (!request.present) return length;
  uint8_t opt[256];
  const size_t optLength = WriteOpt(request, client, rcode, ede, opt, sizeof(opt));
  // When the OPT record cannot be written, the answer is sent as it is; a build result outside
  // 1..65535 also keeps the old length.
  if (optLength == 0) return length;
  const int built = dns_edns_set_opt(message, length, opt, optLength, rcode);
  return built > 0 && built <= 0xFFFF ? static_cast<uint16_t>(built) : length;
}
