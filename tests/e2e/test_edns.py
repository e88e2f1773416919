"""EDNS, error replies and replies to replies end to end, read with dig and kdig: the server's own
answers carry its OPT record (version 0, size 1232, DO echoed) and BADVERS, FORMERR, cookies,
NSID and Extended DNS Errors as a table of cases; a datagram with QR set is never answered, so
two servers pointed at each other by one forged datagram stay quiet; an upstream that does not
answer gives SERVFAIL within DNSTimeout (dig, and glibc's getent in a private network namespace);
a relayed answer longer than the client takes goes with TC over UDP."""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import dns.edns
import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

import dnstest
from dnstest import BIN, DnsServer, UdpPeer, free_port, wait_until

ZONE = """$TTL 3600
@       IN SOA ns1 admin ( 2026121101 1H 15M 1W 300 )
        IN NS    ns1
ns1     IN A     192.0.2.1
www     IN A     192.0.2.10
away    IN CNAME www.elsewhere.test.
""" + "".join("big IN TXT \"%s\"\n" % (("%03d" % i) * 60) for i in range(20))


def run(tool, port, *args):
    tries = ["+tries=1", "+timeout=3"] if tool == "dig" else ["+retry=0", "+time=3"]
    out = subprocess.run([tool, "@127.0.0.1", "-p", str(port)] + tries + list(args),
                         capture_output=True, text=True, timeout=30)
    return out.stdout


def status(text):
    m = re.search(r"status: (\w+)", text)
    return m.group(1) if m else None


def has_opt(text):
    return "OPT PSEUDOSECTION" in text or "EDNS PSEUDOSECTION" in text


