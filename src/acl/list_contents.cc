/*
 * Turns a domain-list document into a ListContents. Feed hands each block to FeedLines, which
 * calls EndLine at every line feed. EndLine counts an overlong line as skipped; otherwise it cuts
 * the line at commas when the mode and the line allow, and passes each piece to ReadItem. ReadItem
 * classes the piece through ReadListLine and tallies the result, while ContentsSink routes the
 * names into the three sets. Finish must come last: it ends a final line that has no line feed and
 * compacts the sets.
 */
#include "acl/list_contents.h"

#include <cstring>

#include "acl/line_feed.h"

namespace {

// Puts each name of one line into the set that its flags and the list kind choose, tagged with the
// line number. An exception in an allowed list is only flagged, so that ReadItem can count it as
// skipped.
class ContentsSink : public ListNameSink {
 public:
  ContentsSink(ListContents* out, bool forDenied, uint32_t line) : out_(out), forDenied_(forDenied), line_(line) {}
  void Name(std::string_view name, unsigned flags) override {
    if (flags & kListNameException) {
      if (!forDenied_) {
        exceptionSkipped = true;
        return;
      }
      out_->exceptions.Add(name, line_);
      ++out_->counts.exceptions;
      return;
    }
    if (forDenied_ && (flags & kListNameImportant))
      out_->important.Add(name, line_);
    else
      out_->names.Add(name, line_);
    ++out_->counts.names;
  }
  bool exceptionSkipped = false;

 private:
  ListContents* out_;
  const bool forDenied_;
  const uint32_t line_;
};

}  // namespace

void ListDocumentReader::ReadItem(std::string_view item) {
  ++out_->counts.lines;
  ContentsSink sink(out_, forDenied_, number_);
  ListSkip why = ListSkip::kNotName;
  switch (ReadListLine(item, sink, &why)) {
    case ListLineKind::kBlank:
    case ListLineKind::kComment:
      ++out_->counts.comments;
      break;
    case ListLineKind::kSkipped:
      ++out_->counts.skipped[static_cast<size_t>(why)];
      break;
    case ListLineKind::kNames:
      // A dropped exception still makes ReadAdblockRule return kNames, though nothing was added,
      // so it is counted here as skipped instead.
      if (sink.exceptionSkipped) ++out_->counts.skipped[static_cast<size_t>(ListSkip::kException)];
      break;
  }
}

void ListDocumentReader::EndLine() {
  // The number rises before the line is read, so the first line is 1 and every item of a comma-cut
  // line shares its line's number.
  ++number_;
  if (overlong_) {
    ++out_->counts.lines;
    ++out_->counts.skipped[static_cast<size_t>(ListSkip::kTooLong)];
  } else {
    std::string_view line(line_, length_);
    if (mode_ == kItems && SplitListLineAtCommas(line)) {
      size_t at = 0;
      while (at <= line.size()) {
        size_t comma = line.find(',', at);
        if (comma == std::string_view::npos) comma = line.size();
        std::string_view item = line.substr(at, comma - at);
        // "a.com,,b.com" and a trailing "," hold empty items that were never lines: not counted.
        if (item.find_first_not_of(" \t\r") != std::string_view::npos) ReadItem(item);
        at = comma + 1;
      }
    } else {
      ReadItem(line);
    }
  }
  length_ = 0;
  overlong_ = false;
}

void ListDocumentReader::Feed(const char* data, size_t size) {
  FeedLines(data, size, line_, sizeof(line_), &length_, &overlong_, [this] { EndLine(); });
}

void ListDocumentReader::Finish() {
  // A final remainder without a line feed is ended here; an empty remainder is not a line and is
  // not counted.
  if (length_ > 0 || overlong_) EndLine();
  out_->names.Compact();
  out_->exceptions.Compact();
  out_->important.Compact();
}
