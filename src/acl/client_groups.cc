/*
 * Reads client network entries into ClientNetwork values, indexes them for lookup by client
 * address, and turns the "Group.<group>.<key>" settings into groups with their own allowed and
 * denied lists. ClientNetworkIndex keeps each family's networks in a sorted linear list while
 * there are at most 32 of them, and otherwise in per-prefix hash levels searched from the longest
 * prefix down. Apply gathers the settings by group, parses networks and loads lists, builds a
 * fresh index and swaps the new table in under the exclusive lock. Judge and Find read the table
 * under the shared lock, and the other calls work on a Snapshot of shared pointers without holding
 * the lock.
 */
#include "acl/client_groups.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "shell/log.h"
#include "shell/lock_sites.h"

namespace {

// Lock sites of the client groups.

constexpr std::string_view kPrefix = "Group.";

// Newline is not a blank, because Apply splits a network list at commas and newlines before it
// trims each item.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII only. Group names are matched case-insensitively through this lower-case form.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Decimal digits only, at most max; false for empty text, other characters or a larger value.
bool ReadDecimal(std::string_view text, uint32_t max, uint32_t* out) {
  // Ten digits are at most 9,999,999,999, which fits in uint64_t, so the loop cannot overflow
  // before the max check. For example, "65536" with max 65535 fails at the check.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Clears the bits after the prefix.
void ClearHostBits(uint8_t* bytes, int size, int prefix) {
  // Example, prefix 20 over 4 bytes: bytes 0 and 1 keep all 8 bits. Byte 2 has keep 4, so the mask
  // is 0xFF00 >> 4 = 0x0FF0 and its low byte 0xF0 keeps the top 4 bits. Byte 3 has keep -4 and
  // becomes 0.
  for (int i = 0; i < size; ++i) {
    int keep = prefix - i * 8;
    if (keep >= 8) continue;
    bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(bytes[i] & (0xFF00u >> keep));
  }
}

// True when the first twelve bytes are the fixed prefix of an IPv4-mapped IPv6 address, whose last
// four bytes are then the IPv4 address.
bool IsMapped(const uint8_t* a) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kMapped, 12) == 0;
}

const char* ParseIPv4(std::string_view entry, ClientNetwork* out) {
  std::string_view address = entry, prefixText, portText;
  bool hasPort = false, hasPrefix = false;
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) {
    portText = address.substr(colon + 1);
    address = address.substr(0, colon);
    hasPort = true;
  }
  size_t slash = address.find('/');
  if (slash != std::string_view::npos) {
    prefixText = address.substr(slash + 1);
    address = address.substr(0, slash);
    hasPrefix = true;
  }
  uint32_t port = 0, prefix = 32;
  if (hasPort && !ReadDecimal(portText, 65535, &port)) return "bad port";
  if (hasPrefix && !ReadDecimal(prefixText, 32, &prefix)) return "bad prefix";
  ClientNetwork n;
  n.family = AF_INET;
  // With the address left all zero and prefix 0, the mask keeps no bit, so ":53" matches every
  // IPv4 client whose source port is 53. "/8:53" is refused.
  if (address.empty()) {
    // ":port": every IPv4 address, from that port.
    if (!hasPort || hasPrefix) return "not an address";
    prefix = 0;
  } else {
    // Fifteen characters is the longest dotted quad, and it leaves room for the terminator in
    // text[16].
    if (address.size() > 15) return "not an address";
    for (char c : address)
      if (IsBlank(c)) return "not an address";
    char text[16];
    std::memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    in_addr a;
    // inet_aton returns 0 when it cannot read the text. The all-ones address is refused as well.
    if (inet_aton(text, &a) == 0 || a.s_addr == INADDR_NONE) return "not an address";
    std::memcpy(n.address, &a, 4);
  }
  n.prefix = static_cast<int>(prefix);
  n.port = static_cast<uint16_t>(port);
  // n starts zeroed, so bytes 4 to 15 stay zero, which operator== relies on when it compares all
  // 16 bytes.
  ClearHostBits(n.address, 4, n.prefix);
  *out = n;
  return nullptr;
}

