// Client groups: named sets of client networks (IPv4 and IPv6) that have their own allowed and
// denied domain lists, so that some networks (children's devices, guests) get stricter lists than
// others. Owns the groups, their lists and the index that finds a client's group; it does not own
// the global lists, nor decide what a refused name gets (the request pipeline does both: a client
// in a group is judged by its group's lists, then by the global ones).
//
// Settings: every group setting is named "Group.<group>.<key>", so a group's lists can be written
// as blocks of the settings file and stored as rows of the database's Settings table:
//   Group.kids.Networks        client networks: address[/prefix][:port] (IPv6 also in brackets)
//   Group.kids.AllowedDomains, else Group.kids.AllowedFile, else Group.kids.AllowedUrl
//   Group.kids.DeniedDomains,  else Group.kids.DeniedFile,  else Group.kids.DeniedUrl
// A client that lies in networks of several groups belongs to the group of the most specific
// network (the longest prefix; an entry tied to the client's source port before one for any port).
//
// Threads: Find runs on the packet threads and takes the table's SpinRWLock shared; Apply (the
// thread that applies settings) builds the new table, loads its lists outside the lock and swaps
// it in under the exclusive lock; Reload (the reload thread) takes the groups under the shared lock
// and reloads their lists without it. A group found by Find stays valid while the caller holds it,
// also when the settings replace the table meanwhile. The lists have their own locks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acl/domain_list.h"
#include "config/settings_file.h"
#include "net/url_fetch.h"
#include "shell/locks.h"

// One client network of a group: an IPv4 or IPv6 network (host bits cleared), optionally tied to
// one client source port (0: any port).
struct ClientNetwork {
  int family = AF_INET;  // AF_INET or AF_INET6
  uint8_t address[16] = {};  // network order; IPv4 in the first 4 bytes
  int prefix = 32;
  uint16_t port = 0;

  bool operator==(const ClientNetwork& other) const;
  // "192.0.2.0/24", "192.0.2.7/32:53", "2001:db8::/32", "[2001:db8::1]/128:53".
  std::string Text() const;
};

// Reads one entry of a group's network list, blanks around it ignored:
//   IPv4: address[/prefix][:port], or ":port" (every IPv4 address from that port); the address in
//         the forms inet_aton reads, prefix 0 to 32 (none: 32)
//   IPv6 (an entry that starts with "[" or holds two ":" or more): address[/prefix],
//         [address][/prefix][:port] or [address/prefix][:port]; prefix 0 to 128 (none: 128)
//   ports 0 to 65535; an IPv4-mapped IPv6 network (::ffff:a.b.c.d/96 or longer) is its IPv4 network.
// Returns null when read, else why not ("not an address", "bad prefix", "bad port", "empty").
const char* ParseClientNetwork(std::string_view entry, ClientNetwork* out);

// Finds the group of a client address among the networks of all groups: the longest prefix that
// holds the address wins; at one prefix, an entry for the client's port before one for any port.
// Built once, then only read (safe from several threads).
class ClientNetworkIndex {
 public:
  ClientNetworkIndex();
  ~ClientNetworkIndex();
  ClientNetworkIndex(ClientNetworkIndex&&) noexcept;
  ClientNetworkIndex& operator=(ClientNetworkIndex&&) noexcept;

  // Adds a network for the group number. False when the same network and port already belong to
  // another group (*owner then names it); the same entry twice for one group is taken once.
  bool Add(const ClientNetwork& network, uint32_t group, uint32_t* owner);
  // The group of the client (IPv4 or IPv6 socket address; an IPv4-mapped IPv6 address is looked
  // up as IPv4); -1 when none holds it.
  int64_t Find(const sockaddr* client) const;
  int64_t Find4(uint32_t hostAddress, uint16_t port) const;
  int64_t Find6(const uint8_t address[16], uint16_t port) const;
  bool Empty() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One group: its name (as first spelled), its networks and its two lists.
class ClientGroup {
 public:
  explicit ClientGroup(const std::string& name);
  ClientGroup(const ClientGroup&) = delete;
  ClientGroup& operator=(const ClientGroup&) = delete;

