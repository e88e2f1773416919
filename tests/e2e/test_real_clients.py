"""Real resolvers and stub clients in front of the server: unbound with 0x20 case randomisation,
kresd with its defaults (0x20, root priming), pdns-recursor, a validating unbound over a signed
upstream zone, glibc's stub resolver (getent, in a private network namespace so that the server can
take port 53) and plain dnspython/dig questions. One small local zone (and a second one for CNAME
chains across zones) in the server's domain directory, one nsd upstream zone signed with
ldns-signzone. Every process is started once for the module and stopped by its PID."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import pytest

from dnstest import BIN, DnsServer, Nsd, free_port, stop_process, udp_bound, unbound_forwarder_conf, wait_until

LOCAL_TEST = """$TTL 300
@        SOA  ns1 hostmaster 1 1h 15m 1w 60
@        NS   ns1
ns1      A    192.0.2.1
www      A    192.0.2.10
www      AAAA 2001:db8::10
mail     MX   10 www
txt      TXT  "hello"
alias    CNAME www
cross    CNAME www.other.test.
toup     CNAME www.up.test.
"""

OTHER_TEST = """$TTL 300
@        SOA  ns1 hostmaster 1 1h 15m 1w 60
www      A    192.0.2.20
"""

UP_TEST = """$TTL 300
@        SOA  ns hostmaster 1 3600 900 604800 60
@        NS   ns
ns       A    198.51.100.53
www      A    198.51.100.1
www      AAAA 2001:db8::1
many     A    198.51.100.2
many     A    198.51.100.3
short 5  A    198.51.100.5
tolocal  CNAME www.local.test.
"""

# A root zone for the upstream, so that the priming queries of resolvers (". NS") get an answer.
ROOT = """$TTL 300
.        SOA  ns.up.test. hostmaster.up.test. 1 3600 900 604800 60
.        NS   ns.up.test.
"""

NX = "NXDOMAIN"


def sign_zone(workdir, origin, text):
    """Signs the zone with a new KSK and ZSK (ECDSA P-256); returns (signed text, DS of the KSK)."""
    src = os.path.join(workdir, origin + ".zone")
    with open(src, "w") as f:
        f.write("$ORIGIN %s.\n" % origin + text)
    run = lambda *a: subprocess.run(list(a), cwd=workdir, check=True, capture_output=True, text=True).stdout.strip()
    ksk = run("ldns-keygen", "-a", "ECDSAP256SHA256", "-k", origin)
    zsk = run("ldns-keygen", "-a", "ECDSAP256SHA256", origin)
    run("ldns-signzone", "-n", src, zsk, ksk)  # -n: NSEC3
    with open(src + ".signed") as f:
        signed = f.read()
    with open(os.path.join(workdir, ksk + ".ds")) as f:
        ds = " ".join(f.read().split())
    return signed, ds


class Process:
    """One resolver in the foreground, its output in a file of its folder."""

    def __init__(self, name, cmd, workdir):
        self.name = name
        self.out = open(os.path.join(workdir, name + ".out"), "w")
        self.proc = subprocess.Popen(cmd, cwd=workdir, stdout=self.out, stderr=subprocess.STDOUT)

    def stop(self):
        stop_process(self.proc, timeout=10)
        self.out.close()


def ask(port, name, rdtype="A", edns=-1, dnssec=False, timeout=3.0, tries=3, **kw):
    q = dns.message.make_query(name, rdtype, use_edns=edns if not dnssec else 0, want_dnssec=dnssec, **kw)
    for _ in range(tries):
        try:
            return dns.query.udp(q, "127.0.0.1", port=port, timeout=timeout)
        except dns.exception.Timeout:
            continue
    return None


def records(msg, rdtype):
    t = dns.rdatatype.from_text(rdtype)
    return sorted(rd.to_text() for rrset in msg.answer if rrset.rdtype == t for rd in rrset)


@pytest.fixture(scope="module")
def world():
    tmp = tempfile.mkdtemp(prefix="real-clients-")
    started = []
    try:
        keys = os.path.join(tmp, "keys")
        os.makedirs(keys)
        signed, ds = sign_zone(keys, "up.test", UP_TEST)
        nsd = Nsd({"up.test": signed, ".": ROOT}).start()
        started.append(nsd)
        port = free_port()
        cfg = "\n".join(["SrvIP 127.0.0.1", "SrvPort %d" % port, "SrvPort2 %d" % port, "DNSDomainsDir zones",
                         "DNSCacheTTL 60", "DNSHost 127.0.0.1", "DNSPort %d" % nsd.port,
                         "AllowExternalDomains yes", "AccessLogFile access.log"]) + "\n"
        server = DnsServer(cfg, extra_files={"zones/local.test": LOCAL_TEST, "zones/other.test": OTHER_TEST})
        server.start(wait_port=port)
        started.append(server)

        ports = {"server": port, "nsd": nsd.port}
        resolvers = {}
        for name, extra in (("unbound-caps", 'domain-insecure: "test"'),
                            ("unbound-validating", 'trust-anchor: "%s"' % ds)):
            d = os.path.join(tmp, name)
            os.makedirs(d)
            ports[name] = free_port()
            with open(os.path.join(d, "unbound.conf"), "w") as f:
                f.write(unbound_forwarder_conf(ports[name], d, port, extra))
            resolvers[name] = Process(name, ["unbound", "-d", "-c", os.path.join(d, "unbound.conf")], d)

        d = os.path.join(tmp, "kresd")
        os.makedirs(d)
        ports["kresd"] = free_port()
        with open(os.path.join(d, "config.lua"), "w") as f:
            f.write("net.listen('127.0.0.1', %d, { kind = 'dns' })\n"
                    "net.ipv6 = false\n"
                    "trust_anchors.remove('.')\n"
                    "cache.size = 20 * MB\n"
                    "policy.add(policy.all(policy.FORWARD({'127.0.0.1@%d'})))\n" % (ports["kresd"], port))
        resolvers["kresd"] = Process("kresd", ["kresd", "-n", "-c", os.path.join(d, "config.lua"), d], d)

        d = os.path.join(tmp, "pdns-recursor")
        os.makedirs(d)
        ports["pdns-recursor"] = free_port()
        with open(os.path.join(d, "recursor.conf"), "w") as f:
            f.write("local-address=127.0.0.1\nlocal-port=%d\nsocket-dir=%s\ndaemon=no\nwrite-pid=no\nthreads=1\n"
                    "forward-zones-recurse=.=127.0.0.1:%d\ndont-query=\ndnssec=process-no-validate\n"
                    % (ports["pdns-recursor"], d, port))
        resolvers["pdns-recursor"] = Process("pdns-recursor", ["pdns_recursor", "--config-dir=" + d], d)
        started += resolvers.values()
        for name in resolvers:
            assert wait_until(lambda: udp_bound(ports[name]), 15), name + " did not start"
        ports["plain"] = port
        yield {"ports": ports, "server": server, "nsd": nsd, "tmp": tmp, "signed": signed, "ds": ds}
    finally:
        for p in reversed(started):
            p.stop()
            if hasattr(p, "dir"):
                shutil.rmtree(p.dir, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)


# "plain" is a client asking the server itself, without EDNS, as stub resolvers do; it goes first,
# so that the validating resolver after it must not be served its answers stored without DO.
RESOLVERS = ["plain", "unbound-caps", "kresd", "pdns-recursor", "unbound-validating"]

# (name, type, expected records of that type in the answer, or NX). Every client asks every
# question; as they share the server, later resolvers are served from its response rings with
# their own letter case.
RESOLVER_CASES = [
    ("www.local.test", "A", ["192.0.2.10"]),
    ("WWW.Local.Test", "AAAA", ["2001:db8::10"]),
    ("mail.local.test", "MX", ["10 www.local.test."]),
    ("txt.local.test", "TXT", ['"hello"']),
    ("alias.local.test", "A", ["192.0.2.10"]),
    ("cross.local.test", "A", ["192.0.2.20"]),
    ("nx.local.test", "A", NX),
    ("www.up.test", "A", ["198.51.100.1"]),
    ("many.up.test", "A", ["198.51.100.2", "198.51.100.3"]),
    ("www.up.test", "AAAA", ["2001:db8::1"]),
    ("nx.up.test", "A", NX),
    ("tolocal.up.test", "A", ["192.0.2.10"]),
    ("toup.local.test", "A", ["198.51.100.1"]),
]


@pytest.mark.parametrize("resolver", RESOLVERS)
def test_resolvers(world, resolver):
    port = world["ports"][resolver]
    failures = []
    for name, rdtype, expected in RESOLVER_CASES:
        r = ask(port, name, rdtype, dnssec=resolver == "unbound-validating")
        if r is None:
            failures.append((name, rdtype, "no answer"))
        elif expected == NX:
            if r.rcode() != dns.rcode.NXDOMAIN:
                failures.append((name, rdtype, dns.rcode.to_text(r.rcode()), records(r, rdtype)))
        elif r.rcode() != dns.rcode.NOERROR or records(r, rdtype) != expected:
            failures.append((name, rdtype, dns.rcode.to_text(r.rcode()), records(r, rdtype)))
        elif resolver == "unbound-validating":
            # The signed upstream zone validates; the local zones are insecure.
            secure = name.lower().endswith("up.test") and not name.startswith("tolocal")
            if bool(r.flags & dns.flags.AD) != secure:
                failures.append((name, rdtype, "AD" if r.flags & dns.flags.AD else "no AD"))
    assert not failures, failures


def test_priming_query_and_the_root(world):
    """kresd primes with ". NS" at start; the server forwards the root like any other name."""
    port = world["ports"]["server"]
    r = ask(port, ".", "NS")
    assert r is not None and records(r, "NS") == ["ns.up.test."]
    r = ask(port, ".", "SOA", edns=0)
    assert r is not None and r.rcode() == dns.rcode.NOERROR and records(r, "SOA")
    assert any(l.endswith("REQUEST NS  ") for l in world["server"].access_lines())


# Plain questions to the server itself: (what, query arguments, check of the reply).
def _flags(r):
    return {f for f in ("AA", "RA", "AD", "TC") if r.flags & getattr(dns.flags, f)}


DIRECT_CASES = [
    ("local answer: AA and RA, AD cleared", dict(name="www.local.test", ad=True),
     lambda r: r.rcode() == 0 and records(r, "A") == ["192.0.2.10"] and _flags(r) == {"AA", "RA"}),
    ("NXDOMAIN with the zone's SOA", dict(name="nx.local.test"),
     lambda r: r.rcode() == dns.rcode.NXDOMAIN and [s.rdtype for s in r.authority] == [dns.rdatatype.SOA]
     and "AA" in _flags(r)),
    ("ANY: the records of the name", dict(name="www.local.test", rdtype="ANY"),
     lambda r: records(r, "A") == ["192.0.2.10"] and records(r, "AAAA") == ["2001:db8::10"]),
    ("UPDATE: NOTIMP", dict(name="local.test", rdtype="SOA", opcode=dns.opcode.UPDATE),
     lambda r: r.rcode() == dns.rcode.NOTIMP and not r.answer),
    ("NOTIFY: NOTIMP", dict(name="local.test", rdtype="SOA", opcode=dns.opcode.NOTIFY),
     lambda r: r.rcode() == dns.rcode.NOTIMP),
    ("STATUS: NOTIMP", dict(name="www.local.test", opcode=dns.opcode.STATUS),
     lambda r: r.rcode() == dns.rcode.NOTIMP),
    ("class CH is not answered from local data (forwarded)", dict(name="www.local.test", rdtype="TXT",
                                                                 rdclass=dns.rdataclass.CH),
     lambda r: not r.answer and r.rcode() != dns.rcode.NOERROR),
    ("a local CNAME into another local zone", dict(name="cross.local.test"),
     lambda r: records(r, "CNAME") == ["www.other.test."] and records(r, "A") == ["192.0.2.20"]
     and _flags(r) == {"AA", "RA"}),
    ("a local CNAME to the upstream: both parts in one answer", dict(name="toup.local.test"),
     lambda r: records(r, "CNAME") == ["www.up.test."] and records(r, "A") == ["198.51.100.1"]
     and _flags(r) == {"RA"}),
    ("the same, its target's answer from the rings", dict(name="TOUP.local.test"),
     lambda r: r.question[0].name.to_text() == "TOUP.local.test." and records(r, "A") == ["198.51.100.1"]),
    ("the same with DO: the target's signatures", dict(name="toup.local.test", rdtype="AAAA", want_dnssec=True),
     lambda r: records(r, "AAAA") == ["2001:db8::1"] and r.ednsflags & dns.flags.DO
     and any(s.rdtype == dns.rdatatype.RRSIG for s in r.answer)),
    ("an upstream CNAME into a local zone", dict(name="tolocal.up.test"),
     lambda r: r.rcode() == dns.rcode.NOERROR and records(r, "CNAME") == ["www.local.test."]
     and records(r, "A") == ["192.0.2.10"] and "AA" not in _flags(r)),
    ("an upstream CNAME into a local zone, no such type there: its SOA", dict(name="tolocal.up.test", rdtype="MX"),
     lambda r: r.rcode() == dns.rcode.NOERROR and records(r, "CNAME") == ["www.local.test."] and not records(r, "MX")
     and [s.name.to_text() for s in r.authority] == ["local.test."]),
]


@pytest.mark.parametrize("what,args,check", DIRECT_CASES, ids=[c[0] for c in DIRECT_CASES])
def test_direct(world, what, args, check):
    args = dict(args)
    name, rdtype = args.pop("name"), args.pop("rdtype", "A")
    opcode, ad = args.pop("opcode", None), args.pop("ad", False)
    q = dns.message.make_query(name, rdtype, **args)
    if opcode is not None:
        q.set_opcode(opcode)
    if ad:
        q.flags |= dns.flags.AD
    r = dns.query.udp(q, "127.0.0.1", port=world["ports"]["server"], timeout=3)
    assert r.id == q.id and check(r), r.to_text()
    if "upstream" in what:
        # The access log names the client's question, whatever was asked upstream.
        assert wait_until(lambda: any(l.endswith("RESPONSE %s %s %d" % (rdtype, name, r.rcode()))
                                      for l in world["server"].access_lines()), 3)


def test_edns_and_do_bit_are_part_of_the_cache_key(world):
    """An answer stored for a question without EDNS (or without DO) never answers one with it."""
    port = world["ports"]["server"]
    plain = ask(port, "WWW.up.test", "A")  # no EDNS: stored without OPT
    assert plain is not None and plain.edns < 0 and records(plain, "A") == ["198.51.100.1"]
    again = ask(port, "www.UP.test", "A")
    assert again.edns < 0 and again.question[0].name.to_text() == "www.UP.test."
    signed = ask(port, "www.up.TEST", "A", dnssec=True)
    assert signed.edns >= 0 and signed.ednsflags & dns.flags.DO
    assert any(s.rdtype == dns.rdatatype.RRSIG for s in signed.answer), "signatures for a DO question"
    assert ask(port, "www.up.test", "A", dnssec=True).question[0].name.to_text() == "www.up.test."
    edns = ask(port, "www.up.test", "A", edns=0)
    assert edns.edns >= 0 and not any(s.rdtype == dns.rdatatype.RRSIG for s in edns.answer)
    assert ask(port, "www.up.test", "A").edns < 0, "no OPT record for a client that sent none"


def test_ttls_count_down_and_end_the_cached_answer(world):
    """short.up.test has a TTL of 5: served from the rings with its TTL lowered by its age, and
    asked upstream again once it ran out, although DNSCacheTTL is 60."""
    port = world["ports"]["server"]
    first = ask(port, "short.up.test", "A")
    assert first.answer[0].ttl == 5
    time.sleep(2.2)
    aged = ask(port, "short.up.test", "A")
    assert aged.answer[0].ttl in (2, 3)
    time.sleep(3.2)
    fresh = ask(port, "short.up.test", "A")
    assert fresh.answer[0].ttl == 5


# Names getent resolves through glibc's stub resolver, with the addresses it must print.
STUB_CASES = [
    ("WWW.LOCAL.TEST", ["192.0.2.10", "2001:db8::10"]),  # first: the zone is not in memory yet
    ("www.local.test", ["192.0.2.10", "2001:db8::10"]),
    ("alias.local.test", ["192.0.2.10", "2001:db8::10"]),
    ("cross.local.test", ["192.0.2.20"]),
    ("www.up.test", ["198.51.100.1", "2001:db8::1"]),
    ("many.up.test", ["198.51.100.2", "198.51.100.3"]),
    ("tolocal.up.test", ["192.0.2.10", "2001:db8::10"]),
    ("toup.local.test", ["198.51.100.1", "2001:db8::1"]),
    ("nx.local.test", None),
]


def test_a_validating_resolver_validates_answers_served_from_the_cache(world):
    """A fresh validating unbound asks with DO; the signed answers (DNSKEY, the records with their
    signatures, an NSEC3 name error, all longer than 512 bytes) come from the server's cache while
    the upstream is frozen, and still validate (AD)."""
    questions = [("www.up.test", "A"), ("www.up.test", "AAAA"), ("many.up.test", "A"), ("nx.up.test", "A")]

    def fresh_unbound(name):
        d = os.path.join(world["tmp"], name)
        os.makedirs(d)
        port = free_port()
        with open(os.path.join(d, "unbound.conf"), "w") as f:
            f.write(unbound_forwarder_conf(port, d, world["ports"]["server"], 'trust-anchor: "%s"' % world["ds"]))
        proc = Process(name, ["unbound", "-d", "-c", os.path.join(d, "unbound.conf")], d)
        assert wait_until(lambda: udp_bound(port), 15), name + " did not start"
        return proc, port

    def check(port):
        for name, rdtype in questions:
            r = ask(port, name, rdtype, dnssec=True)
            assert r is not None, (name, rdtype)
            assert r.flags & dns.flags.AD, (name, rdtype, r.to_text())
            assert r.rcode() == (dns.rcode.NXDOMAIN if name.startswith("nx") else dns.rcode.NOERROR)

    warm, port = fresh_unbound("unbound-warm")
    try:
        check(port)  # fills the server's cache with the DO answers this resolver needs
    finally:
        warm.stop()
    nsd = world["nsd"].proc
    cold, port = fresh_unbound("unbound-cold")
    os.killpg(nsd.pid, signal.SIGSTOP)
    try:
        check(port)
    finally:
        os.killpg(nsd.pid, signal.SIGCONT)
        cold.stop()


@pytest.fixture(scope="module")
def stub_results(world):
    """Runs getent for every stub case in a private network and mount namespace holding only lo,
    with the server on 127.0.0.1:53 (glibc cannot use another port) in front of its own nsd."""
    if os.geteuid() != 0:
        pytest.skip("private network and mount namespaces need root")
    tmp = tempfile.mkdtemp(prefix="stub-")
    nsd = None
    try:
        os.makedirs(os.path.join(tmp, "server", "zones"))
        for name, text in (("local.test", LOCAL_TEST), ("other.test", OTHER_TEST)):
            with open(os.path.join(tmp, "server", "zones", name), "w") as f:
                f.write(text)
        nsd = Nsd({"up.test": world["signed"], ".": ROOT}, port=5399)  # config only; started inside
        with open(os.path.join(tmp, "server", "dnscfg.ini"), "w") as f:
            f.write("SrvIP 127.0.0.1\nSrvPort 53\nSrvPort2 53\nDNSDomainsDir zones\nDNSCacheTTL 60\n"
                    "DNSHost 127.0.0.1\nDNSPort 5399\nAllowExternalDomains yes\n")
        with open(os.path.join(tmp, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
        with open(os.path.join(tmp, "nsswitch.conf"), "w") as f:
            f.write("hosts: files dns\n")
        names = " ".join(n for n, _ in STUB_CASES)
        script = """
