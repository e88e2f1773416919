/*
 * Checks a settings file without starting the server and collects each problem with its file and
 * line. Checker::Run reads the settings and reports unknown or unread names. It then lets a
 * DNSServer apply every row while a log sink captures the server's error messages, and FlushLog
 * places them at the line of the row being applied. After that it rereads the list files and texts
 * as the server reads them, walks the zone index or directory and parses each zone file, and
 * optionally fills CheckExtras with per-list counts and a name explanation. CheckConfiguration
 * runs one Checker and orders the problems by file, then by line.
 */
#include "checkconf/config_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <set>
#include <string_view>

#include "acl/client_groups.h"
#include "acl/ip_access_control.h"
#include "acl/list_contents.h"
#include "acl/list_line.h"
#include "config/settings_file.h"
#include "dns/dns_cache.h"
#include "dns/dns_directory.h"
#include "dns/line_reader.h"
#include "dns/zone_file.h"
#include "server/dns_server.h"
#include "server/server_status.h"
#include "server/server_settings.h"
#include "shell/log.h"

namespace {

constexpr size_t kMaxListName = 255;  // longer list items and lines are skipped by the lists
constexpr size_t kIpPiece = 24;       // IP list files are read in pieces of 24 characters

// The settings the database module reads from the file (the server's table does not hold them).
const char* const kDatabaseSettings[] = {"MySQLHost", "MySQLDbName", "MySQLUser", "MySQLPass"};

// True for an empty text or one made only of spaces, tabs and carriage returns.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

// Adds problems to the caller's vector. Run installs the Checker as the log sink and removes it on
// both of its exits.
class Checker {
 public:
  Checker(std::vector<ConfigProblem>& problems, CheckExtras* extras) : problems_(problems), extras_(extras) {}

  void Run(const std::string& settingsFile);

  // Only error messages are kept, in order, until FlushLog places them at a file and line; other
  // messages are dropped.
  static void Sink(void* context, bool error, const char* text) {
    // The IP lists' skipped entries are reported by the checker's own reading, with their lines.
    const std::string_view t(text);
    if (t.find(" List entry \"") != std::string_view::npos && t.find("\" skipped: ") != std::string_view::npos) return;
    if (error) static_cast<Checker*>(context)->logged_.emplace_back(text);
  }

 private:
  void Add(const std::string& file, int line, const std::string& message) {
    problems_.push_back(ConfigProblem{file, line, message});
  }
  // The server's own messages since the last flush, at this file and line.
  void FlushLog(const std::string& file, int line) {
    // Every message gathered so far goes to the one place given, so a flush must follow each step
    // whose messages belong at a particular line.
    for (const std::string& text : logged_) Add(file, line, text);
    logged_.clear();
  }
  // Gives 0 when the setting is absent, and FormatProblem then prints no line number.
  int LineOf(const char* name) const {
    const SettingValue* value = FindSetting(settings_, name);
    return value ? value->line : 0;
  }
  // The alternative of a row that the server reads (the first present), or null.
  const char* PresentAlternative(const SettingRow& row) const {
    // The order of row.names is the order of preference; null entries are passed over.
    for (const char* name : row.names)
      if (name != nullptr && FindSetting(settings_, name) != nullptr) return name;
    return nullptr;
  }

  void CheckNames();
  void CheckLists();
  void CheckIpListFile(const std::string& path);
  void CheckIpListText(const char* setting, const std::string& text);
  void CheckDomainListFile(const std::string& path);
  void CheckDomainListText(const char* setting, const std::string& text);
  void CheckZones(DNSServer& server);
  void CheckIndex(const std::string& index, const std::string& directory);
  void CheckDirectory(const std::string& directory);
  void CheckZoneFile(const std::string& path, const std::string& origin, const std::string& namedBy, int namedAt);

  void Extras(DNSServer& server);

