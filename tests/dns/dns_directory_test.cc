// The domain directory: path settings, valid file names, the directory search over a name's
// suffixes, the index file lines and files, with real files in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dns/dns_directory.h"
#include "dns/zone_file.h"
#include "local_zone_support.h"

using local_zone::TempDir;
using local_zone::ZoneText;

namespace {

// Loads the zone for name; returns the code and, on success, the suffix found and the zone's
// origin and address of "www.<origin>".
struct Loaded {
  int rc;
  std::string suffix;
  std::string origin;
  int count = 0;
};

Loaded Load(DNSDirectory& dir, const std::string& name) {
  const char* cursor = name.c_str();
  DomainInfo* zone = nullptr;
  Loaded out{dir.LoadDomainInfo(&cursor, &zone), "", ""};
  if (out.rc == 0) {
    out.suffix = cursor;
    out.origin = zone->origin;
    out.count = zone->count;
    domain_info_free(&zone);
  } else {
    EXPECT_EQ(zone, nullptr);
    EXPECT_STREQ(cursor, name.c_str());
  }
  return out;
}

// SetDirectory stores the text and appends '/' unless it already ends in '/' or '\', within a
// limit of 259 stored characters. Worked limits: 258 characters plus '/' make 259 and are taken.
// 259 characters without a separator would need 260 and are refused. 259 characters that already
// end in '/' are stored as given. Empty text clears the setting and still succeeds.
TEST(DnsDirectory, SetDirectoryAppendsSeparator) {
  const std::string len258(258, 'd'), len259(259, 'd'), len260(260, 'd');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string stored;
  } cases[] = {
      {"empty clears", "", true, ""},
      {"slash appended", "/srv/zones", true, "/srv/zones/"},
      {"trailing slash kept", "/srv/zones/", true, "/srv/zones/"},
      {"trailing backslash kept", "zones\\", true, "zones\\"},
      {"no slash at all: still /", "zones", true, "zones/"},
      {"258 characters fit with the separator", len258, true, len258 + "/"},
      {"259 characters leave no room for it", len259, false, ""},
      {"259 characters ending in /", len258 + "/", true, len258 + "/"},
      {"260 characters fail", len260, false, ""},
  };
  // A fresh DNSDirectory for each case, so no setting from an earlier case shows up in
  // DirectoryPath.
  for (const auto& c : cases) {
    DNSDirectory dir;
    EXPECT_EQ(dir.SetDirectory(c.text.c_str()), c.ok) << c.name;
    EXPECT_EQ(dir.DirectoryPath(), c.stored) << c.name;
  }
  // One object across calls shows that a refusal keeps the earlier value, while empty text clears
  // it.
  DNSDirectory dir;
  ASSERT_TRUE(dir.SetDirectory("/a"));
  EXPECT_FALSE(dir.SetDirectory(len259.c_str()));
  EXPECT_EQ(dir.DirectoryPath(), "/a/") << "a refused text leaves the setting as it was";
  ASSERT_TRUE(dir.SetDirectory(""));
  EXPECT_EQ(dir.DirectoryPath(), "");
}

// Unlike SetDirectory, SetIndexFile stores the text exactly as given, with no separator appended.
// 259 characters fit, 260 are refused and the old value stays, and empty text clears it.
TEST(DnsDirectory, SetIndexFile) {
  DNSDirectory dir;
  const std::string len259(259, 'i'), len260(260, 'i');
  EXPECT_TRUE(dir.SetIndexFile(len259.c_str()));
  EXPECT_EQ(dir.IndexFilePath(), len259);
  EXPECT_FALSE(dir.SetIndexFile(len260.c_str()));
  EXPECT_EQ(dir.IndexFilePath(), len259);
  EXPECT_TRUE(dir.SetIndexFile("zones.idx"));
  EXPECT_EQ(dir.IndexFilePath(), "zones.idx");
  EXPECT_TRUE(dir.SetIndexFile(""));
  EXPECT_EQ(dir.IndexFilePath(), "");
}

