"""Domain lists, client IP control and the report URLs end to end: the real binary, a real HTTP
server on loopback serving the lists, and real clients."""
import functools
import re
import socket
import time

import dns.message
import pytest

import dnstest
from dnstest import DnsServer, HttpServer, UdpPeer, free_port, query, wait_until

STAMP = r"\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] "

# Every name under .test is answered locally (MYIP), so only the lists decide.
settings = functools.partial(dnstest.settings, lines=["MyIPDomains test", "AccessLogFile access.log"])


def answered(name, port):
    r = query(name, port=port, timeout=0.4)
    return r is not None and bool(r.answer)


def test_denied_and_allowed_names_with_parents_and_leading_dots():
    port = free_port()
    cfg = settings(port, DeniedDomains="evil.test,.bad.test", AllowedDomains="good.test,.sub.test,bad.test")
    with DnsServer(cfg).start(wait_port=port) as srv:
        cases = {
            "good.test": True, "www.good.test": True,       # allowed, name and below
            "sub.test": False, "a.sub.test": True,          # leading dot: only below
            "evil.test": False, "x.evil.test": False,       # denied, name and below
            "bad.test": True, "x.bad.test": False,          # denied only below
            "other.test": False,                            # outside the allowed list
        }
        for name, ok in cases.items():
            assert answered(name, port) == ok, name
        lines = srv.access_lines()
        assert any(re.fullmatch(STAMP + r"127\.0\.0\.1 \[\d+\] DOMAIN REJECTED: x\.evil\.test", l) for l in lines)
        assert any(re.fullmatch(STAMP + r"127\.0\.0\.1 \[\d+\] DOMAIN REFUSED: other\.test", l) for l in lines)
        assert any(re.fullmatch(STAMP + r"127\.0\.0\.1 \[\d+\] DOMAIN REFUSED: sub\.test", l) for l in lines)


def test_allowed_urls_round_robin_and_live_changes():
    with HttpServer() as http:
        http.put("a1", "one.test\n")
        http.put("a2", "two.test\n")
        http.put("a3", "three.test\n")
        http.put("d", "evil.test\n")
        port = free_port()
        cfg = settings(port, AllowedUrl=",".join(http.url(n) for n in ("a1", "a2", "a3")),
                       DeniedUrl=http.url("d"), ReloadSeconds=1, UserAgent="e2e-agent")
        with DnsServer(cfg).start(wait_port=port):
            assert http.requests()[:2] == ["/a1", "/d"]
            assert answered("one.test", port) and not answered("two.test", port)
            assert wait_until(lambda: http.requests().count("/a1") >= 2, 8)
            seq = [p for p in http.requests() if p.startswith("/a")]
            assert seq[:4] == ["/a1", "/a2", "/a3", "/a1"]
            assert http.requests().count("/d") >= 3, "the denied list fetches its one URL again"
            # A changed document changes the answers without a restart.
            http.put("d", "one.test\n")
            assert wait_until(lambda: not answered("one.test", port), 8)
            # An HTML page or an empty document keeps the entries held.
            http.put("d", "<html><body>maintenance</body></html>\n")
            n = http.requests().count("/d")
            assert wait_until(lambda: http.requests().count("/d") >= n + 2, 8)
            assert not answered("one.test", port)
            http.put("d", "")
            n = http.requests().count("/d")
            assert wait_until(lambda: http.requests().count("/d") >= n + 2, 8)
            assert not answered("one.test", port)


def test_url_that_does_not_answer_stops_the_start():
    port = free_port()
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    url = "http://127.0.0.1:%d/list" % dead.getsockname()[1]
    dead.close()  # nothing listens there
    srv = DnsServer(settings(port, AllowedUrl=url)).start()
    assert srv.wait_exit(60) == 1, "a list that cannot be loaded is a settings failure"
    assert "Unable to set AllowedUrl=%s" % url in srv.log_text()
    srv.stop()


