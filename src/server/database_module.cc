/*
 * Loads the database backend as a shared module with dlopen, trying the executable's folder first
 * and then the installed module folder, and looks up its C entry point that builds the server. A
 * process-wide reference count means only the first Load opens the module; any later Load only
 * reports whether this object holds an entry point. A failed probe sets a process-wide flag that
 * Unavailable reads. Unload closes the module once the count falls back to zero.
 */
#include "server/database_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

#include "server/dns_server.h"
#include "shell/log.h"

#ifndef DNSSERVER_MODULE_DIR
#define DNSSERVER_MODULE_DIR "/usr/local/lib/dnsserver"
#endif

namespace {
std::atomic<bool> gUnavailable{false};
std::atomic<int> gReferences{0};

// readlink does not add a terminating null, so one is written at the returned length; failure or a
// path without a slash gives ".", and "/opt/dns/bin/server" gives "/opt/dns/bin".
std::string ExecutableDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}
}  // namespace

bool DatabaseModule::Unavailable() { return gUnavailable.load(); }

std::unique_ptr<DNSServer> DatabaseModule::CreateServer() const {
  return std::unique_ptr<DNSServer>(create_ != nullptr ? create_() : nullptr);
}

bool DatabaseModule::Load() {
  if (gReferences.fetch_add(1) + 1 != 1) return Loaded();
  for (const std::string& dir : {ExecutableDir(), std::string(DNSSERVER_MODULE_DIR)}) {
    std::string path = dir + "/" DNSSERVER_DB_MODULE;
    if (access(path.c_str(), R_OK) != 0) continue;
    // NODELETE: a database thread left running after its grace period must not lose its code.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ != nullptr) break;
  }
  if (handle_ != nullptr) {
    // A module without the entry point is closed again, so Loaded stays false.
    create_ = reinterpret_cast<CreateDatabaseServerFn>(dlsym(handle_, DNSSERVER_DB_ENTRY));
    if (create_ == nullptr) {
      dlclose(handle_);
      handle_ = nullptr;
    }
  }
  if (handle_ == nullptr) {
    gUnavailable = true;
    LogMessage("Unable to load %s", DNSSERVER_DB_MODULE);
  }
  return Loaded();
}

void DatabaseModule::Unload() {
  if (handle_ == nullptr) return;
  // fetch_sub returns the old count, so subtracting one gives the count left.
  if (gReferences.fetch_sub(1) - 1 == 0) {
    dlclose(handle_);
    handle_ = nullptr;
    create_ = nullptr;
  }
}
