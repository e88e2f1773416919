// Client IP access control: an allow list and a deny list of IPv4 and IPv6 addresses and networks,
// each entry optionally tied to one client source port, and the order that says which list wins.
// Owns both lists and the order; it owns no socket and knows no settings keys (the settings
// loader calls the setters, the pipeline asks about each client's address). IPv4 entries judge
// IPv4 clients and IPv6 entries IPv6 clients; an IPv4-mapped IPv6 client (::ffff:a.b.c.d, as a
// dual-stack socket reports it) is judged as its IPv4 address, and a mapped entry is stored as its
// IPv4 entry.
//
// Safe from several threads: the checks and Print take the ReadMostlyLock shared (the packet
// threads check side by side without writing shared memory); list changes build
// the new list first and swap it in under the exclusive lock, so a check never sees half a list.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/locks.h"

// An IPv6 address as two 64-bit halves in host order (high = the first 8 bytes).
struct IPv6Key {
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const IPv6Key& other) const { return high == other.high && low == other.low; }
};

// A well-mixed 64-bit hash of a key; AddressMap takes its top bits.
inline uint64_t AddressHash(uint32_t key) { return key * 0x9E3779B97F4A7C15ull; }
inline uint64_t AddressHash(const IPv6Key& key) {
  // Both halves count: the network part of a listed address is often shared by many entries.
  return (key.high ^ key.low * 0xC2B2AE3D27D4EB4Full) * 0x9E3779B97F4A7C15ull;
}

// Address -> port (0 = any port): a hash table of cache-line buckets (10 IPv4 or 3 IPv6 entries
// each), at most two thirds full, so that a lookup in a list of a million entries reads about one
// cache line, for either family. An entry lives in its home bucket or, when that is full, in the
// first later bucket with room; a bucket that sent an entry on is marked, so a lookup that misses
// stops at its home bucket unless it is marked. Entries are never removed one by one.
template <typename Key>
class AddressMap {
 public:
  // Inserts the key or replaces its port.
  void Set(const Key& key, uint16_t port) {
    if ((count_ + 1) * 3 > buckets_.size() * kPerBucket * 2) Grow();
    for (size_t at = Home(key);; at = (at + 1) & (buckets_.size() - 1)) {
      Bucket& b = buckets_[at];
      for (int i = 0; i < b.count; ++i) {
        if (b.keys[i] == key) {
          b.ports[i] = port;
          return;
        }
      }
      if (b.count < kPerBucket) {  // nothing was ever sent on from a bucket with room
        b.keys[b.count] = key;
        b.ports[b.count] = port;
        ++b.count;
        ++count_;
        return;
      }
      b.overflow = 1;
    }
  }
  // True when the key is present with port 0 or the given port.
  bool Matches(const Key& key, uint16_t port) const {
    if (count_ == 0) return false;
    for (size_t at = Home(key);; at = (at + 1) & (buckets_.size() - 1)) {
      const Bucket& b = buckets_[at];
      for (int i = 0; i < b.count; ++i)
        if (b.keys[i] == key) return b.ports[i] == 0 || b.ports[i] == port;
      if (!b.overflow) return false;
    }
  }
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  void Clear() {
    buckets_.clear();
    count_ = 0;
  }
  // Calls f(key, port) for every entry, in the table's own order.
  template <typename F>
  void ForEach(F f) const {
    for (const Bucket& b : buckets_)
      for (int i = 0; i < b.count; ++i) f(b.keys[i], b.ports[i]);
  }

 private:
  static constexpr int kPerBucket = sizeof(Key) <= 4 ? 10 : 3;
  struct alignas(64) Bucket {
    Key keys[kPerBucket];
    uint16_t ports[kPerBucket];
    uint8_t count = 0;
    uint8_t overflow = 0;
  };
  static_assert(sizeof(Bucket) == 64, "one bucket is one cache line");

  size_t Home(const Key& key) const {
    return static_cast<size_t>(AddressHash(key) >> shift_) & (buckets_.size() - 1);
  }
  void Grow() {
    std::vector<Bucket> old;
    old.swap(buckets_);
    size_t size = old.empty() ? 2 : old.size() * 2;
    buckets_.resize(size);
    shift_ = 64;
    for (size_t s = size; s > 1; s >>= 1) --shift_;
    count_ = 0;
    for (const Bucket& b : old)
      for (int i = 0; i < b.count; ++i) Set(b.keys[i], b.ports[i]);
  }

  std::vector<Bucket> buckets_;
  size_t count_ = 0;
  unsigned shift_ = 64;
};

// The address bytes (network order) as a key, and the key with all but the first prefix bits cleared.
IPv6Key MakeIPv6Key(const uint8_t bytes[16]);
IPv6Key MaskIPv6Key(const IPv6Key& key, int prefix);