  std::vector<ConfigProblem>& problems_;
  CheckExtras* extras_;
  std::vector<std::string> logged_;
  SettingsMap settings_;
  std::string settingsPath_;
};

void Checker::Run(const std::string& settingsFile) {
  SetLogSink(&Checker::Sink, this);
  SettingsFileInfo info;
  const bool read = ReadSettingsFile(settingsFile.c_str(), settings_, &info);
  settingsPath_ = info.path.empty() ? settingsFile : info.path;
  // A settings file that cannot be read ends the check: only the reader's messages are reported,
  // at the line where reading stopped.
  if (!read) {
    FlushLog(settingsPath_, info.stopLine);
    SetLogSink(nullptr, nullptr);
    return;
  }
  // CheckNames needs only the parsed settings, not the server.
  CheckNames();

  // The server's own rows judge every value (and load the lists and URLs) as at a start; a
  // rejected row is reported at its line, and the rows after it are still judged.
  DNSServer server(nullptr);
  // For each rejected row, the callback flushes the messages gathered so far at that setting's
  // line, and its true lets the remaining rows be applied.
  server.ApplySettings(settings_, false, [this](const char* name, const char*) {
    FlushLog(settingsPath_, LineOf(name));
    return true;
  });
  FlushLog(settingsPath_, 0);
  const std::string openForwarder = server.OpenForwarderWarning();
  if (!openForwarder.empty())
    problems_.push_back(ConfigProblem{settingsPath_, LineOf("AllowExternalDomains"), "warning: " + openForwarder, true});
  CheckLists();
  // Extras reads the status of the server that was just configured, so it has to come after
  // ApplySettings.
  if (extras_ != nullptr) Extras(server);
  // Zones are found through the directory and index paths that the applied settings gave the
  // server's cache.
  CheckZones(server);
  FlushLog(settingsPath_, 0);
  SetLogSink(nullptr, nullptr);
}

void Checker::Extras(DNSServer& server) {
  ServerStatus status;
  server.FillStatus(&status);
  // Only domain lists carry line counts. Each source gives one report line, such as "X: list.txt:
  // 10 lines read, 7 names, 0 exceptions, 2 comments, 1 skipped (1 local host name)".
  for (const ListStatus& l : status.lists) {
    if (!l.domainList) continue;
    for (const ListSourceStatus& src : l.sources) {
      const ListLineCounts& c = src.counts;
      std::string line = l.name + ": " + (src.source.empty() ? "settings text" : src.source) + ": " +
                         std::to_string(c.lines) + " lines read, " + std::to_string(c.names) + " names, " +
                         std::to_string(c.exceptions) + " exceptions, " + std::to_string(c.comments) + " comments, " +
                         std::to_string(c.Skipped()) + " skipped";
      std::string why;
      // Only nonzero reasons are listed in the brackets, in enum order and separated by commas.
      for (size_t i = 0; i < kListSkipKinds; ++i)
        if (c.skipped[i] != 0)
          why += (why.empty() ? " (" : ", ") + std::to_string(c.skipped[i]) + " " + ListSkipText(static_cast<ListSkip>(i));
      extras_->listLines.push_back(line + (why.empty() ? "" : why + ")"));
    }
  }
  // An explanation is asked for only when a name to explain was given.
  if (!extras_->explainName.empty()) extras_->explanation = server.ExplainName(extras_->explainName, extras_->explainClient);
}

void Checker::CheckNames() {
  // The database settings start the set because no row holds them, though they are read; names are
  // compared with SettingNameLess.
  std::set<std::string, SettingNameLess> known(std::begin(kDatabaseSettings), std::end(kDatabaseSettings));
  size_t count = 0;
  const SettingRow* rows = SettingRows(&count);
  for (size_t i = 0; i < count; ++i) {
    const SettingRow& row = rows[i];
    // A row's names end at the first null entry.
    for (const char* name : row.names) {
      if (name == nullptr) break;
      // Client group settings (Group.NAME.Key) are judged by the groups row when it is applied.
      if (std::strncmp(name, "Group.NAME.", 11) == 0) continue;
      // A row with an apply function is read under its own names; a row without one is taken as
      // the numbered URL row.
      if (row.apply != nullptr) {
        known.insert(name);
        continue;
      }
      // The numbered URL row names the first of each group: AllowedUrl1 stands for 1 to 9.
      std::string stem(name, std::strlen(name) - 1);
      for (int n = 1; n <= 9; ++n) known.insert(stem + std::to_string(n));
    }
    // Alternatives: the first present wins, the others are never read.
    if (row.apply == nullptr) continue;
    const char* used = PresentAlternative(row);
    for (const char* name : row.names) {
      // Each other alternative that is also present is reported as unread, with the line of the
      // one that wins.
      if (name == nullptr || used == nullptr || name == used || FindSetting(settings_, name) == nullptr) continue;
      Add(settingsPath_, LineOf(name),
          std::string(name) + " is not read: " + used + " (line " + std::to_string(LineOf(used)) + ") is used instead");
    }
  }
  // Every setting that is neither known nor a group setting is reported; a group setting's key is
  // judged when the groups row is applied.
  for (const auto& [name, value] : settings_) {
    if (known.count(name) != 0) continue;
    std::string_view group, key;
    if (SplitGroupSettingName(name, &group, &key)) continue;
    if (strcasecmp(name.c_str(), "DNSZonesReload") == 0)
      Add(settingsPath_, value.line, "DNSZonesReload is read from the Settings table of the database only; this "
                                     "value is not used");
    else
      Add(settingsPath_, value.line, "unknown setting " + name + ": not read by the server");
  }
}

void Checker::CheckLists() {
  size_t count = 0;
  const SettingRow* rows = SettingRows(&count);
  for (size_t i = 0; i < count; ++i) {
    // Only the alternative that the server reads is checked; rows without an apply function, or
    // with none of their names present, give nothing.
    const char* used = rows[i].apply != nullptr ? PresentAlternative(rows[i]) : nullptr;
    if (used == nullptr) continue;
    // This lookup cannot miss: PresentAlternative returned only a name it found.
    const std::string& text = FindSetting(settings_, used)->text;
    const std::string name = used;
    // The winning name chooses how the value is reread; other rows hold no list.
    if (name == "AllowFromFile" || name == "DenyFromFile")
      CheckIpListFile(text);
    else if (name == "AllowFrom" || name == "DenyFrom")
      CheckIpListText(used, text);
    else if (name == "AllowedFile" || name == "DeniedFile")
      CheckDomainListFile(text);
    else if (name == "AllowedDomains" || name == "DeniedDomains" || name == "MyIPDomains" || name == "DecodeIPDomains")
      CheckDomainListText(used, text);
  }
}

// Read as the IP control reads it: pieces of at most 24 characters, each piece one entry, except a
// longer line that is one IPv6 entry, which is taken whole.
void Checker::CheckIpListFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return;  // the server's own message says so
  std::string text;
  int line = 0;
  // Each entry is tried on a new IPList, so its result does not depend on the other entries;
  // AddEntry returns null when the entry is taken, otherwise the reason.
  auto check = [&](std::string_view entry) {
    IPList probe;
    if (const char* why = probe.AddEntry(entry))
      Add(path, line, "entry \"" + std::string(entry) + "\" skipped: " + why);
  };
  // c starts at 0 to enter the loop, and each pass reads one line up to "\n" or EOF.
  for (int c = 0; c != EOF;) {
    text.clear();
    while ((c = std::fgetc(file)) != EOF && c != '\n') text.push_back(static_cast<char>(c));
    // The empty remainder after a final "\n" is not a line, but a last line without "\n" is.
    if (c == EOF && text.empty()) break;
    ++line;
    std::string_view whole = text;
    // The "\r" of a CRLF line is removed before the IPv6 test, so a long IPv6 line from a CRLF
    // file is still taken whole.
    if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    if (IsOneIPv6Line(whole)) {
      check(whole);
      continue;
    }
    // A 30-character line, for instance, is read as a 24-character piece and a 6-character piece.
    if (text.size() > kIpPiece)
      Add(path, line, "line longer than 24 characters: its pieces are read as separate entries");
    for (size_t at = 0; at < text.size(); at += kIpPiece) {
      std::string_view piece = std::string_view(text).substr(at, kIpPiece);
      // A NUL ends the piece where it stands, and a piece that starts with one is dropped as
      // empty.
      piece = piece.substr(0, piece.find('\0'));
      // A "\r" at the end of a piece is dropped, as it is at the end of a whole line.
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (!piece.empty()) check(piece);
    }
  }
  std::fclose(file);
}

