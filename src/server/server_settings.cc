// Applying the settings map to the server, row by row, and printing the configuration.
#include "server/server_settings.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "dns/dns_cache.h"
#include "server/dns_server.h"
#include "server/safety_settings.h"
#include "shell/log.h"
#include "shell/lock_sites.h"

bool ParsePortSetting(const char* text, uint16_t* port) {
  // Trailing characters after the digits are ignored. A result of port 0 is refused and the field
  // is left untouched; this covers "0", empty text and text with no leading digits.
  uint16_t value = static_cast<uint16_t>(std::atoi(text));
  if (value == 0) return false;
  *port = value;
  return true;
}

// Reads the leading digits as seconds, then scales by one optional unit letter in either case: D
// days, H hours, M minutes, W weeks. Anything after the digits other than those letters is
// ignored, as is anything after the letter. For example, "2h" gives 7200, "90m" gives 5400 and
// "45s" gives 45.
bool ParseSecondsSetting(const char* text, uint32_t* seconds) {
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  uint64_t value = 0;
  const char* p = text;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // The value is clamped on every digit, so a long digit string cannot overflow the 64-bit
    // accumulator.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
    ++p;
  }
  switch (std::toupper(static_cast<unsigned char>(*p))) {
    case 'D': value *= 86400; break;
    case 'H': value *= 3600; break;
    case 'M': value *= 60; break;
    case 'W': value *= 604800; break;
    default: break;
  }
  *seconds = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
  return true;
}

// The rows reach into the server; they are its friends.
struct ServerSettingRows {
  // An absent value counts as off, and IsTrueValue decides for any given text.
  static bool Flag(const char* text) { return text != nullptr && IsTrueValue(text); }

  // Null stores an empty string. The check leaves room for the terminator, so at most size-1
  // characters fit. On refusal the field keeps its old content.
  static bool Path(const char* text, char* field, size_t size) {
    if (text == nullptr) text = "";
    if (std::strlen(text) >= size) return false;
    std::strcpy(field, text);
    return true;
  }

