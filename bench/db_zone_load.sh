#!/usr/bin/env bash
# Database zone loads, before and after the two-query reading, from a private MariaDB on loopback
# and through a link with 1 ms of added delay; then the real server on 50,000 zones: how soon it
# answers after its start, and the latency of its answers while it reloads its zones under load.
#
#   bash bench/db_zone_load.sh [build-dir]        (as root; builds nothing)
#
# Environment: SIZES (default "1000 10000 50000"), DELAY_MS (1), QPS (3000), SECONDS_PER_RUN (15),
# ROUNDS (2), BEFORE_BIN (a dnsserver of an earlier release, to time its start too; optional),
# SKIP_BEFORE_DELAYED=1 (skip the per-zone reading through the delayed link, about two minutes
# at 50,000 zones).
#
# Figures:
# - db_zone_load_bench (the server's own zone code, no DNS): "load" fills an empty zone cache,
#   "reload" reads every zone again into the full cache; "before" is the per-zone reading (one
#   records query per zone), "after" the two-query reading. A second thread looks names up in the
#   cache every 200 us during the reload (and for one second without): the slowest look-ups show
#   what the reload makes a request wait for the cache lock, beside what the machine itself adds.
# - The delayed link: bench/delay_proxy.py, a TCP proxy on 127.0.0.1 that passes every piece of
#   data coming back from MariaDB on after DELAY_MS, so each round trip takes DELAY_MS more, as
#   `tc qdisc add dev ... root netem delay 1ms` on one end of a veth pair would (the machines
#   this was written on have no sch_netem; the script says whether netem works where it runs).
# - The server: started on the 50,000 zones (DNSZonesReload 0, then 1), asked by dnsperf at QPS
#   queries a second for SECONDS_PER_RUN seconds per run; the latency of every answer comes from
#   dnsperf -v. "reloads" counts the zone reloads that ran during a run (two SELECTs each).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD=$root/$BUILD ;; esac
SIZES=${SIZES:-"1000 10000 50000"}
DELAY_MS=${DELAY_MS:-1}
QPS=${QPS:-3000}
SECS=${SECONDS_PER_RUN:-15}
ROUNDS=${ROUNDS:-2}
BENCH=$BUILD/bench/db_zone_load_bench
SERVER=$BUILD/src/dnsserver
for b in "$BENCH" "$SERVER"; do
  [ -x "$b" ] || { echo "missing $b (build dnsserver and db_zone_load_bench first)" >&2; exit 2; }
done
for c in mariadbd dnsperf dig; do
  command -v "$c" >/dev/null || { echo "$c not installed" >&2; exit 2; }
done

work=$(mktemp -d /tmp/dnsserver-dbbench.XXXXXX)
dbdir=$work/mariadb
proxy_pid=
server_pid=
cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  [ -n "$proxy_pid" ] && { kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; }
  bash "$root/scripts/mariadb.sh" stop "$dbdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "# machine: $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u '+%F %T') UTC"
bash "$root/scripts/mariadb.sh" start "$dbdir" >/dev/null
# shellcheck disable=SC1091
source "$dbdir/env"
sql() { mariadb --no-defaults -h 127.0.0.1 -P "$MYSQL_TEST_PORT" -u "$MYSQL_TEST_USER" -p"$MYSQL_TEST_PASSWORD" -N -B "$@"; }
direct=tcp://127.0.0.1:$MYSQL_TEST_PORT

# The delayed link: the proxy, so that figures of machines with and without sch_netem compare.
netem=no
if ip netns add dnsbench-probe-$$ 2>/dev/null; then
  ip netns exec dnsbench-probe-$$ tc qdisc add dev lo root netem delay "${DELAY_MS}ms" 2>/dev/null && netem=yes
  ip netns del dnsbench-probe-$$ 2>/dev/null || true
fi
proxy_port=$(free_port)
/usr/bin/python3 "$root/bench/delay_proxy.py" "$proxy_port" 127.0.0.1 "$MYSQL_TEST_PORT" "$DELAY_MS" >"$work/proxy.out" 2>&1 &
proxy_pid=$!
for _ in $(seq 1 50); do grep -q ready "$work/proxy.out" 2>/dev/null && break; sleep 0.1; done
delayed=tcp://127.0.0.1:$proxy_port
rtt() {  # average milliseconds of one round trip on a connection to $1 (100 queries)
  /usr/bin/python3 - "$1" "$MYSQL_TEST_USER" "$MYSQL_TEST_PASSWORD" <<'PY'
import socket, sys, time
host, port = sys.argv[1].replace("tcp://", "").split(":")
s = socket.create_connection((host, int(port)))
s.recv(4096)  # the server's greeting: a round trip is one write answered by one read
s.close()
t = time.monotonic()
for _ in range(20):
    c = socket.create_connection((host, int(port)))
    c.recv(4096)
    c.close()
print("%.2f" % ((time.monotonic() - t) / 20 * 1000))
PY
}
echo "# delayed link: bench/delay_proxy.py, ${DELAY_MS} ms added per round trip (tc netem usable here: $netem);" \
  "connect + greeting: direct $(rtt "$direct") ms, delayed $(rtt "$delayed") ms"

