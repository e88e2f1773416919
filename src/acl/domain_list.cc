/*
 * Keeps a domain list as one ListContents part per source, guarded by a spin reader-writer lock
 * that lookups and readers take shared. Text, file and URL loads build a fresh part with
 * ListDocumentReader outside the lock, then swap it in under the exclusive lock, so the old parts
 * are freed after the lock is released. The round-robin (allowed) list fetches one URL per Reload
 * and moves a cursor through its source list. The other (denied) list fetches every URL and merges
 * them, keeping a URL's previous part when it fails or answers not-modified. Reload reads the
 * stored source under the shared lock and then calls the matching load.
 */
#include "acl/domain_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shell/log.h"
#include "shell/lock_sites.h"

namespace {

// Lock sites of the domain lists.

}  // namespace

DomainListCore::DomainListCore(const char* name, const char* printVerb, bool roundRobin)
    : printVerb_(printVerb), roundRobin_(roundRobin), denied_(!roundRobin), parts_{std::make_shared<ListContents>()} {
  // snprintf truncates to the buffer and always writes the terminator, so a long name is cut and
  // never overflows.
  std::snprintf(name_, sizeof(name_), "%s", name);
  std::snprintf(lowerName_, sizeof(lowerName_), "%s", name);
  // lowerName_ is an ASCII-lowercased copy, used inside the progress messages ("Loading domains
  // from ...").
  for (char* p = lowerName_; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
}

DomainListCore::~DomainListCore() = default;

void DomainListCore::SetUserAgent(const char* agent) {
  // The copy and truncation happen before the lock is taken. After the swap, the old value sits in
  // copy and is destroyed after the guard releases, because locals are destroyed in reverse order.
  // Null clears the agent.
  std::string copy = agent ? std::string(agent).substr(0, kPathSize - 1) : std::string();
  SpinRWGuard guard(lock_, lock_site::kDomainListSettings, SpinRWGuard::Write);
  userAgent_.swap(copy);
}

void DomainListCore::SetFetchOptions(const UrlFetchOptions& options) {
  // Same pattern as SetUserAgent: copy outside the lock, swap inside it, and destroy the old
  // options after the lock is released.
  UrlFetchOptions copy = options;
  SpinRWGuard guard(lock_, lock_site::kDomainListSettings, SpinRWGuard::Write);
  std::swap(fetchOptions_, copy);
}

bool DomainListCore::Active() const {
  SpinRWGuard guard(lock_, lock_site::kDomainListReadSource, SpinRWGuard::Read);
  return active_;
}

size_t DomainListCore::Count() const {
  SpinRWGuard guard(lock_, lock_site::kDomainListReadSource, SpinRWGuard::Read);
  size_t n = 0;
  for (const auto& p : parts_) n += p->names.Size() + p->important.Size();
  return n;
}

size_t DomainListCore::MemoryBytes() const {
  SpinRWGuard guard(lock_, lock_site::kDomainListReadSource, SpinRWGuard::Read);
  size_t n = 0;
  for (const auto& p : parts_) n += p->MemoryBytes();
  return n;
}

ListLineCounts DomainListCore::LineCounts() const {
  ListLineCounts total;
  // Sources takes the shared lock itself, so LineCounts must not hold the lock around this call.
  for (const ListSourceStatus& s : Sources()) total.Add(s.counts);
  return total;
}

std::vector<ListSourceStatus> DomainListCore::Sources() const {
  SpinRWGuard guard(lock_, lock_site::kDomainListReadSource, SpinRWGuard::Read);
  std::vector<ListSourceStatus> out;
  for (const auto& p : parts_) out.push_back(ListSourceStatus{p->source, p->names.Size() + p->important.Size(), p->counts});
  return out;
}

const char* DomainListCore::SourceKind() const {
  SpinRWGuard guard(lock_, lock_site::kDomainListReadSource, SpinRWGuard::Read);
  // A file source wins over URLs. With neither a file nor URLs, an active list was set from text.
  if (!active_) return "";
  if (!sourceFile_.empty()) return "file";
  return sourceUrls_.empty() ? "text" : "url";
}

bool DomainListCore::Lookup(const char* name, bool inactiveResult) const {
  // A list that is off costs no lock (a lookup that meets a list being switched on or off may
  // see it either way, as it may with the lock).
  if (!active_.load(std::memory_order_acquire)) return inactiveResult;
  // active_ is read again under the lock, because it may have changed between the lock-free check
  // and taking the lock.
  SpinRWGuard guard(lock_, lock_site::kDomainListLookup, SpinRWGuard::Read);
  if (!active_) return inactiveResult;
  bool listed = false;
  // An important entry in any part decides at once, and no exception can undo it. Plain names only
  // mark the name as listed, and the scan goes on in case a later part holds an important entry.
  for (const auto& p : parts_) {
    if (p->important.MatchesNameOrParent(name)) return true;
    if (!listed) listed = p->names.MatchesNameOrParent(name);
  }
  if (!listed) return false;
  for (const auto& p : parts_)
    if (p->exceptions.MatchesNameOrParent(name)) return false;
  return true;
}

ListVerdict DomainListCore::Explain(const char* name) const {
  ListVerdict v;
  // Explain uses the same order of checks as Lookup, but it has no lock-free shortcut. The first
  // part that matches at each stage supplies the entry, source and line reported.
  SpinRWGuard guard(lock_, lock_site::kDomainListLookup, SpinRWGuard::Read);
  v.active = active_;
  if (!v.active || name == nullptr) return v;
  DomainNameSet::Match m;
  for (const auto& p : parts_) {
    if (p->important.FindNameOrParent(name, &m)) {
      v.listed = v.important = true;
      v.entry = std::string(m.entry);
      v.source = p->source;
      v.line = m.origin;
      return v;
    }
  }
  for (const auto& p : parts_) {
    if (p->names.FindNameOrParent(name, &m)) {
      v.listed = true;
      v.entry = std::string(m.entry);
      v.source = p->source;
      v.line = m.origin;
      break;
    }
  }
  if (!v.listed) return v;
  for (const auto& p : parts_) {
    if (p->exceptions.FindNameOrParent(name, &m)) {
      // An exception sets listed back to false while the matched name entry stays in v, so both
      // the entry and the exception that undid it are reported.
      v.listed = false;
      v.excepted = true;
      v.exceptionEntry = std::string(m.entry);
      v.exceptionSource = p->source;
      v.exceptionLine = m.origin;
      break;
    }
  }
  return v;
}

// Swap only exchanges the vectors, and callers hold the exclusive lock. The old parts end in the
// caller's local vector and are freed once that vector dies, outside the lock.
void DomainListCore::Swap(Parts& fresh) { parts_.swap(fresh); }

void DomainListCore::LogCounts(const ListContents& c) const {
  const uint64_t skipped = c.counts.Skipped();
  // Counts are logged when logging is on, or whenever lines were skipped, so skipped lines are
  // reported even with logging off.
  if (!log_ && skipped == 0) return;
  std::string why;
  // Builds a suffix such as " (2 <kind>, 1 <kind>)", listing only the skip kinds with a non-zero
  // count.
  for (size_t i = 0; i < kListSkipKinds; ++i) {
    if (c.counts.skipped[i] == 0) continue;
    why += why.empty() ? " (" : ", ";
    why += std::to_string(c.counts.skipped[i]) + " " + ListSkipText(static_cast<ListSkip>(i));
  }
  if (!why.empty()) why += ")";
  LogMessage("%s %s: %llu lines read, %llu names, %llu exceptions, %llu comments, %llu skipped%s", name_,
             c.source.empty() ? "text" : c.source.c_str(), static_cast<unsigned long long>(c.counts.lines),
             static_cast<unsigned long long>(c.counts.names), static_cast<unsigned long long>(c.counts.exceptions),
             static_cast<unsigned long long>(c.counts.comments), static_cast<unsigned long long>(skipped),
             why.c_str());
}

bool DomainListCore::SetFromText(const char* text) {
  // Null leaves the parts and the stored source untouched and only switches the list off.
  if (text == nullptr) {
    SpinRWGuard guard(lock_, lock_site::kDomainListSetText, SpinRWGuard::Write);
    active_ = false;
    return true;
  }
  auto fresh = std::make_shared<ListContents>();
  // Text is read in item mode; files are read in line mode (see LoadFile).
  ListDocumentReader reader(fresh.get(), ListDocumentReader::kItems, denied_);
  reader.Feed(text, std::strlen(text));
  reader.Finish();
  LogCounts(*fresh);
  Parts parts{fresh};
  {
    SpinRWGuard guard(lock_, lock_site::kDomainListSetText, SpinRWGuard::Write);
    // Text always replaces every part, even when it yields no entry. A file load, by contrast,
    // keeps the old entries when the new file is empty.
    Swap(parts);
    sourceFile_.clear();
    sourceUrls_.clear();
    cursor_ = 0;
    active_ = true;
  }
  return true;  // the old contents are freed here, outside the lock
}

bool DomainListCore::LoadFromFile(const char* path) {
  // A null path gets the same "too long" error and is never opened.
  if (path == nullptr || std::strlen(path) >= kPathSize) {
    LogError("%s File too long", name_);
    return false;
  }
  return LoadFile(path, true);
}

bool DomainListCore::LoadFile(const std::string& path, bool setSource) {
  if (log_) LogMessage("Loading %s from file %s...", lowerName_, path.c_str());
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    LogError("Unable to load file %s (error %i)", path.c_str(), errno);
    // A failed open records a failed load and leaves the parts, source and active flag as they
    // were.
    loadStatus_.Record(false);
    return false;
  }
  auto fresh = std::make_shared<ListContents>();
  fresh->source = path;
  ListDocumentReader lines(fresh.get(), ListDocumentReader::kLines, denied_);
  struct stat info;
  // The file size only reserves text room for the names set, and only when fstat succeeds and the
  // size is positive.
  if (fstat(fileno(file), &info) == 0 && info.st_size > 0) fresh->names.ReserveText(static_cast<size_t>(info.st_size));
  // The file is read in 64 KiB chunks. The reader carries a partial line across chunk boundaries,
  // and Finish flushes the last line when it has no newline.
  static constexpr size_t kBlock = 1 << 16;
  std::unique_ptr<char[]> block(new char[kBlock]);
  size_t got;
  while ((got = std::fread(block.get(), 1, kBlock, file)) > 0) lines.Feed(block.get(), got);
  bool readError = std::ferror(file) != 0;
  // errno is saved before fclose, which may change it.
  int readErrno = errno;
  std::fclose(file);
  if (readError) {
    LogError("Unable to load file %s (error %i)", path.c_str(), readErrno);
    loadStatus_.Record(false);
    return false;
  }
  // Finish runs only after a read without error, so a failed read never flushes a partial last
  // line.
  lines.Finish();
  LogCounts(*fresh);
  Parts parts{fresh};
  {
    SpinRWGuard guard(lock_, lock_site::kDomainListSwapFile, SpinRWGuard::Write);
    // An empty file keeps the old entries: a list that is being rewritten must not open (or shut)
    // the gate for every name meanwhile.
    if (!fresh->Empty()) Swap(parts);
    // With setSource, the path becomes the source and the list becomes active even when the file
    // was empty and the old entries were kept. Reload passes false, so only the parts change.
    if (setSource) {
      sourceUrls_.clear();
      cursor_ = 0;
      sourceFile_ = path;
      active_ = true;
    }
  }
  // Success is recorded even when an empty file left the old entries in place.
  loadStatus_.Record(true);
  if (log_) LogMessage("%s loaded.", name_);
  return true;
}

