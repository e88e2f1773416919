// The list line formats: what each line of a plain, hosts or adblock list turns into, and what a
// whole document gives (counts, line numbers, commas), whatever the pieces it arrives in.
#include "acl/list_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl/list_contents.h"

namespace {

// Flattens each reported name and its flags into one string, so a case can list the expected names
// with their marks as plain text.
struct Collect : ListNameSink {
  std::vector<std::string> names;
  void Name(std::string_view name, unsigned flags) override {
    std::string n(name);
    // The exception mark is added first and the important mark goes in front of it, so a name with
    // both flags reads "!@name".
    if (flags & kListNameException) n = "@" + n;
    if (flags & kListNameImportant) n = "!" + n;
    names.push_back(n);
  }
};

// One row of a table test: the input line, the kind ReadListLine should return, the names it
// should report in order, and for skipped lines the reason.
struct LineCase {
  const char* what;
  const char* line;
  ListLineKind kind;
  std::vector<std::string> names;  // "@" marks an exception, "!" an important name
  // Only compared when kind is kSkipped, so rows of other kinds leave it at its default.
  ListSkip why = ListSkip::kCount;  // for kSkipped
};

// Runs every row with a fresh sink, so names from one line never leak into the next row's
// expectation.
void Check(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    Collect sink;
    // ReadListLine reports its reason through this pointer; it is read only for skipped lines,
    // whose reason is what the rows check.
    ListSkip why = ListSkip::kCount;
    ListLineKind kind = ReadListLine(c.line, sink, &why);
    EXPECT_EQ(kind, c.kind) << c.what << ": " << c.line;
    EXPECT_EQ(sink.names, c.names) << c.what << ": " << c.line;
    if (c.kind == ListLineKind::kSkipped) {
      // Wrapping one side in std::string makes the check compare the key text, and a failure
      // prints readable keys instead of enum values.
      EXPECT_EQ(ListSkipKey(why), std::string(ListSkipKey(c.why))) << c.what;
    }
  }
}

// Each row sends one line through ReadListLine alone; the 255- and 256-byte rows hand over c_str()
// of temporaries, which live until the end of the full expression, so they outlast the Check call.
// A final dot is dropped and a leading "*." becomes ".", so both spellings of a name-and-below
// entry come out alike.
TEST(ListLine, PlainNames) {
  using K = ListLineKind;
  Check({
      {"a name", "ads.example.com", K::kNames, {"ads.example.com"}},
      {"capitals stay for the set to fold", "Ads.Example", K::kNames, {"Ads.Example"}},
      {"carriage return", "ads.example\r", K::kNames, {"ads.example"}},
      {"blanks around", "  ads.example\t", K::kNames, {"ads.example"}},
      {"leading dot: below only", ".example.com", K::kNames, {".example.com"}},
      {"wildcard: below only", "*.example.com", K::kNames, {".example.com"}},
      {"underscore and digits", "_dmarc.x-1.example", K::kNames, {"_dmarc.x-1.example"}},
      {"a trailing comment", "ads.example # seen in 2024", K::kNames, {"ads.example"}},
      {"a top-level domain", "zip", K::kNames, {"zip"}},
      {"a final dot", "ads.example.", K::kNames, {"ads.example"}},
      {"the root alone", ".", K::kSkipped, {}, ListSkip::kNotName},
      {"a final dot in a hosts line", "0.0.0.0 ads.example.", K::kNames, {"ads.example"}},
      {"blank line", "", K::kBlank, {}},
      {"blanks only", " \t\r", K::kBlank, {}},
      {"hash comment", "# Title: my list", K::kComment, {}},
      {"bang comment", "! Expires: 4 days", K::kComment, {}},
      {"two words", "ads.example other.example", K::kSkipped, {}, ListSkip::kNotName},
      {"a comma inside", "a.example,b.example", K::kSkipped, {}, ListSkip::kNotName},
      {"a pattern", "ads*.example", K::kSkipped, {}, ListSkip::kAdblockPath},
      {"a path", "example.com/ads", K::kSkipped, {}, ListSkip::kAdblockPath},
      {"a name of 255", std::string(255, 'a').c_str(), K::kNames, {std::string(255, 'a')}},
      {"a name of 256", std::string(256, 'a').c_str(), K::kSkipped, {}, ListSkip::kTooLong},
  });
}

