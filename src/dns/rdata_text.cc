/*
 * Turns the presentation text of one record's data into its wire bytes and builds records from it.
 * Tokens walks the text one token at a time through dns_read_token, and the per-type readers pull
 * numbers, names, character strings, hex or base64 from it, in wire order, into a WireOut cursor.
 * WireOut's ok flag is sticky, so a write that does not fit drops that write and every later one,
 * and the overflow is reported once at the end. dns_rdata_from_text picks the generic "\#" reader
 * or a type's reader and turns the first failure recorded in Tokens into *reason.
 * dns_record_new_text builds the record from that data, except that generic data of the types with
 * their own constructors is turned back into text for those constructors.
 */
#include "dns/rdata_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dns/rr_types.h"
#include "dns/zone_file.h"

namespace {

// Tokens embeds a buffer of this size, so each Tokens object, such as the local one in
// dns_rdata_from_text, takes 64 KiB of automatic storage.
constexpr size_t kTokenBuffer = 65536;  // one token after escapes (a record's data holds no more)

// A per-thread scratch buffer of N elements on the heap (a static thread_local array this large
// would sit in every thread's static TLS, and threads with small stacks, such as the metrics
// endpoint's, could then not start). Tag tells the buffers of one thread apart.
template <typename T, size_t N, int Tag>
T* ThreadBuffer() {
  // Each instantiation has its own pointer, allocated on its first call in a thread and kept until
  // that thread ends. The Tags must stay distinct: dns_record_new_text's buffer (2) is being
  // written while ReadSvcb's scratch (1) and RestBase64's join buffer (0) are in use.
  thread_local std::unique_ptr<T[]> buffer;
  if (!buffer) buffer.reset(new T[N]);
  return buffer.get();
}
// Size of the resolved-name text buffer in NextName; the wire length is capped separately at 255
// octets by WriteWireName.
constexpr size_t kNameOut = 256;

// Only spaces and tabs count as blanks, and NUL is not one, so SkipBlanks always stops at the end
// of the string.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// The output: every byte written to the record data passes here, against its one limit.
class WireOut {
 public:
  // The limit is clamped to kDnsMaxRdata, so an outSize of 100000 still allows only 65535 bytes. A
  // smaller outSize is used as given.
  WireOut(uint8_t* out, size_t size) : out_(out), size_(size < kDnsMaxRdata ? size : kDnsMaxRdata) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  // The value is truncated to its low 8 bits. Once a write has failed, pos_ stops advancing and
  // every later write is dropped.
  void u8(unsigned v) {
    if (Room(1)) out_[pos_++] = static_cast<uint8_t>(v);
  }
  // Big-endian (network order): 0x1234 is written as 0x12, then 0x34.
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  // All or nothing: if n bytes do not fit, none are copied.
  void bytes(const void* p, size_t n) {
    if (Room(n)) {
      std::memcpy(out_ + pos_, p, n);
      pos_ += n;
    }
  }
  void patch16(size_t at, unsigned v) {
    if (ok_ && at + 2 <= pos_) {
      out_[at] = static_cast<uint8_t>(v >> 8);
      out_[at + 1] = static_cast<uint8_t>(v);
    }
  }
  // No bounds check; ReadSvcb uses it to copy values back out of its scratch area at offsets that
  // it recorded itself.
  uint8_t* at(size_t p) { return out_ + p; }