def test_report_url_switches_the_upstream_host():
    upstream_port = free_port()

    def answer(data):
        q = dns.message.from_wire(data)
        return dns.message.make_response(q).to_wire()

    with HttpServer() as http, UdpPeer(respond=answer, host="127.0.0.1", port=upstream_port) as first, \
            UdpPeer(respond=answer, host="127.0.0.2", port=upstream_port) as second:
        http.put("host", "dns=+127.0.0.1:53\n")
        port = free_port()
        cfg = ("SrvIP 127.0.0.1\nSrvPort %d\nSrvPort2 %d\nAllowExternalDomains yes\nDNSPort %d\n"
               "ReportUrl %s\nReportSeconds 1\nLog yes\n" % (port, port, upstream_port, http.url("host")))
        with DnsServer(cfg).start(wait_port=port) as srv:
            assert query("x.example", port=port) is not None
            assert len(first.received) == 1 and not second.received
            http.put("host", "dns=127.0.0.2:5353\n")
            assert wait_until(lambda: "DNS Server Host: 127.0.0.2" in srv.log_text(), 8)
            assert query("y.example", port=port) is not None
            assert len(second.received) == 1 and len(first.received) == 1


def test_client_ip_control():
    port = free_port()
    cfg = settings(port, AllowDenyOrder="Allow,Deny", AllowFrom="10.0.0.0/8")
    with DnsServer(cfg).start(wait_port=port) as srv:
        assert not answered("a.test", port)
        assert re.fullmatch(STAMP + r"127\.0\.0\.1 \[\d+\] IP REJECTED", srv.access_lines()[-1])

    # A port-specific entry matches only that source port.
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.bind(("127.0.0.1", 0))
    client_port = client.getsockname()[1]
    port = free_port()
    cfg = settings(port, AllowDenyOrder="Allow,Deny", AllowFrom="127.0.0.1:%d" % client_port)
    with DnsServer(cfg).start(wait_port=port):
        client.settimeout(1)
        client.sendto(dns.message.make_query("a.test", "A").to_wire(), ("127.0.0.1", port))
        assert dns.message.from_wire(client.recvfrom(65535)[0]).answer
        assert not answered("a.test", port), "another source port is refused"
    client.close()


def test_ip_list_file_with_long_lines_is_read_in_pieces(tmp_path):
    # A file line is read in pieces of 24 characters, each piece one entry: this line is the
    # entry 10.255.255.254/32 (written in 24 characters) followed by the entry 127.0.0.1.
    first = "10.255.255.254/000000032"
    assert len(first) == 24
    port = free_port()
    srv = DnsServer(settings(port, DenyFromFile="deny.txt", AllowDenyOrder="Deny,Allow"),
                    extra_files={"deny.txt": "10.0.0.9\n" + first + "127.0.0.1\n"})
    with srv.start(wait_port=port):
        assert not answered("a.test", port), "the second piece of the long line denies 127.0.0.1"


# The IP lists judge IPv6 clients too. The server serves both families on one port (SrvIPv6 with
# the wildcard address); a zone answers a.test, so that an IPv6 client, which the MYIP rule does
# not answer, gets a reply whenever the lists let it through.
ZONE_FILES = {"zones/a.test": "@ IN A 192.0.2.7\n"}


def settings6(port, **extra):
    lines = ["SrvIPv6 yes", "SrvPort %d" % port, "SrvPort2 %d" % port, "DNSDomainsDir zones",
             "AccessLogFile access.log", "Log yes"]
    lines += ["%s %s" % (k, v) for k, v in extra.items()]
    return "\n".join(lines) + "\n"


def client_text(host):
    return "[%s]" % host if ":" in host else host