const char* ParseIPv6(std::string_view entry, ClientNetwork* out) {
  std::string_view address, prefixText, portText;
  bool hasPrefix = false, hasPort = false;
  // entry is not empty here, because ParseClientNetwork returns "empty" before calling this.
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return "not an address";
    address = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    size_t slash = address.find('/');
    if (slash != std::string_view::npos) {  // [address/prefix]
      prefixText = address.substr(slash + 1);
      address = address.substr(0, slash);
      hasPrefix = true;
    } else if (!rest.empty() && rest.front() == '/') {  // [address]/prefix
      size_t colon = rest.find(':');
      // Example "[2001:db8::]/32:53": rest is "/32:53" and the colon is at 3, so prefixText is
      // "32" and rest becomes ":53", which gives port 53.
      prefixText = rest.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
      hasPrefix = true;
    }
    if (!rest.empty()) {
      if (rest.front() != ':') return "not an address";
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {  // address[/prefix], no port
    address = entry;
    size_t slash = address.find('/');
    if (slash != std::string_view::npos) {
      prefixText = address.substr(slash + 1);
      address = address.substr(0, slash);
      hasPrefix = true;
    }
  }
  uint32_t port = 0, prefix = 128;
  if (hasPort && !ReadDecimal(portText, 65535, &port)) return "bad port";
  if (hasPrefix && !ReadDecimal(prefixText, 128, &prefix)) return "bad prefix";
  // The size must stay below INET6_ADDRSTRLEN so the text and its terminator fit in the buffer.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return "not an address";
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  ClientNetwork n;
  if (inet_pton(AF_INET6, text, n.address) != 1) return "not an address";
  n.port = static_cast<uint16_t>(port);
  if (IsMapped(n.address) && prefix >= 96) {
    // An IPv4 client on a dual-stack socket: the entry is the IPv4 network.
    n.family = AF_INET;
    std::memmove(n.address, n.address + 12, 4);
    std::memset(n.address + 4, 0, 12);
    n.prefix = static_cast<int>(prefix - 96);
    ClearHostBits(n.address, 4, n.prefix);
  } else {
    n.family = AF_INET6;
    n.prefix = static_cast<int>(prefix);
    ClearHostBits(n.address, 16, n.prefix);
  }
  *out = n;
  return nullptr;
}

// Hash key of a Level6 entry: the masked address as two big-endian halves (as Load64 reads them)
// plus the port, where 0 means any port.
struct Key6 {
  uint64_t high;
  uint64_t low;
  uint16_t port;
  bool operator==(const Key6& o) const { return high == o.high && low == o.low && port == o.port; }
};

struct Key6Hash {
  size_t operator()(const Key6& k) const noexcept {
    // Folds the two halves and the port (shifted into the top 16 bits) into one word, then mixes
    // that word with xor-shifts and a multiply.
    uint64_t x = k.high * 0x9E3779B97F4A7C15ull ^ k.low ^ (static_cast<uint64_t>(k.port) << 48);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(x ^ (x >> 29));
  }
};

// Reads big-endian, so the first address byte lands in the top bits and the masks from Mask64 line
// up with the prefix.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Shifting a 64-bit value by 64 is undefined, hence the two guards. For example, bits 20 gives the
// top 20 bits set.
uint64_t Mask64(int bits) {  // the first `bits` bits of a 64-bit half (bits 0 to 64)
  if (bits <= 0) return 0;
  if (bits >= 64) return ~0ull;
  return ~0ull << (64 - bits);
}

// The keys of the settings of one group, in the order they are applied; the list keys in the
// order of precedence (the first one present wins).
enum GroupKey { kNetworks, kAllowedDomains, kAllowedFile, kAllowedUrl, kDeniedDomains, kDeniedFile, kDeniedUrl, kKeys };
// Indexed by GroupKey, so the order must match the enum.
constexpr const char* kKeyNames[kKeys] = {"Networks",      "AllowedDomains", "AllowedFile", "AllowedUrl",
                                          "DeniedDomains", "DeniedFile",     "DeniedUrl"};

// The limit keeps the name and its terminator within GroupVerdict::group, into which Judge copies
// it.
bool ValidGroupName(std::string_view name) {
  if (name.empty() || name.size() > ClientGroups::kMaxGroupName) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

using Setting = std::pair<const std::string, SettingValue>;

// Writes "Unable to set %s=%s" and names the setting at fault to the caller.
struct Rejecter {
  std::string* name;
  std::string* text;
  // Returns false so that Apply can end with "return Reject(...)" in one step.
  bool operator()(const std::string& setting, const std::string& value) const {
    LogError("Unable to set %s=%s", setting.c_str(), value.c_str());
    if (name) *name = setting;
    if (text) *text = value;
    return false;
  }
};

std::string NetworksText(const std::vector<ClientNetwork>& networks) {
  std::string out;
  for (const ClientNetwork& n : networks) {
    if (!out.empty()) out += ", ";
    out += n.Text();
  }
  return out;
}

}  // namespace

// --- Networks --------------------------------------------------------------------------------

bool ClientNetwork::operator==(const ClientNetwork& o) const {
  // All 16 bytes are compared, so the parsers must leave the unused bytes of an IPv4 network zero,
  // which both do.
  return family == o.family && prefix == o.prefix && port == o.port && std::memcmp(address, o.address, 16) == 0;
}

std::string ClientNetwork::Text() const {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, address, text, sizeof(text));
  std::string out;
  // Brackets are used only when a port follows, so the port's colon is not read as part of the
  // address. This matches the forms ParseIPv6 accepts.
  if (family == AF_INET6 && port != 0)
    out = std::string("[") + text + "]";
  else
    out = text;
  out += "/" + std::to_string(prefix);
  if (port != 0) out += ":" + std::to_string(port);
  return out;
}