def test_edns_rules_with_dig_and_kdig():
    port = free_port()
    cfg = dnstest.settings(port, ["AccessLogFile access.log"], DNSDomainsDir="zones", DNSCacheTTL=60,
                           NSID="edns-test-1", DeniedDomains="blocked.test", DeniedAnswer="NXDOMAIN",
                           MyIPDomains="myip.test", AllowedDomains="example.com,myip.test,blocked.test",
                           NotAllowedAnswer="REFUSED")
    # (tool, arguments, expected status, OPT record expected, patterns the output must hold,
    #  patterns it must not hold)
    cases = [
        ("dig", ["www.example.com"], "NOERROR", True, [r"; EDNS: version: 0, flags:; udp: 1232"], [r"NSID"]),
        ("dig", ["+noedns", "www.example.com"], "NOERROR", False, [r"192\.0\.2\.10"], []),
        ("dig", ["+dnssec", "www.example.com"], "NOERROR", True, [r"flags: do; udp: 1232"], []),
        ("dig", ["+edns=1", "+noednsneg", "www.example.com"], "BADVERS", True, [r"ANSWER: 0"], [r"192\.0\.2\.10"]),
        ("dig", ["+ednsopt=65001:0102", "www.example.com"], "NOERROR", True, [r"192\.0\.2\.10"], [r"OPT=65001"]),
        ("dig", ["+nsid", "www.example.com"], "NOERROR", True, [r'NSID: .*\("edns-test-1"\)'], []),
        ("dig", ["+cookie", "www.example.com"], "NOERROR", True, [r"COOKIE: [0-9a-f]{48} \(good\)"], []),
        ("dig", ["+cookie", "+header-only"], "NOERROR", True, [r"COOKIE: [0-9a-f]{48} \(good\)", r"QUERY: 0"], []),
        ("dig", ["nothing.example.com"], "NXDOMAIN", True, [r"udp: 1232"], []),
        ("dig", ["blocked.test"], "NXDOMAIN", True, [r"EDE: 15 \(Blocked\)"], []),
        ("dig", ["+noedns", "blocked.test"], "NXDOMAIN", False, [], [r"EDE"]),
        ("dig", ["www.example.org"], "REFUSED", True, [r"EDE: 17 \(Filtered\)"], []),
        ("dig", ["myip.test"], "NOERROR", True, [r"127\.0\.0\.1"], []),
        ("dig", ["+opcode=update", "www.example.com"], "NOTIMP", True, [], []),
        ("dig", ["+header-only", "+opcode=status"], "NOTIMP", True, [], []),
        ("dig", ["+ignore", "+bufsize=1232", "big.example.com", "TXT"], "NOERROR", True, [r"flags: qr aa tc"], []),
        ("dig", ["+ignore", "+noedns", "big.example.com", "TXT"], "NOERROR", False, [r"flags: qr aa tc"], []),
        ("dig", ["+tcp", "big.example.com", "TXT"], "NOERROR", True, [r"ANSWER: 20"], []),
        ("dig", ["+tcp", "+edns=1", "+noednsneg", "www.example.com"], "BADVERS", True, [], []),
        ("kdig", ["www.example.com"], "NOERROR", False, [r"192\.0\.2\.10"], []),
        ("kdig", ["+edns", "www.example.com"], "NOERROR", True, [r"Version: 0; flags: ; UDP size: 1232 B"], []),
        ("kdig", ["+edns=1", "www.example.com"], "BADVERS", True, [r"ext-rcode: BADVERS"], []),
        ("kdig", ["+dnssec", "www.example.com"], "NOERROR", True, [r"flags: do; UDP size: 1232 B"], []),
        ("kdig", ["+nsid", "www.example.com"], "NOERROR", True, [r'NSID: [0-9A-F]+ "edns-test-1"'], []),
        ("kdig", ["+cookie", "www.example.com"], "NOERROR", True, [r"COOKIE: [0-9A-F]{48}"], []),
        ("kdig", ["+ednsopt=65001:0102", "www.example.com"], "NOERROR", True, [r"192\.0\.2\.10"], []),
    ]
    with DnsServer(cfg, extra_files={"zones/example.com": ZONE}).start(wait_port=port):
        for tool, args, want, opt, present, absent in cases:
            out = run(tool, port, *args)
            what = "%s %s\n%s" % (tool, " ".join(args), out)
            assert status(out) == want, what
            assert has_opt(out) == opt, what
            for p in present:
                assert re.search(p, out), what
            for p in absent:
                assert not re.search(p, out), what
        # Zone transfers of a local zone are refused, over TCP and over UDP.
        for rdtype, tcp in (("AXFR", True), ("AXFR", False), ("IXFR", True), ("IXFR", False)):
            q = dns.message.make_query("example.com", rdtype, use_edns=0)
            r = (dns.query.tcp if tcp else dns.query.udp)(q, "127.0.0.1", port=port, timeout=3)
            assert r.rcode() == dns.rcode.REFUSED and not r.answer and r.edns == 0, (rdtype, tcp, r)
        # The server cookie comes back good on the next query that carries it; a bad one is
        # replaced (no setting asks for BADCOOKIE).
        cookie = re.search(r"COOKIE: ([0-9a-f]{48})", run("dig", port, "+cookie", "www.example.com")).group(1)
        again = run("dig", port, "+cookie=" + cookie, "www.example.com")
        assert status(again) == "NOERROR" and "COOKIE: %s (good)" % cookie in again, again
        forged = cookie[:16] + "01000000" + "0" * 24
        out = run("dig", port, "+cookie=" + forged, "www.example.com")
        assert status(out) == "NOERROR" and re.search(r"COOKIE: %s[0-9a-f]{32} \(good\)" % cookie[:16], out), out
        assert "COOKIE: " + forged not in out