// A hosts line counts only when its address is a null or loopback one; localhost-style names are
// dropped one by one, and the line is skipped as kLocalName only when no other name is left, as
// "localhost among names" shows.
TEST(ListLine, HostsLines) {
  using K = ListLineKind;
  Check({
      {"null address", "0.0.0.0 ads.example", K::kNames, {"ads.example"}},
      {"loopback", "127.0.0.1\tads.example", K::kNames, {"ads.example"}},
      {"other loopback", "127.0.0.2 ads.example", K::kNames, {"ads.example"}},
      {"IPv6 null", ":: ads.example", K::kNames, {"ads.example"}},
      {"IPv6 loopback", "::1 ads.example", K::kNames, {"ads.example"}},
      {"several names and a comment", "0.0.0.0 a.example b.example # both", K::kNames, {"a.example", "b.example"}},
      {"comment glued to the line end", "0.0.0.0 a.example #x", K::kNames, {"a.example"}},
      {"localhost header", "127.0.0.1 localhost", K::kSkipped, {}, ListSkip::kLocalName},
      {"localhost names", "::1 localhost ip6-localhost ip6-loopback", K::kSkipped, {}, ListSkip::kLocalName},
      {"localhost among names", "127.0.0.1 localhost ads.example", K::kNames, {"ads.example"}},
      {"local domain", "127.0.0.1 localhost.localdomain", K::kSkipped, {}, ListSkip::kLocalName},
      {"broadcast", "255.255.255.255 broadcasthost", K::kSkipped, {}, ListSkip::kOtherAddress},
      {"link-local with scope", "fe80::1%lo0 localhost", K::kSkipped, {}, ListSkip::kOtherAddress},
      {"a real address", "192.0.2.7 intranet.example", K::kSkipped, {}, ListSkip::kOtherAddress},
      {"null address as a name", "0.0.0.0 0.0.0.0", K::kSkipped, {}, ListSkip::kLocalName},
      {"address alone", "0.0.0.0", K::kSkipped, {}, ListSkip::kNotName},
      {"address and comment", "0.0.0.0 # nothing", K::kSkipped, {}, ListSkip::kNotName},
      {"wildcard in hosts", "0.0.0.0 *.ads.example", K::kNames, {".ads.example"}},
      {"a bad name", "0.0.0.0 ads|example", K::kSkipped, {}, ListSkip::kAdblockOther},
      {"a digit-first name is a name", "1password.example", K::kNames, {"1password.example"}},
  });
}

// Only a "||name" rule, with an optional "^" or "^|" and no options beyond important, all or
// document, gives a name; "@@" marks it an exception. Any option that narrows where the rule
// applies skips the whole rule, even alongside important.
TEST(ListLine, AdblockRules) {
  using K = ListLineKind;
  Check({
      {"domain rule", "||ads.example^", K::kNames, {"ads.example"}},
      {"without separator", "||ads.example", K::kNames, {"ads.example"}},
      {"end anchor", "||ads.example^|", K::kNames, {"ads.example"}},
      {"wildcard label", "||*.ads.example^", K::kNames, {".ads.example"}},
      {"exception", "@@||good.example^", K::kNames, {"@good.example"}},
      {"important", "||ads.example^$important", K::kNames, {"!ads.example"}},
      {"whole-site options", "||ads.example^$all,document", K::kNames, {"ads.example"}},
      {"third-party only", "||ads.example^$third-party", K::kSkipped, {}, ListSkip::kAdblockOption},
      {"resource type", "||ads.example^$script,important", K::kSkipped, {}, ListSkip::kAdblockOption},
      {"restricted to sites", "||ads.example^$domain=news.example", K::kSkipped, {}, ListSkip::kAdblockOption},
      {"a path", "||ads.example/banner/*", K::kSkipped, {}, ListSkip::kAdblockPath},
      {"a pattern", "||ads.*.example^", K::kSkipped, {}, ListSkip::kAdblockPath},
      {"a port", "||ads.example:8080^", K::kSkipped, {}, ListSkip::kAdblockPath},
      {"text after the separator", "||ads.example^banner", K::kSkipped, {}, ListSkip::kAdblockPath},
      {"exception of an address", "@@|https://good.example/", K::kSkipped, {}, ListSkip::kAdblockOther},
      {"address rule", "|https://ads.example/", K::kSkipped, {}, ListSkip::kAdblockOther},
      {"regular expression", "/ads[0-9]+\\.example/", K::kSkipped, {}, ListSkip::kAdblockOther},
      {"cosmetic rule", "news.example,blog.example##.banner", K::kSkipped, {}, ListSkip::kAdblockOther},
      {"cosmetic exception", "news.example#@#.banner", K::kSkipped, {}, ListSkip::kAdblockOther},
      {"scriptlet", "news.example#%#//scriptlet('abort')", K::kSkipped, {}, ListSkip::kAdblockOther},
      {"empty rule", "||^", K::kSkipped, {}, ListSkip::kAdblockOther},
      {"header", "[Adblock Plus 2.0]", K::kComment, {}},
      {"rule without anchors", "ads.example^", K::kSkipped, {}, ListSkip::kAdblockOther},
  });
}

