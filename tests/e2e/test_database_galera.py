"""A fleet of dnsserver processes on a three-node MariaDB Galera cluster (scripts/galera.sh, on
loopback ports, started once for this module): each server has its own AppName and host list;
zones written through any node reach every server at its next reload; a node that is not synced
is passed over; a node that dies is left for the next one while the zones keep answering, and
comes back into the cluster."""
import os
import shutil
import subprocess
import tempfile
import threading
import time

import dns.rcode
import pytest

from dbtest import SETTINGS_DEFINITION, SOURCE_DIR, Database, MariaDB
from dnstest import DnsServer, free_port, query, wait_until

GALERA = os.path.join(SOURCE_DIR, "scripts/galera.sh")
PROVIDER = "/usr/lib/galera/libgalera_smm.so"


class GaleraCluster:
    """The three nodes of scripts/galera.sh; node(n) is a MariaDB handle on node n (1 to 3)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dnsserver-galera-")
        self.started = False

    def _script(self, *args, timeout=150):
        out = subprocess.run(["bash", GALERA] + list(args), capture_output=True, text=True, timeout=timeout)
        assert out.returncode == 0, "galera.sh %s failed:\n%s%s" % (" ".join(args), out.stdout, out.stderr)

    def start(self):
        self.started = True
        self._script("start", self.dir)
        env = {}
        with open(os.path.join(self.dir, "env")) as f:
            for line in f:
                key, _, value = line.replace("export ", "").strip().partition("=")
                env[key] = value
        self.nodes = [MariaDB(env["GALERA_HOST"], env["GALERA_PORT%d" % n], env["GALERA_USER"],
                              env["GALERA_PASSWORD"]) for n in (1, 2, 3)]

    def node(self, n):
        return self.nodes[n - 1]

    def hosts(self, *order):
        """The MySQLHost list of the nodes in the given order."""
        return ",".join(self.node(n).connector_host() for n in order)

    def kill(self, n):
        self._script("kill", self.dir, str(n))

    def rejoin(self, n):
        self._script("rejoin", self.dir, str(n))

    def status(self, n, name):
        rows = self.node(n).sql("SHOW GLOBAL STATUS LIKE '%s'" % name)
        return rows[0][1] if rows else None

    def stop(self):
        if self.started:
            subprocess.run(["bash", GALERA, "stop", self.dir], capture_output=True, timeout=150)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def cluster():
    if not os.path.exists(PROVIDER) or shutil.which("mariadbd") is None or shutil.which("rsync") is None:
        pytest.skip("galera-4, mariadb-server or rsync not installed")
    c = GaleraCluster()
    try:
        c.start()
        yield c
    finally:
        c.stop()


def seed_app(db, app, port, reload_seconds=1):
    """The Settings rows of one server of the fleet, under its AppName."""
    db.sql("CREATE TABLE IF NOT EXISTS `Settings` (%s)" % SETTINGS_DEFINITION)
    rows = {"Log": "Yes", "SrvIP": "127.0.0.1", "SrvPort": str(port), "SrvPort2": str(port), "DNSCacheTTL": "60",
            "DNSZonesReload": str(reload_seconds)}
    for name, value in rows.items():
        db.sql("INSERT INTO `Settings` (`SName`, `SValue`, `App`) VALUES ('%s', '%s', '%s')" % (name, value, app))


def fleet_settings(cluster, db, app, hosts):
    node = cluster.node(1)
    return ("Log=yes\nAppName=%s\nMySQLHost=%s\nMySQLDbName=%s\nMySQLUser=%s\nMySQLPass=%s\n"
            % (app, hosts, db.name, node.user, node.password))


def add_zone(node, db, name, address):
    """A zone with one A record, written through the given node."""
    node.sql("INSERT INTO `DNSZones` (`ZoneName`, `NameServer1`, `ResponsibleMailAddr`, `Serial`, `Refresh`, `Retry`, "
           "`Expire`, `DefaultTTL`) VALUES ('%s', 'ns1', 'hostmaster', 1, 3600, 600, 86400, 300); "
           "INSERT INTO `DNSResources` (`ZoneId`, `RName`, `RType`, `RClass`, `TTL`, `RData`, `Preference`) "
           "VALUES (LAST_INSERT_ID(), 'www', 'A', 'IN', 60, '%s', 0)" % (name, address), db=db.name)


def address_of(name, port, timeout=1.0):
    r = query(name, port=port, timeout=timeout)
    if r is None or r.rcode() != dns.rcode.NOERROR:
        return None
    return [rr.address for rrset in r.answer for rr in rrset]


class QueryLoop(threading.Thread):
    """Asks every server for a name over and over (bounded in count and time) and keeps every
    query that was not answered, or answered with anything but the expected address."""

    def __init__(self, ports, name, address, seconds=120, limit=20000):
        super().__init__(daemon=True)
        self.ports, self.name, self.address = ports, name, address
        self.deadline = time.time() + seconds
        self.limit = limit
        self.stop_flag = threading.Event()
        self.sent = 0
        self.bad = []

    def run(self):
        while not self.stop_flag.is_set() and time.time() < self.deadline and self.sent < self.limit:
            for port in self.ports:
                got = address_of(self.name, port, timeout=2.0)
                self.sent += 1
                if got != [self.address]:
                    self.bad.append((time.time(), port, got))
            time.sleep(0.01)

    def finish(self):
        self.stop_flag.set()
        self.join(10)
        return self


def test_unsynced_node_is_passed_over(cluster):
    db = Database(cluster.node(1))
    port = free_port()
    seed_app(db, "solo", port)
    n2, n3 = cluster.node(2), cluster.node(3)
    n2.sql("SET GLOBAL wsrep_desync=ON")
    try:
        assert wait_until(lambda: cluster.status(2, "wsrep_local_state") == "2", 15, step=0.2)
        with DnsServer(fleet_settings(cluster, db, "solo", cluster.hosts(2, 3))) as srv:
            srv.start(wait_port=port)
            log = srv.log_text()
            assert 'MySQL host "%s" is not synced (wsrep_ready: ON, wsrep_local_state: 2)' % n2.connector_host() in log, log
            assert '[LoadSettings] Connected to MySQL host "%s"' % n3.connector_host() in log, log
            add_zone(n3, db, "sync.fleet.test", "192.0.2.50")
            assert wait_until(lambda: address_of("www.sync.fleet.test", port, 0.5) == ["192.0.2.50"], 15, step=0.2), \
                srv.log_text()

            # The node in use falls out of sync while the server runs: the next check passes it
            # over and the server goes back to the node that is synced again.
            n2.sql("SET GLOBAL wsrep_desync=OFF")
            assert wait_until(lambda: cluster.status(2, "wsrep_local_state") == "4", 15, step=0.2)
            n3.sql("SET GLOBAL wsrep_desync=ON")
            assert wait_until(lambda: 'Connected to MySQL host "%s"' % n2.connector_host() in srv.log_text(), 20, step=0.2), \
                srv.log_text()
            assert "[DC::CheckConnection][DNS::ReloadDNSZones] MySQL host \"%s\" is not synced" % n3.connector_host() \
                in srv.log_text()
            add_zone(n2, db, "later.fleet.test", "192.0.2.51")
            assert wait_until(lambda: address_of("www.later.fleet.test", port, 0.5) == ["192.0.2.51"], 15, step=0.2), \
                srv.log_text()
            assert srv.proc.poll() is None
        shutil.rmtree(srv.dir, ignore_errors=True)
    finally:
        for node in (n2, n3):
            node.sql("SET GLOBAL wsrep_desync=OFF", check=False)
        assert wait_until(lambda: cluster.status(2, "wsrep_local_state") == "4"
                        and cluster.status(3, "wsrep_local_state") == "4", 30, step=0.2)
        db.drop()


def test_fleet_keeps_answering_when_a_node_dies(cluster):
    db = Database(cluster.node(1))
    east, west = free_port(), free_port()
    seed_app(db, "east", east)
    seed_app(db, "west", west)
    n1, n2, n3 = cluster.node(1), cluster.node(2), cluster.node(3)
    # Each server has the nodes in another order: east starts on node 1, west on node 3.
    a = DnsServer(fleet_settings(cluster, db, "east", cluster.hosts(1, 2, 3)))
    b = DnsServer(fleet_settings(cluster, db, "west", cluster.hosts(3, 1, 2)))
    loop = None
    try:
        a.start(wait_port=east)
        b.start(wait_port=west)
        assert '[LoadSettings] Connected to MySQL host "%s"' % n1.connector_host() in a.log_text(), a.log_text()
        assert '[LoadSettings] Connected to MySQL host "%s"' % n3.connector_host() in b.log_text(), b.log_text()

        # A zone written through node 1 reaches both servers at their next reload.
        add_zone(n1, db, "one.fleet.test", "192.0.2.1")
        for port, srv in ((east, a), (west, b)):
            assert wait_until(lambda: address_of("www.one.fleet.test", port, 0.5) == ["192.0.2.1"], 15, step=0.2), srv.log_text()

        # Node 1 dies while both servers are asked without pause.
        loop = QueryLoop([east, west], "www.one.fleet.test", "192.0.2.1")
        loop.start()
        time.sleep(0.5)
        cluster.kill(1)
        moved = 'Connected to MySQL host "%s"' % n2.connector_host()
        assert wait_until(lambda: moved in a.log_text(), 30, step=0.2), a.log_text()
        assert wait_until(lambda: cluster.status(2, "wsrep_cluster_size") == "2", 30, step=0.2)
        # A zone written through node 2 after the kill reaches both servers.
        add_zone(n2, db, "two.fleet.test", "192.0.2.2")
        for port, srv in ((east, a), (west, b)):
            assert wait_until(lambda: address_of("www.two.fleet.test", port, 0.5) == ["192.0.2.2"], 20, step=0.2), srv.log_text()
        time.sleep(1)
        loop.finish()
        assert loop.bad == [], loop.bad[:10]
        assert loop.sent >= 100, loop.sent
        assert a.proc.poll() is None and b.proc.poll() is None
        # East's reload thread found its connection dead and went to the next node; west,
        # on node 3, never moved.
        assert '[DNS::ReloadDNSZones] Connected to MySQL host "%s"' % n2.connector_host() in a.log_text(), a.log_text()
        assert all(n3.connector_host() in line for line in b.log_text().splitlines()
                   if "Connected to MySQL host" in line), b.log_text()

        # Each server keeps its own Versions row.
        assert sorted(r[0] for r in n2.sql("SELECT `AppName` FROM `Versions`", db=db.name)) == \
            ["dnsserver/east", "dnsserver/west"]

        # Node 1 comes back, takes the cluster's state and joins: it has the zone written
        # while it was away.
        cluster.rejoin(1)
        assert cluster.status(1, "wsrep_cluster_size") == "3"
        assert db.server is n1 and db.one("SELECT COUNT(*) FROM `DNSZones` WHERE `ZoneName`='two.fleet.test'") == "1"
        add_zone(n1, db, "three.fleet.test", "192.0.2.3")
        for port, srv in ((east, a), (west, b)):
            assert wait_until(lambda: address_of("www.three.fleet.test", port, 0.5) == ["192.0.2.3"], 20, step=0.2), srv.log_text()
    finally:
        if loop is not None:
            loop.finish()
        for srv in (a, b):
            srv.stop()
            shutil.rmtree(srv.dir, ignore_errors=True)
        n2.sql("DROP DATABASE IF EXISTS `%s`" % db.name, check=False)
