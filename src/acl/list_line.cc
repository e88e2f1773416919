/*
 * Classifies one list line and extracts its domain names. ReadListLine trims the line, sorts out
 * blanks and comments, and sends adblock rules to ReadAdblockRule. Everything else is read as a
 * hosts line (a blocking address followed by names) or as one plain name, and CheckName normalises
 * and vets every name before it reaches the sink. A skipped line reports a ListSkip reason, which
 * ListSkipText and ListSkipKey render and ListLineCounts tallies. SplitListLineAtCommas separately
 * decides whether a settings line is first cut into items; names given to the sink are views into
 * the caller's line.
 */
#include "acl/list_line.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The limit is checked after "*." has been cut to "." and a final dot removed.
constexpr size_t kMaxName = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The next blank-separated field of s from *at, or an empty view at the end.
std::string_view NextField(std::string_view s, size_t* at) {
  size_t i = *at;
  while (i < s.size() && IsBlank(s[i])) ++i;
  size_t start = i;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  *at = i;
  return s.substr(start, i - start);
}

// Only a is folded to lower case, so b must already be lower case: EqualsNoCase("LocalHost",
// "localhost") is true, but a capital letter in b never matches.
bool EqualsNoCase(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// The names a hosts file gives the machine itself; never blocked from a hosts list.
bool IsLocalName(std::string_view name) {
  static const char* const kLocal[] = {"localhost",       "localhost.localdomain", "local",
                                       "localdomain",     "broadcasthost",         "ip6-localhost",
                                       "ip6-loopback",    "ip6-localnet",          "ip6-mcastprefix",
                                       "ip6-allnodes",    "ip6-allrouters",        "ip6-allhosts",
                                       "0.0.0.0"};
  for (const char* l : kLocal)
    if (EqualsNoCase(name, l)) return true;
  return false;
}

// A cosmetic (element hiding or scriptlet) rule of an adblock list: "##", "#@#", "#?#", "#$#", "#%#".
bool IsCosmeticRule(std::string_view line) {
  // Each "#" is tried in turn, so in "a#b##c" the marker is found at the second "#"; a "#" in the
  // last position cannot start a marker, and the scan ends there.
  for (size_t i = line.find('#'); i != std::string_view::npos && i + 1 < line.size(); i = line.find('#', i + 1)) {
    char c = line[i + 1];
    if (c == '#') return true;
    if ((c == '@' || c == '?' || c == '$' || c == '%') && i + 2 < line.size() && line[i + 2] == '#') return true;
  }
  return false;
}

// A name as a list holds it: "*.x" becomes ".x", a final dot is dropped; 1 to 255 characters of
// none of the characters that never appear in a question name. True when taken (*out set), else
// false with why not.
bool CheckName(std::string_view name, std::string_view* out, ListSkip* why) {
  // Only a leading "*." is rewritten: "*.x.com" becomes ".x.com", keeping the dot that means only
  // the names below it; a "*" anywhere else is refused below as a pattern.
  if (name.size() >= 2 && name[0] == '*' && name[1] == '.') name.remove_prefix(1);
  // A final dot ("example.com.") is the root: questions are looked up without theirs.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Both tests come after the cuts: "*." and "." end up empty, and ".." ends up as "."; each is
  // not a name.
  if (name.empty() || name == ".") {
    *why = ListSkip::kNotName;
    return false;
  }
  // Length is measured after the cuts, so a 256-character name that ends in a dot is taken as 255
  // characters.
  if (name.size() > kMaxName) {
    *why = ListSkip::kTooLong;
    return false;
  }
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Control characters, space and DEL refuse the name; bytes from 0x80 up pass, so non-ASCII
    // names are kept as given.
    if (c <= 0x20 || c == 0x7F) {
      *why = ListSkip::kNotName;
      return false;
    }
    // Characters of adblock syntax get their own reasons, so the counts tell patterns from other
    // rules; the rest are characters that no name holds.
    switch (c) {
      case '*':
      case '/':
        *why = ListSkip::kAdblockPath;
        return false;
      case '|':
      case '^':
      case '$':
        *why = ListSkip::kAdblockOther;
        return false;
      case '#':
      case '!':
      case '@':
      case ',':
      case '[':
      case ']':
      case '(':
      case ')':
      case '=':
      case '"':
      case '\'':
      case '<':
      case '>':
      case '?':
      case '&':
      case ';':
      case ':':
      case '\\':
      case '{':
      case '}':
      case '~':
      case '%':
        *why = ListSkip::kNotName;
        return false;
      default:
        break;
    }
  }
  *out = name;
  return true;
}