// A name is refused when its first label, in any case, is a reserved device name: con, nul, aux,
// prn, CLOCK$, com1 to com9 or lpt1 to lpt9. Near misses pass: com10, com0, comx and console, and
// "a.con", where the name sits in a later label. Also refused: empty text, a leading dot, ".",
// "..", slash, backslash, colon, pipe, angle brackets, quote, blank, tab and bytes above 127.
// 0x7f, '*' and '_' are accepted.
TEST(DnsDirectory, ValidFileNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"example.com", true},      {"mail.example.com", true}, {"con.example.com", false},
      {"Nul.test", false},        {"com1.test", false},       {"LPT9", false},
      {"lpt1.x", false},          {"com10.test", true},       {"console.test", true},
      {"com0.test", true},        {"comx.test", true},        {"aux", false},
      {"prn.", false},            {"CLOCK$.a", false},        {"a.con", true},
      {"", false},                {".example.com", false},    {".", false},
      {"..", false},              {"../etc", false},          {"a/../../etc", false},
      {"a\\b", false},            {"a:b", false},             {"a|b", false},
      {"a<b", false},             {"a>b", false},             {"a\"b", false},
      {"a b", false},             {"a\tb", false},            {"a\x7f", true},
      {"a\x80", false},           {"a\xff.com", false},       {"*.example.com", true},
      {"x..", true},              {"_srv.example.com", true},
  };
  // Each name is checked on its own; the case's name text is the failure message.
  for (const auto& c : cases) EXPECT_EQ(dnsdir::IsValidFileName(c.name), c.valid) << c.name;
}

// Three zone files sit in a temporary folder. Each name is looked up as given and then with its
// leading labels dropped one at a time, so "a.b.c.example.com" ends at the file "example.com". An
// empty label, as in "a..example.com", is passed over the same way.
TEST(DnsDirectory, SearchesTheSuffixesOfTheName) {
  TempDir tmp;
  tmp.Write("example.com", ZoneText("192.0.2.1"));
  tmp.Write("test", ZoneText("192.0.2.2"));
  tmp.Write("Mixed.Case", ZoneText("192.0.2.3"));
  DNSDirectory dir;
  // The temporary path is given without a trailing separator; SetDirectory adds it.
  ASSERT_TRUE(dir.SetDirectory(tmp.Path().c_str()));
  // The reserved-name cases show that a reserved first label stops the whole lookup.
  // "con.example.com" gives DNS_ERR_NO_FILE even though the file "example.com" exists.
  struct Case {
    const char* name;
    int rc;
    const char* suffix;
    const char* origin;
  } cases[] = {
      {"example.com", 0, "example.com", "example.com"},
      {"mail.example.com", 0, "example.com", "example.com"},
      {"a.b.c.example.com", 0, "example.com", "example.com"},
      {"a.example.com", 0, "example.com", "example.com"},
      {"co.example.com", 0, "example.com", "example.com"},
      {"a..example.com", 0, "example.com", "example.com"},
      {"example.org", DNS_ERR_NO_FILE, nullptr, nullptr},
      {"com", DNS_ERR_NO_FILE, nullptr, nullptr},
      // Reserved first labels never reach the directory, whatever files it holds.
      {"con.example.com", DNS_ERR_NO_FILE, nullptr, nullptr},
      {"Nul.test", DNS_ERR_NO_FILE, nullptr, nullptr},
      {"com1.test", DNS_ERR_NO_FILE, nullptr, nullptr},
      {"com10.test", 0, "test", "test"},
      {"console.test", 0, "test", "test"},
      // Files are found under the lower-case name, whatever the case asked; the origin is in lower
      // case too. A file named with capitals is never found.
      {"WWW.Example.COM", 0, "Example.COM", "example.com"},
      {"mAiL.eXaMpLe.CoM", 0, "eXaMpLe.CoM", "example.com"},
      {"X.TEST", 0, "TEST", "test"},
      {"Mixed.Case", DNS_ERR_NO_FILE, nullptr, nullptr},
      {"mixed.case", DNS_ERR_NO_FILE, nullptr, nullptr},
  };
  // The suffix and origin are checked only for cases that expect a zone. Each of those zones must
  // report a count of 7.
  for (const auto& c : cases) {
    Loaded got = Load(dir, c.name);
    EXPECT_EQ(got.rc, c.rc) << c.name;
    if (c.suffix) {
      EXPECT_EQ(got.suffix, c.suffix) << c.name;
      EXPECT_EQ(got.origin, c.origin) << c.name << ": the suffix found is the zone's origin";
      EXPECT_EQ(got.count, 7) << c.name;
    }
  }
}