// Plain-name lines may be cut at commas even when they hold none, as "a.example" shows; adblock
// rules, cosmetic rules, comments and blank lines are never cut, because their commas belong to
// options or site lists.
TEST(ListLine, CommasSplitPlainLinesOnly) {
  struct Case {
    const char* line;
    bool split;
  } cases[] = {
      {"a.example,b.example", true},        {"a.example", true},
      {"||a.example^$important,all", false}, {"@@||a.example^", false},
      {"a.example,b.example##.ad", false},   {"! a, b", false},
      {"# a, b", false},                     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitListLineAtCommas(c.line), c.split) << c.line;
}

// With piece 0 the document goes in one Feed call; otherwise it arrives in chunks of piece bytes
// with a shorter last one, so 10 bytes at piece 3 give 3, 3, 3 and 1. Finish is needed for the
// last line when the document does not end in a newline.
ListContents Read(const std::string& doc, ListDocumentReader::Mode mode, bool forDenied, size_t piece = 0) {
  ListContents out;
  ListDocumentReader reader(&out, mode, forDenied);
  if (piece == 0) {
    reader.Feed(doc.data(), doc.size());
  } else {
    for (size_t at = 0; at < doc.size(); at += piece) reader.Feed(doc.data() + at, std::min(piece, doc.size() - at));
  }
  reader.Finish();
  return out;
}

// Nine lines: two localhost lines skipped as local names, the broadcast and router lines as other
// addresses, and four names kept, with ads.example listed twice.
const char kHostsList[] =
    "# Title: test hosts\n"
    "127.0.0.1 localhost\n"
    "::1 localhost ip6-localhost\n"
    "255.255.255.255 broadcasthost\n"
    "\n"
    "0.0.0.0 ads.example\n"
    "0.0.0.0 tracker.example metrics.example # two\n"
    "192.0.2.1 router.example\n"
    "0.0.0.0 ads.example\n";  // a duplicate: counted, held once

TEST(ListDocument, HostsListCountsAndLines) {
  // Sizes 1, 3 and 7 cut lines, addresses and the CRLF-free newlines in different places; 64 cuts
  // a few lines; 0 feeds all at once. Every size must give the same result.
  for (size_t piece : {0, 1, 3, 7, 64}) {
    ListContents c = Read(kHostsList, ListDocumentReader::kLines, true, piece);
    EXPECT_EQ(c.counts.lines, 9u) << piece;
    EXPECT_EQ(c.counts.comments, 2u);
    EXPECT_EQ(c.counts.names, 4u);
    EXPECT_EQ(c.names.Size(), 3u);
    EXPECT_EQ(c.counts.skipped[static_cast<size_t>(ListSkip::kLocalName)], 2u);
    EXPECT_EQ(c.counts.skipped[static_cast<size_t>(ListSkip::kOtherAddress)], 2u);
    EXPECT_EQ(c.counts.Skipped(), 4u);
    DomainNameSet::Match m;
    // A lookup of a subdomain finds its listed parent, and origin is the 1-based line number where
    // the entry was read.
    ASSERT_TRUE(c.names.FindNameOrParent("x.metrics.example", &m));
    EXPECT_EQ(m.entry, "metrics.example");
    EXPECT_EQ(m.origin, 7u);  // its line
    ASSERT_TRUE(c.names.FindNameOrParent("ads.example", &m));
    EXPECT_EQ(m.origin, 6u);  // the first line that listed it
    // Names from skipped lines never enter the set.
    EXPECT_FALSE(c.names.MatchesNameOrParent("localhost"));
    EXPECT_FALSE(c.names.MatchesNameOrParent("router.example"));
  }
}