std::shared_ptr<const ListContents> DomainListCore::PartFor(const std::string& url) const {
  SpinRWGuard guard(lock_, lock_site::kDomainListReadSource, SpinRWGuard::Read);
  // Parts from a file or text return null here, so a URL fetch never sends their validators.
  if (sourceUrls_.empty()) return nullptr;  // contents of a file or a text
  for (const auto& p : parts_)
    if (p->source == url) return p;
  return nullptr;
}

DomainListCore::Fetched DomainListCore::FetchOne(const std::string& url, const ListContents* previous,
                                                 std::shared_ptr<ListContents>* fresh) {
  std::string agent;
  // The agent and options are copied under the shared lock so the network fetch runs without
  // holding any lock.
  UrlFetchOptions options;
  {
    SpinRWGuard guard(lock_, lock_site::kDomainListReadSource, SpinRWGuard::Read);
    agent = userAgent_;
    options = fetchOptions_;
  }
  if (log_) {
    if (!agent.empty())
      LogMessage("Loading %s from url %s [%s]...", lowerName_, url.c_str(), agent.c_str());
    else
      LogMessage("Loading %s from url %s...", lowerName_, url.c_str());
  }
  auto contents = std::make_shared<ListContents>();
  contents->source = url;
  ListDocumentReader reader(contents.get(), ListDocumentReader::kItems, denied_);
  bool first = true, htmlPage = false;
  UrlValidators ask;
  // Validators are sent only when a part from this same URL is held.
  if (previous != nullptr) ask = UrlValidators{previous->etag, previous->lastModified};
  UrlFetchReply reply;
  bool opened = FetchUrl(url.c_str(), agent.c_str(), [&](const char* data, size_t size) {
    // Only the first chunk is tested for an HTML page. If it looks like one, the callback returns
    // false to FetchUrl and feeds nothing to the reader.
    if (first) {
      first = false;
      if (LooksLikeHtmlPage(data, size)) {
        std::string text(data, size);
        LogError("Load %s from url failed (%s)\n%s", lowerName_, url.c_str(), text.c_str());
        htmlPage = true;
        return false;
      }
    }
    reader.Feed(data, size);
    return true;
  }, options, &ask, &reply);
  if (!opened) return Fetched::kFailed;
  // A 304 counts as not-modified only when there is a previous part to keep.
  if (reply.notModified && previous != nullptr) {
    if (log_) LogMessage("%s %s: not modified", name_, url.c_str());
    return Fetched::kNotModified;
  }
  if (htmlPage) return Fetched::kNothing;
  reader.Finish();
  LogCounts(*contents);
  // A document that gives no entry yields kNothing, so it never replaces what is held.
  if (reader.Taken() == 0) return Fetched::kNothing;
  // Validators are stored only on new contents. Kept contents retain the validators they were
  // fetched with.
  contents->etag = reply.validators.etag;
  contents->lastModified = reply.validators.lastModified;
  if (log_) LogMessage("%i %s loaded.", static_cast<int>(reader.Taken()), lowerName_);
  *fresh = std::move(contents);
  return Fetched::kNew;
}

