/*
 * Fetches a URL with libcurl's easy interface and streams the body to a sink in full kUrlPieceSize
 * pieces, with a shorter last piece. FetchUrl sets up one easy handle per call. OnWrite gathers
 * libcurl's bytes into Transfer::piece and flushes each full piece, and OnProgress asks the cancel
 * callback. A conditional fetch adds validator headers and then reads ETag and Last-Modified back
 * through LastHeader. LooksLikeHtmlPage separately scans a piece for an opening html tag.
 */
#include "net/url_fetch.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "shell/log.h"

namespace {

// libcurl's global set-up is not thread-safe: done once for the process, never undone (the
// process ends with it).
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // call_once makes every caller, from any thread, wait for the single curl_global_init and then
  // read its stored result; a failure is returned on every later call and never retried.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// Gathers the bytes libcurl hands over into full pieces for the sink.
struct Transfer {
  const UrlPieceSink* sink;
  const UrlFetchOptions* options;
  std::vector<char> piece;
  bool stopped = false;  // the sink asked to stop

  bool Flush() {
    // Once stopped, the sink is never called again and the result stays false; an empty piece
    // calls nothing and reports true.
    if (piece.empty() || stopped) return !stopped;
    bool more = (*sink)(piece.data(), piece.size());
    piece.clear();
    if (!more) stopped = true;
    return more;
  }
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  size_t used = 0;
  // Example: with 65000 bytes held and 1000 handed over, 536 fill the piece and flush it, and the
  // other 464 start the next piece.
  while (used < total) {
    size_t room = kUrlPieceSize - t->piece.size();
    size_t take = total - used < room ? total - used : room;
    t->piece.insert(t->piece.end(), data + used, data + used + take);
    used += take;
    // Returning fewer bytes than were given makes libcurl end the transfer with a write error;
    // FetchUrl then sees stopped and still reports success.
    if (t->piece.size() == kUrlPieceSize && !t->Flush()) return 0;  // aborts the transfer
  }
  return total;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the transfer, which FetchUrl logs and reports as a failure.
  return t->options->cancelled && t->options->cancelled() ? 1 : 0;
}

struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
};

// A header of the last response, or "".
std::string LastHeader(CURL* h, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return "";
  std::string value = header->value ? header->value : "";
  // A header line is one line: no line break may travel into the next request's headers.
  if (value.find_first_of("\r\n") != std::string::npos || value.size() > 1024) return "";
  return value;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    if (list) curl_slist_free_all(list);
  }
  void Add(const std::string& line) {
    // When appending fails, the list keeps its old lines and this header is dropped.
    if (curl_slist* more = curl_slist_append(list, line.c_str())) list = more;
  }
};

}  // namespace

bool FetchUrl(const char* url, const char* userAgent, const UrlPieceSink& sink,
              const UrlFetchOptions& options, const UrlValidators* ifChanged, UrlFetchReply* reply) {
  CURLcode init = GlobalInit();
  if (init != CURLE_OK) {
    LogError("InternetOpen failed with error 0x%x", static_cast<unsigned>(init));
    return false;
  }
  EasyHandle easy;
  if (!easy.handle) {
    LogError("InternetOpen failed with error 0x%x", static_cast<unsigned>(CURLE_FAILED_INIT));
    return false;
  }
  CURL* h = easy.handle;
  Transfer transfer;
  transfer.sink = &sink;
  transfer.options = &options;
  transfer.piece.reserve(kUrlPieceSize);

  curl_easy_setopt(h, CURLOPT_URL, url ? url : "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent && userAgent[0] ? userAgent : "Mozilla");
  // An empty proxy, together with no-proxy for every host, keeps any proxy named in the
  // environment from being used.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Time-outs then use no signals, so several threads can fetch at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A status of 400 or more makes perform fail before any of that response's body reaches the
  // sink.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The schemes a list or report URL may name; never local files or other protocols.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp,ftps");
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kUrlPieceSize));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeoutMs));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.transferTimeoutMs));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (options.cancelled) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  // The list is declared before perform, so the headers libcurl reads during the request live
  // until the function returns.
  HeaderList headers;
  if (reply != nullptr) {
    *reply = UrlFetchReply();
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    if (ifChanged != nullptr) {
      if (!ifChanged->etag.empty()) headers.Add("If-None-Match: " + ifChanged->etag);
      if (!ifChanged->lastModified.empty()) headers.Add("If-Modified-Since: " + ifChanged->lastModified);
      if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // A sink that stopped early still leaves a response code and headers worth reporting.
  if (reply != nullptr && (rc == CURLE_OK || transfer.stopped)) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply->notModified = status == 304;
    reply->validators.etag = LastHeader(h, "ETag");
    reply->validators.lastModified = LastHeader(h, "Last-Modified");
    // A 304 may name no validators; the ones sent still describe the kept document, so they carry
    // over.
    if (reply->notModified && ifChanged != nullptr) {
      if (reply->validators.etag.empty()) reply->validators.etag = ifChanged->etag;
      if (reply->validators.lastModified.empty()) reply->validators.lastModified = ifChanged->lastModified;
    }
  }
  if (transfer.stopped) return true;
  if (rc != CURLE_OK) {
    LogError("InternetOpenUrl failed with error 0x%x", static_cast<unsigned>(rc));
    return false;
  }
  // Hands over the last, partial piece; an empty one calls nothing.
  transfer.Flush();
  return true;
}

bool LooksLikeHtmlPage(const char* data, size_t size) {
  static const char kTag[] = "<html";
  constexpr size_t kTagLen = sizeof(kTag) - 1;
  if (data == nullptr || size <= kTagLen) return false;
  // The bound i + kTagLen < size keeps the character after the tag inside the buffer: for "<html>"
  // (size 6) only i = 0 is tried, and data[5] is '>'.
  for (size_t i = 0; i + kTagLen < size; ++i) {
    if (data[i] != '<') continue;
    size_t k = 1;
    while (k < kTagLen && (data[i + k] | 0x20) == kTag[k]) ++k;
    if (k < kTagLen) continue;
    char next = data[i + kTagLen];
    if (next == '>' || next == ' ' || next == '\t' || next == '\r' || next == '\n') return true;
  }
  return false;
}
