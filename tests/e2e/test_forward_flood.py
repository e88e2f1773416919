"""A flood of names that the upstream never answers, from one client network (addresses of
127.0.1.0/24 on loopback): the network holds at most its share of the forward slots, its forwards
past the share get a server failure at once, and other clients' forwarded names and local answers
keep being answered. Bounded in queries and time. (The latency of local answers under such a flood
is measured in bench/, not here.)"""
import socket
import time

import dns.message
import dns.rcode
import dns.rrset

from dnstest import DnsServer, UdpPeer, free_port, free_tcp_port, metric, query, scrape_metrics, settings

FLOOD = 5000
SHARE = 5  # percent of the 65,520 slots
LIMIT = 65520 * SHARE // 100


def answer_ok_names(data):
    q = dns.message.from_wire(data)
    name = q.question[0].name.to_text().lower()  # the server draws the letter case
    if not name.startswith("ok"):
        return None  # the flood's names are never answered
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "A", "192.0.2.44"))
    return r.to_wire()


def test_one_network_cannot_fill_the_forward_table():
    port, metrics_port = free_port(), free_tcp_port()
    with UdpPeer(respond=answer_ok_names) as upstream:
        cfg = settings(port, AllowExternalDomains="yes", DNSHost="127.0.0.1", DNSPort=upstream.port,
                       DNSTimeout=30, ForwardNetworkShare=SHARE, MyIPDomains="myip.test",
                       MetricsAddress="127.0.0.1:%d" % metrics_port)
        srv = DnsServer(cfg).start(wait_port=port, probe=False)
        try:
            socks = []
            for n in range(1, 21):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.1.%d" % n, 0))
                s.setblocking(False)
                socks.append(s)
            failed = 0

            def drain():
                nonlocal failed
                for s in socks:
                    while True:
                        try:
                            reply = dns.message.from_wire(s.recv(4096))
                        except BlockingIOError:
                            break
                        if reply.rcode() == dns.rcode.SERVFAIL:
                            failed += 1

            for i in range(FLOOD):
                wire = dns.message.make_query("f%d.flood.test" % i, "A").to_wire()
                socks[i % len(socks)].sendto(wire, ("127.0.0.1", port))
                if i % 50 == 49:
                    drain()
                    time.sleep(0.002)
            deadline = time.time() + 3
            while time.time() < deadline and failed < FLOOD - LIMIT:
                drain()
                time.sleep(0.01)
            # Past its share, the network's forwards fail at once (they are not left to time out).
            assert failed == FLOOD - LIMIT, failed
            # The slots of the flood are still in flight (DNSTimeout 30): other clients are answered.
            for i in range(20):
                for host in ("127.0.2.1", "127.0.3.9"):
                    q = dns.message.make_query("ok%d.other.test" % i, "A")
                    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    r.bind((host, 0))
                    r.settimeout(2)
                    r.sendto(q.to_wire(), ("127.0.0.1", port))
                    reply = dns.message.from_wire(r.recv(4096))
                    r.close()
                    assert reply.rcode() == dns.rcode.NOERROR and "192.0.2.44" in reply.to_text(), host
            local = query("a.myip.test", port=port)
            assert local is not None and local.answer
            samples = scrape_metrics(metrics_port)
            assert metric(samples, "dnsserver_forward_share_refusals_total") == FLOOD - LIMIT
            for s in socks:
                s.close()
        finally:
            srv.stop()
