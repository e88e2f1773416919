// The domain directory: where zone files are found for a queried name, either a folder whose file
// names are domain names (DNSDomainsDir) or an index file that maps names to files
// (DNSDomainsFile), and the reading of the file found into a new zone. Also the pieces of the
// directory search and of the index file reader, open for the tests, the fuzz target and the
// configuration checker.
//
// Owns: the directory and index file paths. Does not own the zones it reads (the caller, usually
// the zone cache of dns_cache.h, takes them).
//
// Thread safety: the paths have their own small lock and are copied before use, so SetDirectory,
// SetIndexFile and LoadDomainInfo may be called from any thread at once. The dnsdir functions are
// pure.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

// Error codes of the domain directory, after the codec's (dns_message.h).
enum DnsDirectoryError : int {
  DNS_ERR_NO_FILE = -9,       // nothing configured, the name is no valid file name, or no file
  DNS_ERR_OPEN_ENOENT = -10,  // the file was chosen but opening it failed with error number 2
  DNS_ERR_OPEN_ESRCH = -11,   // ... with error number 3
  DNS_ERR_OPEN_EINTR = -12,   // ... with error number 4
  DNS_ERR_OPEN_EIO = -13,     // ... with error number 5
  DNS_ERR_PATH_LONG = -14,    // the path would be 260 characters or longer
  DNS_ERR_OPEN_OTHER = -15,   // any other open error (also: not a regular file)
};

constexpr size_t kDnsPathSize = 260;         // path buffers; 259 characters usable
constexpr size_t kDnsIndexLineSize = 4096;   // index file line buffer; 4095 characters a line

struct DomainInfo;

// Where zone files are found: DNSDomainsDir and DNSDomainsFile. With an index file set, the index
// decides and the directory only serves as base of its relative paths; otherwise the directory
// is searched for a file named after the queried name or one of its suffixes.
class DNSDirectory {
 public:
  DNSDirectory();
  virtual ~DNSDirectory();
  DNSDirectory(const DNSDirectory&) = delete;
  DNSDirectory& operator=(const DNSDirectory&) = delete;

  // "" clears. Text of 260 or more characters fails; a "/" is appended unless the text ends in
  // "/" or "\", and the result must stay within 259 characters.
  bool SetDirectory(const char* text);
  // "" clears; 260 or more characters fail.
  bool SetIndexFile(const char* text);
  std::string DirectoryPath() const;
  std::string IndexFilePath() const;

  // Finds the file for the name at *nameCursor and reads it into a new zone. On success (0)
  // *nameCursor points at the suffix of the name for which the file was found and *zone is the new
  // zone, read with that suffix as origin; the caller owns it. Errors: -9 to -15 (above), -2 (a
  // parenthesised record too long, or no memory), -3 (missing argument).
  int LoadDomainInfo(const char** nameCursor, DomainInfo** zone);

 private:
  // Copies both paths under the lock.
  void CopyPaths(char* directory, char* indexFile) const;

  mutable std::mutex pathsLock_;
  char directory_[kDnsPathSize];
  char indexFile_[kDnsPathSize];
};

// Pieces of the directory search and of the index file reader, open for the tests and the fuzz
// target.
namespace dnsdir {

// Whether a queried name may be used as a file name in the directory: not empty; no byte of 32
// or below, above 127, nor < > : " / \ |; a first label that is not empty and not a reserved
// device name (CON, PRN, AUX, CLOCK$, NUL, COM1-9, LPT1-9, in any case).
bool IsValidFileName(const char* name);

// One index file line, split. The views point into the line.
struct IndexLine {
  const char* key;
  size_t keyLength;
  const char* value;
  size_t valueLength;
  bool absolute;  // the value is a complete path ("/..." or holding ':')
};
// Splits one line (without its line feed; length bytes, need not be NUL-terminated) into key and
// value. False for lines to skip: empty, no separator, a blank after the key not followed by
// , ; =, a quoted value that does not end the line, an empty key or value, a NUL byte.
bool ParseIndexLine(const char* line, size_t length, IndexLine* out);

// Searches index text (size bytes) for name: the first line whose key equals a suffix of name
// (case-insensitive) wins. On success *suffix points into name and the value is copied into
// value (valueSize bytes, kDnsPathSize is enough) with *absolute set. 0 or -9.
int FindIndexEntryText(const char* data, size_t size, const char* name, const char** suffix,
                       char* value, size_t valueSize, bool* absolute);

// The path of a zone named by an index value: a complete path as it stands; otherwise relative
// to directory when it is not empty, else to the folder of indexFile. out holds kDnsPathSize
// bytes. 0, or -14 when the path would be 260 characters or longer.
int BuildIndexedPath(const char* directory, const char* indexFile, const char* value,
                     bool absolute, char* out);

}  // namespace dnsdir
