// The allowed and the denied domain list. Each owns its contents (one ListContents per source:
// the settings text, the file, or each URL), whether it is active, its source (a file, or URLs: a
// round-robin list for the allowed list; for the denied list several URLs, all loaded and merged)
// and the user agent of its fetches; it does not own the reload schedule (the server's reload
// thread calls Reload). A name matches when it or any parent domain is listed. Lines are read in
// the formats of list_line.h (plain names, hosts lines, adblock domain rules); in a denied list an
// exception (@@||name^) of any of its sources undoes the names of all of them, except those marked
// $important.
//
// URLs are fetched conditionally: a reload sends the ETag and Last-Modified of the document it
// holds, and a 304 keeps it without reading anything. A URL that fails keeps what it last gave.
//
// Loads read the whole new document first, into a new set, outside the lock; the new set is swapped
// in under the exclusive lock in one step, so lookups never wait for a file or the network and
// never see a half-built list. A load that fails, that yields no entry, or that is an HTML page
// keeps the old entries.
//
// Safe from several threads: lookups and Print take the list's SpinRWLock shared; swaps, sources and
// the URL cursor take it exclusively.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <vector>

#include "acl/domain_name_set.h"
#include "acl/list_contents.h"
#include "acl/load_status.h"
#include "net/url_fetch.h"
#include "shell/locks.h"

// One source of a list as the status page, the metrics and the checker show it.
struct ListSourceStatus {
  std::string source;  // path or URL; "" for a settings text
  uint64_t entries = 0;
  ListLineCounts counts;
};

// What a list makes of a name, and why (the "explain" look-up).
struct ListVerdict {
  bool active = false;
  bool listed = false;  // the list holds the name (an exception undid nothing)
  // The entry that matched, the source it came from ("" for a settings text) and its line.
  std::string entry, source;
  uint32_t line = 0;
  bool important = false;
  // Denied lists: an exception that undid the match.
  bool excepted = false;
  std::string exceptionEntry, exceptionSource;
  uint32_t exceptionLine = 0;
};

// Shared by both lists; not used on its own.
class DomainListCore {
 public:
  static constexpr size_t kPathSize = 260;      // paths and URLs: 259 characters usable
  static constexpr size_t kUrlListSize = 1040;  // URL lists: 1039 characters usable

  DomainListCore(const DomainListCore&) = delete;
  DomainListCore& operator=(const DomainListCore&) = delete;

  const char* Name() const { return name_; }
  // The progress lines ("Loading domains from file ...") are written only with this switch on.
  void SetLog(bool on) { log_.store(on); }
  // The user agent of the fetches (259 characters kept); empty sends "Mozilla".
  void SetUserAgent(const char* agent);
  void SetFetchOptions(const UrlFetchOptions& options);

  // Replaces the entries with the items of the text, forgets the source, makes the list active.
  // Null only makes the list inactive (the entries stay). Always true.
  bool SetFromText(const char* text);
  // Loads the file (one name a line) and makes it the source. "%s File too long" for a path of
  // 260 characters or more; "Unable to load file %s (error %i)" when it does not open.
  bool LoadFromFile(const char* path);
  // Reads the source again: the file, else the next source URL; nothing for an inactive list or one
  // set from text. False when a load was tried and failed.
  bool Reload();
  // "\n%i %s:\n" and one line per entry, through LogRaw; only for an active list.
  void Print() const;

  bool Active() const;
  // Names held (exceptions not counted).
  size_t Count() const;
  // The counts of the lines of every source, added up, and each source's.
  ListLineCounts LineCounts() const;
  std::vector<ListSourceStatus> Sources() const;
  // What the list makes of the name, with the entry and line that decided.
  ListVerdict Explain(const char* name) const;
  // Bytes held by the names of every source.
  size_t MemoryBytes() const;
  // "file", "url", "text" (set from a setting) or "" (inactive).
  const char* SourceKind() const;
  // The last load from a file or URL (at start and at every reload).
  const ListLoadStatus& LoadStatus() const { return loadStatus_; }

 protected:
  using Parts = std::vector<std::shared_ptr<const ListContents>>;

  DomainListCore(const char* name, const char* printVerb, bool roundRobin);
  ~DomainListCore();

  bool Lookup(const char* name, bool inactiveResult) const;
  // Fetches one URL (round robin) or every URL of the list (merged); with a source, stores it
  // (and makes the list active) once a URL opened.
  bool LoadUrl(const std::string& url, const std::string* source);
  bool LoadAllUrls(const std::string& list, bool setSource);
  bool LoadFile(const std::string& path, bool setSource);
  // The URL after the cursor of the source list, advancing the cursor (round robin).
  std::string NextSourceUrl();

 private:
  enum class Fetched { kNew, kNotModified, kFailed, kNothing };
  // Fetches the URL into *fresh, conditionally when previous came from the same URL.
  Fetched FetchOne(const std::string& url, const ListContents* previous, std::shared_ptr<ListContents>* fresh);
  // The contents of the URL in the current parts, or null.
  std::shared_ptr<const ListContents> PartFor(const std::string& url) const;
  void LogCounts(const ListContents& contents) const;
  void Swap(Parts& fresh);

  char name_[64];
  char lowerName_[64];
  const char* printVerb_;
  const bool roundRobin_;
  const bool denied_;  // exceptions and $important apply (the denied list)
  std::atomic<bool> log_{false};

  mutable SpinRWLock lock_;
  Parts parts_;  // one per source
  // Changed under the exclusive lock; lookups of an inactive list read it without taking the lock.
  std::atomic<bool> active_{false};
  std::string sourceFile_;
  std::string sourceUrls_;
  size_t cursor_ = 0;
  std::string userAgent_;
  UrlFetchOptions fetchOptions_;
  ListLoadStatus loadStatus_;
};

class AllowedList : public DomainListCore {
 public:
  explicit AllowedList(const char* name = "Domains");
  virtual ~AllowedList();

  // Listed -> true; inactive list -> the allow-when-inactive value; null name -> false.
  bool IsAllowed(const char* name) const { return name != nullptr && Lookup(name, allowWhenInactive_); }
  void SetAllowWhenInactive(bool allow) { allowWhenInactive_.store(allow); }
  // URLs separated by "," or "\n" (a "\r" before a separator is ignored). Fetches the first and
  // keeps the list as source; each Reload fetches the next, the first again after the last.
  // "%s Url too long" for a list of 1040 characters or more or a first URL of 260 or more.
  bool LoadFromUrls(const char* urls);

 private:
  std::atomic<bool> allowWhenInactive_{false};
};

class AllowedDomainList : public AllowedList {
 public:
  AllowedDomainList() : AllowedList("Domains") {}
};

class DeniedList : public DomainListCore {
 public:
  explicit DeniedList(const char* name = "Domains");
  virtual ~DeniedList();

  // Listed -> true; inactive list or null name -> false.
  bool IsDenied(const char* name) const { return name != nullptr && Lookup(name, false); }
  // URLs separated by "," or "\n", each fetched now and again at every Reload; their names are
  // merged. "%s Url too long" for a list of 1040 characters or more or a URL of 260 or more. True
  // when every URL gave names.
  bool LoadFromUrl(const char* urls);
};

class DeniedDomainList : public DeniedList {
 public:
  DeniedDomainList() : DeniedList("Domains") {}
};