void Checker::CheckIpListText(const char* setting, const std::string& text) {
  // Entries are cut at "," and at line feeds. The loop runs while start is at most the size, so a
  // text ending in a separator, or an empty text, yields one last empty entry.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    if (!entry.empty() && entry.back() == '\r') entry.pop_back();
    IPList probe;
    // Empty entries, as in "a,,b", are not tried.
    const char* why = entry.empty() ? nullptr : probe.AddEntry(entry);
    if (why != nullptr)
      Add(settingsPath_, LineOf(setting),
          std::string(setting) + ": entry \"" + entry + "\" skipped: " + why);
    // After the last entry, end is the size, so start passes it and the loop stops.
    start = end + 1;
  }
}

// Read in the list formats, line by line: names longer than 255 characters and lines longer than
// 4095 are reported (the other skipped lines, such as a hosts file's localhost lines, are normal
// and counted by -lists).
void Checker::CheckDomainListFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return;  // the server's own message says so
  // Only the skip reason matters here, so the sink drops the names.
  struct Ignore : ListNameSink {
    void Name(std::string_view, unsigned) override {}
  } sink;
  LineSource src;
  src.file = file;
  std::vector<char> line(ListDocumentReader::kMaxLine + 2);  // a line and its "\r"
  size_t len;
  int number = 0;
  for (LineResult r; (r = ReadLine(src, line.data(), line.size(), &len)) != LineResult::kEnd;) {
    ++number;
    // kCount differs from every real reason, so only a reported kTooLong matches below.
    ListSkip why = ListSkip::kCount;
    // ReadLine gives kTooLong when the line does not fit the buffer, and that line is then not
    // parsed at all.
    if (r == LineResult::kTooLong)
      Add(path, number, "line longer than 4095 characters, skipped");
    else if (ReadListLine(std::string_view(line.data(), len), sink, &why) == ListLineKind::kSkipped &&
             why == ListSkip::kTooLong)
      Add(path, number, "name longer than 255 characters, skipped");
  }
  std::fclose(file);
}