// The folder "zones" is the configured directory. A zone file placed in its parent and one nested
// in a subfolder must stay unreachable. So must the subfolder and a FIFO, which exist under names
// that pass or nearly pass the file-name rules.
TEST(DnsDirectory, NamesNeverLeaveTheDirectory) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "zones").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "zones/sub").c_str(), 0700), 0);
  tmp.Write("secret", ZoneText("192.0.2.66"));
  tmp.Write("zones/sub/inner", ZoneText("192.0.2.67"));
  // A blocking open of a FIFO for reading waits for a writer. If the loader opened it that way,
  // this test would hang rather than fail.
  ASSERT_EQ(mkfifo((tmp / "zones/fifo.test").c_str(), 0600), 0);
  DNSDirectory dir;
  ASSERT_TRUE(dir.SetDirectory((tmp / "zones").c_str()));
  // A folder or a FIFO under a zone's name is no zone file (and must not block the open).
  for (const char* name : {"..", ".", "../secret", "..secret", "...secret", "x/../../secret",
                           "x..", "x...", "..\\secret", "sub", "sub/inner", "inner.sub",
                           "fifo.test", "a.fifo.test"}) {
    // Each of these gives DNS_ERR_NO_FILE. That includes "inner.sub", whose suffix "sub" is a
    // folder, and "..secret", whose suffix "secret" exists only outside the directory.
    EXPECT_EQ(Load(dir, name).rc, DNS_ERR_NO_FILE) << name;
  }
}

// With neither a directory nor an index file set, an ordinary name finds nothing. A cursor that is
// null, or a null pointer to the cursor, gives DNS_ERR_MISSING instead.
TEST(DnsDirectory, NothingConfigured) {
  DNSDirectory dir;
  EXPECT_EQ(Load(dir, "example.com").rc, DNS_ERR_NO_FILE);
  const char* cursor = nullptr;
  DomainInfo* zone = nullptr;
  EXPECT_EQ(dir.LoadDomainInfo(&cursor, &zone), DNS_ERR_MISSING);
  EXPECT_EQ(dir.LoadDomainInfo(nullptr, &zone), DNS_ERR_MISSING);
}

// The full candidate path is folder + '/' + name. Here that is 201 + 1 + 57 = 259 characters for
// "fits". The "x" name makes 260 characters, so its file is never opened even though it exists. A
// longer name still reaches "fits" as a later suffix.
TEST(DnsDirectory, CandidatePathsOf260CharactersAreNotTried) {
  TempDir tmp;
  // Folder + name of 259 characters fits; one more does not (the next suffix is tried instead).
  std::string folder = tmp.Path() + "/" + std::string(200 - tmp.Path().size(), 'f');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // 259 − 201 − 1 = 57 characters, so folder, separator and name add up to exactly 259.
  const std::string fits(259 - folder.size() - 1, 'n');
  local_zone::WriteFile(folder + "/" + fits, ZoneText("192.0.2.5"));
  local_zone::WriteFile(folder + "/" + "x" + fits, ZoneText("192.0.2.5"));
  DNSDirectory dir;
  ASSERT_TRUE(dir.SetDirectory(folder.c_str()));
  EXPECT_EQ(Load(dir, fits).rc, 0);
  EXPECT_EQ(Load(dir, "x" + fits).rc, DNS_ERR_NO_FILE);
  // The full name and "x<fits>.<fits>" both give paths over 259 characters and are skipped.
  // "<fits>" alone fits and is loaded.
  Loaded viaSuffix = Load(dir, "a.x" + fits + "." + fits);
  EXPECT_EQ(viaSuffix.rc, 0);
  EXPECT_EQ(viaSuffix.suffix, fits);
}

