#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine with what building and running need (scripts/deps.sh build:
# no test tools), builds dnsserver and runs it in the foreground on the example configuration
# (examples/dnscfg.ini: 127.0.0.1 port 5300, zone files in examples/domains).
# Query it from another shell:  dig @127.0.0.1 -p 5300 www.example.com
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh build
# The program with its database module and tool; the tests are built by scripts/test-all.sh.
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target dnsserver
exec "$root/build/src/dnsserver" -cfgfile examples/dnscfg.ini
