"""Several packet threads per service address (PacketThreads): the setting's values, one socket per
thread on the service port, and answers - local ones and forwarded ones - that reach every client
from the address it asked, whichever thread took its query or received the upstream answer."""
import os
import socket

import dns.message
import pytest

from dnstest import DnsServer, Nsd, free_port, query, settings, wait_until

ZONE = """$ORIGIN fwd.test.
$TTL 300
@     IN SOA ns1 admin 1 3600 600 86400 300
@     IN NS  ns1
ns1   IN A   127.0.0.1
"""
ZONE += "".join("host%d IN A 192.0.2.%d\n" % (i, i) for i in range(1, 41))

LOCAL_ZONE = """$TTL 300
@     IN SOA ns1 admin 1 3600 600 86400 300
@     IN NS  ns1
ns1   IN A   127.0.0.1
www   IN A   198.51.100.7
"""


def service_sockets(port):
    """The UDP sockets bound to the port (any address), from the system's tables."""
    hexport = ":%04X" % port
    count = 0
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                if line.split()[1].endswith(hexport):
                    count += 1
    return count


def query_once(name, port):
    reply = query(name, "A", port=port, timeout=0.5)
    return [r.address for rrset in reply.answer for r in rrset] if reply is not None else None


def ask(sock, name, server, qid):
    q = dns.message.make_query(name, "A")
    q.id = qid
    sock.sendto(q.to_wire(), server)


@pytest.mark.parametrize("value,accepted", [
    ("1", True), ("2", True), ("16", True),
    ("0", False), ("17", False), ("-2", False), ("two", False),
])
def test_packet_threads_values(value, accepted):
    port = free_port()
    with DnsServer(settings(port, PacketThreads=value)) as srv:
        if accepted:
            srv.start(wait_port=port)
            assert wait_until(lambda: service_sockets(port) == int(value), 5), service_sockets(port)
        else:
            srv.start()
            assert srv.wait_exit() != 0
            assert "Unable to set PacketThreads=%s" % value in srv.log_text() + srv.stdout()


def test_default_is_one_thread_per_core_at_most_sixteen():
    port = free_port()
    with DnsServer(settings(port)).start(wait_port=port):
        expected = min(os.cpu_count() or 1, 16)
        assert wait_until(lambda: service_sockets(port) == expected, 5), service_sockets(port)


def test_every_answer_leaves_from_the_address_asked_whichever_thread_handles_it(tmp_path):
    """A wildcard service with 4 packet threads; 24 clients ask names of a local zone and names that
    go upstream (no cache), at 127.0.0.2 and 127.0.0.3. Every answer arrives, is the right one, and
    comes from the address and port the client asked."""
    domains = tmp_path / "domains"
    domains.mkdir()
    (domains / "local.test").write_text(LOCAL_ZONE)
    port = free_port()
    with Nsd({"fwd.test": ZONE}) as nsd:
        cfg = "".join("%s\n" % line for line in [
            "SrvPort %d" % port, "SrvPort2 %d" % port, "PacketThreads 4", "DNSCacheTTL 0",
            "DNSDomainsDir %s" % domains, "DNSHost 127.0.0.1", "DNSPort %d" % nsd.port,
            "AllowExternalDomains yes"])
        with DnsServer(cfg).start(wait_port=port):
            assert wait_until(lambda: service_sockets(port) == 4, 5)
            # The service answers as soon as its sockets are bound, forwarding once every engine
            # has started: one forwarded answer first (the server's start is slow under the
            # sanitizers).
            assert wait_until(lambda: query_once("host1.fwd.test", port) == ["192.0.2.1"], 15)
            clients = []
            try:
                for _ in range(24):
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    s.bind(("127.0.0.1", 0))
                    s.settimeout(5)
                    clients.append(s)
                expected = {}
                for round_ in range(5):
                    for k, s in enumerate(clients):
                        server = ("127.0.0.%d" % (2 + (k + round_) % 2), port)
                        qid = (k << 8) | round_
                        if (k + round_) % 3 == 0:
                            name, address = "www.local.test", "198.51.100.7"
                        else:
                            n = 1 + (k * 5 + round_) % 40
                            name, address = "host%d.fwd.test" % n, "192.0.2.%d" % n
                        expected[(k, qid)] = (server, name, address)
                        ask(s, name, server, qid)
                got = {}
                for k, s in enumerate(clients):
                    for _ in range(5):
                        data, source = s.recvfrom(65535)
                        reply = dns.message.from_wire(data)
                        got[(k, reply.id)] = (source, reply)
                assert set(got) == set(expected)
                for key, (server, name, address) in expected.items():
                    source, reply = got[key]
                    assert source == server, (key, name)
                    assert str(reply.question[0].name) == name + "."
                    assert [r.address for r in reply.answer[0]] == [address], name
            finally:
                for s in clients:
                    s.close()
