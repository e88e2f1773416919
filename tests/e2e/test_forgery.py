"""Forged upstream answers against the real binary: while a client's query waits on a slow real
upstream (NSD behind a relay that holds the answer back), a forger on loopback sends an answer for
the same name with each of the 65,536 ids to every upstream port the server has open, once from a
wrong source and once with the upstream's own address and port forged with a raw socket (root).
The client must get the real answer, the next client the real answer from the response rings, and
every forged datagram must have been dropped (the server's count, logged at stop, says how many)."""
import os
import re
import socket
import subprocess
import threading
import time

import dns.message
import dns.rrset
import pytest

from dnstest import BIN, SANITIZED, DnsServer, Nsd, UdpPeer, free_port, wait_until

ZONE = """$ORIGIN zone.test.
$TTL 300
@     IN SOA ns1 admin 1 3600 600 86400 300
@     IN NS  ns1
ns1   IN A   127.0.0.1
www   IN A   192.0.2.1
"""

NAME = "www.zone.test"
REAL = "192.0.2.1"
FORGED = "6.6.6.6"


def udp_sockets_of(pid):
    """{inode: (port, drops)} of the IPv4 and IPv6 UDP sockets the process holds."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    found = {}
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    found[fields[9]] = (int(fields[1].split(":")[1], 16), int(fields[-1]))
    return found


def rx_queue_empty(pid):
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in udp_sockets_of(pid) and int(fields[4].split(":")[1], 16) != 0:
                    return False
    return True


def forged_answer():
    q = dns.message.make_query(NAME, "A")
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text(NAME + ".", 3600, "IN", "A", FORGED))
    return r.to_wire()


FORGER = os.environ.get("DNSSERVER_FORGER", os.path.join(os.path.dirname(BIN), "..", "tests", "udp_forger"))


def forge(ports, upstream_port):
    """Every id to every port, from a wrong source and with the upstream's forged source (the
    C++ forger of tests/tools, with sendmmsg). Returns the number of datagrams sent."""
    out = subprocess.run([FORGER, forged_answer().hex(), str(upstream_port), ",".join(map(str, ports))],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    sent = int(out.stdout.split()[1])
    assert sent == 2 * 65536 * len(ports)
    return sent


@pytest.mark.skipif(os.geteuid() != 0, reason="the forged source needs a raw socket (root)")
def test_forged_answers_with_every_id_to_every_upstream_port_are_dropped():
    with Nsd({"zone.test": ZONE}) as nsd:
        relay = UdpPeer(relay_to=nsd.port)
        release = threading.Event()
        query_from = []

        def slow(data):
            # The real upstream's answer, held back until the forger is done (at most 60 s).
            release.wait(60)
            return relay._relay(data)

        with UdpPeer(respond=slow) as upstream:
            port = free_port()
            cfg = "\n".join(["SrvIP 127.0.0.1", "SrvPort %d" % port, "SrvPort2 %d" % port,
                             "DNSHost 127.0.0.1", "DNSPort %d" % upstream.port, "AllowExternalDomains yes",
                             "DNSCacheTTL 60", "DNSTimeout 60", "Log yes"]) + "\n"
            srv = DnsServer(cfg).start(wait_port=port)
            try:
                pid = srv.proc.pid
                client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                client.settimeout(90)
                q = dns.message.make_query(NAME, "A")
                q.id = 0x5151
                client.sendto(q.to_wire(), ("127.0.0.1", port))
                assert wait_until(lambda: len(upstream.received) == 1, 5), "the query went upstream"

                sockets = udp_sockets_of(pid)
                ports = sorted({p for p, _ in sockets.values() if p != port})
                drops_before = sum(d for _, d in sockets.values())
                assert len(ports) >= 2, ports
                started = time.time()
                sent = forge(ports, upstream.port)
                forge_seconds = time.time() - started
                # Everything the forger sent has been read (or dropped by the system) before the
                # real answer is let go.
                assert wait_until(lambda: rx_queue_empty(pid), 60, 0.05)
                drops = sum(d for _, d in udp_sockets_of(pid).values()) - drops_before
                release.set()

                reply = dns.message.from_wire(client.recvfrom(65535)[0])
                client.settimeout(0.5)
                extra = []
                try:
                    while True:
                        extra.append(client.recvfrom(65535)[0])
                except socket.timeout:
                    pass
                client.close()
                assert reply.id == 0x5151
                assert [rr.to_text() for rrset in reply.answer for rr in rrset] == [REAL]
                assert extra == [], "one reply per request"

                # The next client is answered from the response rings with the real data.
                again = dns.message.make_query(NAME, "A")
                again.id = 0x6262
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.settimeout(5)
                s.sendto(again.to_wire(), ("127.0.0.1", port))
                cached = dns.message.from_wire(s.recvfrom(65535)[0])
                s.close()
                assert cached.id == 0x6262
                assert [rr.to_text() for rrset in cached.answer for rr in rrset] == [REAL]
                assert len(upstream.received) == 1, "answered from the rings, not asked again"
                assert "RESPONSE FROM CACHE" in srv.log_text()
            finally:
                release.set()
                srv.stop()
            log = srv.log_text()
            m = re.search(r"Upstream answers dropped as forged: (\d+)\n", log)
            assert m, log[-2000:]
            dropped = int(m.group(1))
            shown = len(re.findall(r"DNS RESPONSE REJECTED \[id=0x\d+\]: ", log))
            print("\nforged: %d datagrams to %d upstream ports in %.1f s; dropped by the server: %d, "
                  "by the system (full socket buffers): %d; accepted: 0; rejection lines shown: %d"
                  % (sent, len(ports), forge_seconds, dropped, drops, shown))
            # Every forged datagram that reached the server was counted and dropped (the real
            # answer is the only one taken); the debug lines of dropped answers are rate limited.
            assert dropped + drops == sent
            if not SANITIZED:
                assert dropped > sent // 2
            assert 0 < shown < 1000
        relay.sock.close()