// A list file line longer than one 24-character piece is taken whole when it looks like one IPv6
// entry and nothing else (no list separator or blank in it); other lines keep their pieces.
bool IsOneIPv6Line(std::string_view text);

// One list. IPv4: exact addresses and one map per prefix length 0 to 31, address (host order, host
// bits cleared) -> port (0 = any port). IPv6: exact addresses and one map per prefix length 0 to 127
// that occurs, kept in ascending prefix order.
struct IPList {
  struct IPv6Network {
    int prefix;
    IPv6Key mask;
    AddressMap<IPv6Key> entries;
  };

  AddressMap<uint32_t> exact;
  std::array<AddressMap<uint32_t>, 32> networks;
  std::array<bool, 32> networkPresent{};
  AddressMap<IPv6Key> exact6;
  std::vector<IPv6Network> networks6;

  void Clear();
  // Adds one entry. IPv4: address[/prefix][:port], or ":port" for every IPv4 address; entries that
  // do not convert (or give 255.255.255.255) are skipped. IPv6 (an entry that starts with "[" or
  // holds two ":" or more): address[/prefix], [address][/prefix][:port] or [address/prefix][:port],
  // prefix 0 to 128, port 0 to 65535, both in decimal. Returns null when added, else why it was
  // skipped ("not an address", "bad prefix", "bad port").
  const char* AddEntry(std::string_view entry);
  // AddEntry, and a skipped entry is reported with LogError under the list's name.
  void AddReported(std::string_view entry, const char* listName);
  // Entries separated by "," or "\n"; one "\r" before a separator is dropped.
  void AddText(std::string_view text, const char* listName);
  // Exact entry first, then networks by ascending prefix; the port must be 0 or the client's.
  bool Matches(uint32_t hostAddress, uint16_t port) const;
  bool Matches6(const IPv6Key& address, uint16_t port) const;
  bool Empty() const;
  // Addresses and networks held.
  size_t Size() const;

 private:
  void AddNetwork6(const IPv6Key& address, int prefix, uint16_t port);
};

class IPAccessControl {
 public:
  IPAccessControl() = default;
  virtual ~IPAccessControl();
  IPAccessControl(const IPAccessControl&) = delete;
  IPAccessControl& operator=(const IPAccessControl&) = delete;

  // The Log setting: enables the loading message of LoadListFile.
  void SetVerbose(bool on) { verbose_.store(on); }

  // IPv4 address in network order, port in host order.
  bool IsAllowed(uint32_t networkAddress, uint16_t port) const;
  // IPv6 address bytes (network order); an IPv4-mapped address is judged as its IPv4 address.
  bool IsAllowed6(const uint8_t address[16], uint16_t port) const;
  // A client socket address of either family (port in host order). Another family is judged as a
  // client that matches no entry.
  bool IsClientAllowed(const sockaddr* client, uint16_t port) const;
  // Replace the list from a text; null or empty empties it. Always true; a skipped entry is
  // reported as "%s entry \"%s\" skipped: %s" (list name, entry, reason) and the rest stays.
  bool SetAllowList(const char* text);
  bool SetDenyList(const char* text);
  // Replaces the allow list (allow true) or the deny list from a file, one entry a line. A line is
  // read in pieces of at most 24 characters, each piece one entry, unless it is longer and looks
  // like one IPv6 entry: then it is that entry. "%s filename is empty", "Unable to load %s from
  // file %s (error %i)" (the list unchanged).
  bool LoadListFile(const char* path, bool allow);
  // Reads again the files the lists were last loaded from (a list set from a text stays as it
  // is). Returns how many lists were read again; a file that cannot be read keeps its list.
  int ReloadListFiles();
  // "allowdeny", "allow,deny", "allow, deny" -> Allow,Deny; "denyallow", "deny,allow",
  // "deny, allow" -> Deny,Allow; any letter case. Anything else: false, order unchanged.
  bool SetOrder(const char* text);
  bool AllowDenyOrder() const;
  // Entries of the allow list and of the deny list.
  void EntryCounts(size_t* allow, size_t* deny) const;
  // The lists and the order, through LogRaw.
  void Print() const;

 private:
  void Replace(IPList& fresh, bool allow, int32_t site);

  std::atomic<bool> verbose_{false};
  mutable ReadMostlyLock lock_;
  IPList allow_;
  IPList deny_;
  bool allowDeny_ = false;  // true = Allow,Deny; false = Deny,Allow
  // The files the lists came from ("" for a list set from a text), for ReloadListFiles.
  mutable std::mutex filesLock_;
  std::string allowFile_, denyFile_;
};