bool DomainListCore::LoadUrl(const std::string& url, const std::string* source) {
  std::shared_ptr<const ListContents> previous = PartFor(url);
  std::shared_ptr<ListContents> fresh;
  Fetched got = FetchOne(url, previous.get(), &fresh);
  if (got == Fetched::kFailed) {
    loadStatus_.Record(false);
    return false;
  }
  // kNothing records a failed load, but the source below is still stored and the list activated.
  bool loaded = got == Fetched::kNew || got == Fetched::kNotModified;
  loadStatus_.Record(loaded);
  Parts parts;
  if (got == Fetched::kNew) parts.push_back(fresh);
  {
    SpinRWGuard guard(lock_, lock_site::kDomainListSwapUrl, SpinRWGuard::Write);
    // A new fetch replaces every part with this URL's single part, so a round-robin list holds one
    // source at a time.
    if (got == Fetched::kNew) Swap(parts);
    if (source) {
      sourceFile_.clear();
      sourceUrls_ = *source;
      cursor_ = 0;
      if (roundRobin_) {
        // The cursor is placed past the first URL, which was just fetched. Example: "a,b,c" gives
        // sep 1 and cursor 2, so the next Reload fetches "b". With a single URL, sep equals the
        // size and the cursor stays 0, so the same URL is fetched again.
        size_t sep = UrlListSeparator(sourceUrls_, 0);
        if (sep < sourceUrls_.size()) cursor_ = sep + 1;
      }
      active_ = true;
    }
  }
  return loaded;
}