// Each continuation line is 3 + 60 + 2 = 65 characters, so 4100 of them make 266,500. Loading must
// fail with DNS_ERR_NO_ROOM. Load then checks that no zone is handed back and that the cursor has
// not moved.
TEST(DnsDirectory, ParseErrorFreesTheZone) {
  TempDir tmp;
  std::string longRecord = "@ IN TXT (\n";
  for (int i = 0; i < 4100; ++i) longRecord += "  \"" + std::string(60, 't') + "\"\n";  // past 262,143 characters
  tmp.Write("broken.test", longRecord + ")\n");
  DNSDirectory dir;
  ASSERT_TRUE(dir.SetDirectory(tmp.Path().c_str()));
  EXPECT_EQ(Load(dir, "www.broken.test").rc, DNS_ERR_NO_ROOM);
}

// An index line is a key, a separator ('=', ',' or ';') and a value, with blanks trimmed. An
// unquoted value ends at a blank or a comma. A quoted value keeps blanks and backslashes, must
// close and end the line, and must not be empty. A trailing CR is dropped. Leading backslashes are
// dropped, and a slash right after them goes too. A value starting with '/' or containing ':' is
// marked absolute. Only the first separator counts, so "k==a" gives the value "=a".
TEST(DnsDirectory, IndexLines) {
  struct Case {
    const char* name;
    const char* line;
    bool ok;
    const char* key;
    const char* value;
    bool absolute;
  } cases[] = {
      {"equals", "example.com=zones/a.zone", true, "example.com", "zones/a.zone", false},
      {"comma", "example.com,a.zone", true, "example.com", "a.zone", false},
      {"semicolon", "example.com;a.zone", true, "example.com", "a.zone", false},
      {"blanks around", "  example.com  =  a.zone  ", true, "example.com", "a.zone", false},
      {"tab separated key", "example.com\t;\ta.zone", true, "example.com", "a.zone", false},
      {"value ends at a blank", "k = a.zone trailing words", true, "k", "a.zone", false},
      {"value ends at a comma", "k = a.zone,b.zone", true, "k", "a.zone", false},
      {"quoted with blanks", "k = \"my zones/a b.zone\"", true, "k", "my zones/a b.zone", false},
      {"quoted, backslash kept", "k = \"zones\\example.zone\"", true, "k", "zones\\example.zone",
       false},
      {"quoted must end the line", "k = \"a.zone\" x", false, nullptr, nullptr, false},
      {"unclosed quote", "k = \"a.zone", false, nullptr, nullptr, false},
      {"empty quotes", "k = \"\"", false, nullptr, nullptr, false},
      {"CR LF line end", "k=a.zone\r", true, "k", "a.zone", false},
      {"leading backslashes dropped", "k=\\\\a.zone", true, "k", "a.zone", false},
      {"backslash then slash dropped", "k=\\/etc/x", true, "k", "etc/x", false},
      {"leading slash: complete path", "k=/srv/a.zone", true, "k", "/srv/a.zone", true},
      {"colon: complete path", "k=C:\\zones\\x.zone", true, "k", "C:\\zones\\x.zone", true},
      {"blank then no separator", "k a.zone", false, nullptr, nullptr, false},
      {"no separator", "example.com", false, nullptr, nullptr, false},
      {"separator, no value", "k =   ", false, nullptr, nullptr, false},
      {"only backslashes", "k=\\\\", false, nullptr, nullptr, false},
      {"empty key", "=a.zone", false, nullptr, nullptr, false},
      {"empty line", "", false, nullptr, nullptr, false},
      {"blank line", "  \t ", false, nullptr, nullptr, false},
      {"two separators: value starts at the second", "k==a", true, "k", "=a", false},
  };
  for (const auto& c : cases) {
    dnsdir::IndexLine line;
    // The length is passed separately, so the line need not be NUL-terminated at that length.
    bool ok = dnsdir::ParseIndexLine(c.line, std::strlen(c.line), &line);
    ASSERT_EQ(ok, c.ok) << c.name;
    if (!ok) continue;
    // Key and value come back as pointer and length pairs, so they are compared through
    // std::string with explicit lengths.
    EXPECT_EQ(std::string(line.key, line.keyLength), c.key) << c.name;
    EXPECT_EQ(std::string(line.value, line.valueLength), c.value) << c.name;
    EXPECT_EQ(line.absolute, c.absolute) << c.name;
  }
  // sizeof − 1 leaves out only the final terminator, so the embedded NUL lies inside the given
  // length and the line is refused.
  const char withNul[] = "k=a\0b";
  dnsdir::IndexLine line;
  EXPECT_FALSE(dnsdir::ParseIndexLine(withNul, sizeof(withNul) - 1, &line));
}

