// What one source of a domain list (a settings text, a file or one URL) gave: its names, its
// exception names and its important names, each with the line it came from, the counts of its
// lines, and the validators of the fetch (ETag, Last-Modified) for the next conditional fetch.
// ListDocumentReader fills one from a document fed in pieces; the line formats are list_line.h's.
//
// A ListContents is built by one thread and then only read (the lists share it through a
// shared_ptr to const), so concurrent reads are safe; the reader is single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "acl/domain_name_set.h"
#include "acl/list_line.h"

struct ListContents {
  DomainNameSet names;       // denied or allowed names
  DomainNameSet exceptions;  // @@||name^ (denied lists only)
  DomainNameSet important;   // ||name^$important (denied lists only): not undone by exceptions
  ListLineCounts counts;
  std::string source;  // the path or URL; "" for a settings text
  std::string etag, lastModified;

  size_t Size() const { return names.Size() + exceptions.Size() + important.Size(); }
  bool Empty() const { return Size() == 0; }
  size_t MemoryBytes() const { return names.MemoryBytes() + exceptions.MemoryBytes() + important.MemoryBytes(); }
};

class ListDocumentReader {
 public:
  static constexpr size_t kMaxLine = 4095;  // longer lines are skipped whole

  enum Mode {
    kLines,  // a file: every line whole
    kItems,  // a settings text or a fetched document: lines of plain names are also cut at ","
  };
  // forDenied: exceptions and $important are kept apart (a denied list); otherwise exceptions are
  // skipped and important names are plain names (an allowed list).
  ListDocumentReader(ListContents* out, Mode mode, bool forDenied)
      : out_(out), mode_(mode), forDenied_(forDenied) {}

  void Feed(const char* data, size_t size);
  // End of the document: a last line without a line feed counts. Compacts the sets.
  void Finish();
  // Names and exceptions taken so far (duplicates included).
  uint64_t Taken() const { return out_->counts.names + out_->counts.exceptions; }

 private:
  void EndLine();
  void ReadItem(std::string_view item);

  ListContents* out_;
  const Mode mode_;
  const bool forDenied_;
  char line_[kMaxLine + 1];
  size_t length_ = 0;
  bool overlong_ = false;
  uint32_t number_ = 0;  // of the line being read, from 1
};