bool DomainListCore::LoadAllUrls(const std::string& list, bool setSource) {
  Parts parts;
  bool allLoaded = true, anyOpened = false;
  // The test uses <= so the item after the last separator is also visited. Example: "a,b" yields
  // "a", then "b", then at reaches 4 and the loop stops.
  for (size_t at = 0; at <= list.size();) {
    size_t sep = UrlListSeparator(list, at);
    std::string url = list.substr(at, sep - at);
    at = sep + 1;
    while (!url.empty() && (url.back() == '\r' || url.back() == ' ' || url.back() == '\t')) url.pop_back();
    while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.erase(0, 1);
    if (url.empty()) continue;
    std::shared_ptr<const ListContents> previous = PartFor(url);
    std::shared_ptr<ListContents> fresh;
    Fetched got = FetchOne(url, previous.get(), &fresh);
    if (got != Fetched::kFailed) anyOpened = true;
    if (got == Fetched::kNew) {
      parts.push_back(fresh);
      continue;
    }
    if (got != Fetched::kNotModified) allLoaded = false;
    // On not-modified, nothing, or failure, the URL keeps its previous part. A URL that never gave
    // contents adds nothing.
    if (previous) parts.push_back(previous);  // what the URL last gave
  }
  // Success requires that every URL was new or not-modified and that at least one opened. An empty
  // list is therefore a failure.
  loadStatus_.Record(allLoaded && anyOpened);
  {
    SpinRWGuard guard(lock_, lock_site::kDomainListSwapUrl, SpinRWGuard::Write);
    // When no URL gave or kept a part, the old parts stay.
    if (!parts.empty()) Swap(parts);
    if (setSource && anyOpened) {
      sourceFile_.clear();
      sourceUrls_ = list;
      cursor_ = 0;
      active_ = true;
    }
  }
  return allLoaded && anyOpened;
}

