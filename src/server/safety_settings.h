// The settings rows of the response rate limit and the forward table's share per client network
// (their rows stand in the settings table, server_settings.cc; their functions are here).
#pragma once

class DNSServer;

struct SafetySettingRows {
  static bool RateLimit(DNSServer& s, const char* present, const char* text);
  static bool RateLimitSlip(DNSServer& s, const char* present, const char* text);
  static bool RateLimitIPv4Prefix(DNSServer& s, const char* present, const char* text);
  static bool RateLimitIPv6Prefix(DNSServer& s, const char* present, const char* text);
  static bool RateLimitExempt(DNSServer& s, const char* present, const char* text);
  static bool ForwardNetworkShare(DNSServer& s, const char* present, const char* text);
};