const char* ParseClientNetwork(std::string_view entry, ClientNetwork* out) {
  entry = Trim(entry);
  if (entry.empty()) return "empty";
  if (entry.front() == '[' || std::count(entry.begin(), entry.end(), ':') >= 2) return ParseIPv6(entry, out);
  return ParseIPv4(entry, out);
}

// Two layouts are filled side by side. The linear lists are used only while their family has at
// most kLinear distinct entries, and the hash levels hold every entry.
struct ClientNetworkIndex::Impl {
  // Up to this many networks of a family are tried one by one, most specific first (a few
  // compares, no hashing); more are looked up per prefix length in hash maps.
  static constexpr size_t kLinear = 32;
  struct Linear4 {
    int prefix;
    uint32_t mask, network;
    uint16_t port;
    uint32_t group;
  };
  struct Linear6 {
    int prefix;
    uint64_t maskHigh, maskLow, high, low;
    uint16_t port;
    uint32_t group;
  };
  // Most specific first: the longer prefix, then, at one prefix, an entry for one port.
  template <class Entry>
  static void InsertLinear(std::vector<Entry>& list, const Entry& e) {
    // Inserts before the first entry that is less specific. Example: with [/24:53, /24, /16], a
    // new /24 with any port goes before /16, after the existing /24 entries.
    auto it = std::find_if(list.begin(), list.end(), [&](const Entry& o) {
      return o.prefix < e.prefix || (o.prefix == e.prefix && o.port == 0 && e.port != 0);
    });
    list.insert(it, e);
  }
  std::vector<Linear4> linear4;
  std::vector<Linear6> linear6;
  size_t count4 = 0, count6 = 0;

  struct Level4 {
    int prefix = 0;
    uint32_t mask = 0;
    bool ports = false;  // some entry of this prefix is tied to a port
    // 48 bits are used: the 32-bit network in host order above the 16-bit port.
    std::unordered_map<uint64_t, uint32_t> entries;  // network << 16 | port -> group
  };
  struct Level6 {
    int prefix = 0;
    uint64_t maskHigh = 0, maskLow = 0;
    bool ports = false;
    std::unordered_map<Key6, uint32_t, Key6Hash> entries;
  };
  std::vector<Level4> v4;  // longest prefix first
  std::vector<Level6> v6;

  template <class Level>
  static Level& LevelFor(std::vector<Level>& levels, int prefix) {
    // Levels stay sorted by prefix, longest first. Asking for 20 among 32, 24 and 16 stops at 16
    // and inserts a new level before it.
    auto it = std::find_if(levels.begin(), levels.end(), [&](const Level& l) { return l.prefix <= prefix; });
    if (it != levels.end() && it->prefix == prefix) return *it;
    Level level;
    level.prefix = prefix;
    return *levels.insert(it, std::move(level));
  }
};