// How a rule is filed depends on whether the list denies or allows.
TEST(ListDocument, AdblockExceptionsAndImportantByListKind) {
  const std::string doc =
      "[Adblock Plus 2.0]\n! comment\n||ads.example^\n@@||good.ads.example^\n||bad.example^$important\n"
      "||x.example^$third-party\n";
  // For a denied list, exceptions and important names go into their own sets, and the third-party
  // rule is skipped as an option.
  ListContents denied = Read(doc, ListDocumentReader::kItems, true);
  EXPECT_TRUE(denied.names.Contains("ads.example"));
  EXPECT_TRUE(denied.exceptions.Contains("good.ads.example"));
  EXPECT_TRUE(denied.important.Contains("bad.example"));
  EXPECT_EQ(denied.counts.exceptions, 1u);
  EXPECT_EQ(denied.counts.skipped[static_cast<size_t>(ListSkip::kAdblockOption)], 1u);
  // An allowed list has no use for exceptions; its important names are names.
  ListContents allowed = Read(doc, ListDocumentReader::kItems, false);
  EXPECT_EQ(allowed.exceptions.Size(), 0u);
  EXPECT_TRUE(allowed.names.Contains("bad.example"));
  // An allowed list counts its exception rule as skipped with kException instead of storing it.
  EXPECT_EQ(allowed.counts.skipped[static_cast<size_t>(ListSkip::kException)], 1u);
}

// In item mode the first line is cut at commas, and blanks around each item are trimmed. The empty
// items after the trailing commas are not counted, so four items are counted: a, b, the rule and
// the cosmetic rule.
TEST(ListDocument, ItemsAreCutAtCommasFilesAreNot) {
  const std::string doc = "a.example, b.example,,\n||c.example^$important,all\nd.example,e.example##.ad\n";
  ListContents items = Read(doc, ListDocumentReader::kItems, true);
  EXPECT_TRUE(items.names.Contains("a.example"));
  EXPECT_TRUE(items.names.Contains("b.example"));  // the blank after the comma is not part of it
  EXPECT_TRUE(items.important.Contains("c.example"));
  EXPECT_FALSE(items.names.Contains("d.example"));  // a cosmetic rule names no domain to block
  EXPECT_EQ(items.counts.lines, 4u);                // two items, the rule, the cosmetic rule
  // In line mode the first line is one unreadable name and is skipped whole, so no plain names are
  // kept; the important rule still counts and is filed.
  ListContents lines = Read(doc, ListDocumentReader::kLines, true);
  EXPECT_EQ(lines.names.Size(), 0u);
  EXPECT_EQ(lines.important.Size(), 1u);
  EXPECT_EQ(lines.counts.lines, 3u);
}

TEST(ListDocument, OverlongLinesAreSkippedWhole) {
  // More than 5000 bytes fed in 100-byte pieces: the reader must carry one line across about fifty
  // Feed calls.
  std::string longLine = "0.0.0.0 " + std::string(5000, 'a') + ".example";
  ListContents c = Read("x.example\n" + longLine + "\ny.example", ListDocumentReader::kLines, true, 100);
  // Only x.example and y.example are kept; the long line is counted once as too long, not once per
  // piece.
  EXPECT_EQ(c.names.Size(), 2u);
  EXPECT_EQ(c.counts.skipped[static_cast<size_t>(ListSkip::kTooLong)], 1u);
  DomainNameSet::Match m;
  ASSERT_TRUE(c.names.FindNameOrParent("y.example", &m));
  EXPECT_EQ(m.origin, 3u);
}

}  // namespace