void Checker::CheckDomainListText(const char* setting, const std::string& text) {
  size_t start = 0;
  // Items are cut at every "," and line feed, whatever the line holds, and only their length is
  // judged: a 300-character item is reported, a 255-character one is not.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    if (!item.empty() && item.back() == '\r') item.pop_back();
    if (item.size() > kMaxListName)
      Add(settingsPath_, LineOf(setting), std::string(setting) + ": name longer than 255 characters, skipped");
    start = end + 1;
  }
}

void Checker::CheckZones(DNSServer& server) {
  DNSDirectory& directory = server.Cache()->Directory();
  const std::string dir = directory.DirectoryPath(), index = directory.IndexFilePath();
  // An index file takes precedence over a directory; with neither set, no zone is checked.
  if (!index.empty())
    CheckIndex(index, dir);
  else if (!dir.empty())
    CheckDirectory(dir);
}

// Read as a question reads it; the first line whose key matches wins, so a line whose key is the
// key of an earlier line, or below it, is never used.
void Checker::CheckIndex(const std::string& index, const std::string& directory) {
  FILE* file = std::fopen(index.c_str(), "r");
  if (file == nullptr) {
    Add(index, 0, "Unable to open the index file (error " + std::to_string(errno) + "): no zone file is found");
    return;
  }
  LineSource src;
  src.file = file;
  char line[kDnsIndexLineSize];
  size_t len;
  int number = 0;
  std::vector<std::pair<std::string, int>> keys;  // lower case, line
  for (LineResult r; (r = ReadLine(src, line, sizeof(line), &len)) != LineResult::kEnd;) {
    ++number;
    if (r == LineResult::kTooLong) {
      Add(index, number, "line longer than 4095 characters, skipped");
      continue;
    }
    dnsdir::IndexLine entry;
    if (!dnsdir::ParseIndexLine(line, len, &entry)) {
      // Blank lines fail the parse silently; any other unparsed line is reported.
      if (!Blank(std::string_view(line, len))) Add(index, number, "not a \"domain = file\" line, skipped");
      continue;
    }
    std::string key(entry.key, entry.keyLength);
    // Keys are lowered and their leading dots removed before comparison, so ".Example.com" and
    // "example.com" are the same key.
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    while (!key.empty() && key[0] == '.') key.erase(0, 1);
    bool shadowed = false;
    // An earlier equal key shadows this one, and so does an earlier key that it ends with at a
    // label boundary. After "example.com", "a.example.com" is never used, but "badexample.com" is,
    // because the character before the suffix must be ".".
    for (const auto& [earlier, at] : keys) {
      if (key == earlier || (key.size() > earlier.size() && key.compare(key.size() - earlier.size(), earlier.size(), earlier) == 0 &&
                             key[key.size() - earlier.size() - 1] == '.')) {
        Add(index, number, "never used: the line " + std::to_string(at) + " (" + earlier + ") matches " + key +
                               " first");
        shadowed = true;
        break;
      }
    }
    // Shadowed keys are recorded too; since the search stops at the earliest match, a later key is
    // still reported against the first line that covers it.
    keys.emplace_back(key, number);
    if (shadowed) continue;
    std::string value(entry.value, entry.valueLength);
    char path[kDnsPathSize];
    // A value of kDnsPathSize characters or more is refused before the path is built, and a
    // nonzero result from BuildIndexedPath is reported the same way.
    if (value.size() >= kDnsPathSize ||
        dnsdir::BuildIndexedPath(directory.c_str(), index.c_str(), value.c_str(), entry.absolute, path) != 0) {
      Add(index, number, "path of " + key + " is 260 characters or longer");
      continue;
    }
    // The origin passed on is the key as written in the index, not the lowered one.
    CheckZoneFile(path, std::string(entry.key, entry.keyLength), index, number);
  }
  std::fclose(file);
}

