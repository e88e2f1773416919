// "Why was this name blocked?": what the request pipeline's list steps would make of a name for a
// client, in their order (the client IP lists, the group's denied list, the global denied list,
// the group's allowed list, the global allowed list), with the entry, source and line that decide,
// and the answer the server then sends. Read-only: the lists are asked as the pipeline asks them.
// Used by dnsserver-checkconf -explain and by the status page's look-up.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "server/dns_server.h"

namespace {

std::string Where(const std::string& source, uint32_t line, const char* kind) {
  std::string at = "line " + std::to_string(line) + " of ";
  if (std::strcmp(kind, "text") == 0 || source.empty()) return at + "the settings text";
  return at + (std::strcmp(kind, "file") == 0 ? "file " : "url ") + source;
}

// One line about a list: off, not listed, or the entry that matched.
std::string Describe(const char* title, const DomainListCore& list, const ListVerdict& v, bool allowedList) {
  std::string out = std::string(title) + ": ";
  if (!v.active) return out + (allowedList ? "off (every name allowed)" : "off (no name denied)") + "\n";
  const char* kind = list.SourceKind();
  if (!v.listed && !v.excepted) return out + "not listed\n";
  out += "\"" + v.entry + "\"" + (v.important ? " ($important)" : "") + ", " + Where(v.source, v.line, kind);
  if (v.excepted)
    out += ", undone by the exception \"" + v.exceptionEntry + "\", " + Where(v.exceptionSource, v.exceptionLine, kind);
  return out + "\n";
}

std::string Answer(RefusalAnswer a) { return std::string("answer ") + dns_refusal_answer_name(a); }

}  // namespace

std::string DNSServer::ExplainName(const std::string& name, const std::string& client) const {
  std::string out = "Name: " + name + "\n";
  sockaddr_storage address{};
  const sockaddr* from = nullptr;
  if (!client.empty()) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, client.c_str(), &in4->sin_addr) == 1) {
      in4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, client.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
    } else {
      return out + "Client: \"" + client + "\" is not an IPv4 or IPv6 address\n";
    }
    from = reinterpret_cast<const sockaddr*>(&address);
  }
  std::shared_ptr<const ClientGroup> group = from ? clientGroups_.Find(from) : nullptr;
  if (from == nullptr)
    out += "Client: none given (no client group, the IP lists not asked)\n";
  else
    out += "Client: " + client + (group ? ", group " + group->Name() : ", in no client group") + "\n";

  std::string result;
  if (from != nullptr && !ipControl_.IsClientAllowed(from, 0)) {
    out += "IP lists: the client is refused\n";
    result = "refused client (IP lists): no reply";
  }
  const char* query = name.c_str();
  ListVerdict groupDenied, groupAllowed;
  if (group) {
    groupDenied = group->Denied().Explain(query);
    out += Describe(("Group " + group->Name() + " denied list").c_str(), group->Denied(), groupDenied, false);
  }
  ListVerdict denied = deniedDomains_.Explain(query);
  out += Describe("Denied list", deniedDomains_, denied, false);
  if (group) {
    groupAllowed = group->Allowed().Explain(query);
    out += Describe(("Group " + group->Name() + " allowed list").c_str(), group->Allowed(), groupAllowed, true);
  }
  ListVerdict allowed = allowedDomains_.Explain(query);
  out += Describe("Allowed list", allowedDomains_, allowed, true);

  // The pipeline's order: the denied lists (the group's first), then the allowed lists.
  const bool groupAllows = !groupAllowed.active || groupAllowed.listed;
  const bool allows = allowed.active ? allowed.listed : allowedDomains_.IsAllowed(query);
  if (!result.empty()) return out + "Result: " + result + "\n";
  if (groupDenied.listed) {
    result = "denied by the group " + group->Name() + "'s denied list: " + Answer(deniedAnswer_.load());
  } else if (denied.listed) {
    result = "denied by the denied list: " + Answer(deniedAnswer_.load());
  } else if (group && !groupAllows) {
    result = "refused: not in the group " + group->Name() + "'s allowed list: " + Answer(notAllowedAnswer_.load());
  } else if (!allows) {
    result = "refused: not in the allowed list: " + Answer(notAllowedAnswer_.load());
  } else if (allowExternalDomains_.load()) {
    result = "passes the lists: answered from local data, else forwarded upstream";
  } else {
    result = "passes the lists: answered from local data; not forwarded (AllowExternalDomains is off), " +
             Answer(notForwardedAnswer_.load()) + " when nothing local answers";
  }
  return out + "Result: " + result + "\n";
}