  const std::string& Name() const { return name_; }
  // The lists take "Group <name> Domains" as their name in messages.
  AllowedList& Allowed() { return allowed_; }
  DeniedList& Denied() { return denied_; }
  const AllowedList& Allowed() const { return allowed_; }
  const DeniedList& Denied() const { return denied_; }
  // Written and read only by the thread that applies the settings (the index is what requests
  // read).
  std::vector<ClientNetwork>& Networks() { return networks_; }
  const std::vector<ClientNetwork>& Networks() const { return networks_; }

 private:
  std::string name_;
  std::string listName_;
  std::vector<ClientNetwork> networks_;
  AllowedList allowed_;
  DeniedList denied_;
};

// What a client's group says of a name (ClientGroups::Judge).
struct GroupVerdict {
  bool inGroup = false;
  bool denied = false;      // the group's denied list holds the name
  bool notAllowed = false;  // the group's allowed list does not (asked only when not denied)
  char group[33] = "";      // the group's name
};

class ClientGroups {
 public:
  static constexpr size_t kMaxGroupName = sizeof(GroupVerdict::group) - 1;

  ClientGroups();
  ~ClientGroups();
  ClientGroups(const ClientGroups&) = delete;
  ClientGroups& operator=(const ClientGroups&) = delete;

  // The user agent and fetch options of the groups' URL fetches, for the groups there are and
  // those that Apply makes later.
  void SetUserAgent(const char* agent);
  void SetFetchOptions(const UrlFetchOptions& options);

  // Applies every "Group.<group>.<key>" setting of the map. reload false: the groups become exactly
  // those of the map (absent lists off). reload true (the database's rows over the file's): the
  // groups of the map are changed key by key, the others keep what they have. Fails, with
  // "Unable to set %s=%s" for the setting at fault after the reason, on an unknown key or group
  // name, a network entry that does not read, a group without networks, a network that two groups
  // claim, or a list that does not load (the list's own message first). The table is replaced only
  // when everything applied; lists loaded before a failure keep what they loaded.
  // The name and text of the setting at fault go to rejected and rejectedText when given.
  bool Apply(const SettingsMap& settings, bool reload, std::string* rejected = nullptr,
             std::string* rejectedText = nullptr);

  // The verdict of the client's group on the name, in one visit under the shared lock (what the
  // request pipeline asks). Nothing when there are no groups or the client is in none.
  void Judge(const sockaddr* client, const char* name, GroupVerdict* verdict) const;
  // The client's group, or null. Cheap when there are no groups.
  std::shared_ptr<const ClientGroup> Find(const sockaddr* client) const;
  bool Empty() const { return !any_.load(std::memory_order_acquire); }
  size_t Count() const;
  // The groups now (their lists for the status page and the checker).
  std::vector<std::shared_ptr<const ClientGroup>> Groups() const;
  // Reads every group's lists again from their files or URLs (as the global lists are).
  void Reload();
  // "\nClient group %s: %s\n" (name, networks) and the group's lists, through LogRaw.
  void Print() const;

 private:
  struct Table {
    std::vector<std::shared_ptr<ClientGroup>> groups;
    ClientNetworkIndex index;
  };
  std::shared_ptr<ClientGroup> NewGroup(const std::string& name);
  std::vector<std::shared_ptr<ClientGroup>> Snapshot() const;

  mutable SpinRWLock lock_;
  Table table_;  // guarded by lock_
  std::atomic<bool> any_{false};

  // Fetch settings for new groups; changed and read on the settings thread only.
  std::string userAgent_;
  UrlFetchOptions fetchOptions_;
};

// Splits a setting name "Group.<group>.<key>" (the prefix in any letter case). False for names
// that are not group settings; a name that is ("Group." ...) but has no group or key gives true
// with the empty part, for the caller to reject.
bool SplitGroupSettingName(std::string_view setting, std::string_view* group, std::string_view* key);