 private:
  // pos_ never exceeds size_, so size_ - pos_ cannot wrap around, and the comparison is exact even
  // for very large n.
  bool Room(size_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  uint8_t* out_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Reads the tokens of the data text one by one.
struct Tokens {
  // The cursor into the text, kept past blanks so that more() is a plain NUL test. NextName and
  // ReadSvcb move it directly and skip blanks themselves to keep that rule.
  const char* p;
  // The first failure message. Fail never replaces it, so a specific reason from deep inside a
  // reader survives the generic ones that the callers add on the way out.
  const char* reason = nullptr;
  // The current token after its escapes are resolved; each next() overwrites it.
  char buf[kTokenBuffer];
  size_t len = 0;
  // True when the token began with a double quote. The number, hex, base64 and LOC fields refuse
  // quoted tokens.
  bool quoted = false;

  explicit Tokens(const char* text) : p(SkipBlanks(text)) {}
  bool more() const { return *p != '\0'; }
  // The next token into buf (len bytes, NUL bytes possible); false at the end or when too long.
  bool next() {
    if (!more()) return false;
    quoted = *p == '"';
    const char* end = nullptr;
    // A negative result is the only failure reported here. A false return from next() therefore
    // means either the end of the text or a reason has been set, and callers tell these apart
    // through reason.
    int n = dns_read_token(p, &end, buf, sizeof(buf));
    if (n < 0) return Fail("a field longer than 65535 characters");
    len = static_cast<size_t>(n);
    p = SkipBlanks(end);
    return true;
  }
  // Always returns false, so callers can write "return t.Fail(...)".
  bool Fail(const char* why) {
    if (!reason) reason = why;
    return false;
  }
};

// Digits only, with no sign or blanks, and leading zeros are accepted ("007" is 7). The bound is
// checked after every digit, so "65536" with a max of 65535 fails on its fifth digit. Overflow is
// not possible for the small maxima used here.
bool ParseNumber(const char* s, size_t len, uint64_t max, uint64_t* out) {
  if (len == 0 || len > 20) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// The next token as a number of at most max.
bool NextNumber(Tokens& t, uint64_t max, uint64_t* out, const char* what) {
  // A missing token and a quoted one both fail with the field's own message.
  if (!t.next()) return t.Fail(what);
  if (t.quoted || !ParseNumber(t.buf, t.len, max, out)) return t.Fail(what);
  return true;
}

// A resolved dotted name (no final dot; "" is the root) as uncompressed wire labels.
bool WriteWireName(WireOut& w, const char* name) {
  size_t total = 1;
  const char* p = name;
  while (*p) {
    const char* dot = std::strchr(p, '.');
    size_t n = dot ? static_cast<size_t>(dot - p) : std::strlen(p);
    // An empty label, from a leading dot or from "a..b", is refused, as is a label over 63 octets.
    if (n == 0 || n > 63) return false;
    total += n + 1;
    if (total > 255) return false;
    w.u8(static_cast<unsigned>(n));
    w.bytes(p, n);
    p += n;
    if (*p == '.') ++p;
    if (dot && *p == '\0') return false;  // "a." cannot be left once the final dot is gone
  }
  w.u8(0);
  // Labels may already be written when a false return happens; the whole record is then refused.
  // Returning w.ok() makes an earlier overflow fail the name, so it shows with the name's reason.
  return w.ok();
}

// The next token as a name resolved against origin, written uncompressed.
bool NextName(Tokens& t, WireOut& w, const char* origin, const char* what) {
  if (!t.more()) return t.Fail(what);
  char name[kNameOut];
  const char* end = nullptr;
  // The name is read straight from the text by dns_resolve_name, not through next(), so it follows
  // the resolver's own rules. The cursor moves to the end of the name it reports.
  int n = dns_resolve_name(t.p, name, &end, origin);
  if (n < 0) return t.Fail(what);
  // A zero result is accepted only when the field is a lone "." followed by a blank or the end.
  if (n == 0 && !(t.p[0] == '.' && (t.p[1] == '\0' || IsBlank(t.p[1])))) return t.Fail(what);
  t.p = SkipBlanks(end);
  if (!WriteWireName(w, name)) return t.Fail(what);
  return true;
}

// One character string (RFC 1035: a length byte and at most 255 bytes).
bool WriteString(Tokens& t, WireOut& w, const char* what) {
  if (!t.next()) return t.Fail(what);
  // Unlike ReadStrings, a single string field over 255 bytes is refused rather than split.
  if (t.len > 255) return t.Fail("a character string longer than 255 bytes");
  w.u8(static_cast<unsigned>(t.len));
  w.bytes(t.buf, t.len);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rest of the text as hex digits (blanks between them allowed): an even count, at least
// minBytes bytes.
bool RestHex(Tokens& t, WireOut& w, size_t minBytes, const char* what) {
  size_t bytes = 0;
  int high = -1;
  while (t.next()) {
    if (t.quoted) return t.Fail(what);
    for (size_t i = 0; i < t.len; ++i) {
      int v = HexValue(t.buf[i]);
      if (v < 0) return t.Fail(what);
      if (high < 0) {
        high = v;
      } else {
        w.u8(static_cast<unsigned>(high << 4 | v));
        high = -1;
        ++bytes;
      }
    }
  }
  // The reason test catches a too-long token that ended the loop, high >= 0 means an odd digit
  // count, and minBytes is 0 only for the generic form, where empty data is valid.
  if (t.reason || high >= 0 || bytes < minBytes) return t.Fail(what);
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 text (RFC 4648, padded) from text[0 .. len).
bool WriteBase64(WireOut& w, const char* text, size_t len) {
  // Length must be a multiple of 4; empty text passes the loop, but RestBase64 refuses it first.
  if (len % 4 != 0) return false;
  for (size_t i = 0; i < len; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        if (i + 4 != len || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;
        v[k] = Base64Value(c);
        if (v[k] < 0) return false;
      }
    }
    // Four 6-bit values make 24 bits; one "=" keeps 2 bytes and two keep 1. "TWE=" gives 19, 22,
    // 4, 0, so the group is 0x4D6100 and 0x4D 0x61 are written.
    uint32_t group = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    w.u8(group >> 16);
    if (pad < 2) w.u8((group >> 8) & 0xFF);
    if (pad < 1) w.u8(group & 0xFF);
  }
  return true;
}

// The rest of the text as base64, its tokens joined.
bool RestBase64(Tokens& t, WireOut& w, const char* what) {
  char* const joined = ThreadBuffer<char, kTokenBuffer, 0>();
  size_t n = 0;
  while (t.next()) {
    // n never exceeds kTokenBuffer, so the subtraction cannot wrap. Tokens are joined with no
    // separator, so base64 may be split at any point, as in "TW E=".
    if (t.quoted || t.len > kTokenBuffer - n) return t.Fail(what);
    std::memcpy(joined + n, t.buf, t.len);
    n += t.len;
  }
  if (t.reason || n == 0 || !WriteBase64(w, joined, n)) return t.Fail(what);
  return true;
}

bool AtEnd(Tokens& t) {
  // Fails when any non-blank text is left after the type's last field.
  if (t.more()) return t.Fail("more fields than the type has");
  return true;
}

// --- Types ------------------------------------------------------------------------------------

bool ReadStrings(Tokens& t, WireOut& w) {
  // Any number of character strings; one longer than 255 bytes is cut into strings of 255 (as a
  // single TXT text always was), an empty one is kept.
  bool any = false;
  // A 600-byte token becomes strings of 255, 255 and 90 bytes. The do-while makes an empty token
  // give one zero-length string.
  while (t.next()) {
    any = true;
    size_t left = t.len;
    const char* s = t.buf;
    do {
      size_t n = left < 255 ? left : 255;
      w.u8(static_cast<unsigned>(n));
      w.bytes(s, n);
      s += n;
      left -= n;
    } while (left > 0);
  }
  // A too-long token ended the loop with its reason already set.
  if (t.reason) return false;
  if (!any) return t.Fail("no text");
  return true;
}

bool ReadSrv(Tokens& t, WireOut& w, const char* origin) {
  uint64_t v;
  // Priority, weight and port are each 16 bits and are written in wire order as they are read.
  for (const char* what : {"priority is not a number of 0 to 65535", "weight is not a number of 0 to 65535",
                           "port is not a number of 0 to 65535"}) {
    if (!NextNumber(t, 65535, &v, what)) return false;
    w.u16(static_cast<unsigned>(v));
  }
  return NextName(t, w, origin, "target is not a name") && AtEnd(t);
}

bool ReadCaa(Tokens& t, WireOut& w) {
  uint64_t flags;
  if (!NextNumber(t, 255, &flags, "flags are not a number of 0 to 255")) return false;
  w.u8(static_cast<unsigned>(flags));
  // The tag goes out with a length byte of 1 to 255, and only ASCII letters and digits are
  // allowed.
  if (!t.next() || t.len == 0 || t.len > 255) return t.Fail("tag is missing or longer than 255 characters");
  for (size_t i = 0; i < t.len; ++i) {
    char c = t.buf[i];
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return t.Fail("tag holds a character other than a letter or digit");
  }
  w.u8(static_cast<unsigned>(t.len));
  w.bytes(t.buf, t.len);
  if (!t.next()) return t.Fail("value is missing");
  // The value has no length byte and takes the rest of the data; AtEnd refuses any token after it.
  w.bytes(t.buf, t.len);
  return AtEnd(t);
}

bool ReadUri(Tokens& t, WireOut& w) {
  uint64_t v;
  if (!NextNumber(t, 65535, &v, "priority is not a number of 0 to 65535")) return false;
  w.u16(static_cast<unsigned>(v));
  if (!NextNumber(t, 65535, &v, "weight is not a number of 0 to 65535")) return false;
  w.u16(static_cast<unsigned>(v));
  if (!t.next() || t.len == 0) return t.Fail("target is missing");
  // As with CAA, the target has no length byte and fills the rest of the data, but here it must
  // not be empty.
  w.bytes(t.buf, t.len);
  return AtEnd(t);
}

bool ReadNaptr(Tokens& t, WireOut& w, const char* origin) {
  uint64_t v;
  if (!NextNumber(t, 65535, &v, "order is not a number of 0 to 65535")) return false;
  w.u16(static_cast<unsigned>(v));
  if (!NextNumber(t, 65535, &v, "preference is not a number of 0 to 65535")) return false;
  w.u16(static_cast<unsigned>(v));
  // Flags, services and regexp are each one character string of at most 255 bytes.
  for (const char* what : {"flags are missing", "services are missing", "regexp is missing"})
    if (!WriteString(t, w, what)) return false;
  return NextName(t, w, origin, "replacement is not a name") && AtEnd(t);
}

// TLSA and SMIMEA: usage, selector, matching type, the data in hex.
bool ReadTlsa(Tokens& t, WireOut& w) {
  uint64_t v;
  for (const char* what : {"usage is not a number of 0 to 255", "selector is not a number of 0 to 255",
                           "matching type is not a number of 0 to 255"}) {
    if (!NextNumber(t, 255, &v, what)) return false;
    w.u8(static_cast<unsigned>(v));
  }
  // minBytes 1 requires at least one byte (two hex digits) of data.
  return RestHex(t, w, 1, "certificate data is not hex digits");
}

bool ReadSshfp(Tokens& t, WireOut& w) {
  uint64_t v;
  for (const char* what : {"algorithm is not a number of 0 to 255", "fingerprint type is not a number of 0 to 255"}) {
    if (!NextNumber(t, 255, &v, what)) return false;
    w.u8(static_cast<unsigned>(v));
  }
  return RestHex(t, w, 1, "fingerprint is not hex digits");
}

// DS and CDS.
bool ReadDs(Tokens& t, WireOut& w) {
  uint64_t v;
  // The key tag is 16 bits; algorithm and digest type are one byte each.
  if (!NextNumber(t, 65535, &v, "key tag is not a number of 0 to 65535")) return false;
  w.u16(static_cast<unsigned>(v));
  for (const char* what : {"algorithm is not a number of 0 to 255", "digest type is not a number of 0 to 255"}) {
    if (!NextNumber(t, 255, &v, what)) return false;
    w.u8(static_cast<unsigned>(v));
  }
  return RestHex(t, w, 1, "digest is not hex digits");
}

// DNSKEY and CDNSKEY.
bool ReadDnskey(Tokens& t, WireOut& w) {
  uint64_t v;
  if (!NextNumber(t, 65535, &v, "flags are not a number of 0 to 65535")) return false;
  w.u16(static_cast<unsigned>(v));
  for (const char* what : {"protocol is not a number of 0 to 255", "algorithm is not a number of 0 to 255"}) {
    if (!NextNumber(t, 255, &v, what)) return false;
    w.u8(static_cast<unsigned>(v));
  }
  // The key must be non-empty base64, possibly split across several tokens.
  return RestBase64(t, w, "public key is not base64");
}

bool ReadHinfo(Tokens& t, WireOut& w) {
  return WriteString(t, w, "cpu is missing") && WriteString(t, w, "os is missing") && AtEnd(t);
}

// --- LOC (RFC 1876) ---

// A decimal number with at most `decimals` digits after a point, scaled by 10^decimals; an
// optional "m" after it when allowM. False when it is none or passes max (scaled).
bool ParseScaled(const char* s, size_t len, int decimals, bool allowM, uint64_t max, uint64_t* out) {
  // "12.5m" with decimals 2 strips the "m", reads 12, then 5 (v=125, frac=1), and is scaled to
  // 1250. "12." gives 1200 and ".5" gives 50. A bare "." fails because it has no digits.
  if (allowM && len > 0 && (s[len - 1] == 'm' || s[len - 1] == 'M')) --len;
  size_t i = 0;
  uint64_t v = 0;
  bool digits = false;
  while (i < len && IsDigit(s[i])) {
    v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
    digits = true;
    if (v > max) return false;
  }
  int frac = 0;
  if (i < len && s[i] == '.') {
    ++i;
    while (i < len && IsDigit(s[i])) {
      if (++frac > decimals) return false;
      v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
      digits = true;
    }
  }
  if (i != len || !digits) return false;
  for (; frac < decimals; ++frac) v *= 10;
  if (v > max) return false;
  *out = v;
  return true;
}

// Size and precision in centimetres as the mantissa and exponent byte.
uint8_t PrecisionByte(uint64_t cm) {
  int exponent = 0;
  uint64_t power = 1;
  // Finds the largest power of ten that is at most cm, up to 10^9. The default 100 cm gives power
  // 100, exponent 2 and mantissa 1, which is 0x12. 2500 cm gives 0x23, dropping the remaining 500
  // cm. 0 cm gives 0x00.
  while (exponent < 9 && cm >= power * 10) {
    power *= 10;
    ++exponent;
  }
  uint64_t mantissa = cm / power;
  // The cap only matters above 9e9 cm, which is more than ParseScaled lets through.
  if (mantissa > 9) mantissa = 9;
  return static_cast<uint8_t>(mantissa << 4 | static_cast<uint64_t>(exponent));
}

// Degrees [minutes [seconds]] hemisphere, as thousandths of an arc second from the equator or
// the prime meridian.
bool ReadAngle(Tokens& t, uint64_t maxDegrees, char positive, char negative, uint32_t* out, const char* what) {
  uint64_t parts[3] = {0, 0, 0};
  int count = 0;
  for (;;) {
    if (!t.next() || t.quoted) return t.Fail(what);
    // Adding 32 turns an uppercase letter into its lowercase form, so "n" and "N" are both
    // accepted. At least one number must come before the letter.
    if (t.len == 1 && (t.buf[0] == positive || t.buf[0] == positive + 32 || t.buf[0] == negative ||
                       t.buf[0] == negative + 32)) {
      if (count == 0) return t.Fail(what);
      break;
    }
    if (count == 3) return t.Fail(what);
    // Degrees are bounded by maxDegrees and minutes by 59. Seconds may have up to three decimals
    // and are scaled to thousandths, so "43.528" becomes 43528 and "59.9999" fails.
    bool good = count < 2 ? ParseNumber(t.buf, t.len, count == 0 ? maxDegrees : 59, &parts[count])
                          : ParseScaled(t.buf, t.len, 3, false, 59999, &parts[count]);
    if (!good) return t.Fail(what);
    ++count;
  }
  // t.buf still holds the hemisphere token that ended the loop.
  const bool south = t.buf[0] == negative || t.buf[0] == negative + 32;
  uint64_t thousandths = count == 3 ? parts[2] : 0;
  thousandths += (parts[0] * 3600 + parts[1] * 60) * 1000;
  // Refuses a total past the pole or the antimeridian, such as "90 0 1 N".
  if (thousandths > maxDegrees * 3600 * 1000) return t.Fail(what);
  const uint64_t equator = 1ull << 31;
  *out = static_cast<uint32_t>(south ? equator - thousandths : equator + thousandths);
  return true;
}

bool ReadLoc(Tokens& t, WireOut& w) {
  uint32_t latitude, longitude;
  if (!ReadAngle(t, 90, 'N', 'S', &latitude, "latitude is not degrees [minutes [seconds]] N or S")) return false;
  if (!ReadAngle(t, 180, 'E', 'W', &longitude, "longitude is not degrees [minutes [seconds]] E or W")) return false;
  if (!t.next() || t.quoted || t.len == 0) return t.Fail("altitude is missing");
  bool below = t.buf[0] == '-';
  uint64_t cm;
  const char* altitudeError = "altitude is not metres from -100000.00 to 42849672.95";
  // Metres with two decimals, taken as centimetres, with an optional "m". Below zero the bound is
  // 10000000 cm, so 10000000 - cm cannot go negative. Above it the bound is 4284967295 cm, so
  // 10000000 + cm still fits 32 bits. "-50.5m" gives 5050 cm and an altitude of 9994950.
  if (!ParseScaled(t.buf + (below ? 1 : 0), t.len - (below ? 1 : 0), 2, true, below ? 10000000 : 4284967295ull, &cm))
    return t.Fail(altitudeError);
  uint32_t altitude = static_cast<uint32_t>(below ? 10000000 - cm : 10000000 + cm);
  if (!below && cm > 4284967295ull) return t.Fail(altitudeError);
  uint64_t precision[3] = {100, 1000000, 1000};  // 1 m, 10000 m, 10 m
  const char* names[3] = {"size is not metres up to 90000000.00", "horizontal precision is not metres up to 90000000.00",
                          "vertical precision is not metres up to 90000000.00"};
  // Precisions are optional, in the order size, horizontal, vertical. Any left out keep these
  // defaults, and a fourth value fails at AtEnd.
  for (int i = 0; i < 3 && t.more(); ++i) {
    if (!t.next() || t.quoted || !ParseScaled(t.buf, t.len, 2, true, 9000000000ull, &precision[i]))
      return t.Fail(names[i]);
  }
  if (!AtEnd(t)) return false;
  // Nothing is written until every field has been read. The version byte 0 is followed by the
  // three precision bytes and then the three 32-bit values.
  w.u8(0);
  for (uint64_t p : precision) w.u8(PrecisionByte(p));
  w.u32(latitude);
  w.u32(longitude);
  w.u32(altitude);
  return true;
}

// --- SVCB and HTTPS (RFC 9460) ---

struct SvcKeyName {
  uint16_t key;
  const char* name;
};
constexpr SvcKeyName kSvcKeys[] = {{0, "mandatory"}, {1, "alpn"},    {2, "no-default-alpn"}, {3, "port"},
                                   {4, "ipv4hint"},  {5, "ech"},     {6, "ipv6hint"},        {7, "dohpath"},
                                   {8, "ohttp"}};

// An exact table name wins. Otherwise "keyNNNNN" up to 65535 is accepted, so "key1" and "alpn"
// both give 1. "key0" is accepted but "key007" is refused.
int SvcKey(const char* s, size_t len) {
  for (const SvcKeyName& k : kSvcKeys)
    if (std::strlen(k.name) == len && std::strncmp(k.name, s, len) == 0) return k.key;
  uint64_t v;
  if (len > 3 && std::strncmp(s, "key", 3) == 0 && ParseNumber(s + 3, len - 3, 65535, &v)) {
    if (len > 4 && s[3] == '0') return -1;  // no leading zeros
    return static_cast<int>(v);
  }
  return -1;
}

struct SvcParam {
  uint16_t key;
  // Offsets rather than pointers, into the WireOut over the scratch buffer.
  size_t at;   // offset of its value in the scratch area
  size_t len;
};

// The comma-separated items of value[0 .. len), in place: calls item(text, length) for each.
template <typename Item>
bool ForEachItem(const char* value, size_t len, Item item) {
  size_t start = 0;
  // Running i up to len handles the last item. Leading, trailing or doubled commas, and an empty
  // value, all fail.
  for (size_t i = 0; i <= len; ++i) {
    if (i == len || value[i] == ',') {
      if (i == start) return false;  // an empty item
      if (!item(value + start, i - start)) return false;
      start = i + 1;
    }
  }
  return true;
}

bool SvcValue(uint16_t key, const char* value, size_t len, bool hasValue, WireOut& w) {
  switch (key) {
    case 0:  // mandatory: key names, sorted on the wire
    {
      // At most 64 keys. The listed keys are sorted and duplicates refused, so
      // "mandatory=port,alpn" writes 0x0001 and then 0x0003.
      uint16_t keys[64];
      size_t n = 0;
      bool good = hasValue && ForEachItem(value, len, [&](const char* s, size_t l) {
        int k = SvcKey(s, l);
        // k <= 0 refuses unknown names (-1) and mandatory itself (0).
        if (k <= 0 || n == 64) return false;  // "mandatory" may not list itself
        keys[n++] = static_cast<uint16_t>(k);
        return true;
      });
      if (!good) return false;
      std::sort(keys, keys + n);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0 && keys[i] == keys[i - 1]) return false;
        w.u16(keys[i]);
      }
      return true;
    }
    case 1:  // alpn: protocol ids, each a character string
      return hasValue && ForEachItem(value, len, [&](const char* s, size_t l) {
        if (l > 255) return false;
        w.u8(static_cast<unsigned>(l));
        w.bytes(s, l);
        return true;
      });
    case 2:  // no-default-alpn: no value
      // "no-default-alpn=" counts as having a value and fails.
      return !hasValue;
    case 3: {
      uint64_t port;
      if (!hasValue || !ParseNumber(value, len, 65535, &port)) return false;
      w.u16(static_cast<unsigned>(port));
      return true;
    }
    case 4:
    case 6:
      return hasValue && ForEachItem(value, len, [&](const char* s, size_t l) {
        // Each item is copied to a NUL-terminated buffer because items are not terminated in
        // place. The address goes out as 4 bytes for key 4 or 16 bytes for key 6.
        char text[64];
        if (l >= sizeof(text)) return false;
        std::memcpy(text, s, l);
        text[l] = '\0';
        uint8_t address[16];
        if (inet_pton(key == 4 ? AF_INET : AF_INET6, text, address) != 1) return false;
        w.bytes(address, key == 4 ? 4 : 16);
        return true;
      });
    case 5:  // ech: base64
      return hasValue && len > 0 && WriteBase64(w, value, len);
    default:  // dohpath, ohttp and keyNNNNN: the value's bytes as they stand
      // Without a value, len is 0 and nothing is written: the parameter is present with an empty
      // value.
      w.bytes(value, len);
      return true;
  }
}

bool ReadSvcb(Tokens& t, WireOut& w, const char* origin) {
  uint64_t priority;
  if (!NextNumber(t, 65535, &priority, "priority is not a number of 0 to 65535")) return false;
  w.u16(static_cast<unsigned>(priority));
  if (!NextName(t, w, origin, "target is not a name")) return false;
  // Each parameter's wire value goes to a scratch area first: the wire lists them by key.
  uint8_t* const scratch = ThreadBuffer<uint8_t, kDnsMaxRdata, 1>();
  WireOut values(scratch, kDnsMaxRdata);
  SvcParam params[64];
  size_t count = 0;
  while (t.more()) {
    const char* p = t.p;
    const char* keyEnd = p;
    while (*keyEnd && !IsBlank(*keyEnd) && *keyEnd != '=') ++keyEnd;
    int key = SvcKey(p, static_cast<size_t>(keyEnd - p));
    if (key < 0) return t.Fail("a SvcParam key that is not known (mandatory, alpn, ..., keyNNNNN)");
    bool hasValue = *keyEnd == '=';
    const char* value = "";
    size_t valueLen = 0;
    t.p = keyEnd;
    if (hasValue) {
      t.p = keyEnd + 1;
      // "key=" followed by a blank or the end is an empty value, while hasValue stays true.
      if (*t.p == '\0' || IsBlank(*t.p)) {
        // "key=" with nothing after it: an empty value
        t.len = 0;
        t.buf[0] = '\0';
      } else if (!t.next()) {
        return false;
      }
      value = t.buf;
      valueLen = t.len;
    }
    // Keeps the cursor past blanks so that more() ends the loop at the end of the text.
    t.p = SkipBlanks(t.p);
    if (count == 64) return t.Fail("more than 64 SvcParams");
    // Keys are compared by number, so "alpn=h2 key1=h3" is also caught.
    for (size_t i = 0; i < count; ++i)
      if (params[i].key == key) return t.Fail("a SvcParam key given twice");
    size_t at = values.pos();
    // An overflow of the scratch area is reported with the same message as a bad value.
    if (!SvcValue(static_cast<uint16_t>(key), value, valueLen, hasValue, values) || !values.ok())
      return t.Fail("a SvcParam value that its key does not allow");
    params[count++] = SvcParam{static_cast<uint16_t>(key), at, values.pos() - at};
  }
  // Keys are unique, so this order is fully determined. Each length fits 16 bits because the
  // scratch area is capped at kDnsMaxRdata.
  std::sort(params, params + count, [](const SvcParam& a, const SvcParam& b) { return a.key < b.key; });
  for (size_t i = 0; i < count; ++i) {
    w.u16(params[i].key);
    w.u16(static_cast<unsigned>(params[i].len));
    w.bytes(values.at(params[i].at), params[i].len);
  }
  return true;
}

// --- Generic form (RFC 3597) ---

bool ReadGeneric(Tokens& t, WireOut& w) {
  // Skips the "\#" token, which dns_rdata_is_generic has already confirmed.
  t.next();  // "\#"
  uint64_t length;
  if (!NextNumber(t, kDnsMaxRdata, &length, "generic data length is not a number of 0 to 65535")) return false;
  size_t start = w.pos();
  // minBytes 0 lets "\# 0" stand with no hex digits.
  if (!RestHex(t, w, 0, "generic data is not hex digits")) return false;
  // Compared only while w.ok(): after an overflow pos stops short, and the caller reports that
  // overflow as data that is too long.
  if (w.ok() && w.pos() - start != length) return t.Fail("generic data length differs from the hex digits given");
  return true;
}

// Builds the record of a type that has its own constructor from generic data.
DnsRecord* FromGenericWire(const char* owner, uint16_t type, uint16_t cls, uint32_t ttl, const uint8_t* data,
                           size_t len, const char* origin, const char** reason) {
  // Names in the data, as text the constructors read back (absolute, with a final dot).
  auto readName = [&](size_t* pos, std::string* out) {
    // Each name is read from its offset in data, and pos is advanced past it. The final "." makes
    // the text absolute, so origin is not appended to it.
    char name[kDnsMaxName + 2];
    int rc = dns_read_name(len, data, name, sizeof(name), pos);
    if (rc <= 1) return false;  // an error, or the root
    *out = std::string(name) + ".";
    return true;
  };
  const char* bad = "generic data does not hold a record of its type";
  DnsRecord* rec = nullptr;
  switch (type) {
    case DNS_TYPE_A:
    case DNS_TYPE_AAAA: {
      // Data must be exactly 4 or 16 bytes. It is printed back to text for the same constructors
      // that zone-file A and AAAA lines use.
      if (len != (type == DNS_TYPE_A ? 4u : 16u)) break;
      char text[64];
      if (!inet_ntop(type == DNS_TYPE_A ? AF_INET : AF_INET6, data, text, sizeof(text))) break;
      rec = type == DNS_TYPE_A ? dns_record_new_a(owner, cls, ttl, text, origin)
                               : dns_record_new_aaaa(owner, cls, ttl, text, origin);
      break;
    }
    case DNS_TYPE_NS: case DNS_TYPE_MD: case DNS_TYPE_MF: case DNS_TYPE_CNAME:
    case DNS_TYPE_MB: case DNS_TYPE_MG: case DNS_TYPE_MR: case DNS_TYPE_PTR: {
      size_t pos = 0;
      std::string target;
      // The name must take the whole data; pos == len refuses trailing bytes.
      if (readName(&pos, &target) && pos == len)
        rec = dns_record_new_name(owner, type, cls, ttl, target.c_str(), origin);
      break;
    }
    case DNS_TYPE_MX: {
      size_t pos = 2;
      std::string exchange;
      if (len > 2 && readName(&pos, &exchange) && pos == len) {
        // The first two bytes are the preference, big-endian: 00 0A with mail.example gives "10
        // mail.example.".
        std::string text = std::to_string(data[0] << 8 | data[1]) + " " + exchange;
        rec = dns_record_new_mx(owner, cls, ttl, text.c_str(), origin);
      }
      break;
    }
    case DNS_TYPE_SOA: {
      size_t pos = 0;
      std::string mname, rname;
      // Two names, then exactly 20 bytes, which are five 32-bit big-endian numbers appended to the
      // text in order.
      if (readName(&pos, &mname) && readName(&pos, &rname) && pos + 20 == len) {
        std::string text = mname + " " + rname;
        for (int i = 0; i < 5; ++i) {
          const uint8_t* p = data + pos + 4 * i;
          text += " " + std::to_string(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
        }
        rec = dns_record_new_soa(owner, cls, ttl, text.c_str(), origin);
      }
      break;
    }
    default:
      break;
  }
  // A failed check and a null return from a constructor both produce this one message.
  if (!rec && reason) *reason = bad;
  return rec;
}

bool HoldsOwnConstructor(uint16_t type) {
  // Must list exactly the types FromGenericWire handles. A type listed here but missing there
  // would always fail in the generic form.
  switch (type) {
    case DNS_TYPE_A: case DNS_TYPE_AAAA: case DNS_TYPE_NS: case DNS_TYPE_MD: case DNS_TYPE_MF:
    case DNS_TYPE_CNAME: case DNS_TYPE_MB: case DNS_TYPE_MG: case DNS_TYPE_MR: case DNS_TYPE_PTR:
    case DNS_TYPE_MX: case DNS_TYPE_SOA:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool dns_rdata_is_generic(const char* text) {
  if (!text) return false;
  text = SkipBlanks(text);
  // "\#4" is not the generic form; a blank or the end must follow "\#".
  return text[0] == '\\' && text[1] == '#' && (text[2] == '\0' || IsBlank(text[2]));
}

bool dns_rdata_reads_type(uint16_t type) {
  // Keep this list equal to the switch in dns_rdata_from_text.
  switch (type) {
    case DNS_TYPE_TXT: case 99 /* SPF */: case DNS_TYPE_HINFO: case 33 /* SRV */: case 35 /* NAPTR */:
    case 257 /* CAA */: case 256 /* URI */: case 52 /* TLSA */: case 53 /* SMIMEA */: case 44 /* SSHFP */:
    case 43 /* DS */: case 59 /* CDS */: case 48 /* DNSKEY */: case 60 /* CDNSKEY */: case 29 /* LOC */:
    case 64 /* SVCB */: case 65 /* HTTPS */:
      return true;
    default:
      return false;
  }
}

int dns_rdata_from_text(uint16_t type, const char* text, const char* origin, uint8_t* out, size_t outSize,
                        const char** reason) {
  if (reason) *reason = nullptr;
  if (!text || !out) {
    if (reason) *reason = "no data";
    return -1;
  }
  WireOut w(out, outSize);
  Tokens t(text);
  bool good;
  // The generic form is checked before the type switch, so "\#" also works for types that have a
  // presentation reader.
  if (dns_rdata_is_generic(text)) {
    good = !dns_rr_type_is_meta(type) ? ReadGeneric(t, w) : t.Fail("a meta type holds no records");
  } else {
    switch (type) {
      case DNS_TYPE_TXT: case 99: good = ReadStrings(t, w); break;
      case DNS_TYPE_HINFO: good = ReadHinfo(t, w); break;
      case 33: good = ReadSrv(t, w, origin); break;
      case 35: good = ReadNaptr(t, w, origin); break;
      case 257: good = ReadCaa(t, w); break;
      case 256: good = ReadUri(t, w); break;
      case 52: case 53: good = ReadTlsa(t, w); break;
      case 44: good = ReadSshfp(t, w); break;
      case 43: case 59: good = ReadDs(t, w); break;
      case 48: case 60: good = ReadDnskey(t, w); break;
      case 29: good = ReadLoc(t, w); break;
      case 64: case 65: good = ReadSvcb(t, w, origin); break;
      default:
        good = t.Fail(dns_rr_type_is_meta(type) ? "a meta type holds no records"
                                                : "data of this type is read only in the generic form \\# length hex");
    }
  }
  // A reader can finish with true after a dropped write, because the failure only shows in w.ok().
  if (good && !w.ok()) good = t.Fail("data longer than 65535 bytes");
  if (!good) {
    // Falls back to a plain message when a reader failed without calling Fail.
    if (reason) *reason = t.reason ? t.reason : "data not valid for its type";
    return -1;
  }
  // Fits an int because WireOut caps the length at 65535.
  return static_cast<int>(w.pos());
}

DnsRecord* dns_record_new_text(const char* owner, uint16_t type, uint16_t cls, uint32_t ttl, const char* data,
                               const char* origin, const char** reason) {
  if (reason) *reason = nullptr;
  // This is the same buffer on every call in this thread, so it is overwritten by the next call.
  uint8_t* const wire = ThreadBuffer<uint8_t, kDnsMaxRdata, 2>();
  int len = dns_rdata_from_text(type, data, origin, wire, kDnsMaxRdata, reason);
  if (len < 0) return nullptr;
  // A null data has already failed above with "no data".
  if (dns_rdata_is_generic(data) && HoldsOwnConstructor(type))
    return FromGenericWire(owner, type, cls, ttl, wire, static_cast<size_t>(len), origin, reason);
  DnsRecord* rec = dns_record_new_rdata(owner, type, cls, ttl, wire, static_cast<size_t>(len), origin);
  // dns_rdata_from_text has already accepted the data, so a null record here is put down to the
  // owner.
  if (!rec && reason) *reason = "owner is not a name";
  return rec;
}
