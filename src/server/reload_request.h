// The reload asked for from outside the process (SIGHUP): the signal handler raises it, the
// server's reload thread takes it within a second and reopens the log files, reads the domain
// lists, the IP list files and the zone files again (DNSServer::ReloadOnRequest). One flag for the
// process; raising it is async-signal-safe (a lock-free atomic store).
#pragma once

// Async-signal-safe.
void RequestReload();
// True once for each run of requests since the last take (several signals before a take count
// as one reload).
bool TakeReloadRequest();