// Lines are tried in file order, and the first key that is the name or a suffix of it wins. "com"
// comes before "example.com", so "example.com" maps to com.zone. Keys match regardless of case,
// and the suffix returned keeps the asker's case. A line without a separator is ignored. The
// 5000-character line is skipped whole, and the line after it still matches.
TEST(DnsDirectory, IndexTextFirstMatchingLineWins) {
  const std::string text =
      "# not a line: no separator\n"
      "org = org.zone\n"
      "com = com.zone\n"
      "example.com = example.zone\n"
      "EXAMPLE.NET = net.zone\n" +
      std::string(5000, 'x') + " = long.zone\n"  // too long: skipped whole
      "xxxx = after.zone\n";
  struct Case {
    const char* name;
    int rc;
    const char* suffix;
    const char* value;
  } cases[] = {
      {"mail.example.com", 0, "com", "com.zone"},
      {"example.com", 0, "com", "com.zone"},
      {"www.example.net", 0, "example.net", "net.zone"},
      {"..Example.Net", 0, "Example.Net", "net.zone"},
      {"a.xxxx", 0, "xxxx", "after.zone"},
      {"example.info", DNS_ERR_NO_FILE, nullptr, nullptr},
      {"", DNS_ERR_NO_FILE, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const char* suffix = nullptr;
    char value[kDnsPathSize];
    // Starting from true shows that the call itself writes false for these relative values.
    bool absolute = true;
    int rc = dnsdir::FindIndexEntryText(text.data(), text.size(), c.name, &suffix, value,
                                        sizeof(value), &absolute);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc != 0) continue;
    EXPECT_STREQ(suffix, c.suffix) << c.name;
    EXPECT_STREQ(value, c.value) << c.name;
    EXPECT_FALSE(absolute) << c.name;
  }
}

// An absolute value is used unchanged. Otherwise a non-empty directory is put in front of the
// value. Failing that, the index path up to and including its last '/', '\' or ':' is used, or the
// value stands alone. Worked limit: 251 characters of directory plus an 8-character value make
// 259, which fits; a 9-character value makes 260, which gives DNS_ERR_PATH_LONG.
TEST(DnsDirectory, IndexedPaths) {
  // 250 'd' characters plus '/', 251 in all.
  const std::string dir251 = std::string(250, 'd') + "/";
  struct Case {
    const char* name;
    const char* directory;
    const char* index;
    const char* value;
    bool absolute;
    int rc;
    std::string path;
  } cases[] = {
      {"relative to the directory", "/srv/zones/", "/etc/idx", "a.zone", false, 0,
       "/srv/zones/a.zone"},
      {"relative to the index folder", "", "/etc/dns/zones.idx", "z/a.zone", false, 0,
       "/etc/dns/z/a.zone"},
      {"index folder cut after backslash", "", "C:\\dns\\zones.idx", "a.zone", false, 0,
       "C:\\dns\\a.zone"},
      {"index folder cut after colon", "", "C:zones.idx", "a.zone", false, 0, "C:a.zone"},
      {"index without folder", "", "zones.idx", "a.zone", false, 0, "a.zone"},
      {"complete path ignores both", "/srv/", "/etc/idx", "/var/a.zone", true, 0, "/var/a.zone"},
      {"joined path too long", dir251.c_str(), "", "123456789", false, DNS_ERR_PATH_LONG,
       ""},
      {"joined path of 259 fits", dir251.c_str(), "", "12345678", false, 0,
       dir251 + "12345678"},
  };
  for (const auto& c : cases) {
    // kDnsPathSize is the output buffer size BuildIndexedPath writes into.
    char out[kDnsPathSize];
    int rc = dnsdir::BuildIndexedPath(c.directory, c.index, c.value, c.absolute, out);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == 0) {
      EXPECT_EQ(out, c.path) << c.name;
    }
  }
}