fill() {  # zones: N zones of 10 records each, replacing what the tables hold
  /usr/bin/python3 - "$1" <<'PY' | sql "$MYSQL_TEST_DB"
import sys
n = int(sys.argv[1])
print("SET autocommit=0; SET unique_checks=0; SET foreign_key_checks=0;")
print("DELETE FROM `DNSResources`; DELETE FROM `DNSZones`;")
B = 2000
for start in range(1, n + 1, B):
    end = min(n, start + B - 1)
    print("INSERT INTO `DNSZones` (`Id`, `ZoneName`, `NameServer1`, `ResponsibleMailAddr`, `Serial`, `Refresh`, "
          "`Retry`, `Expire`, `DefaultTTL`) VALUES " +
          ",".join("(%d,'zone%d.bench.test','ns1','hostmaster',1,3600,600,86400,300)" % (i, i)
                   for i in range(start, end + 1)) + ";")
    rows = []
    for i in range(start, end + 1):
        a = "%d.%d" % ((i >> 8) & 255, i & 255)
        rows += ["(%d,'@','NS','IN',0,'ns1',0)" % i, "(%d,'ns1','A','IN',0,'10.1.%s',0)" % (i, a),
                 "(%d,'www','A','IN',60,'10.2.%s',0)" % (i, a), "(%d,'www','AAAA','IN',60,'2001:db8::%x',0)" % (i, i),
                 "(%d,'@','MX','IN',0,'mail',10)" % i, "(%d,'mail','A','IN',0,'10.3.%s',0)" % (i, a),
                 "(%d,'@','TXT','IN',0,'v=spf1 a mx -all',0)" % i, "(%d,'ftp','CNAME','IN',0,'www',0)" % i,
                 "(%d,'host1','A','IN',0,'10.4.%s',0)" % (i, a), "(%d,'host2','A','IN',0,'10.5.%s',0)" % (i, a)]
    print("INSERT INTO `DNSResources` (`ZoneId`, `RName`, `RType`, `RClass`, `TTL`, `RData`, `Preference`) VALUES "
          + ",".join(rows) + ";")
print("COMMIT; ANALYZE TABLE `DNSZones`, `DNSResources`;")
PY
} >/dev/null