ClientNetworkIndex::ClientNetworkIndex() : impl_(new Impl) {}
ClientNetworkIndex::~ClientNetworkIndex() = default;
ClientNetworkIndex::ClientNetworkIndex(ClientNetworkIndex&&) noexcept = default;
ClientNetworkIndex& ClientNetworkIndex::operator=(ClientNetworkIndex&&) noexcept = default;

bool ClientNetworkIndex::Add(const ClientNetwork& n, uint32_t group, uint32_t* owner) {
  std::pair<uint32_t*, bool> slot{nullptr, false};
  Impl& d = *impl_;
  if (n.family == AF_INET) {
    Impl::Level4& level = Impl::LevelFor(d.v4, n.prefix);
    // For an IPv4 prefix p, Mask64(p + 32) truncated to 32 bits gives the IPv4 mask. Example: 24
    // gives Mask64(56), whose low 32 bits are 0xFFFFFF00, and 0 gives Mask64(32), whose low 32
    // bits are 0.
    level.mask = static_cast<uint32_t>(Mask64(n.prefix + 32));
    // The first four address bytes as a host-order number, the same order Find gets from ntohl.
    uint32_t address = static_cast<uint32_t>(Load64(n.address) >> 32);
    // emplace leaves an existing key untouched, so the first group that added a network keeps it.
    auto r = level.entries.emplace(static_cast<uint64_t>(address) << 16 | n.port, group);
    slot = {&r.first->second, r.second};
    if (n.port != 0) level.ports = true;
    // count4 grows only for new entries. Once it passes kLinear, the linear list stops growing and
    // Find4 switches to the levels.
    if (r.second && ++d.count4 <= Impl::kLinear)
      Impl::InsertLinear(d.linear4, Impl::Linear4{n.prefix, level.mask, address, n.port, group});
  } else {
    Impl::Level6& level = Impl::LevelFor(d.v6, n.prefix);
    level.maskHigh = Mask64(n.prefix);
    level.maskLow = Mask64(n.prefix - 64);
    const uint64_t high = Load64(n.address), low = Load64(n.address + 8);
    auto r = level.entries.emplace(Key6{high, low, n.port}, group);
    slot = {&r.first->second, r.second};
    if (n.port != 0) level.ports = true;
    if (r.second && ++d.count6 <= Impl::kLinear)
      Impl::InsertLinear(d.linear6,
                         Impl::Linear6{n.prefix, level.maskHigh, level.maskLow, high, low, n.port, group});
  }
  // True for a new entry or one this group already had. Otherwise the entry belongs to another
  // group, which is reported through owner.
  if (slot.second || *slot.first == group) return true;
  if (owner) *owner = *slot.first;
  return false;
}

int64_t ClientNetworkIndex::Find4(uint32_t address, uint16_t port) const {
  // The first match is the most specific one, because of the order InsertLinear keeps. A client
  // port of 0 matches only entries for any port.
  if (impl_->count4 <= Impl::kLinear) {
    for (const Impl::Linear4& e : impl_->linear4)
      if ((address & e.mask) == e.network && (e.port == 0 || e.port == port)) return e.group;
    return -1;
  }
  // Walks from the longest prefix down and returns at the first level that holds the masked
  // address. Within a level, an entry for the port is tried before one for any port, and that
  // probe is skipped when no entry of the level has a port.
  for (const Impl::Level4& level : impl_->v4) {
    uint64_t key = static_cast<uint64_t>(address & level.mask) << 16;
    if (level.ports && port != 0) {
      auto it = level.entries.find(key | port);
      if (it != level.entries.end()) return it->second;
    }
    auto it = level.entries.find(key);
    if (it != level.entries.end()) return it->second;
  }
  return -1;
}

int64_t ClientNetworkIndex::Find6(const uint8_t address[16], uint16_t port) const {
  // The low 32 bits of the second half are bytes 12 to 15, the embedded IPv4 address, looked up
  // among the IPv4 networks.
  if (IsMapped(address)) return Find4(static_cast<uint32_t>(Load64(address + 8)), port);
  const uint64_t high = Load64(address), low = Load64(address + 8);
  if (impl_->count6 <= Impl::kLinear) {
    for (const Impl::Linear6& e : impl_->linear6)
      if ((high & e.maskHigh) == e.high && (low & e.maskLow) == e.low && (e.port == 0 || e.port == port))
        return e.group;
    return -1;
  }
  for (const Impl::Level6& level : impl_->v6) {
    Key6 key{high & level.maskHigh, low & level.maskLow, 0};
    if (level.ports && port != 0) {
      key.port = port;
      auto it = level.entries.find(key);
      if (it != level.entries.end()) return it->second;
      key.port = 0;
    }
    auto it = level.entries.find(key);
    if (it != level.entries.end()) return it->second;
  }
  return -1;
}

