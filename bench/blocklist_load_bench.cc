// Figures for blocklists in the formats they are published in: 1,000,000 names loaded into a
// denied list from a plain list file (one name a line), from a hosts-format file ("0.0.0.0 name",
// with a header of localhost lines and comments), and from four hosts-format lists of 250,000
// names each fetched from four URLs (in-process HTTP responders on loopback) and merged; the
// plain reader without line formats on the same names as the baseline. For each: the load time
// (best of three), and the heap the loaded list keeps (mallinfo2) less the text of the names, per
// name. The targets: at most 1 s and at most 40 bytes a name beyond the text.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acl/domain_list.h"
#include "acl/domain_name_set.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// CPU time of the whole process (the loading thread, and the responders' threads for URLs).
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

constexpr int kNames = 1000000;
constexpr int kUrls = 4;

std::string Name(int i) { return "host" + std::to_string(i) + ".zone" + std::to_string(i % 997) + ".example"; }

const char kHostsHeader[] =
    "# Title: generated hosts list\n# Homepage: none\n#\n127.0.0.1 localhost\n127.0.0.1 localhost.localdomain\n"
    "255.255.255.255 broadcasthost\n::1 localhost ip6-localhost ip6-loopback\nfe80::1%lo0 localhost\n\n";

size_t HeapInUse() {
  malloc_trim(0);
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;  // small blocks in use and the large ones mapped apart
}

// Answers every connection with one document, until stopped.
class Responder {
 public:
  explicit Responder(const std::string& body) {
    response_ = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 8);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof(buf));
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        size_t sent = 0;
        while (sent < response_.size()) {
          ssize_t n = write(c, response_.data() + sent, response_.size() - sent);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        close(c);
      }
    });
  }
  ~Responder() {
    stop_ = true;
    int c = socket(AF_INET, SOCK_STREAM, 0);  // wakes the accept
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    close(c);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hosts.txt"; }

 private:
  std::string response_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void WriteFile(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

struct Figures {
  double bestSeconds = 1e9;
  double bestCpuSeconds = 1e9;
  size_t entries = 0;
  double bytesPerName = 0;  // kept heap less the names' text, per name
  double setBytesPerName = 0;  // the name sets' own count (blocks and slots) less the text, per name
};

// Loads three times into a fresh list (the best time counts); the heap of the last list is measured.
Figures Measure(const std::function<bool(DeniedDomainList&)>& load, size_t textBytes) {
  Figures f;
  for (int round = 0; round < 3; ++round) {
    size_t before = HeapInUse();
    auto list = std::make_unique<DeniedDomainList>();
    auto start = Clock::now();
    double cpu = CpuSeconds();
    if (!load(*list)) {
      std::printf("  load FAILED\n");
      return f;
    }
    f.bestSeconds = std::min(f.bestSeconds, Seconds(start));
    f.bestCpuSeconds = std::min(f.bestCpuSeconds, CpuSeconds() - cpu);
    f.entries = list->Count();
    size_t kept = HeapInUse() - before;
    f.bytesPerName = (static_cast<double>(kept) - static_cast<double>(textBytes)) / static_cast<double>(f.entries);
    f.setBytesPerName = (static_cast<double>(list->MemoryBytes()) - static_cast<double>(textBytes)) / f.entries;
  }
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-46s %6.3f s (CPU %6.3f s)  %8zu names  beyond the text: %5.1f bytes/name (heap), %5.1f (sets)\n",
              what, f.bestSeconds, f.bestCpuSeconds, f.entries, f.bytesPerName, f.setBytesPerName);
}

}  // namespace

int main() {
  char dir[] = "/tmp/blocklist-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string plain, hosts = kHostsHeader;
  std::vector<std::string> parts(kUrls, kHostsHeader);
  size_t text = 0;
  plain.reserve(kNames * 32);
  hosts.reserve(kNames * 40);
  for (int i = 0; i < kNames; ++i) {
    std::string n = Name(i);
    text += n.size();
    plain += n + "\n";
    hosts += "0.0.0.0 " + n + "\n";
    parts[static_cast<size_t>(i % kUrls)] += "0.0.0.0 " + n + "\n";
  }
  const std::string plainPath = std::string(dir) + "/plain.txt", hostsPath = std::string(dir) + "/hosts.txt";
  WriteFile(plainPath, plain);
  WriteFile(hostsPath, hosts);
  std::printf("%d names, %.1f MB of name text (%.1f characters a name); plain file %.1f MB, hosts file %.1f MB\n",
              kNames, text / 1e6, static_cast<double>(text) / kNames, plain.size() / 1e6, hosts.size() / 1e6);

  // The baseline: the plain one-name-a-line reader straight into a name set (no line formats, no
  // sources, no exceptions), as the lists read a file before they knew the formats.
  {
    Figures f;
    for (int round = 0; round < 3; ++round) {
      size_t before = HeapInUse();
      auto set = std::make_unique<DomainNameSet>();
      auto start = Clock::now();
      double cpu = CpuSeconds();
      DomainLineReader reader(set.get());
      FILE* file = std::fopen(plainPath.c_str(), "r");
      std::vector<char> block(1 << 16);
      size_t got;
      while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) reader.Feed(block.data(), got);
      std::fclose(file);
      reader.Finish();
      f.bestSeconds = std::min(f.bestSeconds, Seconds(start));
      f.bestCpuSeconds = std::min(f.bestCpuSeconds, CpuSeconds() - cpu);
      f.entries = set->Size();
      f.bytesPerName = (static_cast<double>(HeapInUse() - before) - static_cast<double>(text)) / f.entries;
      f.setBytesPerName = (static_cast<double>(set->MemoryBytes()) - static_cast<double>(text)) / f.entries;
    }
    Print("plain file, name reader only (baseline)", f);
  }
  Print("plain file, denied list (DeniedFile)",
        Measure([&](DeniedDomainList& l) { return l.LoadFromFile(plainPath.c_str()); }, text));
  Print("hosts file, denied list (DeniedFile)",
        Measure([&](DeniedDomainList& l) { return l.LoadFromFile(hostsPath.c_str()); }, text));
  {
    std::vector<std::unique_ptr<Responder>> responders;
    std::string urls;
    for (const std::string& body : parts) {
      responders.push_back(std::make_unique<Responder>(body));
      urls += (urls.empty() ? "" : ",") + responders.back()->Url();
    }
    Print("4 hosts lists from 4 URLs, merged (DeniedUrl)",
          Measure([&](DeniedDomainList& l) { return l.LoadFromUrl(urls.c_str()); }, text));
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return 0;
}
