/*
 * Picks the upstream host out of a report document and keeps the rotating list of report URLs.
 * FetchDnsHostFromUrl copies the user agent and fetch options, streams the body through a
 * ReportBodyReader from FetchUrl's callback, and hands a non-empty candidate to setHost.
 * SetReportUrls checks sizes and fetches the first URL. NextReportUrl walks the list with the
 * cursor, wrapping to the start. The list, cursor, agent and options change only under the write
 * lock.
 */
#include "server/report_urls.h"

#include <cstring>

#include "shell/log.h"
#include "shell/lock_sites.h"

namespace {


}  // namespace

void ReportBodyReader::EndItem() {
  // The buffer is reset before the item is judged, so the next item starts empty whatever happens
  // here; for example "+host:53\r" gives the candidate "host".
  size_t len = length_;
  bool overlong = overlong_;
  length_ = 0;
  overlong_ = false;
  if (overlong) return;
  if (len > 0 && item_[len - 1] == '\r') --len;
  // The buffer holds kMaxItem + 1 characters, so a 266-character item without "\r" fits but is
  // still refused here.
  if (len == 0 || len > kMaxItem) return;
  std::string host(item_, len);
  size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  if (!host.empty() && (host[0] == '#' || host[0] == '+' || host[0] == '*')) host.erase(0, 1);
  candidate_ = host;
  state_ = kCandidate;
}

ReportBodyReader::State ReportBodyReader::Feed(const char* data, size_t size) {
  if (state_ != kReading) return state_;
  if (first_) {
    first_ = false;
    // Only the first piece is checked for an HTML page.
    if (LooksLikeHtmlPage(data, size)) return state_ = kHtmlPage;
  }
  for (size_t i = 0; i < size && state_ == kReading; ++i) {
    char c = data[i];
    if (c == '\n' || c == ',' || c == ';') {
      EndItem();
    } else if (c == '=') {
      length_ = 0;  // the key and its "=" are not part of the host
      overlong_ = false;
    } else if (overlong_) {
      continue;
    } else if (length_ < sizeof(item_)) {
      item_[length_++] = c;
    } else {
      overlong_ = true;
    }
  }
  return state_;
}

ReportBodyReader::State ReportBodyReader::Finish() {
  // The unfinished last item counts; if it does not qualify either, no host was found.
  if (state_ == kReading) EndItem();
  if (state_ == kReading) state_ = kNoHost;
  return state_;
}

void ReportUrlList::SetUserAgent(const char* agent) {
  // The copy is made before the lock is taken, so no allocation happens while it is held.
  std::string copy = agent ? std::string(agent).substr(0, kUrlSize - 1) : std::string();
  SpinRWGuard guard(lock_, lock_site::kReportUrlsSettings, SpinRWGuard::Write);
  userAgent_.swap(copy);
}

void ReportUrlList::SetFetchOptions(const UrlFetchOptions& options) {
  UrlFetchOptions copy = options;
  SpinRWGuard guard(lock_, lock_site::kReportUrlsSettings, SpinRWGuard::Write);
  std::swap(fetchOptions_, copy);
}

std::string ReportUrlList::Text() const {
  SpinRWGuard guard(lock_, lock_site::kReportUrlsReadSettings, SpinRWGuard::Read);
  return urls_;
}

bool ReportUrlList::SetReportUrls(const char* text, const HostSetter& setHost) {
  if (text == nullptr) {
    SpinRWGuard guard(lock_, lock_site::kReportUrlsClear, SpinRWGuard::Write);
    urls_.clear();
    cursor_ = 0;
    return true;
  }
  std::string list = text;
  size_t first = UrlListSeparator(list, 0);
  // Nothing is stored here; the list replaces the old one only once FetchDnsHostFromUrl opens its
  // first URL.
  if (list.size() >= kListSize || first >= kUrlSize) {
    LogError("Report Url too long");
    return false;
  }
  std::string url = list.substr(0, first);
  if (!url.empty() && url.back() == '\r') url.pop_back();
  return FetchDnsHostFromUrl(url.c_str(), text, setHost);
}

bool ReportUrlList::NextReportUrl(std::string* url) {
  SpinRWGuard guard(lock_, lock_site::kReportUrlsNext, SpinRWGuard::Write);
  url->clear();
  if (urls_.empty()) return false;
  // When a URL ends with a separator at the end of the list, such as "a,b,", the cursor equals the
  // size; it wraps here.
  if (cursor_ >= urls_.size()) cursor_ = 0;
  size_t sep = UrlListSeparator(urls_, cursor_);
  *url = urls_.substr(cursor_, sep - cursor_).substr(0, kUrlSize - 1);
  if (!url->empty() && url->back() == '\r') url->pop_back();
  cursor_ = sep < urls_.size() ? sep + 1 : 0;
  return !url->empty();
}

bool ReportUrlList::FetchDnsHostFromUrl(const char* url, const char* list, const HostSetter& setHost) {
  if (url == nullptr) url = "";
  std::string agent;
  UrlFetchOptions options;
  {
    // The settings are copied so that the fetch runs without holding the lock.
    SpinRWGuard guard(lock_, lock_site::kReportUrlsReadSettings, SpinRWGuard::Read);
    agent = userAgent_;
    options = fetchOptions_;
  }
  if (log_) {
    if (!agent.empty())
      LogMessage("Reporting url %s [%s]...", url, agent.c_str());
    else
      LogMessage("Reporting url %s...", url);
  }
  ReportBodyReader reader;
  bool opened = FetchUrl(url, agent.c_str(), [&](const char* data, size_t size) {
    if (reader.Feed(data, size) == ReportBodyReader::kHtmlPage) {
      std::string text(data, size);
      LogError("Report url failed (%s)\n%s", url, text.c_str());
    }
    // Returning false stops the fetch once the reader has a candidate or an HTML page.
    return reader.state() == ReportBodyReader::kReading;
  }, options);
  // An unopened URL leaves the list and cursor as they were.
  if (!opened) {
    loadStatus_.Record(false);
    return false;
  }
  bool hostSet = false;
  if (reader.Finish() == ReportBodyReader::kCandidate) {
    // An empty candidate (an item such as ":53") would clear the upstream host: refused.
    hostSet = !reader.Candidate().empty() && setHost(reader.Candidate());
  }
  loadStatus_.Record(hostSet);
  if (list != nullptr) {
    std::string copy = std::string(list).substr(0, kListSize - 1);
    SpinRWGuard guard(lock_, lock_site::kReportUrlsStore, SpinRWGuard::Write);
    urls_.swap(copy);
    size_t sep = UrlListSeparator(urls_, 0);
    // The cursor goes to the second URL, so the next NextReportUrl does not repeat the one just
    // fetched.
    cursor_ = sep < urls_.size() ? sep + 1 : 0;
  }
  if (hostSet && log_) LogMessage("DNS Server Host: %s", reader.Candidate().c_str());
  return hostSet;
}