def raw_query(port, wire, timeout=2.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(wire, ("127.0.0.1", port))
        return s.recvfrom(65535)[0]
    except socket.timeout:
        return None
    finally:
        s.close()


OPT = b"\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00"  # root, OPT, 4096, version 0, no options


def wire_query(arcount=0, ancount=0, records=b""):
    q = dns.message.make_query("www.example.com", "A", use_edns=False)
    w = bytearray(q.to_wire())
    struct.pack_into("!HHH", w, 6, ancount, 0, arcount)
    return bytes(w) + records


def test_opt_record_rules_that_dig_cannot_break():
    port = free_port()
    cfg = dnstest.settings(port, [], DNSDomainsDir="zones", DNSCacheTTL=60)
    named_opt = b"\x01a\x00" + OPT[1:]
    cases = [
        ("two OPT records", wire_query(arcount=2, records=OPT + OPT), dns.rcode.FORMERR),
        ("OPT in the answer section", wire_query(ancount=1, records=OPT), dns.rcode.FORMERR),
        ("OPT with a name", wire_query(arcount=1, records=named_opt), dns.rcode.FORMERR),
        ("cookie of 5 bytes", wire_query(arcount=1, records=OPT[:9] + b"\x00\x09\x00\x0a\x00\x05abcde"),
         dns.rcode.FORMERR),
        ("one OPT record", wire_query(arcount=1, records=OPT), dns.rcode.NOERROR),
    ]
    with DnsServer(cfg, extra_files={"zones/example.com": ZONE}).start(wait_port=port):
        for what, wire, rcode in cases:
            reply = raw_query(port, wire)
            assert reply is not None, what
            r = dns.message.from_wire(reply)
            assert r.rcode() == rcode and r.edns == 0 and r.payload == 1232, what


def spoof_udp(payload, src_port, dst_port):
    """One datagram from 127.0.0.1:src_port to 127.0.0.1:dst_port through a raw socket (root)."""
    udp = struct.pack("!HHHH", src_port, dst_port, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1"))
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        s.sendto(ip + udp, ("127.0.0.1", 0))
    finally:
        s.close()


def test_replies_are_never_answered():
    if os.geteuid() != 0:
        pytest.skip("needs root for a raw socket")
    port_a, port_b = free_port(), free_port()
    while port_b == port_a:
        port_b = free_port()
    common = ["AccessLogFile access.log", "AllowExternalDomains 1", "DNSCacheTTL 0", "DNSDomainsDir zones"]
    cfg_a = dnstest.settings(port_a, common, DNSHost="127.0.0.1", DNSPort=port_b)
    cfg_b = dnstest.settings(port_b, common, DNSHost="127.0.0.1", DNSPort=port_a)
    files = {"zones/example.com": ZONE}
    with DnsServer(cfg_a, extra_files=files).start(wait_port=port_a, probe=False) as a, \
            DnsServer(cfg_b, extra_files=files).start(wait_port=port_b, probe=False) as b:
        # A query that seems to come from B's service port: A answers it to B, and B, which
        # gets an answer where it waits for questions, drops it.
        spoof_udp(wire_query(), port_b, port_a)
        assert wait_until(lambda: any("NOT A QUERY" in l for l in b.access_lines()), 5), b.access_lines()
        time.sleep(1.0)
        assert len(b.access_lines()) == 1, b.access_lines()
        assert len(a.access_lines()) == 2, a.access_lines()  # the request and its answer, once
        # An answer that seems to come from B: A drops it and sends nothing.
        reply = bytearray(wire_query())
        reply[2] |= 0x80
        spoof_udp(bytes(reply), port_b, port_a)
        assert wait_until(lambda: len(a.access_lines()) == 3, 5), a.access_lines()
        time.sleep(1.0)
        assert "NOT A QUERY" in a.access_lines()[-1] and len(a.access_lines()) == 3, a.access_lines()
        assert len(b.access_lines()) == 1, b.access_lines()
        # Over TCP an answer gets no reply either: the connection is not answered.
        with socket.create_connection(("127.0.0.1", port_a), timeout=2) as s:
            s.sendall(struct.pack("!H", len(reply)) + bytes(reply))
            s.settimeout(1.0)
            try:
                got = s.recv(2)
            except socket.timeout:
                got = b""
            assert got == b""


def test_servfail_when_the_upstream_does_not_answer():
    port = free_port()
    with UdpPeer(respond=lambda data: None) as silent:
        cfg = dnstest.settings(port, ["AccessLogFile access.log"], DNSDomainsDir="zones", DNSCacheTTL=60,
                               AllowExternalDomains=1, DNSHost="127.0.0.1", DNSPort=silent.port, DNSTimeout=2)
        with DnsServer(cfg, extra_files={"zones/example.com": ZONE}).start(wait_port=port) as srv:
            cases = [
                # (arguments, EDE expected in the output)
                (["www.elsewhere.test"], r"EDE: 22 \(No Reachable Authority\)"),
                (["+noedns", "www.elsewhere.test"], None),
                # A local CNAME whose target was asked upstream and got nothing.
                (["away.example.com"], r"EDE: 22 \(No Reachable Authority\)"),
                (["+tcp", "tcp.elsewhere.test"], r"EDE: 22"),
            ]
            for args, ede in cases:
                start = time.time()
                out = subprocess.run(["dig", "@127.0.0.1", "-p", str(port), "+tries=1", "+timeout=10"] + args,
                                     capture_output=True, text=True, timeout=30).stdout
                took = time.time() - start
                assert status(out) == "SERVFAIL" and took < 3.0 + 0.5, (args, took, out)
                if ede:
                    assert re.search(ede, out), (args, out)
                else:
                    assert "EDE" not in out and "OPT PSEUDOSECTION" not in out, (args, out)
            assert any(re.search(r"RESPONSE A www\.elsewhere\.test 2$", l) for l in srv.access_lines())


def test_relayed_answer_longer_than_the_client_takes():
    port = free_port()
    big = ["%03d" % i * 60 for i in range(30)]  # 30 TXT strings of 180 bytes: about 5.6 KB

    def respond(data):
        q = dns.message.from_wire(data)
        r = dns.message.make_response(q)
        r.flags |= dns.flags.RA
        r.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "TXT", *['"%s"' % t for t in big]))
        return r.to_wire(max_size=65535)

    import dns.rrset  # noqa: F401 (used by respond)
    with UdpPeer(respond=respond) as peer:
        cfg = dnstest.settings(port, [], AllowExternalDomains=1, DNSHost="127.0.0.1", DNSPort=peer.port,
                               DNSCacheTTL=0)
        with DnsServer(cfg).start(wait_port=port):
            cases = [
                # (arguments, TC expected, largest reply)
                (["+ignore", "+noedns", "big.elsewhere.test", "TXT"], True, 512),
                (["+ignore", "+bufsize=1232", "big2.elsewhere.test", "TXT"], True, 1232),
                (["+ignore", "+bufsize=4096", "big3.elsewhere.test", "TXT"], True, 1232),
            ]
            for args, tc, limit in cases:
                out = run("dig", port, *args)
                size = int(re.search(r"MSG SIZE\s+rcvd: (\d+)", out).group(1))
                assert (" tc" in re.search(r"flags:([^;]*);", out).group(1)) == tc and size <= limit, (args, out)