// The index sits in tmp, so its relative values are taken from tmp. One value is a full path into
// a second temporary folder. The other lines cover a missing file, a 300-character value, a folder
// and a plain suffix key.
TEST(DnsDirectory, IndexFileOnDisk) {
  TempDir tmp;
  TempDir other;
  ASSERT_EQ(mkdir((tmp / "zones").c_str(), 0700), 0);
  tmp.Write("zones/example.zone", ZoneText("192.0.2.10"));
  tmp.Write("zones/com.zone", ZoneText("192.0.2.20"));
  other.Write("net.zone", ZoneText("192.0.2.30"));
  const std::string index = tmp / "zones.idx";
  local_zone::WriteFile(index,
                        "example.com = \"zones/example.zone\"\n"
                        "example.net ; " + (other / "net.zone") + "\n"
                        "example.org = zones/missing.zone\n"
                        "long.test = " + std::string(300, 'l') + "\n"
                        "folder.test = zones\n"
                        "com = zones/com.zone\n");
  DNSDirectory dir;
  ASSERT_TRUE(dir.SetIndexFile(index.c_str()));

  // "example.com" is the first line whose key is a suffix of this name. It gives
  // tmp/zones/example.zone.
  Loaded got = Load(dir, "mail.example.com");
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.suffix, "example.com") << "relative to the index file's folder";
  EXPECT_EQ(got.origin, "example.com");
  got = Load(dir, "WWW.Example.COM");
  EXPECT_EQ(got.rc, 0) << "keys compared without regard to case";
  EXPECT_EQ(got.suffix, "Example.COM");
  EXPECT_EQ(got.origin, "example.com") << "the origin in lower case, whoever asked first";
  got = Load(dir, "www.example.net");
  EXPECT_EQ(got.rc, 0) << "complete path";
  EXPECT_EQ(got.suffix, "example.net");
  // Only the "com" line matches "shop.com", so the suffix found is "com".
  got = Load(dir, "shop.com");
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.suffix, "com");
  // When a line matches but its file is absent, the open error DNS_ERR_OPEN_ENOENT is returned
  // rather than DNS_ERR_NO_FILE. DNS_ERR_NO_FILE is kept for names that no key matches.
  EXPECT_EQ(Load(dir, "example.org").rc, DNS_ERR_OPEN_ENOENT);
  EXPECT_EQ(Load(dir, "long.test").rc, DNS_ERR_PATH_LONG);
  EXPECT_EQ(Load(dir, "folder.test").rc, DNS_ERR_OPEN_OTHER) << "a folder is no zone file";
  EXPECT_EQ(Load(dir, "example.info").rc, DNS_ERR_NO_FILE);
  // Reserved names only matter for the directory search; the index compares text.
  EXPECT_EQ(Load(dir, "con.com").rc, 0);

  // With a directory set, relative values are taken from there instead.
  ASSERT_TRUE(dir.SetDirectory((tmp / "zones").c_str()));
  // With tmp/zones as the directory, the value "zones/example.zone" becomes
  // tmp/zones/zones/example.zone, which does not exist yet.
  EXPECT_EQ(Load(dir, "example.com").rc, DNS_ERR_OPEN_ENOENT) << "zones/zones/... missing";
  ASSERT_EQ(mkdir((tmp / "zones/zones").c_str(), 0700), 0);
  tmp.Write("zones/zones/example.zone", ZoneText("192.0.2.11"));
  EXPECT_EQ(Load(dir, "example.com").rc, 0);

  // The directory is still set, but the index now names a missing file. Failing to open it is
  // reported as DNS_ERR_OPEN_ENOENT.
  ASSERT_TRUE(dir.SetIndexFile((tmp / "no-such.idx").c_str()));
  EXPECT_EQ(Load(dir, "example.com").rc, DNS_ERR_OPEN_ENOENT);
}

}  // namespace