// "||name^", "||name^$options", "@@||name^" (line already trimmed).
ListLineKind ReadAdblockRule(std::string_view rule, ListNameSink& sink, ListSkip* why) {
  unsigned flags = 0;
  // "@@" is taken off first, so "@@||x^" becomes an exception rule, while "@@x" without "||" is
  // skipped as other adblock syntax.
  if (rule.substr(0, 2) == "@@") {
    flags |= kListNameException;
    rule.remove_prefix(2);
  }
  if (rule.substr(0, 2) != "||") {
    *why = ListSkip::kAdblockOther;
    return ListLineKind::kSkipped;
  }
  rule.remove_prefix(2);
  std::string_view options;
  // Options are cut at the first "$" before the end of the name is sought, so "||x.com^$important"
  // gives the domain "x.com" and the options "important".
  size_t dollar = rule.find('$');
  if (dollar != std::string_view::npos) {
    options = rule.substr(dollar + 1);
    rule = rule.substr(0, dollar);
  }
  // A leading "*." is stepped over in the search, or its "*" would end the name at once:
  // "||*.ads.com^" gives the domain "*.ads.com" and the rest "^", and CheckName then makes it
  // ".ads.com".
  size_t from = rule.substr(0, 2) == "*." ? 2 : 0;
  size_t end = rule.find_first_of("^/*|:", from);
  if (end == std::string_view::npos) end = rule.size();
  std::string_view domain = rule.substr(0, end), rest = rule.substr(end);
  // What may follow the name: nothing, the separator "^", or "^|" / "|" (the end of the address).
  if (!(rest.empty() || rest == "^" || rest == "^|" || rest == "|")) {
    *why = ListSkip::kAdblockPath;
    return ListLineKind::kSkipped;
  }
  // Every option must be one that is harmless for a name: one other option, such as "third-party",
  // skips the whole rule. Empty options, from "$,important" or a trailing comma, are passed over.
  while (!options.empty()) {
    size_t comma = options.find(',');
    std::string_view option = Trim(options.substr(0, comma));
    // With no comma left, the rest is emptied, so the loop ends after the last option.
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
    if (option.empty() || EqualsNoCase(option, "all") || EqualsNoCase(option, "document") ||
        EqualsNoCase(option, "doc"))
      continue;  // the whole site: for a name, what the rule means anyway
    if (EqualsNoCase(option, "important")) {
      flags |= kListNameImportant;
      continue;
    }
    *why = ListSkip::kAdblockOption;
    return ListLineKind::kSkipped;
  }
  std::string_view name;
  if (!CheckName(domain, &name, why)) {
    // A rule with no domain at all, such as "||^", counts as other adblock syntax rather than as a
    // bad name.
    if (*why == ListSkip::kNotName && domain.empty()) *why = ListSkip::kAdblockOther;
    return ListLineKind::kSkipped;
  }
  // The name is a view into the caller's line, and the flags carry the exception and important
  // marks, both of which may be set together.
  sink.Name(name, flags);
  return ListLineKind::kNames;
}

}  // namespace

// kCount and any value outside the enum fall through to "?".
const char* ListSkipText(ListSkip why) {
  switch (why) {
    case ListSkip::kLocalName: return "local host name";
    case ListSkip::kOtherAddress: return "hosts line with an address other than a null or loopback one";
    case ListSkip::kAdblockPath: return "adblock rule for a path or a pattern, not a name";
    case ListSkip::kAdblockOption: return "adblock rule with an option that is not about DNS";
    case ListSkip::kAdblockOther: return "adblock syntax that names no domain (cosmetic, regular expression, address)";
    case ListSkip::kNotName: return "not a name";
    case ListSkip::kTooLong: return "name longer than 255 characters or line longer than 4095";
    case ListSkip::kException: return "exception rule in an allowed list";
    case ListSkip::kCount: break;
  }
  return "?";
}

// These keys are fixed strings that label metrics and JSON keys; out-of-range values give "?", as
// with the texts.
const char* ListSkipKey(ListSkip why) {
  switch (why) {
    case ListSkip::kLocalName: return "local_name";
    case ListSkip::kOtherAddress: return "other_address";
    case ListSkip::kAdblockPath: return "adblock_path";
    case ListSkip::kAdblockOption: return "adblock_option";
    case ListSkip::kAdblockOther: return "adblock_other";
    case ListSkip::kNotName: return "not_a_name";
    case ListSkip::kTooLong: return "too_long";
    case ListSkip::kException: return "exception_in_allowed_list";
    case ListSkip::kCount: break;
  }
  return "?";
}

// The sum of the counters kept for each reason.
uint64_t ListLineCounts::Skipped() const {
  uint64_t n = 0;
  for (uint64_t s : skipped) n += s;
  return n;
}

// The fields are added one by one, and the skipped counters reason by reason.
void ListLineCounts::Add(const ListLineCounts& o) {
  lines += o.lines;
  names += o.names;
  exceptions += o.exceptions;
  comments += o.comments;
  for (size_t i = 0; i < kListSkipKinds; ++i) skipped[i] += o.skipped[i];
}