  static bool Log(DNSServer& s, const char* /*present*/, const char* text) {
    if (text == nullptr) return true;  // no default: the constructor's off stays
    // "overwrite" turns logging on like a true value and also asks for the log file to be
    // truncated once.
    bool overwrite = IsOverwriteValue(text);
    bool on = overwrite || IsTrueValue(text);
    // The same flag goes to the server, the cache, the client address control and the forwarder,
    // so all of them log or stay silent together.
    s.log_ = on;
    s.cache_->SetLog(on);
    s.ipControl_.SetVerbose(on);
    s.forwarder_.SetLog(on);
    if (overwrite) RequestLogTruncate();
    return true;
  }
  static bool Dump(DNSServer& s, const char* /*present*/, const char* text) {
    // An absent value leaves the current flag unchanged.
    if (text != nullptr) s.dump_ = Flag(text);
    return true;
  }
  static bool SrvIPv6(DNSServer& s, const char* /*present*/, const char* text) {
    if (text == nullptr) return true;
    bool on = Flag(text);
    // Turning IPv6 on is refused when the host has none, and the flag is then left as it was.
    // Turning it off is never refused.
    if (on && !s.IsIPv6Available()) return false;
    s.serviceIPv6_ = on;
    return true;
  }
  static bool CacheTTL(DNSServer& s, const char* /*present*/, const char* text) {
    if (text == nullptr) return true;
    uint32_t seconds;
    if (!ParseSecondsSetting(text, &seconds)) return false;
    // The server keeps its own copy for PrintConfiguration, where 0 prints "No DNS Cache.", and
    // the cache gets the same value.
    s.cacheTTL_ = seconds;
    s.cache_->SetTTL(seconds);
    return true;
  }
  // DNSCacheSize: bytes, with an optional unit K, M or G (1024-based).
  static bool CacheSize(DNSServer& s, const char* /*present*/, const char* text) {
    // An absent value restores the default.
    uint64_t bytes = ResponseCache::kDefaultMaxBytes;
    if (text != nullptr && !ParseByteSize(text, &bytes)) return false;
    // The range 64 KiB to 64 GiB is checked after the unit is applied. For example, "512K"
    // (524288) passes and "63K" fails.
    if (bytes < (64u << 10) || bytes > (64ull << 30)) return false;
    s.answers_.SetMaxBytes(bytes);
    return true;
  }
  static bool CacheMaxTTL(DNSServer& s, const char* /*present*/, const char* text) {
    uint32_t seconds = ResponseCache::kDefaultMaxTtl;
    // An absent value restores the default. 0 and values above 2^31-1 are refused. For example,
    // "1d" gives 86400.
    if (text != nullptr && (!ParseSecondsSetting(text, &seconds) || seconds == 0 || seconds > 0x7FFFFFFFu)) return false;
    s.answers_.SetMaxTtl(seconds);
    return true;
  }
  static bool ServeStale(DNSServer& s, const char* /*present*/, const char* text) {
    uint32_t seconds = 0;
    // An absent value gives 0. Values above 2^31-1 are refused.
    if (text != nullptr && (!ParseSecondsSetting(text, &seconds) || seconds > 0x7FFFFFFFu)) return false;
    s.answers_.SetStaleSeconds(seconds);
    return true;
  }
  static bool QueryWaiters(DNSServer& s, const char* /*present*/, const char* text) {
    // Count stores into an atomic, so a local atomic serves as its target. The plain value is then
    // passed on.
    std::atomic<uint32_t> waiters{QuestionsInFlight::kDefaultMaxWaiters};
    if (!Count(text, QuestionsInFlight::kDefaultMaxWaiters, 0, 65536, &waiters)) return false;
    s.forwarder_.Questions().SetMaxWaiters(waiters.load());
    return true;
  }
  // The first character must be a digit. strtoull reads the number, and one unit letter K, M or G
  // in either case is consumed as a shift of 10, 20 or 30 bits. For example, "32M" gives 32 << 20
  // = 33554432.
  static bool ParseByteSize(const char* text, uint64_t* bytes) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    uint64_t value = std::strtoull(text, &end, 10);
    int shift = 0;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
      case 'K': shift = 10; ++end; break;
      case 'M': shift = 20; ++end; break;
      case 'G': shift = 30; ++end; break;
      default: break;
    }
    // Any text after the unit fails, and so does a number above 2^40, checked before the shift.
    if (*end != '\0' || value > (1ull << 40)) return false;
    *bytes = value << shift;
    return true;
  }
  static bool DnsHost(DNSServer& s, const char* /*present*/, const char* text) {
    // Only the length up to 255 is checked here. An absent value reaches the forwarder as null,
    // and the forwarder's answer is the row's result.
    if (text != nullptr && std::strlen(text) > 255) return false;
    return s.forwarder_.SetDNSHost(text);
  }
  static bool DnsHost2(DNSServer& s, const char* /*present*/, const char* text) {
    if (text != nullptr && std::strlen(text) > 255) return false;
    return s.forwarder_.SetDNSHost2(text);
  }
  static bool Port(const char* text, uint16_t* field) {
    // An absent port means 53.
    if (text == nullptr) {
      *field = 53;
      return true;
    }
    return ParsePortSetting(text, field);
  }
  static bool DnsPort(DNSServer& s, const char* /*present*/, const char* text) {
    uint16_t port = 53;
    // The port goes through a local, so a refused value leaves the forwarder's port unchanged.
    if (!Port(text, &port)) return false;
    s.forwarder_.SetDNSPort(port);
    return true;
  }
  static bool DnsPort2(DNSServer& s, const char* /*present*/, const char* text) {
    uint16_t port = 53;
    // As with DNSPort, a refused value leaves the second forwarder port unchanged.
    if (!Port(text, &port)) return false;
    s.forwarder_.SetDNSPort2(port);
    return true;
  }
  static bool SrvIP(DNSServer& s, const char* /*present*/, const char* text) { return s.SetServiceAddress(text); }
  // Port writes straight into the field only on success, so a refused value keeps the current
  // port.
  static bool SrvPort(DNSServer& s, const char* /*present*/, const char* text) { return Port(text, &s.servicePort_); }
  static bool SrvIP2(DNSServer& s, const char* /*present*/, const char* text) { return s.SetSecondServiceAddress(text); }
  static bool SrvPort2(DNSServer& s, const char* /*present*/, const char* text) {
    uint16_t port = 53;
    // As with DNSPort, a refused value leaves the second service port unchanged.
    if (!Port(text, &port)) return false;
    s.SetSecondServicePort(port);
    return true;
  }
  static bool FromIP(DNSServer& s, const char* /*present*/, const char* text) { return s.SetFromAddress(text); }
  static bool DnsTimeout(DNSServer& s, const char* /*present*/, const char* text) {
    // An absent value keeps the current timeout. 0 is refused.
    if (text == nullptr) return true;
    uint32_t seconds;
    if (!ParseSecondsSetting(text, &seconds) || seconds == 0) return false;
    s.forwarder_.SetTimeout(seconds);
    return true;
  }
  // The TCP limits take effect at the next start of the TCP engine.
  static bool Count(const char* text, uint32_t fallback, uint32_t low, uint32_t high, std::atomic<uint32_t>* field) {
    uint32_t value = fallback;
    if (text != nullptr) {
      char* end = nullptr;
      const unsigned long long parsed = std::strtoull(text, &end, 10);
      if (!std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || parsed < low || parsed > high)
        return false;
      value = static_cast<uint32_t>(parsed);
    }
    field->store(value);
    return true;
  }
  static bool TcpIdleTimeout(DNSServer& s, const char* /*present*/, const char* text) {
    uint32_t seconds = 10;
    // An absent value restores 10 seconds. "2m" gives 120. 0 and anything above 3600 are refused.
    if (text != nullptr && (!ParseSecondsSetting(text, &seconds) || seconds == 0 || seconds > 3600)) return false;
    s.tcpIdleSeconds_ = seconds;
    return true;
  }
  static bool TcpMaxConnections(DNSServer& s, const char* /*present*/, const char* text) {
    // An absent value restores 1000. The allowed range is 1 to 100000.
    return Count(text, 1000, 1, 100000, &s.tcpMaxConnections_);
  }
  static bool TcpMaxPerClient(DNSServer& s, const char* /*present*/, const char* text) {
    return Count(text, 20, 1, 100000, &s.tcpMaxPerClient_);
  }
  // Read when the engines start; a reload changes nothing while they run.
  static bool PacketThreads(DNSServer& s, const char* /*present*/, const char* text) {
    // An absent value takes the server's computed default. The upper bound is kMaxPacketThreads.
    return Count(text, DNSServer::DefaultPacketThreads(), 1, DNSServer::kMaxPacketThreads, &s.packetThreads_);
  }
  // The path as printed; the access log writer gets its own copy.
  static bool AccessLogFile(DNSServer& s, const char* /*present*/, const char* text) {
    // The write lock on the path buffer is held across the copy, the on flag and the writer
    // update, so PrintConfiguration's read under its own lock site never sees a half-written path.
    const auto file = s.accessLogFile_.Write(lock_site::kAccessLogWrite);
    if (!Path(text, file->data(), file->size())) return false;
    // Empty or absent text leaves an empty path, which turns the access log off.
    s.accessLogOn_ = (*file)[0] != '\0';
    s.accessLogWriter_.SetPath(file->data());
    return true;
  }
  static bool DomainsDir(DNSServer& s, const char* /*present*/, const char* text) {
    // Only the length is checked here. An absent value reaches the directory as an empty string.
    if (text != nullptr && std::strlen(text) >= DNSServer::kTextSize) return false;
    return s.cache_->Directory().SetDirectory(text ? text : "");
  }
  static bool DomainsFile(DNSServer& s, const char* /*present*/, const char* text) {
    if (text != nullptr && std::strlen(text) >= DNSServer::kTextSize) return false;
    return s.cache_->Directory().SetIndexFile(text ? text : "");
  }
  static bool UserAgent(DNSServer& s, const char* /*present*/, const char* text) {
    // The text is copied once into the server's buffer. The same buffer is then handed to the
    // domain lists, the client groups and the report URLs. Because this row comes before the list
    // rows in the table, it applies before their loads in the same pass.
    if (!Path(text, s.userAgent_, sizeof(s.userAgent_))) return false;
    s.allowedDomains_.SetUserAgent(s.userAgent_);
    s.deniedDomains_.SetUserAgent(s.userAgent_);
    s.clientGroups_.SetUserAgent(s.userAgent_);
    s.forwarder_.ReportUrls().SetUserAgent(s.userAgent_);
    return true;
  }
  static bool AllowFrom(DNSServer& s, const char* present, const char* text) {
    // present is the alternative name found in the settings. It is empty when nothing was found,
    // so absence is handled first and clears the list. AllowFromFile, matched without regard to
    // case, loads a file; AllowFrom takes the text as the list itself.
    if (text == nullptr) return s.ipControl_.SetAllowList(nullptr);
    if (strcasecmp(present, "AllowFromFile") == 0) return s.ipControl_.LoadListFile(text, true);
    return s.ipControl_.SetAllowList(text);
  }
  static bool DenyFrom(DNSServer& s, const char* present, const char* text) {
    // Works the same as AllowFrom: absence clears the deny list, DenyFromFile loads a file, and
    // DenyFrom takes the text as the list.
    if (text == nullptr) return s.ipControl_.SetDenyList(nullptr);
    if (strcasecmp(present, "DenyFromFile") == 0) return s.ipControl_.LoadListFile(text, false);
    return s.ipControl_.SetDenyList(text);
  }
  // An absent value restores DenyAllow. The client address control accepts or refuses the text.
  static bool Order(DNSServer& s, const char* /*present*/, const char* text) { return s.ipControl_.SetOrder(text ? text : "DenyAllow"); }
  static bool Allowed(DNSServer& s, const char* present, const char* text) {
    // Absence switches the list off. AllowedDomains is inline text and AllowedFile is a path. Any
    // other found name, which can only be AllowedUrl, is read as a URL list.
    if (text == nullptr) return s.allowedDomains_.SetFromText(nullptr);
    if (strcasecmp(present, "AllowedDomains") == 0) return s.allowedDomains_.SetFromText(text);
    if (strcasecmp(present, "AllowedFile") == 0) return s.allowedDomains_.LoadFromFile(text);
    return s.allowedDomains_.LoadFromUrls(text);
  }
  static bool Denied(DNSServer& s, const char* present, const char* text) {
    // Chooses among the three denied names in the same way as Allowed, with DeniedUrl going to the
    // URL loader.
    if (text == nullptr) return s.deniedDomains_.SetFromText(nullptr);
    if (strcasecmp(present, "DeniedDomains") == 0) return s.deniedDomains_.SetFromText(text);
    if (strcasecmp(present, "DeniedFile") == 0) return s.deniedDomains_.LoadFromFile(text);
    return s.deniedDomains_.LoadFromUrl(text);
  }
  static bool AllowExternal(DNSServer& s, const char* /*present*/, const char* text) {
    // This row is marked always in the table, so it applies on a reload even when absent, and
    // absence then turns external forwarding off.
    s.allowExternalDomains_ = Flag(text);
    return true;
  }
  static bool DecodeIP(DNSServer& s, const char* /*present*/, const char* text) { return s.SetDecodeIPDomains(text); }
  static bool MyIP(DNSServer& s, const char* /*present*/, const char* text) { return s.SetMyIPDomains(text); }
  static bool ReportUrl(DNSServer& s, const char* /*present*/, const char* text) {
    return s.forwarder_.SetReportUrls(text);
  }
  static bool ReloadSeconds(DNSServer& s, const char* /*present*/, const char* text) {
    // atoi yields 0 for text with no leading digits, and 0 disables reloading. This row never
    // refuses a value.
    s.reloadSeconds_ = text ? static_cast<uint32_t>(std::atoi(text)) : 0;
    return true;
  }
  static bool ReportSeconds(DNSServer& s, const char* /*present*/, const char* text) {
    // Parsed the same way as ReloadSeconds; 0, including non-numeric text, disables the report.
    s.reportSeconds_ = text ? static_cast<uint32_t>(std::atoi(text)) : 0;
    return true;
  }
  static bool MetricsAddress(DNSServer& s, const char* /*present*/, const char* text) {
    return s.metrics_.SetAddress(text);
  }
  // The answer to each kind of refused name.
  static bool Answer(const char* text, std::atomic<RefusalAnswer>* field) {
    // An absent value gives NoReply. Unknown text fails and leaves the field unchanged.
    RefusalAnswer answer = RefusalAnswer::kNoReply;
    if (text != nullptr && !dns_refusal_answer_from_text(text, &answer)) return false;
    field->store(answer);
    return true;
  }
  static bool DeniedAnswer(DNSServer& s, const char* /*present*/, const char* text) {
    return Answer(text, &s.deniedAnswer_);
  }
  static bool NotAllowedAnswer(DNSServer& s, const char* /*present*/, const char* text) {
    return Answer(text, &s.notAllowedAnswer_);
  }
  static bool NotForwardedAnswer(DNSServer& s, const char* /*present*/, const char* text) {
    return Answer(text, &s.notForwardedAnswer_);
  }
  static bool NullAddressTTL(DNSServer& s, const char* /*present*/, const char* text) {
    // An absent value restores kDefaultNullAddressTTL. Values above 2^31-1 are refused.
    uint32_t seconds = kDefaultNullAddressTTL;
    if (text != nullptr && (!ParseSecondsSetting(text, &seconds) || seconds > 0x7FFFFFFFu)) return false;
    s.nullAddressTTL_ = seconds;
    return true;
  }
  // The OPT record of the server's own answers.
  static bool Nsid(DNSServer& s, const char* /*present*/, const char* text) { return s.edns_.SetNsid(text); }
  static bool CookieSecret(DNSServer& s, const char* /*present*/, const char* text) {
    return s.edns_.SetCookieSecrets(text);
  }
  static bool CookieRequired(DNSServer& s, const char* /*present*/, const char* text) {
    // An absent value turns the requirement off.
    s.edns_.SetCookieRequired(Flag(text));
    return true;
  }
  // "AllowedUrl%i" / "ReportUrl%i" for i = 1..9, joined with ","; read on every application.
  static bool NumberedUrls(DNSServer& s, const SettingsMap& settings, bool reload, std::string* rejected,
                           std::string* rejectedText);
  static bool Groups(DNSServer& s, const SettingsMap& settings, bool reload, std::string* rejected,
                     std::string* rejectedText) {
    // The client groups get the whole map, so they find their own Group.NAME settings and fill in
    // the rejected name and text themselves.
    return s.clientGroups_.Apply(settings, reload, rejected, rejectedText);
  }
};

