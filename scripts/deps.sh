#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing. Runs as root, without sudo.
#   scripts/deps.sh          every package: building, running and all the tests (test-all, CI)
#   scripts/deps.sh build    only the [build] part: building the project and running the server
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
part=${1:-all}
case "$part" in
  all | build) ;;
  *) echo "usage: scripts/deps.sh [build]" >&2; exit 2 ;;
esac
pkgs=$(awk -v want="$part" '/^\[/ { section = $1; next } /^#/ || NF == 0 { next }
                            want == "all" || section == "[build]" { print $1 }' "$here/packages.txt" | tr '\n' ' ')
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Services shipped by these packages are started by our scripts, never by the installer.
  if [ ! -e /usr/sbin/policy-rc.d ]; then printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends $pkgs
fi