int64_t ClientNetworkIndex::Find(const sockaddr* client) const {
  if (client == nullptr) return -1;
  if (client->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(client);
    // Converted to host order to match the keys that Add built with Load64.
    return Find4(ntohl(in->sin_addr.s_addr), ntohs(in->sin_port));
  }
  if (client->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(client);
    return Find6(in6->sin6_addr.s6_addr, ntohs(in6->sin6_port));
  }
  return -1;
}

// Tests the levels, which Add always fills, not the linear lists.
bool ClientNetworkIndex::Empty() const { return impl_->v4.empty() && impl_->v6.empty(); }

// --- Groups ----------------------------------------------------------------------------------

ClientGroup::ClientGroup(const std::string& name)
    : name_(name), listName_("Group " + name + " Domains"), allowed_(listName_.c_str()), denied_(listName_.c_str()) {
  // listName_ is declared before the two lists, so it is already built when its c_str is passed to
  // them in the initializer list.
  allowed_.SetAllowWhenInactive(true);
}

// Example "group.Kids.Networks" gives group "Kids" and key "Networks". "Group.kids" gives an empty
// key, which Apply rejects as an unknown setting.
bool SplitGroupSettingName(std::string_view setting, std::string_view* group, std::string_view* key) {
  if (setting.size() < kPrefix.size() || strncasecmp(setting.data(), kPrefix.data(), kPrefix.size()) != 0)
    return false;
  std::string_view rest = setting.substr(kPrefix.size());
  // The last dot separates the key, so "Group.a.b.Networks" yields group "a.b", which
  // ValidGroupName refuses.
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) {
    *group = rest;
    *key = std::string_view();
  } else {
    *group = rest.substr(0, dot);
    *key = rest.substr(dot + 1);
  }
  return true;
}

ClientGroups::ClientGroups() = default;
ClientGroups::~ClientGroups() = default;

void ClientGroups::SetUserAgent(const char* agent) {
  // A null agent is stored as the empty string.
  userAgent_ = agent ? agent : "";
  // The lists are changed on the snapshot's groups after the shared lock has been released.
  for (const auto& g : Snapshot()) {
    g->Allowed().SetUserAgent(userAgent_.c_str());
    g->Denied().SetUserAgent(userAgent_.c_str());
  }
}

void ClientGroups::SetFetchOptions(const UrlFetchOptions& options) {
  fetchOptions_ = options;
  for (const auto& g : Snapshot()) {
    g->Allowed().SetFetchOptions(options);
    g->Denied().SetFetchOptions(options);
  }
}

std::shared_ptr<ClientGroup> ClientGroups::NewGroup(const std::string& name) {
  auto group = std::make_shared<ClientGroup>(name);
  group->Allowed().SetUserAgent(userAgent_.c_str());
  group->Denied().SetUserAgent(userAgent_.c_str());
  group->Allowed().SetFetchOptions(fetchOptions_);
  group->Denied().SetFetchOptions(fetchOptions_);
  return group;
}

std::vector<std::shared_ptr<ClientGroup>> ClientGroups::Snapshot() const {
  // The copied shared pointers keep the groups alive after the lock is released, even if Apply
  // swaps the table in the meantime.
  SpinRWGuard guard(lock_, lock_site::kGroupsSnapshot, SpinRWGuard::Read);
  return table_.groups;
}

std::vector<std::shared_ptr<const ClientGroup>> ClientGroups::Groups() const {
  std::vector<std::shared_ptr<ClientGroup>> groups = Snapshot();
  return std::vector<std::shared_ptr<const ClientGroup>>(groups.begin(), groups.end());
}

size_t ClientGroups::Count() const {
  SpinRWGuard guard(lock_, lock_site::kGroupsSnapshot, SpinRWGuard::Read);
  return table_.groups.size();
}