namespace {

using R = ServerSettingRows;
using S = SafetySettingRows;

// ApplySettings reads these rows in order. Each row gives its alternative names (the first one
// found wins), its kind, its default, whether it applies even when absent on a reload, its
// description, and either a value function or a whole-map function. A row with neither is handled
// by another row, as the group list rows are by Groups. The order matters: NumberedUrls comes
// after AllowedDomains and ReportUrl, so its joined URLs act after them.
const SettingRow kRows[] = {
    {{"Log"}, "flag, or \"overwrite\"", "none (off)", false,
     "progress lines, the configuration print, thread start and end lines; \"overwrite\" also truncates the log file once", R::Log},
    {{"Dump"}, "flag", "none (off)", false, "hex dumps of datagrams", R::Dump},
    {{"SrvIPv6"}, "flag", "none (off)", false, "serve on IPv6; refused where IPv6 is not available", R::SrvIPv6},
    {{"DNSCacheTTL"}, "seconds (digits, optional unit D, H, M or W), 0 allowed", "none (0: no cache)", false,
     "time to keep zones read from files, and the longest time to keep upstream answers (never past "
     "the shortest TTL of their records, nor a negative answer past its SOA's TTL and minimum); 0 turns "
     "both caches off (zone files are then read at every query, database zones answer nothing, and "
     "no upstream answer is kept)",
     R::CacheTTL},
    {{"DNSHost"}, "host (1 to 255 characters that resolve)", "empty: no upstream server", false,
     "first upstream DNS server; an IPv6 address turns the upstream side to IPv6", R::DnsHost},
    {{"DNSPort"}, "port", "53", false, "port of DNSHost", R::DnsPort},
    {{"DNSHost2"}, "host", "empty: no second upstream", false, "second upstream DNS server", R::DnsHost2},
    {{"DNSPort2"}, "port", "53", false, "port of DNSHost2", R::DnsPort2},
    {{"SrvIP"}, "address or \"ANY\"", "ANY", false,
     "service address; ANY: every address (IPv6 when SrvIPv6 is on, else IPv4)", R::SrvIP},
    {{"SrvPort"}, "port", "53", false, "service port", R::SrvPort},
    {{"SrvIP2"}, "address or \"NO\"", "NO", false, "second service address; NO: none", R::SrvIP2},
    {{"SrvPort2"}, "port", "53", false,
     "second service port; when it differs from SrvPort and SrvIP2 is NO, the service address is bound on it too", R::SrvPort2},
    {{"FromIP"}, "address or \"ANY\"", "ANY", false,
     "local address of the upstream sockets (their ports are drawn at random); ANY: every address (IPv6 when an upstream server is IPv6)", R::FromIP},
    {{"DNSTimeout"}, "seconds, above 0", "none (10)", false, "time to wait for an upstream answer", R::DnsTimeout},
    {{"TCPIdleTimeout"}, "seconds (digits, optional unit M or H), 1 to 3600", "10", false,
     "a TCP connection that completes no query and receives no answer for this long is closed (a "
     "silent client, or one that sends a byte now and then)",
     R::TcpIdleTimeout},
    {{"TCPMaxConnections"}, "number, 1 to 100000", "1000", false,
     "TCP connections open at once, all clients together; when they are all in use a new one takes "
     "the place of the one idle longest, or is refused",
     R::TcpMaxConnections},
    {{"TCPMaxPerClient"}, "number, 1 to 100000", "20", false,
     "TCP connections open at once from one client address (IPv6: one /64)", R::TcpMaxPerClient},
    {{"AccessLogFile"}, "path", "empty: no access log", false,
     "file of the access log: one line a request and a response (access-log.md)", R::AccessLogFile},
    {{"DNSDomainsDir"}, "path", "empty", false, "directory of zone files named after their domains (zone-files.md)",
     R::DomainsDir},
    {{"DNSDomainsFile"}, "path", "empty", false,
     "index file mapping domains to zone files; when set, it is used instead of searching the directory "
     "(zone-files.md)",
     R::DomainsFile},
    {{"UserAgent"}, "text of at most 259 characters", "empty (\"Mozilla\" is sent)", false,
     "user agent of every URL fetch", R::UserAgent},
    {{"AllowFromFile", "AllowFrom"}, "path, else list", "empty allow list", false,
     "client addresses allowed: IPv4 and IPv6 addresses and networks, optionally with a port (see Lists below)", R::AllowFrom},
    {{"DenyFromFile", "DenyFrom"}, "path, else list", "empty deny list", false,
     "client addresses denied, written as in the allow list", R::DenyFrom},
    {{"AllowDenyFromOrder", "AllowDenyOrder"}, "\"AllowDeny\" or \"DenyAllow\"", "DenyAllow", false,
     "order in which the client allow and deny lists apply", R::Order},
    {{"AllowedDomains", "AllowedFile", "AllowedUrl"}, "list, else path, else URL list", "off: every name allowed", false,
     "allowed domains", R::Allowed},
    {{"DeniedDomains", "DeniedFile", "DeniedUrl"}, "list, else path, else URL list", "off: no name denied", false,
     "denied domains (hosts, adblock and plain lists; several URLs are merged, see Lists below)", R::Denied},
    {{"AllowExternalDomains"}, "flag", "off", true,
     "names no local source answers are forwarded upstream; off: such requests are dropped", R::AllowExternal},
    {{"DecodeIPDomains"}, "list", "off", true, "domains whose first label encodes a client address", R::DecodeIP},
    {{"MyIPDomains"}, "list", "off", true, "domains answered with the client's own address", R::MyIP},
    {{"ReportUrl"}, "URL list", "empty list", false, "URLs naming the upstream host", R::ReportUrl},
    {{"AllowedUrl1", "ReportUrl1"}, "URL each (AllowedUrl1 to AllowedUrl9, ReportUrl1 to ReportUrl9)", "nothing", false,
     "extra URLs of the allowed list and of the report list", nullptr, R::NumberedUrls},
    {{"ReloadSeconds"}, "number", "0: no reload", false,
     "interval in seconds at which the domain lists are read again from their files or URLs", R::ReloadSeconds},
    {{"ReportSeconds"}, "number", "0: no report", false,
     "interval in seconds at which DNSHost is fetched from the next report URL", R::ReportSeconds},
    {{"MetricsAddress"}, "address:port (`127.0.0.1:9153`, `[::1]:9153`)", "empty: no metrics", false,
     "address of the HTTP endpoint of the Prometheus metrics (/metrics) and the status page (/status, "
     "/status.json); opened at start, a start fails when it cannot be bound (metrics.md)",
     R::MetricsAddress},
    {{"DeniedAnswer"}, "answer: \"NoReply\", \"NXDOMAIN\", \"REFUSED\" or \"NullAddress\"", "NoReply", false,
     "what a name of a denied list gets: no reply, a name error, a refusal, or a null address (0.0.0.0 for A, "
     ":: for AAAA, an empty answer for other types)",
     R::DeniedAnswer},
    {{"NotAllowedAnswer"}, "answer", "NoReply", false, "what a name outside an allowed list gets", R::NotAllowedAnswer},
    {{"NotForwardedAnswer"}, "answer", "NoReply", false,
     "what a name gets that no local source answers while AllowExternalDomains is off", R::NotForwardedAnswer},
    {{"NullAddressTTL"}, "seconds, at most 2147483647", "10", false,
     "TTL of the null addresses of the NullAddress answer", R::NullAddressTTL},
    {{"Group.NAME.Networks"}, "list of client addresses and networks, IPv4 and IPv6", "no group", false,
     "the client networks of the group NAME (1 to 32 letters, digits, - or _); its clients are judged by the "
     "group's domain lists, then by the global ones",
     nullptr, R::Groups},
    {{"Group.NAME.AllowedDomains", "Group.NAME.AllowedFile", "Group.NAME.AllowedUrl"}, "list, else path, else URL list",
     "off: the group allows every name", false, "the group's allowed domains", nullptr},
    {{"Group.NAME.DeniedDomains", "Group.NAME.DeniedFile", "Group.NAME.DeniedUrl"}, "list, else path, else URL list",
     "off: the group denies no name", false, "the group's denied domains", nullptr},
    {{"PacketThreads"}, "number, 1 to 16", "one per CPU the process may run on, at most 16", false,
     "threads that receive and answer UDP queries, each with its own socket on every service address "
     "and port (SO_REUSEPORT: the system spreads the clients over them by address and port); 1: one "
     "thread, and the service port is the server's alone. Taken when the server starts",
     R::PacketThreads},
    {{"DNSCacheSize"}, "bytes (digits, optional unit K, M or G: 1024-based), 64K to 64G", "32M", false,
     "bound of the cache of forwarded answers: each answer counts its bytes and about 50 bytes of its "
     "own; past it the answers asked least lately are dropped first (zone-files.md)",
     R::CacheSize},
    {{"DNSCacheMaxTTL"}, "seconds (digits, optional unit D, H, M or W), 1 to 2147483647", "86400 (one day)", false,
     "longest life of a forwarded answer in the cache, and the highest TTL it is served with", R::CacheMaxTTL},
    {{"DNSServeStale"}, "seconds (digits, optional unit D, H, M or W), 0 allowed", "0: off", false,
     "serve-stale (RFC 8767): a forwarded answer is kept this long past its life; when a query for it gets "
     "no upstream answer within DNSTimeout, it is served with TTL 30 for the next 30 seconds",
     R::ServeStale},
    {{"DNSQueryWaiters"}, "number, 0 to 65536", "256", false,
     "clients that may wait on one question in flight upstream instead of sending it again (they all "
     "get its answer); past it a query goes upstream on its own; 0: every query goes upstream",
     R::QueryWaiters},
    {{"NSID"}, "text of 1 to 128 characters", "empty: none", false,
     "the server's identifier, given back to a query that asks for it with the NSID option (RFC 5001)", R::Nsid},
    {{"CookieSecret"}, "1 to 3 secrets of 32 hex digits, separated by commas", "empty: a random secret, renewed daily",
     false,
     "secret of the server cookies (RFC 7873, made as RFC 9018 describes, so servers that share the secret accept "
     "each other's cookies): the first makes them, each one is accepted (change a fleet's secret in steps: add the "
     "new one second everywhere, then put it first, then drop the old one)",
     R::CookieSecret},
    {{"CookieRequired"}, "flag", "off", false,
     "a UDP query with a client cookie but without a valid server cookie gets BADCOOKIE with a fresh server "
     "cookie (the client asks again with it); off: cookies never refuse a query",
     R::CookieRequired},
    {{"RateLimit"}, "answers a second, 0 to 1000000", "100", false,
     "response rate limit: UDP answers a second that one client network gets for one name and type (or "
     "for its name errors, or its other errors); 0: no limit. TCP answers and the clients of "
     "RateLimitExempt are never limited (configuration.md, Running on a network)",
     S::RateLimit},
    {{"RateLimitSlip"}, "number, 0 to 10", "2", false,
     "every Nth answer held back by the rate limit is sent as an empty truncated answer, so that a real "
     "client asks again over TCP; 0: none is",
     S::RateLimitSlip},
    {{"RateLimitIPv4Prefix"}, "prefix length, 8 to 32", "24", false,
     "the IPv4 client network that the rate limit counts together", S::RateLimitIPv4Prefix},
    {{"RateLimitIPv6Prefix"}, "prefix length, 16 to 128", "56", false,
     "the IPv6 client network that the rate limit counts together", S::RateLimitIPv6Prefix},
    {{"RateLimitExempt"}, "list of client addresses and networks, IPv4 and IPv6", "127.0.0.0/8,::1", false,
     "clients the rate limit leaves alone (written as the allow list); loopback by default, which no "
     "packet from the network can carry as its source",
     S::RateLimitExempt},
    {{"ForwardNetworkShare"}, "percent, 1 to 100", "10", false,
     "the share of the 65,520 forward slots (requests in flight upstream) that one client network (IPv4 "
     "/24, IPv6 /56) may hold; its requests past it get a server failure at once, so a flood of names "
     "that the upstream never answers cannot take the slots of the other clients",
     S::ForwardNetworkShare},
};

}  // namespace