void Checker::CheckDirectory(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    Add(directory, 0, "Unable to open the domain directory (error " + std::to_string(errno) + ")");
    return;
  }
  // The std::set sorts the names, so zone files are checked and reported in name order, not in the
  // order readdir gives.
  std::set<std::string> names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Only regular files are kept; stat follows symbolic links.
    if (stat((directory + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.insert(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    // Names a question cannot ask for, and names starting with a dot, are reported and not parsed.
    if (!dnsdir::IsValidFileName(name.c_str()) || name[0] == '.') {
      Add(directory + name, 0, "never used: not a name a question can ask for");
      continue;
    }
    // The file name is the zone's origin; with no index line naming the file, its problems are
    // placed at the file itself.
    CheckZoneFile(directory + name, name, "", 0);
  }
}

// Gathers the lines that the parser of one zone file skipped, with their reasons.
struct ZoneReport {
  Checker* checker;
  std::string path;
  std::vector<std::pair<int, std::string>> lines;
};

// Called by the parser for each skipped line; the lines are reported after the file is closed.
void CollectSkipped(void* context, int line, const char* reason) {
  static_cast<ZoneReport*>(context)->lines.emplace_back(line, reason);
}

void Checker::CheckZoneFile(const std::string& path, const std::string& origin, const std::string& namedBy,
                            int namedAt) {
  FILE* file = std::fopen(path.c_str(), "r");
  struct stat st;
  // A path that opens but is not a regular file, such as a directory, is reported with EISDIR.
  if (file == nullptr || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = file == nullptr ? errno : EISDIR;
    if (file) std::fclose(file);
    // The failure is placed at the index line that named the file, or at the file itself when it
    // was found in the directory.
    Add(namedBy.empty() ? path : namedBy, namedAt,
        "Unable to open the zone file " + path + " (error " + std::to_string(error) + "): " + origin +
            " is not answered from it");
    return;
  }
  DomainInfo* zone = domain_info_new();
  ZoneReport report{this, path, {}};
  int rc = domain_info_parse_reporting(zone, file, origin.c_str(), CollectSkipped, &report);
  std::fclose(file);
  for (const auto& [line, reason] : report.lines)
    Add(path, line, reason.find("refused") == std::string::npos ? reason + ", line skipped" : reason);
  // A file that parses but gives no record still answers nothing for its origin.
  if (rc == 0 && zone->count == 0) Add(path, 0, "no record: " + origin + " is not answered from it");
  // The error code is shown only when no skipped line explains the failure.
  if (rc != 0 && report.lines.empty())
    Add(path, 0, "Parse domain file failed with error: " + std::to_string(rc));
  domain_info_free(&zone);
}

}  // namespace

std::string FormatProblem(const ConfigProblem& problem) {
  // A line of 0 or less prints as "file: message", any other as "file:line: message".
  if (problem.line > 0) return problem.file + ":" + std::to_string(problem.line) + ": " + problem.message;
  return problem.file + ": " + problem.message;
}

std::vector<ConfigProblem> CheckConfiguration(const std::string& settingsFile) {
  return CheckConfiguration(settingsFile, nullptr);
}

std::vector<ConfigProblem> CheckConfiguration(const std::string& settingsFile, CheckExtras* extras) {
  std::vector<ConfigProblem> problems;
  Checker checker(problems, extras);
  // Problems arrive in the order of the steps of Run and are regrouped below.
  checker.Run(settingsFile);
  // By file (in the order the files were first met), then by line.
  std::vector<std::string> files;
  for (const ConfigProblem& p : problems)
    if (std::find(files.begin(), files.end(), p.file) == files.end()) files.push_back(p.file);
  // The index of a problem's file in files, that is, the order in which its file was first met.
  auto rank = [&](const ConfigProblem& p) { return std::find(files.begin(), files.end(), p.file) - files.begin(); };
  std::stable_sort(problems.begin(), problems.end(), [&](const ConfigProblem& a, const ConfigProblem& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a.line < b.line;
  });
  return problems;
}