void ClientGroups::Judge(const sockaddr* client, const char* name, GroupVerdict* verdict) const {
  *verdict = GroupVerdict();
  // No groups: the verdict stays all false without the lock being taken.
  if (!any_.load(std::memory_order_acquire)) return;
  SpinRWGuard guard(lock_, lock_site::kGroupsJudge, SpinRWGuard::Read);
  int64_t at = table_.index.Find(client);
  // The index yields positions in table_.groups. Anything out of range is treated as no group.
  if (at < 0 || static_cast<size_t>(at) >= table_.groups.size()) return;
  const ClientGroup& group = *table_.groups[static_cast<size_t>(at)];
  verdict->inGroup = true;
  const std::string& groupName = group.Name();  // at most kMaxGroupName characters
  // Names are at most kMaxGroupName characters, so size plus one copies the terminator too.
  std::memcpy(verdict->group, groupName.c_str(), std::min(groupName.size() + 1, sizeof(verdict->group)));
  // The allowed list is asked only when the denied list does not hold the name, as GroupVerdict
  // documents.
  verdict->denied = group.Denied().IsDenied(name);
  if (!verdict->denied) verdict->notAllowed = !group.Allowed().IsAllowed(name);
}

std::shared_ptr<const ClientGroup> ClientGroups::Find(const sockaddr* client) const {
  if (!any_.load(std::memory_order_acquire)) return nullptr;
  SpinRWGuard guard(lock_, lock_site::kGroupsFind, SpinRWGuard::Read);
  int64_t at = table_.index.Find(client);
  if (at < 0 || static_cast<size_t>(at) >= table_.groups.size()) return nullptr;
  return table_.groups[static_cast<size_t>(at)];
}

