/*
 * Parses list entries into IPList maps, answers client checks, and swaps in new lists from
 * settings text or files. Text is split at "," and line feeds. File lines are cut into
 * 24-character pieces, unless a long line reads as one IPv6 entry. Each entry goes through
 * AddEntry: IPv4 entries go to the exact or per-prefix maps, IPv6 entries go to exact6 or the
 * prefix-sorted networks6, and mapped IPv6 entries are stored as IPv4. Each new list is built
 * outside the lock and swapped in by Replace under the exclusive ReadMostlyLock, while checks,
 * counts, order reads and Print hold that lock shared.
 */
#include "acl/ip_access_control.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/address.h"
#include "shell/log.h"
#include "shell/lock_sites.h"

namespace {


// The decimal number at the start of the text, as atoi reads it, clamped to the int range.
long ReadNumber(std::string_view text) {
  // Copies at most 31 characters into a terminated buffer, because the view need not end in a NUL.
  // strtol then stops at the first non-digit, so "80abc" gives 80 and text with no digits gives 0.
  char buf[32];
  size_t n = text.size() < sizeof(buf) - 1 ? text.size() : sizeof(buf) - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  long v = std::strtol(buf, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return v;
}

// The top prefix bits set, e.g. 8 gives 0xFF000000. Prefix 0 is handled apart because shifting a
// 32-bit value by 32 is undefined.
uint32_t Mask(int prefix) { return prefix == 0 ? 0u : 0xFFFFFFFFu << (32 - prefix); }

// Port 0 means any port and prints nothing; 443 prints ":443".
std::string PortText(uint16_t port) { return port ? ":" + std::to_string(port) : std::string(); }

std::string HostText(uint32_t host) {
  in_addr a;
  // The maps hold host order, so the address is turned back to network order for inet_ntop.
  a.s_addr = htonl(host);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

// IPv6 in brackets, so that a port or prefix after it reads unambiguously.
std::string Host6Text(const IPv6Key& key) {
  // Rebuilds the 16 network-order bytes from the two halves, the reverse of MakeIPv6Key.
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(key.high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(key.low >> (56 - 8 * i));
  }
  char buf[kAddressTextSize];
  AddressToText(AF_INET6, bytes, buf, sizeof(buf), true);
  return buf;
}

// The longest IPv6 entry: "[" + 45 address characters + "/128]" + ":65535".
constexpr size_t kLongestIPv6Entry = 57;
constexpr size_t kFilePiece = 24;

// An entry in the IPv6 forms: it starts with "[" or holds two ":" or more (an IPv4 entry holds one
// at most, before its port).
bool IsIPv6Entry(std::string_view entry) {
  if (!entry.empty() && entry[0] == '[') return true;
  size_t first = entry.find(':');
  return first != std::string_view::npos && entry.find(':', first + 1) != std::string_view::npos;
}


// 1 to `digits` decimal digits with a value of at most `limit`.
bool ReadDecimal(std::string_view text, size_t digits, long limit, long* value) {
  // Only plain digits, with no sign or blank and at most `digits` of them. So "0443" passes as a
  // port, while "+5" or "1234" fail as a prefix.
  if (text.empty() || text.size() > digits) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

// Parse result: prefix stays 128 (one address) and port 0 (any port) when the entry gives neither.
struct IPv6Entry {
  uint8_t address[16];
  int prefix = 128;
  uint16_t port = 0;
};

// The IPv6 forms: address[/prefix], [address][/prefix][:port], [address/prefix][:port].
const char* ParseIPv6Entry(std::string_view entry, IPv6Entry* out) {
  std::string_view address = entry, prefixText, portText;
  bool hasPrefix = false, hasPort = false;
  // The entry is never empty here, because AddEntry refuses an empty entry first.
  if (entry[0] == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return "not an address";
    // In brackets, the address is the text inside, and "/prefix" and then ":port" may follow "]".
    // E.g. "[2001:db8::1]/64:443" gives prefix 64 and port 443.
    address = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && rest[0] == '/') {
      size_t colon = rest.find(':');
      prefixText = rest.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
      hasPrefix = true;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (!rest.empty()) {
      // Anything else after the bracket, such as "[::1]x", is refused.
      if (rest[0] != ':') return "not an address";
      portText = rest.substr(1);
      hasPort = true;
    }
  }
  // A "/" inside the brackets or in a bare entry gives the prefix, as in "[2001:db8::/32]:80". A
  // prefix given both inside and after the brackets is refused.
  size_t slash = address.find('/');
  if (slash != std::string_view::npos) {
    if (hasPrefix) return "bad prefix";
    prefixText = address.substr(slash + 1);
    address = address.substr(0, slash);
    hasPrefix = true;
  }
  char text[INET6_ADDRSTRLEN];
  // The address is copied into a terminated buffer for inet_pton, and a NUL in the view would end
  // it early, so it is refused. Two characters ("::") is the shortest address text.
  if (address.size() < 2 || address.size() >= sizeof(text) || address.find('\0') != std::string_view::npos)
    return "not an address";
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  if (inet_pton(AF_INET6, text, out->address) != 1) return "not an address";
  long value = 128;
  // value starts at 128, so an entry without a prefix is a single address.
  if (hasPrefix && !ReadDecimal(prefixText, 3, 128, &value)) return "bad prefix";
  out->prefix = static_cast<int>(value);
  value = 0;
  if (hasPort && !ReadDecimal(portText, 5, 65535, &value)) return "bad port";
  out->port = static_cast<uint16_t>(value);
  return nullptr;
}

bool IsMapped(const uint8_t bytes[16]) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes, kMapped, sizeof(kMapped)) == 0;
}

uint32_t MappedHost(const uint8_t bytes[16]) {
  return static_cast<uint32_t>(bytes[12]) << 24 | static_cast<uint32_t>(bytes[13]) << 16 |
         static_cast<uint32_t>(bytes[14]) << 8 | bytes[15];
}

// The order's verdict for a client, given whether it matches each list.
template <typename AllowMatch, typename DenyMatch>
bool Decide(bool allowDeny, AllowMatch allowMatches, DenyMatch denyMatches) {
  // Allow,Deny: allowed only when the allow list matches and the deny list does not. The lists are
  // called lazily, so when the allow list misses, the deny list is never looked at.
  if (allowDeny) return allowMatches() && !denyMatches();
  // Deny,Allow: allowed unless the deny list matches and the allow list does not. So a client in
  // neither list is allowed here but refused under Allow,Deny.
  return !denyMatches() || allowMatches();
}

void PrintList(const IPList& list, bool allow) {
  const char* verb = allow ? "ALLOWED" : "DENIED";
  bool any = false;
  // Prints the heading once, before the first entry, so an empty list prints nothing at all.
  auto head = [&] {
    if (!any) LogRaw(allow ? "\nAccess allowed %s IP:\n" : "\nAccess denied %s IP:\n", "from");
    any = true;
  };
  list.exact.ForEach([&](uint32_t host, uint16_t port) {
    head();
    LogRaw("  %s%s %s\n", HostText(host).c_str(), PortText(port).c_str(), verb);
  });
  // IPv4 networks print by ascending prefix, after the exact entries.
  for (int prefix = 0; prefix < 32; ++prefix) {
    list.networks[prefix].ForEach([&](uint32_t host, uint16_t port) {
      head();
      LogRaw("  %s/%i%s %s\n", HostText(host).c_str(), prefix, PortText(port).c_str(), verb);
    });
  }
  list.exact6.ForEach([&](const IPv6Key& key, uint16_t port) {
    head();
    LogRaw("  %s%s %s\n", Host6Text(key).c_str(), PortText(port).c_str(), verb);
  });
  for (const auto& net : list.networks6) {
    net.entries.ForEach([&](const IPv6Key& key, uint16_t port) {
      head();
      LogRaw("  %s/%i%s %s\n", Host6Text(key).c_str(), net.prefix, PortText(port).c_str(), verb);
    });
  }
  if (any) LogRaw("\n");
}

}  // namespace

// Big-endian: bytes 0 to 7 become high and bytes 8 to 15 become low, so the first address byte is
// the top byte of high.
IPv6Key MakeIPv6Key(const uint8_t bytes[16]) {
  IPv6Key key;
  for (int i = 0; i < 8; ++i) {
    key.high = key.high << 8 | bytes[i];
    key.low = key.low << 8 | bytes[8 + i];
  }
  return key;
}

IPv6Key MaskIPv6Key(const IPv6Key& key, int prefix) {
  const uint64_t all = ~uint64_t{0};
  IPv6Key masked;
  // Each half gets its own mask. Prefix 48 keeps the top 48 bits of high and clears low; prefix
  // 100 keeps all of high and the top 36 bits of low. The 0, 64 and 128 ends are handled apart
  // because a 64-bit shift by 64 is undefined.
  masked.high = key.high & (prefix >= 64 ? all : prefix <= 0 ? 0 : all << (64 - prefix));
  masked.low = key.low & (prefix >= 128 ? all : prefix <= 64 ? 0 : all << (128 - prefix));
  return masked;
}

void IPList::Clear() {
  exact.Clear();
  for (auto& m : networks) m.Clear();
  // networkPresent lets Matches skip empty per-prefix maps, so it is reset along with them.
  networkPresent.fill(false);
  exact6.Clear();
  networks6.clear();
}

bool IPList::Empty() const {
  if (!exact.Empty() || !exact6.Empty() || !networks6.empty()) return false;
  for (bool present : networkPresent)
    if (present) return false;
  return true;
}

bool IsOneIPv6Line(std::string_view text) {
  // Lines of at most 24 characters are left to AddFileLine's pieces, which give the same single
  // entry for them.
  return text.size() > kFilePiece && IsIPv6Entry(text) && text.find_first_of(", \t", 0) == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

size_t IPList::Size() const {
  size_t n = exact.Size() + exact6.Size();
  for (const auto& network : networks) n += network.Size();
  for (const auto& network : networks6) n += network.entries.Size();
  return n;
}

void IPList::AddNetwork6(const IPv6Key& address, int prefix, uint16_t port) {
  // Stops at the first network whose prefix is not below the new one. This keeps networks6
  // ascending with one map per prefix.
  auto at = networks6.begin();
  while (at != networks6.end() && at->prefix < prefix) ++at;
  if (at == networks6.end() || at->prefix != prefix) {
    IPv6Network net;
    net.prefix = prefix;
    // The mask is stored once, so Matches6 masks a client with two ANDs.
    net.mask = MaskIPv6Key(IPv6Key{~uint64_t{0}, ~uint64_t{0}}, prefix);
    at = networks6.insert(at, std::move(net));
  }
  // Entries are stored with host bits cleared, so Matches6 can compare the masked client exactly.
  at->entries.Set(MaskIPv6Key(address, prefix), port);
}

const char* IPList::AddEntry(std::string_view entry) {
  if (entry.empty()) return "not an address";
  if (IsIPv6Entry(entry)) {
    IPv6Entry parsed;
    if (const char* why = ParseIPv6Entry(entry, &parsed)) return why;
    if (IsMapped(parsed.address) && parsed.prefix >= 96) {
      // A mapped address is an IPv4 address: its entry judges IPv4 and mapped clients alike.
      uint32_t host = MappedHost(parsed.address);
      int p = parsed.prefix - 96;
      if (p == 32) {
        exact.Set(host, parsed.port);
      } else {
        networks[p].Set(host & Mask(p), parsed.port);
        networkPresent[p] = true;
      }
    } else if (parsed.prefix == 128) {
      exact6.Set(MakeIPv6Key(parsed.address), parsed.port);
    } else {
      AddNetwork6(MakeIPv6Key(parsed.address), parsed.prefix, parsed.port);
    }
    return nullptr;
  }
  // Port: after the last ":"; an entry that starts with ":" means every IPv4 address.
  uint16_t port = 0;
  std::string_view address = entry;
  size_t colon = entry.rfind(':');
  if (colon != std::string_view::npos) {
    // ReadNumber gives 0 for a port without digits, and 0 means any port.
    port = static_cast<uint16_t>(ReadNumber(entry.substr(colon + 1)));
    address = entry.substr(0, colon);
  }
  if (colon == 0) address = "0.0.0.0/0";
  // Prefix: after the first "/", unless that "/" ends the address part.
  long prefix = 32;
  size_t slash = address.find('/');
  // A "/" at the very end is not taken as a prefix; it stays in the address text.
  if (slash != std::string_view::npos && slash + 1 < address.size()) {
    prefix = ReadNumber(address.substr(slash + 1));
    address = address.substr(0, slash);
  }
  // text holds at most 15 characters plus its NUL, enough for the longest dotted quad.
  if (address.empty() || address.size() > 15) return "not an address";
  char text[16];
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  in_addr_t converted = inet_addr(text);
  if (converted == INADDR_NONE) return "not an address";  // also 255.255.255.255 itself
  uint32_t host = ntohl(converted);
  if (prefix < 0 || prefix > 31) {
    exact.Set(host, port);
  } else {
    int p = static_cast<int>(prefix);
    networks[p].Set(host & Mask(p), port);
    networkPresent[p] = true;
  }
  return nullptr;
}

void IPList::AddReported(std::string_view entry, const char* listName) {
  const char* why = AddEntry(entry);
  // With a null listName, a skipped entry is dropped silently.
  if (why != nullptr && listName != nullptr) {
    // An entry is shown up to the longest one that could be good (a file piece is shorter).
    int shown = static_cast<int>(entry.size() < 64 ? entry.size() : 64);
    LogError("%s entry \"%.*s\" skipped: %s", listName, shown, entry.data(), why);
  }
}

void IPList::AddText(std::string_view text, const char* listName) {
  size_t start = 0;
  // The <= lets the text after the last separator be visited too. "a,,b\r\n" gives "a", "", "b"
  // and "", and only the two non-empty items are added.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(start, end - start);
    if (!entry.empty() && entry.back() == '\r') entry.remove_suffix(1);
    if (!entry.empty()) AddReported(entry, listName);
    start = end + 1;
  }
}

bool IPList::Matches(uint32_t host, uint16_t port) const {
  // The first hit settles it, and networkPresent skips unlisted prefixes without hashing.
  if (exact.Matches(host, port)) return true;
  for (int prefix = 0; prefix < 32; ++prefix)
    if (networkPresent[prefix] && networks[prefix].Matches(host & Mask(prefix), port)) return true;
  return false;
}

bool IPList::Matches6(const IPv6Key& address, uint16_t port) const {
  if (exact6.Matches(address, port)) return true;
  for (const auto& net : networks6)
    if (net.entries.Matches(IPv6Key{address.high & net.mask.high, address.low & net.mask.low}, port)) return true;
  return false;
}

IPAccessControl::~IPAccessControl() = default;

bool IPAccessControl::IsAllowed(uint32_t networkAddress, uint16_t port) const {
  uint32_t host = ntohl(networkAddress);
  ReadMostlyGuard guard(lock_, lock_site::kIPListCheck, ReadMostlyGuard::Read);
  return Decide(
      allowDeny_, [&] { return allow_.Matches(host, port); }, [&] { return deny_.Matches(host, port); });
}

bool IPAccessControl::IsAllowed6(const uint8_t address[16], uint16_t port) const {
  // Mapped clients take the IPv4 path, so IPv4 entries and mapped entries judge them alike.
  if (IsMapped(address)) return IsAllowed(htonl(MappedHost(address)), port);
  IPv6Key key = MakeIPv6Key(address);
  ReadMostlyGuard guard(lock_, lock_site::kIPListCheck, ReadMostlyGuard::Read);
  return Decide(
      allowDeny_, [&] { return allow_.Matches6(key, port); }, [&] { return deny_.Matches6(key, port); });
}

bool IPAccessControl::IsClientAllowed(const sockaddr* client, uint16_t port) const {
  if (client != nullptr && client->sa_family == AF_INET)
    return IsAllowed(reinterpret_cast<const sockaddr_in*>(client)->sin_addr.s_addr, port);
  if (client != nullptr && client->sa_family == AF_INET6)
    return IsAllowed6(reinterpret_cast<const sockaddr_in6*>(client)->sin6_addr.s6_addr, port);
  // A missing or other-family address matches neither list, so it is refused under Allow,Deny and
  // allowed under Deny,Allow.
  ReadMostlyGuard guard(lock_, lock_site::kIPListCheck, ReadMostlyGuard::Read);
  return Decide(
      allowDeny_, [] { return false; }, [] { return false; });
}

void IPAccessControl::Replace(IPList& fresh, bool allow, int32_t site) {
  // The swap leaves the old list in the caller's fresh, which is freed after this returns, outside
  // the exclusive lock.
  ReadMostlyGuard guard(lock_, site, ReadMostlyGuard::Write);
  std::swap(allow ? allow_ : deny_, fresh);
}

bool IPAccessControl::SetAllowList(const char* text) {
  IPList fresh;
  if (text) fresh.AddText(text, "Allow List");
  Replace(fresh, true, lock_site::kIPListAllowText);
  std::lock_guard<std::mutex> files(filesLock_);
  // A list set from text has no file, so ReloadListFiles leaves it as it is.
  allowFile_.clear();
  return true;
}

bool IPAccessControl::SetDenyList(const char* text) {
  IPList fresh;
  if (text) fresh.AddText(text, "Deny List");
  Replace(fresh, false, lock_site::kIPListDenyText);
  std::lock_guard<std::mutex> files(filesLock_);
  denyFile_.clear();
  return true;
}

namespace {

// One file line as read (its line feed included when it has one), or the first part of a line
// that is longer than kFileChunk. A line is cut in pieces of at most 24 characters, each piece
// losing a final line feed and then a final carriage return (and anything from a NUL on), each
// non-empty piece one entry; a line longer than one piece that looks like one IPv6 entry is taken
// whole instead.
void AddFileLine(IPList& list, std::string_view raw, bool wholeLine, const char* listName) {
  // Only a line that both starts and ends in this chunk may be one whole IPv6 entry. E.g.
  // "2001:db8:85a3::8a2e:370:7334" is 28 characters and would otherwise be cut after 24.
  if (wholeLine) {
    std::string_view text = raw;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (IsOneIPv6Line(text)) {
      list.AddReported(text, listName);
      return;
    }
  }
  for (size_t at = 0; at < raw.size(); at += kFilePiece) {
    std::string_view piece = raw.substr(at, kFilePiece);
    // Without a NUL, find gives npos and substr keeps the whole piece.
    piece = piece.substr(0, piece.find('\0'));
    if (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) list.AddReported(piece, listName);
  }
}

// A multiple of the piece length, so that the pieces of a very long line fall where they would.
constexpr size_t kFileChunk = kFilePiece * 171;
// Chunks are 4104 characters, so a 57-character IPv6 line with its "\r\n" always arrives whole in
// one chunk.
static_assert(kFileChunk > kLongestIPv6Entry + 2, "a whole IPv6 line fits in one chunk");

}  // namespace

bool IPAccessControl::LoadListFile(const char* path, bool allow) {
  const char* listName = allow ? "Allow List" : "Deny List";
  if (path == nullptr || path[0] == '\0') {
    LogError("%s filename is empty", listName);
    return false;
  }
  if (verbose_) LogMessage("Loading %s from file %s...", listName, path);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    LogError("Unable to load %s from file %s (error %i)", listName, path, errno);
    return false;
  }
  IPList fresh;
  std::string line;
  line.reserve(kFileChunk);
  // A false lineStart means the chunk continues a line cut at kFileChunk. Its pieces then fall on
  // the same 24-character grid as the line's start.
  bool lineStart = true;  // the chunk in hand begins a line
  int c;
  while ((c = getc_unlocked(file)) != EOF) {
    line.push_back(static_cast<char>(c));
    // A chunk ends at a line feed or at kFileChunk bytes, so memory stays bounded whatever the
    // line length.
    if (c == '\n' || line.size() == kFileChunk) {
      const bool ends = c == '\n';
      AddFileLine(fresh, line, lineStart && ends, listName);
      lineStart = ends;
      line.clear();
    }
  }
  // A last line without a line feed still counts, and may be taken whole if it began a chunk.
  if (!line.empty()) AddFileLine(fresh, line, lineStart, listName);
  std::fclose(file);
  // The list is replaced even when entries were skipped; each skip was already reported.
  Replace(fresh, allow, lock_site::kIPListFile);
  std::lock_guard<std::mutex> files(filesLock_);
  (allow ? allowFile_ : denyFile_) = path;
  return true;
}

