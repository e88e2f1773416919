// The line formats of the domain lists, one line (or one item of a settings text) at a time:
//   plain names          ads.example.com          the name and every name below it (as always;
//                                                 a final dot is dropped)
//                        .example.com             only the names below example.com (as always)
//                        *.example.com            the same as .example.com
//   hosts lines          0.0.0.0 ads.example.com tracker.example.com   # a comment
//                        only the null and loopback addresses (0.0.0.0, 127.x.x.x, ::, ::1) block;
//                        lines with other addresses, and local host names (localhost,
//                        broadcasthost, ip6-loopback ...) are skipped
//   adblock domain rules ||ads.example.com^       the name and every name below it
//                        ||ads.example.com^$important   not undone by an exception
//                        @@||good.example.com^    an exception: the name and the names below it
//                                                 are not denied by the denied lists of the same
//                                                 list (the global one, or the group's)
//   comments and blanks  # ..., ! ..., [Adblock Plus 2.0], empty lines
// Everything else an adblock list holds (rules with paths or patterns, options that are not about
// DNS, cosmetic rules, regular expressions, address rules) is skipped and counted by why.
//
// Pure functions and a plain counter struct: no state, no locks, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Why a line (or a name of a hosts line) gave no entry.
enum class ListSkip : uint8_t {
  kLocalName,      // "localhost" and the other names of the machine itself in a hosts file
  kOtherAddress,   // a hosts line with an address other than a null or loopback one
  kAdblockPath,    // an adblock rule for a path or a pattern, not a whole name
  kAdblockOption,  // an adblock rule with an option that is not about DNS ($third-party, $script ...)
  kAdblockOther,   // other adblock syntax: cosmetic rules (##), regular expressions, address rules
  kNotName,        // characters no name holds, or several words
  kTooLong,        // a name longer than 255 characters, or a line longer than 4095
  kException,      // an exception rule in an allowed list (exceptions undo denied names only)
  kCount
};
constexpr size_t kListSkipKinds = static_cast<size_t>(ListSkip::kCount);

// "local host name", "address other than null or loopback", ...
const char* ListSkipText(ListSkip why);
// "local_name", "other_address", ... (metric labels and JSON keys)
const char* ListSkipKey(ListSkip why);

// What a list's last reading of its lines gave.
struct ListLineCounts {
  uint64_t lines = 0;       // lines (or items of a settings text) read
  uint64_t names = 0;       // names taken (also when the list held them already)
  uint64_t exceptions = 0;  // exception names taken
  uint64_t comments = 0;    // comment and blank lines
  uint64_t skipped[kListSkipKinds] = {};

  uint64_t Skipped() const;
  void Add(const ListLineCounts& other);
};

// Flags of a name that a line gives.
enum ListNameFlag : unsigned {
  kListNameException = 1,  // @@||name^
  kListNameImportant = 2,  // ||name^$important
};

enum class ListLineKind { kBlank, kComment, kNames, kSkipped };

// Receives the names of a line: views into the line ("*.x" arrives as ".x").
class ListNameSink {
 public:
  virtual void Name(std::string_view name, unsigned flags) = 0;

 protected:
  ~ListNameSink() = default;
};

// Reads one line (without its line feed; blanks around it and a "\r" at the end are ignored).
// kNames: the names went to the sink (the local host names of a hosts line with other names are
// left out silently). kSkipped: *why says why the line gave none.
ListLineKind ReadListLine(std::string_view line, ListNameSink& sink, ListSkip* why);

// True when a line of a settings text or a fetched document is cut at "," into items (a line of
// plain names, as always); false for lines taken whole (comments, adblock rules, whose options
// and cosmetic rules hold commas).
bool SplitListLineAtCommas(std::string_view line);

// True for the texts "0.0.0.0", "127.x.x.x", "::", "::1" (the addresses of a hosts line that
// block), false for other addresses. *isAddress says whether the text is an address at all.
bool IsBlockingHostsAddress(std::string_view text, bool* isAddress);