bool ClientGroups::Apply(const SettingsMap& settings, bool reload, std::string* rejected, std::string* rejectedText) {
  const Rejecter Reject{rejected, rejectedText};
  // The group settings of the map, by group (lower-case name), each key by its kind.
  struct Pending {
    std::string name;  // as first spelled
    const Setting* keys[kKeys] = {};
  };
  std::map<std::string, Pending> pending;
  // First pass: check every group setting's name and key, and collect one pointer per key kind for
  // each group before anything is changed.
  for (const Setting& s : settings) {
    std::string_view group, key;
    if (!SplitGroupSettingName(s.first, &group, &key)) continue;
    int kind = kKeys;
    for (int k = 0; k < kKeys; ++k)
      if (key.size() == std::strlen(kKeyNames[k]) && strncasecmp(key.data(), kKeyNames[k], key.size()) == 0) kind = k;
    if (!ValidGroupName(group)) {
      LogError("Group name \"%.*s\" is not valid: 1 to %i letters, digits, \"-\" or \"_\"", static_cast<int>(group.size()),
               group.data(), static_cast<int>(kMaxGroupName));
      return Reject(s.first, s.second.text);
    }
    if (kind == kKeys) {
      LogError("Group %.*s: unknown setting \"%.*s\"", static_cast<int>(group.size()), group.data(),
               static_cast<int>(key.size()), key.data());
      return Reject(s.first, s.second.text);
    }
    // Spellings that differ only in case merge into one group. A key given twice under different
    // cases keeps the later pointer.
    Pending& p = pending[Lower(group)];
    if (p.name.empty()) p.name = std::string(group);
    p.keys[kind] = &s;
  }

  std::vector<std::shared_ptr<ClientGroup>> groups;
  // Without reload, the list starts empty, so groups absent from the map are dropped from the new
  // table.
  if (reload) groups = Snapshot();
  std::map<ClientGroup*, std::vector<ClientNetwork>> networks;  // the groups' networks after this call
  for (const auto& g : groups) networks[g.get()] = g->Networks();

  for (const auto& entry : pending) {
    const Pending& p = entry.second;
    std::shared_ptr<ClientGroup> group;
    for (const auto& g : groups)
      if (Lower(g->Name()) == entry.first) group = g;
    if (!group) {
      group = NewGroup(p.name);
      groups.push_back(group);
      // Creates an empty network list, so a new group with no Networks key fails the check below.
      networks[group.get()];
    }
    if (const Setting* s = p.keys[kNetworks]) {
      std::vector<ClientNetwork> list;
      const std::string& text = s->second.text;
      size_t at = 0;
      while (at <= text.size()) {
        size_t end = text.find_first_of(",\n", at);
        if (end == std::string::npos) end = text.size();
        std::string_view item = Trim(std::string_view(text).substr(at, end - at));
        at = end + 1;
        if (item.empty()) continue;
        ClientNetwork n;
        if (const char* why = ParseClientNetwork(item, &n)) {
          LogError("Group %s network \"%.*s\": %s", group->Name().c_str(), static_cast<int>(item.size()), item.data(),
                   why);
          return Reject(s->first, text);
        }
        // Repeats within one group's list are kept once, so Add never sees them as a conflict.
        if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
      }
      networks[group.get()] = std::move(list);
    }
    // The lists: the first key present of each, as for the global lists.
    const Setting* allowed = p.keys[kAllowedDomains]   ? p.keys[kAllowedDomains]
                             : p.keys[kAllowedFile]    ? p.keys[kAllowedFile]
                                                       : p.keys[kAllowedUrl];
    if (allowed != nullptr) {
      const char* value = allowed->second.text.c_str();
      bool ok = allowed == p.keys[kAllowedDomains] ? group->Allowed().SetFromText(value)
                : allowed == p.keys[kAllowedFile]  ? group->Allowed().LoadFromFile(value)
                                                   : group->Allowed().LoadFromUrls(value);
      if (!ok) return Reject(allowed->first, allowed->second.text);
    }
    const Setting* denied = p.keys[kDeniedDomains]  ? p.keys[kDeniedDomains]
                            : p.keys[kDeniedFile]   ? p.keys[kDeniedFile]
                                                    : p.keys[kDeniedUrl];
    if (denied != nullptr) {
      const char* value = denied->second.text.c_str();
      bool ok = denied == p.keys[kDeniedDomains] ? group->Denied().SetFromText(value)
                : denied == p.keys[kDeniedFile]  ? group->Denied().LoadFromFile(value)
                                                 : group->Denied().LoadFromUrl(value);
      if (!ok) return Reject(denied->first, denied->second.text);
    }
  }

  ClientNetworkIndex index;
  // A group's number in the index is its position in groups, which is also its position in the
  // table that is swapped in.
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::vector<ClientNetwork>& list = networks[groups[i].get()];
    const std::string setting = "Group." + groups[i]->Name() + ".Networks";
    if (list.empty()) {
      LogError("Group %s has no client network", groups[i]->Name().c_str());
      return Reject(setting, "");
    }
    for (const ClientNetwork& n : list) {
      uint32_t owner = 0;
      // A network and port already held by an earlier group fails here, and owner names that group
      // for the message.
      if (!index.Add(n, static_cast<uint32_t>(i), &owner)) {
        LogError("Groups %s and %s both hold the client network %s", groups[owner]->Name().c_str(),
                 groups[i]->Name().c_str(), n.Text().c_str());
        return Reject(setting, NetworksText(list));
      }
    }
  }
  // Networks are stored into the groups only after every group has passed, so a failure leaves
  // them as they were.
  for (const auto& g : groups) g->Networks() = networks[g.get()];

  // After the swap, fresh holds the old table, which is destroyed when Apply returns.
  Table fresh{std::move(groups), std::move(index)};
  {
    SpinRWGuard guard(lock_, lock_site::kGroupsSwap, SpinRWGuard::Write);
    std::swap(table_, fresh);
    // The release store pairs with the acquire loads in Judge, Find and Empty.
    any_.store(!table_.groups.empty(), std::memory_order_release);
  }
  return true;  // the old table goes here, outside the lock
}

void ClientGroups::Reload() {
  // Each list reloads without the groups' lock, because the lists have their own locks.
  for (const auto& g : Snapshot()) {
    g->Allowed().Reload();
    g->Denied().Reload();
  }
}

void ClientGroups::Print() const {
  for (const auto& g : Snapshot()) {
    // Networks are printed through Text, in the same form ParseClientNetwork reads.
    LogRaw("\nClient group %s: %s\n", g->Name().c_str(), NetworksText(g->Networks()).c_str());
    g->Allowed().Print();
    g->Denied().Print();
  }
}