set -u
ip link set lo up
mount --bind {tmp}/resolv.conf /etc/resolv.conf
mount --bind {tmp}/nsswitch.conf /etc/nsswitch.conf
nsd -d -c {nsd}/nsd.conf >/dev/null 2>&1 & nsd_pid=$!
(cd {tmp}/server && exec {bin} -cfgfile dnscfg.ini >server.out 2>&1) & server_pid=$!
for i in $(seq 100); do
  grep -q ':0035 ' /proc/net/udp && grep -q ':1517 ' /proc/net/udp && break; sleep 0.1
done
for name in {names}; do
  out=$(getent ahosts "$name" | awk '{{print $1}}' | sort -u | tr '\\n' ' ')
  echo "RESULT $name : $out"
done
kill $server_pid; wait $server_pid
kill $nsd_pid; wait $nsd_pid
""".format(tmp=tmp, nsd=nsd.dir, bin=os.path.abspath(BIN), names=names)
        out = subprocess.run(["unshare", "-m", "-n", "bash", "-c", script], capture_output=True, text=True,
                             timeout=120)
        results = {}
        for line in out.stdout.splitlines():
            if line.startswith("RESULT "):
                parts = line.split()
                results[parts[1]] = sorted(parts[3:])
        yield results, out
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        if nsd is not None:
            shutil.rmtree(nsd.dir, ignore_errors=True)


@pytest.mark.parametrize("name,addresses", STUB_CASES, ids=[c[0] for c in STUB_CASES])
def test_stub_resolver(stub_results, name, addresses):
    results, out = stub_results
    assert name in results, out.stdout + out.stderr
    assert results[name] == sorted(addresses or []), (name, results[name])
