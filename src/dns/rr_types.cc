#include "dns/rr_types.h"

#include <cstdio>

namespace {

struct TypeName {
  uint16_t number;
  const char* name;
};

// Sorted by number.
constexpr TypeName kTypeNames[] = {
    {1, "A"},          {2, "NS"},        {3, "MD"},         {4, "MF"},          {5, "CNAME"},
    {6, "SOA"},        {7, "MB"},        {8, "MG"},         {9, "MR"},          {10, "NULL"},
    {11, "WKS"},       {12, "PTR"},      {13, "HINFO"},     {14, "MINFO"},      {15, "MX"},
    {16, "TXT"},       {17, "RP"},       {18, "AFSDB"},     {19, "X25"},        {20, "ISDN"},
    {21, "RT"},        {22, "NSAP"},     {23, "NSAP-PTR"},  {24, "SIG"},        {25, "KEY"},
    {26, "PX"},        {27, "GPOS"},     {28, "AAAA"},      {29, "LOC"},        {30, "NXT"},
    {33, "SRV"},       {35, "NAPTR"},    {36, "KX"},        {37, "CERT"},       {38, "A6"},
    {39, "DNAME"},     {41, "OPT"},      {42, "APL"},       {43, "DS"},         {44, "SSHFP"},
    {45, "IPSECKEY"},  {46, "RRSIG"},    {47, "NSEC"},      {48, "DNSKEY"},     {49, "DHCID"},
    {50, "NSEC3"},     {51, "NSEC3PARAM"}, {52, "TLSA"},    {53, "SMIMEA"},     {55, "HIP"},
    {59, "CDS"},       {60, "CDNSKEY"},  {61, "OPENPGPKEY"}, {62, "CSYNC"},     {63, "ZONEMD"},
    {64, "SVCB"},      {65, "HTTPS"},    {99, "SPF"},       {104, "NID"},       {105, "L32"},
    {106, "L64"},      {107, "LP"},      {108, "EUI48"},    {109, "EUI64"},     {249, "TKEY"},
    {250, "TSIG"},     {251, "IXFR"},    {252, "AXFR"},     {253, "MAILB"},     {254, "MAILA"},
    {255, "ANY"},      {256, "URI"},     {257, "CAA"},      {32768, "TA"},      {32769, "DLV"},
};

inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualNoCase(const char* text, size_t length, const char* name) {
  size_t i = 0;
  for (; i < length; ++i)
    if (name[i] == '\0' || Upper(text[i]) != name[i]) return false;
  return name[i] == '\0';
}

}  // namespace

const char* dns_rr_type_mnemonic(uint16_t type) {
  size_t lo = 0, hi = sizeof(kTypeNames) / sizeof(kTypeNames[0]);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kTypeNames[mid].number == type) return kTypeNames[mid].name;
    if (kTypeNames[mid].number < type)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

const char* dns_rr_type_text(uint16_t type) {
  if (const char* name = dns_rr_type_mnemonic(type)) return name;
  thread_local char ring[4][12];
  thread_local unsigned next = 0;
  char* out = ring[next++ % 4];
  std::snprintf(out, sizeof(ring[0]), "TYPE%u", static_cast<unsigned>(type));
  return out;
}

int dns_rr_type_parse(const char* text, size_t length) {
  if (!text || length == 0) return -1;
  for (const TypeName& t : kTypeNames)
    if (EqualNoCase(text, length, t.name)) return t.number;
  if (length > 4 && length <= 9 && EqualNoCase(text, 4, "TYPE")) {
    unsigned value = 0;
    for (size_t i = 4; i < length; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value <= 65535) return static_cast<int>(value);
  }
  return -1;
}

bool dns_rr_type_is_meta(uint16_t type) {
  return type == 0 || type == 41 || (type >= 249 && type <= 255);
}
