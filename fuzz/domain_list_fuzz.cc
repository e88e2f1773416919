// Domain list documents (settings text, URL bodies, list files): cut into items, or into lines, in
// pieces of a size taken from the input, built into sets, then every line of the input is looked
// up. A set must not depend on where the pieces were cut, and every stored name is found again.
// The same document read in the list formats (plain, hosts, adblock): the contents and the counts
// must not depend on the pieces either, every name a line gives is 1 to 255 characters without a
// blank, and every line is counted once as a comment, a skipped line or a line that gave names.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "acl/domain_name_set.h"
#include "acl/list_contents.h"
#include "acl/list_line.h"

namespace {

struct CheckNames : ListNameSink {
  void Name(std::string_view name, unsigned) override {
    if (name.empty() || name.size() > DomainNameSet::kMaxName) std::abort();
    for (char c : name)
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') std::abort();
  }
};

void CheckFormats(const char* doc, size_t len, size_t piece) {
  for (auto mode : {ListDocumentReader::kLines, ListDocumentReader::kItems}) {
    for (bool forDenied : {true, false}) {
      ListContents whole, cut;
      ListDocumentReader a(&whole, mode, forDenied), b(&cut, mode, forDenied);
      a.Feed(doc, len);
      a.Finish();
      for (size_t at = 0; at < len; at += piece) b.Feed(doc + at, len - at < piece ? len - at : piece);
      b.Finish();
      if (whole.names.Size() != cut.names.Size() || whole.exceptions.Size() != cut.exceptions.Size() ||
          whole.important.Size() != cut.important.Size() || whole.counts.lines != cut.counts.lines ||
          whole.counts.Skipped() != cut.counts.Skipped() || whole.counts.names != cut.counts.names)
        std::abort();
      whole.names.ForEach([&](std::string_view name) {
        if (!cut.names.Contains(name)) std::abort();
      });
      if (whole.counts.comments + whole.counts.Skipped() > whole.counts.lines) std::abort();
    }
  }
  // Every line on its own.
  std::string text(doc, len);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    CheckNames sink;
    ListSkip why = ListSkip::kCount;
    if (ReadListLine(std::string_view(text).substr(start, end - start), sink, &why) == ListLineKind::kSkipped &&
        why == ListSkip::kCount)
      std::abort();
    SplitListLineAtCommas(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 97;
  const char* doc = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;

  DomainNameSet whole, cut;
  DomainItemReader a(&whole), b(&cut);
  a.Feed(doc, len);
  a.Finish();
  for (size_t at = 0; at < len; at += piece) b.Feed(doc + at, len - at < piece ? len - at : piece);
  b.Finish();
  if (whole.Size() != cut.Size() || a.Accepted() != b.Accepted()) std::abort();

  DomainNameSet fileWhole, fileCut;
  DomainLineReader c(&fileWhole), d(&fileCut);
  c.Feed(doc, len);
  c.Finish();
  for (size_t at = 0; at < len; at += piece) d.Feed(doc + at, len - at < piece ? len - at : piece);
  d.Finish();
  if (fileWhole.Size() != fileCut.Size()) std::abort();
  fileWhole.ForEach([&](std::string_view name) {
    if (!fileCut.Contains(name) || name.find('\n') != std::string_view::npos) std::abort();
  });

  whole.ForEach([&](std::string_view name) {
    if (!cut.Contains(name)) std::abort();
    std::string query(name);
    if (query.find('\0') == std::string::npos && !whole.MatchesNameOrParent(query.c_str()) &&
        !query.empty() && query.back() != '.')
      std::abort();
  });
  CheckFormats(doc, len, piece);

  // Every line of the document as a query name (NUL-terminated copies, any length).
  std::string text(doc, len);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string q = text.substr(start, end - start);
    whole.MatchesNameOrParent(q.c_str());
    start = end + 1;
  }
  return 0;
}