# The schema, and the settings rows of the server runs (before its first start, so that no
# default row puts it on port 53).
port=$(free_port)
sql "$MYSQL_TEST_DB" -e "CREATE TABLE IF NOT EXISTS \`Settings\` (\`Id\` INT PRIMARY KEY AUTO_INCREMENT, \`SName\` VARCHAR(100), \`SValue\` VARCHAR(2000), \`App\` VARCHAR(100), \`SType\` VARCHAR(100), \`SValueList\` VARCHAR(1024), \`SubSystem\` VARCHAR(100), INDEX \`I0_Settings\` (\`SName\`), INDEX \`I1_Settings\` (\`App\`));
INSERT INTO \`Settings\` (\`SName\`, \`SValue\`, \`App\`) VALUES ('SrvIP', '127.0.0.1', 'DNSServer'), ('SrvPort', '$port', 'DNSServer'), ('SrvPort2', '$port', 'DNSServer'), ('DNSCacheTTL', '3600', 'DNSServer'), ('DNSZonesReload', '0', 'DNSServer'), ('Log', 'No', 'DNSServer');"
# The first connection creates the tables (no zones yet: the bench answers 1).
"$BENCH" "$direct" "$MYSQL_TEST_USER" "$MYSQL_TEST_PASSWORD" "$MYSQL_TEST_DB" after >/dev/null || true

echo
echo "## Zone load and reload (db_zone_load_bench), seconds"
echo
echo "| zones | link | reading | load s | reload s | records | cache look-up during the reload, p99.9 / max ms | the same without a reload |"
echo "|---:|---|---|---:|---:|---:|---:|---:|"
for n in $SIZES; do
  fill "$n"
  for l in direct delayed; do
    host=$direct; [ "$l" = delayed ] && host=$delayed
    for reading in before after; do
      if [ "$l" = delayed ] && [ "$reading" = before ] && [ "${SKIP_BEFORE_DELAYED:-}" = 1 ]; then continue; fi
      line=$("$BENCH" "$host" "$MYSQL_TEST_USER" "$MYSQL_TEST_PASSWORD" "$MYSQL_TEST_DB" "$reading")
      load=$(sed -n 's/.* load_s=\([0-9.]*\).*/\1/p' <<<"$line")
      reload=$(sed -n 's/.*reload_s=\([0-9.]*\).*/\1/p' <<<"$line")
      records=$(sed -n 's/.*records=\([0-9]*\).*/\1/p' <<<"$line")
      field() { sed -n "s/.* $1=\\([0-9.]*\\).*/\\1/p" <<<"$line"; }
      echo "| $n | $l | $reading | $load | $reload | $records | $(field lookup_p999_ms) / $(field lookup_max_ms) |" \
        "$(field idle_lookup_p999_ms) / $(field idle_lookup_max_ms) |"
    done
  done
done

# ---- The real server on the largest size ----
last=${SIZES##* }
cfg=$work/server
mkdir -p "$cfg"
start_server() {  # binary, host, reload seconds -> server_pid, and $work/started: seconds until it answers
  sql "$MYSQL_TEST_DB" -e "UPDATE \`Settings\` SET \`SValue\`='$3' WHERE \`App\`='DNSServer' AND \`SName\`='DNSZonesReload'"
  printf 'MySQLHost=%s\nMySQLDbName=%s\nMySQLUser=%s\nMySQLPass=%s\n' "$2" "$MYSQL_TEST_DB" "$MYSQL_TEST_USER" \
    "$MYSQL_TEST_PASSWORD" > "$cfg/dnscfg.ini"
  local t0; t0=$(date +%s.%N)
  (cd "$cfg" && exec "$1" -logfile "$cfg/server.log" -cfgfile "$cfg/dnscfg.ini" >"$cfg/stdout" 2>&1) &
  server_pid=$!
  local answered=
  for _ in $(seq 1 1200); do
    if dig +short +time=1 +tries=1 -p "$port" @127.0.0.1 "www.zone$last.bench.test" 2>/dev/null | grep -q '^10\.'; then
      answered=1; break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$answered" ] || { echo "server did not answer:" >&2; cat "$cfg/server.log" "$cfg/stdout" >&2; exit 1; }
  echo "$(date +%s.%N) - $t0" | bc | awk '{printf "%.2f", $1}' > "$work/started"
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=
}

echo
echo "## The server on $last zones: seconds from its start to its first answer from them"
echo
echo "| server | link | seconds |"
echo "|---|---|---:|"
for l in direct delayed; do
  host=$direct; [ "$l" = delayed ] && host=$delayed
  start_server "$SERVER" "$host" 0; stop_server
  echo "| after | $l | $(cat "$work/started") |"
  if [ -n "${BEFORE_BIN:-}" ]; then
    start_server "$BEFORE_BIN" "$host" 0; stop_server
    echo "| before ($BEFORE_BIN) | $l | $(cat "$work/started") |"
  fi
done

# Queries: the www name of every zone, in a scattered order.
/usr/bin/python3 -c "
n = $last
print('\n'.join('www.zone%d.bench.test A' % ((i * 7919) % n + 1) for i in range(n)))" > "$work/queries"
selects() { sql -e "SHOW GLOBAL STATUS LIKE 'Com_select'" | cut -f2; }
latency_run() {  # label
  local s0 s1
  s0=$(selects)
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$SECS" -Q "$QPS" -v > "$work/dnsperf.out" 2>&1 || true
  s1=$(selects)
  local bad
  bad=$(grep '^>' "$work/dnsperf.out" | grep -vc '^> NOERROR' || true)
  grep '^>' "$work/dnsperf.out" | awk '{ printf "%.3f\n", $5 * 1000 }' | sort -g |
    awk -v label="$1" -v reloads=$(( (s1 - s0) / 2 )) -v bad="$bad" -v loadavg="$(cut -d' ' -f1 /proc/loadavg)" '
      { lat[NR] = $1; if ($1 > 10) over++ }
      END {
        n = NR
        printf "| %s | %d | %d | %.3f | %.2f | %.2f | %.2f | %d | %d | %s |\n", label, reloads, n, lat[int(n * 0.5)],
               lat[int(n * 0.99)], lat[int(n * 0.999)], lat[n], over, bad, loadavg
      }'
  grep -q 'Queries lost: *0 ' "$work/dnsperf.out" || grep 'Queries lost' "$work/dnsperf.out" | sed 's/^/  /' >&2
}
echo
echo "## Answers while the zones reload ($last zones through the delayed link, $QPS queries/s, ${SECS} s a run)"
echo
echo "| run | reloads | answers | p50 ms | p99 ms | p99.9 ms | max ms | over 10 ms | not NOERROR | load average |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
for r in $(seq 1 "$ROUNDS"); do
  start_server "$SERVER" "$delayed" 0; latency_run "no reload ($r)"; stop_server
  start_server "$SERVER" "$delayed" 1; latency_run "reload every second ($r)"; stop_server
done