std::string DomainListCore::NextSourceUrl() {
  SpinRWGuard guard(lock_, lock_site::kDomainListNextUrl, SpinRWGuard::Write);
  // The non-round-robin list returns the whole source list, which LoadAllUrls splits itself.
  if (!roundRobin_) return sourceUrls_;
  // The cursor wraps to the start when it is past the end of the list.
  if (cursor_ >= sourceUrls_.size()) cursor_ = 0;
  size_t sep = UrlListSeparator(sourceUrls_, cursor_);
  std::string url = sourceUrls_.substr(cursor_, sep - cursor_).substr(0, kPathSize - 1);
  if (!url.empty() && url.back() == '\r') url.pop_back();
  // Example: "a,b" with cursor 0 returns "a" and sets cursor 2; the next call returns "b" and sets
  // cursor 0, because no separator follows.
  cursor_ = sep < sourceUrls_.size() ? sep + 1 : 0;
  return url;
}

bool DomainListCore::Reload() {
  std::string file;
  bool fromUrls;
  {
    SpinRWGuard guard(lock_, lock_site::kDomainListReadSource, SpinRWGuard::Read);
    // An inactive list reloads nothing and reports true. The source is copied and the lock
    // released first, because the loads take the lock themselves.
    if (!active_) return true;
    file = sourceFile_;
    fromUrls = !sourceUrls_.empty();
  }
  if (!file.empty()) return LoadFile(file, false);
  if (!fromUrls) return true;
  // Passing no source keeps the stored list. NextSourceUrl has already moved the cursor.
  if (roundRobin_) return LoadUrl(NextSourceUrl(), nullptr);
  return LoadAllUrls(NextSourceUrl(), false);
}

void DomainListCore::Print() const {
  SpinRWGuard guard(lock_, lock_site::kDomainListPrint, SpinRWGuard::Read);
  if (!active_) return;
  size_t count = 0;
  for (const auto& p : parts_) count += p->names.Size() + p->important.Size();
  LogRaw("\n%i %s:\n", static_cast<int>(count), lowerName_);
  for (const auto& p : parts_) {
    // Important and plain names are printed with the same verb; exceptions are marked EXCEPTED.
    auto line = [&](std::string_view name) {
      LogRaw("%.*s %s\n", static_cast<int>(name.size()), name.data(), printVerb_);
    };
    p->important.ForEach(line);
    p->names.ForEach(line);
    p->exceptions.ForEach([&](std::string_view name) {
      LogRaw("%.*s EXCEPTED\n", static_cast<int>(name.size()), name.data());
    });
  }
}

AllowedList::AllowedList(const char* name) : DomainListCore(name, "ALLOWED", true) {}
AllowedList::~AllowedList() = default;

bool AllowedList::LoadFromUrls(const char* urls) {
  std::string list = urls ? urls : "";
  size_t first = UrlListSeparator(list, 0);
  // Only the whole list and the first URL are checked here. Later URLs are cut to 259 characters
  // by NextSourceUrl.
  if (list.size() >= kUrlListSize || first >= kPathSize) {
    LogError("%s Url too long", Name());
    return false;
  }
  std::string url = list.substr(0, first);
  if (!url.empty() && url.back() == '\r') url.pop_back();
  return LoadUrl(url, &list);
}

DeniedList::DeniedList(const char* name) : DomainListCore(name, "DENIED", false) {}
DeniedList::~DeniedList() = default;

bool DeniedList::LoadFromUrl(const char* urls) {
  std::string list = urls ? urls : "";
  bool tooLong = list.size() >= kUrlListSize;
  // Every URL's length is checked before any fetch, so one long URL rejects the whole list. Each
  // length includes any spaces around the URL.
  for (size_t at = 0; at <= list.size() && !tooLong;) {
    size_t sep = UrlListSeparator(list, at);
    tooLong = sep - at >= kPathSize;
    at = sep + 1;
  }
  if (tooLong) {
    LogError("%s Url too long", Name());
    return false;
  }
  return LoadAllUrls(list, true);
}