int IPAccessControl::ReloadListFiles() {
  std::string allowFile, denyFile;
  {
    // The names are copied and the mutex released before loading, because LoadListFile locks
    // filesLock_ itself and std::mutex is not recursive.
    std::lock_guard<std::mutex> files(filesLock_);
    allowFile = allowFile_;
    denyFile = denyFile_;
  }
  int read = 0;
  if (!allowFile.empty() && LoadListFile(allowFile.c_str(), true)) ++read;
  if (!denyFile.empty() && LoadListFile(denyFile.c_str(), false)) ++read;
  return read;
}

void IPAccessControl::EntryCounts(size_t* allow, size_t* deny) const {
  // One shared lock covers both counts, so they come from the same pair of lists.
  ReadMostlyGuard guard(lock_, lock_site::kIPListCheck, ReadMostlyGuard::Read);
  *allow = allow_.Size();
  *deny = deny_.Size();
}

bool IPAccessControl::SetOrder(const char* text) {
  // The text is matched before the lock is taken, so a bad order never touches the lock.
  if (text == nullptr) return false;
  bool allowDeny;
  if (!strcasecmp(text, "allowdeny") || !strcasecmp(text, "allow,deny") ||
      !strcasecmp(text, "allow, deny"))
    allowDeny = true;
  else if (!strcasecmp(text, "denyallow") || !strcasecmp(text, "deny,allow") ||
           !strcasecmp(text, "deny, allow"))
    allowDeny = false;
  else
    return false;
  ReadMostlyGuard guard(lock_, lock_site::kIPListOrder, ReadMostlyGuard::Write);
  allowDeny_ = allowDeny;
  return true;
}

bool IPAccessControl::AllowDenyOrder() const {
  ReadMostlyGuard guard(lock_, lock_site::kIPListCheck, ReadMostlyGuard::Read);
  return allowDeny_;
}

void IPAccessControl::Print() const {
  // Held shared across both lists and the order, so the printout shows one consistent state.
  ReadMostlyGuard guard(lock_, lock_site::kIPListPrint, ReadMostlyGuard::Read);
  PrintList(allow_, true);
  PrintList(deny_, false);
  LogRaw(allowDeny_ ? "Access %s IP Allow-Deny order: Allow,Deny\n"
                    : "Access %s IP Allow-Deny order: Deny,Allow\n",
         "from");
}