// Hands out the row table and its row count.
const SettingRow* SettingRows(size_t* count) {
  *count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

// For AllowedUrl and ReportUrl in turn, collects the settings numbered 1 to 9 in number order,
// skips absent or empty ones, and joins them with commas. Each URL may hold at most 259
// characters, and the joined text at most 1039; four URLs of 259 characters plus three commas
// reach exactly 1039. When a family has none, its list stays as the earlier rows set it.
bool ServerSettingRows::NumberedUrls(DNSServer& s, const SettingsMap& settings, bool /*reload*/,
                                     std::string* /*rejected*/, std::string* /*rejectedText*/) {
  // A rejection names the row (AllowedUrl1), as no single setting is at fault.
  struct Group {
    const char* format;
    const char* tooLong;
    const char* joinedName;
  } groups[] = {{"AllowedUrl%i", "Domains Url too long", "AllowedUrls"},
                {"ReportUrl%i", "Report Url too long", "ReportUrls"}};
  for (const Group& g : groups) {
    std::string joined;
    for (int i = 1; i <= 9; ++i) {
      char key[32];
      std::snprintf(key, sizeof(key), g.format, i);
      const SettingValue* value = FindSetting(settings, key);
      if (value == nullptr || value->text.empty()) continue;
      size_t extra = value->text.size() + (joined.empty() ? 0 : 1);
      // The length limits are checked before appending, so a failure logs the family's message and
      // stops before anything is loaded for that family.
      if (value->text.size() > 259 || joined.size() + extra > 1039) {
        LogError("%s", g.tooLong);
        return false;
      }
      if (!joined.empty()) joined += ",";
      joined += value->text;
    }
    if (joined.empty()) continue;
    // The address of the group picks the target. The first group loads allowed-domain URLs and the
    // second sets the report URLs.
    bool ok = &g == &groups[0] ? s.allowedDomains_.LoadFromUrls(joined.c_str()) : s.forwarder_.SetReportUrls(joined.c_str());
    if (!ok) {
      LogError("Unable to set %s=%s", g.joinedName, joined.c_str());
      return false;
    }
  }
  return true;
}

// Applies every row in table order. A map row gets the whole map. Any other row looks up its names
// in order and takes the first one present. On a reload, an absent row that is not marked always
// is skipped so its current value stays; on a first application, absent rows get null and apply
// their defaults. A refusal goes to onRejected. With no callback, or when the callback returns
// false, applying stops at once and later rows keep their old values. Otherwise it goes on and the
// result becomes false.
bool DNSServer::ApplySettings(const SettingsMap& settings, bool reload, const SettingRejected& onRejected) {
  bool answer = true;
  for (const SettingRow& row : kRows) {
    if (row.applyMap != nullptr) {
      std::string rejected, rejectedText;
      if (!row.applyMap(*this, settings, reload, &rejected, &rejectedText)) {
        // The rejected name and text come from the map function itself. When it names nothing, the
        // row's first name stands for it.
        if (!onRejected || !onRejected(rejected.empty() ? row.names[0] : rejected.c_str(), rejectedText.c_str()))
          return false;
        answer = false;
      }
      continue;
    }
    if (row.apply == nullptr) continue;  // applied by another row
    const char* name = nullptr;
    const SettingValue* value = nullptr;
    for (const char* alternative : row.names) {
      // The names array may end before its capacity, and an empty slot marks its end.
      if (alternative == nullptr) break;
      if ((value = FindSetting(settings, alternative)) != nullptr) {
        name = alternative;
        break;
      }
    }
    if (value == nullptr && reload && !row.always) continue;
    const char* text = value ? value->text.c_str() : nullptr;
    // An absent setting reaches the row function with empty present and null text.
    if (!row.apply(*this, name ? name : "", text)) {
      // Only single-value rows are logged here. Map rows log their own errors.
      LogError("Unable to set %s=%s", name ? name : row.names[0], text ? text : "");
      if (!onRejected || !onRejected(name ? name : row.names[0], text ? text : "")) return false;
      answer = false;
    }
  }
  return answer;
}

// Logs the settings in force, one line each. Many lines appear only when they differ from the
// default: the second service address only when set, the cache size only when the cache TTL is not
// 0, and the refusal answers only when one of them is not NoReply. The safety settings print last.
void DNSServer::PrintConfiguration() {
  char text[kAddressTextSize];
  if (serviceIPv6_) LogRaw("Service IPv6: ON\n");
  if (forwarder_.UpstreamIPv6()) LogRaw("Client IPv6: ON\n");
  if (IsAnyAddress(serviceAddress_)) {
    LogRaw("Service IP: ANY\n");
  } else {
    AddressToText(serviceAddress_.family, serviceAddress_.addr, text, sizeof(text), serviceAddress_.family == AF_INET6);
    LogRaw("Service IP: %s\n", text);
  }
  LogRaw("Service Port: %hu\n", servicePort_);
  if (!IsNoneAddress(secondServiceAddress_)) {
    AddressToText(secondServiceAddress_.family, secondServiceAddress_.addr, text, sizeof(text),
                  secondServiceAddress_.family == AF_INET6);
    LogRaw("Service IP 2: %s\n", text);
    LogRaw("Service Port 2: %hu\n", secondServicePort_);
  }
  if (IsAnyAddress(fromAddress_)) {
    LogRaw("From IP: ANY\n");
  } else {
    AddressToText(fromAddress_.family, fromAddress_.addr, text, sizeof(text), fromAddress_.family == AF_INET6);
    LogRaw("From IP: %s\n", text);
  }
  forwarder_.PrintHosts();
  LogRaw("DNS Timeout: %u sec.\n", forwarder_.Timeout());
  {
    // The path is read under the access log lock. The block ends the lock before the rest of the
    // printing.
    const auto file = accessLogFile_.Read(lock_site::kAccessLogPrint);
    if ((*file)[0] != '\0') LogRaw("Access Log File: %s\n", file->data());
  }
  // A cache TTL of 0 means no cache, so the size line is left out.
  if (cacheTTL_ != 0) {
    LogRaw("DNS Cache TTL: %u sec.\n", cacheTTL_.load());
    LogRaw("DNS Cache Size: %llu bytes\n", static_cast<unsigned long long>(answers_.MaxBytes()));
  } else {
    LogRaw("No DNS Cache.\n");
  }
  DNSDirectory& directory = cache_->Directory();
  const std::string dir = directory.DirectoryPath(), index = directory.IndexFilePath();
  if (!dir.empty()) LogRaw("DNS Domains Directory: %s\n", dir.c_str());
  if (!index.empty()) LogRaw("DNS Domains File: %s\n", index.c_str());
  if (reloadSeconds_ != 0) LogRaw("\nReload domains every %u sec.\n", reloadSeconds_.load());
  if (reportSeconds_ != 0) LogRaw("\nReload DNS Server Host every %u sec.\n", reportSeconds_.load());
  ipControl_.Print();
  allowedDomains_.Print();
  deniedDomains_.Print();
  // Each atomic answer is loaded once, so the test and the printed lines all use the same values.
  const RefusalAnswer denied = deniedAnswer_, notAllowed = notAllowedAnswer_, notForwarded = notForwardedAnswer_;
  if (denied != RefusalAnswer::kNoReply || notAllowed != RefusalAnswer::kNoReply ||
      notForwarded != RefusalAnswer::kNoReply) {
    LogRaw("\nAnswer to denied names: %s\n", dns_refusal_answer_name(denied));
    LogRaw("Answer to names not allowed: %s\n", dns_refusal_answer_name(notAllowed));
    LogRaw("Answer to names not forwarded: %s\n", dns_refusal_answer_name(notForwarded));
    // The null address TTL only matters, and is only printed, when one of the answers is
    // NullAddress.
    if (denied == RefusalAnswer::kNullAddress || notAllowed == RefusalAnswer::kNullAddress ||
        notForwarded == RefusalAnswer::kNullAddress)
      LogRaw("Null address TTL: %u sec.\n", nullAddressTTL_.load());
  }
  clientGroups_.Print();
  PrintSafetyConfiguration();
}