def answered_from(srv, port, host, source_port=0):
    """Asks a.test from (host, source_port) until a reply comes (True) or the access log shows
    the request refused by the IP lists (False); bounded in tries and time."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    refused = re.compile(STAMP + re.escape(client_text(host)) + r" \[\d+\] IP REJECTED")
    wire = dns.message.make_query("a.test", "A").to_wire()
    for _ in range(20):
        before = sum(1 for l in srv.access_lines() if refused.fullmatch(l))
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.settimeout(0.3)
        try:
            s.bind((host, source_port))
            s.sendto(wire, (host, port))
            reply = dns.message.from_wire(s.recvfrom(65535)[0])
            assert [rr.to_text() for rrset in reply.answer for rr in rrset] == ["192.0.2.7"]
            return True
        except socket.timeout:
            if wait_until(lambda: sum(1 for l in srv.access_lines() if refused.fullmatch(l)) > before, 0.5):
                return False
        finally:
            s.close()
    raise AssertionError("no reply and no IP REJECTED line for %s" % host)


@pytest.mark.parametrize("extra,verdicts", [
    # IPv4 entries only: an IPv6 client matches none, so Allow,Deny refuses it...
    ({"AllowFrom": "10.0.0.0/8", "AllowDenyOrder": "Allow,Deny"}, {"::1": False, "127.0.0.1": False}),
    # ...and Deny,Allow lets it through (deny-all is 0.0.0.0/0 for IPv4 only).
    ({"DenyFrom": "0.0.0.0/0"}, {"::1": True, "127.0.0.1": False}),
    ({"DenyFrom": "::1/128"}, {"::1": False, "127.0.0.1": True}),
    ({"AllowFrom": "::1,127.0.0.1", "AllowDenyOrder": "Allow,Deny"}, {"::1": True, "127.0.0.1": True}),
    ({"AllowFrom": "::/0", "DenyFrom": "[::]/112", "AllowDenyOrder": "Allow,Deny"}, {"::1": False, "127.0.0.1": False}),
], ids=["ipv4-allow-list", "ipv4-deny-all", "deny-ipv6-loopback", "allow-both", "ipv6-networks"])
def test_ipv6_clients_are_judged_by_the_ip_lists(extra, verdicts):
    port = free_port()
    with DnsServer(settings6(port, **extra), extra_files=ZONE_FILES).start(wait_port=port, probe=False) as srv:
        for host, allowed in verdicts.items():
            assert answered_from(srv, port, host) == allowed, host
        if not verdicts["::1"]:
            assert "IP REJECTED: [::1]\n" in srv.log_text()
            assert "IP REJECTED: ::1" not in srv.log_text()


def test_ipv6_network_with_a_port_and_a_list_file():
    # The file holds an IPv6 network with a port on a line longer than a 24-character piece.
    client = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    client.bind(("::1", 0))
    client_port = client.getsockname()[1]
    client.close()
    entry = "[0000:0000:0000:0000:0000:0000:0000:0000]/120:%d" % client_port
    port = free_port()
    cfg = settings6(port, AllowFromFile="allow.txt", AllowDenyOrder="Allow,Deny")
    files = dict(ZONE_FILES, **{"allow.txt": "10.0.0.0/8\n%s\r\n" % entry})
    with DnsServer(cfg, extra_files=files).start(wait_port=port, probe=False) as srv:
        assert answered_from(srv, port, "::1", client_port), "that source port is allowed"
        assert not answered_from(srv, port, "::1"), "another source port is refused"
        assert "skipped" not in srv.log_text()
    # A bad entry is reported and skipped; the good one beside it still counts.
    port = free_port()
    cfg = settings6(port, DenyFrom="2001:db8::/129,::1")
    with DnsServer(cfg, extra_files=ZONE_FILES).start(wait_port=port, probe=False) as srv:
        assert not answered_from(srv, port, "::1")
        assert answered_from(srv, port, "127.0.0.1")
        assert re.search(r"Error: " + STAMP + r'Deny List entry "2001:db8::/129" skipped: bad prefix\n',
                         srv.log_text()), srv.log_text()