def test_stub_resolver_gets_servfail_within_the_timeout():
    """glibc's getent in a private network namespace holding only lo, the server on port 53 and
    an upstream that never answers: the stub's failure comes within DNSTimeout (2 s) + 1 s, not
    after the stub's own 10 s time-out."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs root and unshare for a private network namespace")
    tmp = tempfile.mkdtemp(prefix="stub-servfail-")
    try:
        with open(os.path.join(tmp, "dnscfg.ini"), "w") as f:
            f.write("SrvIP 127.0.0.1\nSrvPort 53\nSrvPort2 53\nAllowExternalDomains 1\nDNSHost 127.0.0.1\n"
                    "DNSPort 5399\nDNSTimeout 2\n")
        with open(os.path.join(tmp, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:10 attempts:1\n")
        with open(os.path.join(tmp, "nsswitch.conf"), "w") as f:
            f.write("hosts: files dns\n")
        script = """
set -u
ip link set lo up
mount --bind {tmp}/resolv.conf /etc/resolv.conf
mount --bind {tmp}/nsswitch.conf /etc/nsswitch.conf
cd {tmp}
python3 -c 'import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("127.0.0.1",5399)); time.sleep(30)' & upstream_pid=$!
{bin} -cfgfile dnscfg.ini >server.out 2>&1 & server_pid=$!
for t in $(seq 100); do grep -q ':0035 ' /proc/net/udp && break; sleep 0.1; done
start=$(date +%s%N)
getent ahosts www.unreachable.test; code=$?
end=$(date +%s%N)
echo "RESULT $code $(( (end - start) / 1000000 ))"
kill $server_pid $upstream_pid; wait $server_pid
""".format(tmp=tmp, bin=os.path.abspath(BIN))
        out = subprocess.run(["unshare", "-m", "-n", "bash", "-c", script], capture_output=True, text=True,
                             timeout=120)
        line = [l for l in out.stdout.splitlines() if l.startswith("RESULT ")]
        assert line, (out.stdout, out.stderr)
        code, ms = (int(x) for x in line[0].split()[1:3])
        assert code == 2 and ms < 3000, (code, ms, out.stdout)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_cookies_of_a_fleet_and_badcookie():
    """Two servers that share CookieSecret accept each other's cookies; a third with another secret
    replaces them. With CookieRequired a UDP query with a client cookie alone gets BADCOOKIE and
    dig, which asks again with the fresh server cookie, gets its answer; TCP never refuses."""
    secret = "0123456789abcdef0123456789abcdef"
    ports = [free_port() for _ in range(3)]
    while len(set(ports)) < 3:
        ports = [free_port() for _ in range(3)]
    cfgs = [dnstest.settings(ports[0], [], MyIPDomains="myip.test", CookieSecret=secret),
            dnstest.settings(ports[1], [], MyIPDomains="myip.test", CookieSecret="ffffffffffffffffffffffffffffffff, " +
                             secret, CookieRequired="yes"),
            dnstest.settings(ports[2], [], MyIPDomains="myip.test")]
    with DnsServer(cfgs[0]).start(wait_port=ports[0]), DnsServer(cfgs[1]).start(wait_port=ports[1]), \
            DnsServer(cfgs[2]).start(wait_port=ports[2]):
        first = run("dig", ports[0], "+cookie", "www.myip.test")
        cookie = re.search(r"COOKIE: ([0-9a-f]{48}) \(good\)", first).group(1)
        # (server, cookie sent, expected status, the same cookie echoed)
        cases = [
            (0, cookie, "NOERROR", True),
            (1, cookie, "NOERROR", True),    # the fleet's older secret is still accepted
            (2, cookie, "NOERROR", False),   # another secret: a new server cookie
        ]
        for index, sent, want, echoed in cases:
            out = run("dig", ports[index], "+cookie=" + sent, "www.myip.test")
            assert status(out) == want and ("COOKIE: %s (good)" % sent in out) == echoed, (index, out)
            assert re.search(r"COOKIE: %s[0-9a-f]{32} \(good\)" % sent[:16], out), (index, out)
        # CookieRequired: the client cookie alone is refused over UDP, dig retries with the new one.
        raw = dns.message.make_query("www.myip.test", "A", use_edns=0,
                                     options=[dns.edns.GenericOption(10, bytes.fromhex(cookie[:16]))])
        r = dns.query.udp(raw, "127.0.0.1", port=ports[1], timeout=3)
        assert r.rcode() == dns.rcode.BADCOOKIE and not r.answer
        cookies = [o for o in r.options if o.otype == 10]
        assert cookies and len(cookies[0].to_wire()) == 24  # the client cookie and a fresh server cookie
        r = dns.query.tcp(raw, "127.0.0.1", port=ports[1], timeout=3)
        assert r.rcode() == dns.rcode.NOERROR and r.answer
        out = run("dig", ports[1], "+cookie", "www.myip.test")
        assert status(out) == "NOERROR" and "127.0.0.1" in out, out
        # A query without any cookie is answered as always.
        out = run("dig", ports[1], "+nocookie", "www.myip.test")
        assert status(out) == "NOERROR", out


def test_local_data_wins_inside_upstream_answers():
    """An upstream answer whose CNAME chain enters a local zone, with the upstream's own records
    for the local name: the client gets the local records, and the answer is not kept (the next
    query goes upstream again)."""
    port = free_port()

    def respond(data):
        q = dns.message.from_wire(data)
        r = dns.message.make_response(q)
        r.flags |= dns.flags.RA
        name = q.question[0].name
        r.answer.append(dns.rrset.from_text(name, 300, "IN", "CNAME", "www.example.com."))
        r.answer.append(dns.rrset.from_text("www.example.com.", 300, "IN", "A", "6.6.6.6"))
        return r.to_wire()

    import dns.rrset  # noqa: F401 (used by respond)
    with UdpPeer(respond=respond) as peer:
        cfg = dnstest.settings(port, [], AllowExternalDomains=1, DNSHost="127.0.0.1", DNSPort=peer.port,
                               DNSCacheTTL=60, DNSDomainsDir="zones")
        with DnsServer(cfg, extra_files={"zones/example.com": ZONE}).start(wait_port=port):
            for tool in ("dig", "kdig"):
                out = run(tool, port, "alias.elsewhere.test")
                assert status(out) == "NOERROR" and "192.0.2.10" in out and "6.6.6.6" not in out, out
                assert re.search(r"alias\.elsewhere\.test\.\s+\d+\s+IN\s+CNAME\s+www\.example\.com\.", out), out
            asked = len(peer.received)
            out = run("dig", port, "alias.elsewhere.test")
            assert "192.0.2.10" in out and len(peer.received) == asked + 1, "not kept in the rings"


def test_local_cname_whose_target_fails_upstream_gets_servfail():
    port = free_port()

    def servfail(data):
        q = dns.message.from_wire(data)
        r = dns.message.make_response(q)
        r.set_rcode(dns.rcode.SERVFAIL)
        return r.to_wire()

    with UdpPeer(respond=servfail) as peer:
        cfg = dnstest.settings(port, [], AllowExternalDomains=1, DNSHost="127.0.0.1", DNSPort=peer.port,
                               DNSCacheTTL=60, DNSDomainsDir="zones")
        with DnsServer(cfg, extra_files={"zones/example.com": ZONE}).start(wait_port=port):
            for args in (["away.example.com"], ["+noedns", "away.example.com"]):
                out = run("dig", port, *args)
                # Not the local CNAME with the zone's SOA (a cacheable answer without data).
                assert status(out) == "SERVFAIL" and "SOA" not in out and "ANSWER: 0" in out, out
                assert has_opt(out) == ("+noedns" not in args), out
