#!/usr/bin/env bash
# A private, throw-away three-node MariaDB Galera cluster on loopback ports for the tests, run as
# root without a service manager (modelled on scripts/mariadb.sh).
#   scripts/galera.sh start DIR       -> bootstraps node 1, joins nodes 2 and 3 (state transfer by
#                                        rsync), creates database "dnsserver" and user "dnsserver",
#                                        writes DIR/env (GALERA_PORT1..3, GALERA_USER, ...)
#   scripts/galera.sh kill DIR N      -> kills node N at once (SIGKILL), as a crash would
#   scripts/galera.sh rejoin DIR N    -> starts node N again on an empty data folder; it joins the
#                                        running cluster and takes a full copy
#   scripts/galera.sh stop DIR        -> stops every node by its PID and removes DIR
# Each node N keeps its files in DIR/nodeN (data, socket, error.log, mariadbd.pid). The rsync
# daemon of a state transfer runs as "nobody" when started by root, so the data folders (and DIR)
# are opened to it.
set -euo pipefail
cmd=${1:-}; dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR | kill|rejoin DIR N" >&2; exit 2; }
provider=/usr/lib/galera/libgalera_smm.so
timeout_s=${GALERA_START_TIMEOUT:-90}

free_ports() {  # N distinct free TCP ports on 127.0.0.1
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

node_status() {  # node, variable -> value ("" when the node does not answer)
  mariadb --no-defaults --socket="$dir/node$1/mysql.sock" -uroot -N -B \
    -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2 || true
}

start_node() {  # node number, then extra arguments (--wsrep-new-cluster for the first node)
  local n=$1; shift
  # shellcheck disable=SC1091
  source "$dir/ports"
  local p g i s
  p=$(eval echo "\$MYSQL$n"); g=$(eval echo "\$GCOMM$n"); i=$(eval echo "\$IST$n"); s=$(eval echo "\$SST$n")
  local nd="$dir/node$n"
  mkdir -p "$nd/data"
  chmod 0777 "$nd" "$nd/data"
  mariadbd --no-defaults --user=root --datadir="$nd/data" --socket="$nd/mysql.sock" --port="$p" \
    --bind-address=127.0.0.1 --pid-file="$nd/mariadbd.pid" --log-error="$nd/error.log" --skip-name-resolve \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --max-connections=200 \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=dnsserver-test \
    --wsrep-cluster-address="gcomm://127.0.0.1:$GCOMM1,127.0.0.1:$GCOMM2,127.0.0.1:$GCOMM3" \
    --wsrep-node-name="node$n" --wsrep-node-address="127.0.0.1:$g" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$g;ist.recv_addr=127.0.0.1:$i;gcache.size=32M;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$s" \
    "$@" >>"$nd/stdout.log" 2>&1 &
  echo $! > "$nd/server.pid"
}

wait_synced() {  # node
  local n=$1 waited=0
  while [ "$waited" -lt $((timeout_s * 2)) ]; do
    if [ "$(node_status "$n" wsrep_local_state)" = 4 ] && [ "$(node_status "$n" wsrep_ready)" = ON ]; then
      return 0
    fi
    if ! kill -0 "$(cat "$dir/node$n/server.pid")" 2>/dev/null; then
      echo "galera node $n ended; its log:" >&2; tail -n 40 "$dir/node$n/error.log" >&2 || true
      return 1
    fi
    sleep 0.5; waited=$((waited + 1))
  done
  echo "galera node $n not synced after ${timeout_s}s; its log:" >&2
  tail -n 40 "$dir/node$n/error.log" >&2 || true
  return 1
}

stop_pid() {  # pid file: SIGTERM, up to 30 s, then SIGKILL
  [ -f "$1" ] || return 0
  local pid; pid=$(cat "$1")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.5; done
  kill -9 "$pid" 2>/dev/null || true
}

case "$cmd" in
start)
  rm -rf "$dir"; mkdir -p "$dir"; chmod 0755 "$dir"
  read -r -a ports <<<"$(free_ports 12)"
  {
    for n in 1 2 3; do
      b=$(( (n - 1) * 4 ))
      echo "MYSQL$n=${ports[$b]}"; echo "GCOMM$n=${ports[$((b + 1))]}"
      echo "IST$n=${ports[$((b + 2))]}"; echo "SST$n=${ports[$((b + 3))]}"
    done
  } > "$dir/ports"
  mkdir -p "$dir/node1/data"
  mariadb-install-db --no-defaults --user=root --datadir="$dir/node1/data" \
    --auth-root-authentication-method=normal >"$dir/install.log" 2>&1
  start_node 1 --wsrep-new-cluster
  wait_synced 1
  mariadb --no-defaults --socket="$dir/node1/mysql.sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS dnsserver;
CREATE USER IF NOT EXISTS 'dnsserver'@'127.0.0.1' IDENTIFIED BY 'dnsserver-test';
CREATE USER IF NOT EXISTS 'dnsserver'@'localhost' IDENTIFIED BY 'dnsserver-test';
GRANT ALL ON *.* TO 'dnsserver'@'127.0.0.1';
GRANT ALL ON *.* TO 'dnsserver'@'localhost';
SQL
  # The joiners one after the other: each takes a full copy from a donor.
  start_node 2; wait_synced 2
  start_node 3; wait_synced 3
  # shellcheck disable=SC1091
  source "$dir/ports"
  cat > "$dir/env" <<ENV
export GALERA_HOST=127.0.0.1
export GALERA_PORT1=$MYSQL1
export GALERA_PORT2=$MYSQL2
export GALERA_PORT3=$MYSQL3
export GALERA_USER=dnsserver
export GALERA_PASSWORD=dnsserver-test
export GALERA_DIR=$dir
ENV
  echo "Galera test cluster on 127.0.0.1:$MYSQL1,$MYSQL2,$MYSQL3 ($dir)"
  ;;
kill)
  n=${3:?node}
  pid=$(cat "$dir/node$n/server.pid")
  kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  ;;
rejoin)
  # A crashed node comes back empty and takes a full copy from a donor: the rsync daemon (not
  # root) could not take over the files the node itself had written.
  n=${3:?node}
  rm -rf "$dir/node$n/data" "$dir/node$n/mysql.sock"
  start_node "$n"
  wait_synced "$n"
  ;;
stop)
  # Joiners first, the bootstrap node last; every node by its PID.
  for n in 3 2 1; do stop_pid "$dir/node$n/server.pid"; done
  rm -rf "$dir"
  ;;
*) echo "usage: $0 start|stop DIR | kill|rejoin DIR N" >&2; exit 2 ;;
esac