bool IsBlockingHostsAddress(std::string_view text, bool* isAddress) {
  *isAddress = false;
  // A zone suffix such as "%lo0" in "fe80::1%lo0" is dropped before parsing; without a "%", substr
  // keeps the whole text.
  size_t percent = text.find('%');  // fe80::1%lo0
  std::string_view address = text.substr(0, percent);
  // The copy needs room for its terminator, so a text of INET6_ADDRSTRLEN characters or more is
  // not an address, and neither is an empty one.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
  char copy[INET6_ADDRSTRLEN];
  std::memcpy(copy, address.data(), address.size());
  copy[address.size()] = '\0';
  unsigned char bytes[16];
  if (inet_pton(AF_INET, copy, bytes) == 1) {
    *isAddress = true;
    return bytes[0] == 127 || (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0);
  }
  if (inet_pton(AF_INET6, copy, bytes) == 1) {
    *isAddress = true;
    static const unsigned char kZero[16] = {};
    // An IPv6 address blocks only when it is :: or ::1, that is, the first 15 bytes are zero and
    // the last is 0 or 1; "::2" is an address that does not block.
    if (std::memcmp(bytes, kZero, 15) != 0) return false;
    return bytes[15] == 0 || bytes[15] == 1;
  }
  return false;
}

// Refuses to split anything that ReadListLine would read as a comment or an adblock rule, since
// commas there belong to options or selectors: "a.com, b.com" is split, "||a.com^$doc,important"
// is not.
bool SplitListLineAtCommas(std::string_view line) {
  line = Trim(line);
  if (line.empty()) return false;
  char first = line.front();
  if (first == '#' || first == '!' || first == '[' || first == '|' || first == '@' || first == '/') return false;
  if (line.find_first_of("^$|") != std::string_view::npos) return false;
  return !IsCosmeticRule(line);
}

ListLineKind ReadListLine(std::string_view line, ListNameSink& sink, ListSkip* why) {
  line = Trim(line);
  if (line.empty()) return ListLineKind::kBlank;
  const char first = line.front();
  if (first == '#' || first == '!') return ListLineKind::kComment;
  // Only a line both opened and closed by brackets is a comment; "[x" goes on to the tests below.
  if (first == '[' && line.back() == ']') return ListLineKind::kComment;  // [Adblock Plus 2.0]
  if (line.substr(0, 2) == "||" || line.substr(0, 2) == "@@") return ReadAdblockRule(line, sink, why);
  if (first == '|' || first == '/' || IsCosmeticRule(line)) {
    *why = ListSkip::kAdblockOther;
    return ListLineKind::kSkipped;
  }
  size_t at = 0;
  std::string_view field = NextField(line, &at);
  bool isAddress = false;
  // Only a first field holding ':' or starting with a digit is tried as an address. "3com.com" and
  // "1.2.3.4.example" fail the parse, so isAddress stays false, and they fall through to the
  // plain-name path.
  if (field.size() < INET6_ADDRSTRLEN && (field.find(':') != std::string_view::npos ||
                                          (field.front() >= '0' && field.front() <= '9'))) {
    bool blocking = IsBlockingHostsAddress(field, &isAddress);
    if (isAddress) {
      if (!blocking) {
        *why = ListSkip::kOtherAddress;
        return ListLineKind::kSkipped;
      }
      bool any = false, anySkip = false;
      // Hosts after the address are read up to the end or to a field starting with "#", so a
      // trailing comment ends the names.
      for (std::string_view host = NextField(line, &at); !host.empty() && host.front() != '#';
           host = NextField(line, &at)) {
        std::string_view name;
        ListSkip hostWhy = ListSkip::kNotName;
        if (IsLocalName(host)) {
          hostWhy = ListSkip::kLocalName;
        } else if (CheckName(host, &name, &hostWhy)) {
          sink.Name(name, 0);
          any = true;
          continue;
        }
        // The reason of the first refused host is kept, so a line whose hosts all fail reports why
        // its first one did.
        if (!anySkip) *why = hostWhy;
        anySkip = true;
      }
      // One accepted name makes the whole line kNames; the refused hosts beside it are not
      // counted.
      if (any) return ListLineKind::kNames;
      if (!anySkip) *why = ListSkip::kNotName;  // an address and no name
      return ListLineKind::kSkipped;
    }
  }
  // A plain name, perhaps followed by a comment.
  size_t rest = at;
  // A plain name must stand alone: any second field that does not start with "#", as in "a.com
  // b.com", makes the line several words.
  std::string_view next = NextField(line, &rest);
  if (!next.empty() && next.front() != '#') {
    *why = ListSkip::kNotName;
    return ListLineKind::kSkipped;
  }
  std::string_view name;
  if (!CheckName(field, &name, why)) return ListLineKind::kSkipped;
  sink.Name(name, 0);
  return ListLineKind::kNames;
}
