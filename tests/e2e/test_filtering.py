"""Answers for refused names and client groups, end to end: the real server, real dig, the glibc
stub resolver (getent, in a private network namespace with the server on port 53), and lists of
the groups served by the real HTTP test server."""
import functools
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

import dnstest
from dnstest import BIN, DnsServer, HttpServer, UdpPeer, free_port, wait_until

STAMP = r"\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] "

LOCAL_ZONE = """$TTL 300
@        IN SOA ns1 admin 1 3600 600 86400 300
@        IN NS  ns1
ns1      IN A   127.0.0.1
www      IN A   192.0.2.10
games    IN A   192.0.2.20
video    IN A   192.0.2.30
wiki     IN A   192.0.2.40
"""


def dig(port, name, rdtype="A", source="127.0.0.1", server="127.0.0.1", wait=1):
    """Asks with the real dig once. Returns (status, [(ttl, type, data)], seconds) with status
    None when no reply came."""
    start = time.monotonic()
    out = subprocess.run(["dig", "@" + server, "-p", str(port), "-b", source, "+tries=1", "+time=%d" % wait,
                          "+noall", "+comments", "+answer", name, rdtype],
                         capture_output=True, text=True, timeout=30)
    took = time.monotonic() - start
    m = re.search(r"status: (\w+)", out.stdout)
    if m is None:
        return None, [], took
    records = []
    for line in out.stdout.splitlines():
        if line.startswith(";") or not line.strip():
            continue
        f = line.split()
        records.append((int(f[1]), f[3], " ".join(f[4:])))
    return m.group(1), records, took

settings = functools.partial(dnstest.settings,
                             lines=["AccessLogFile access.log", "DNSDomainsDir zones", "DNSCacheTTL 60"])


ZONES = {"zones/local.test": LOCAL_ZONE}
# One name of each kind of refusal: in the denied list, outside the allowed list, and allowed but
# answered by no local source while forwarding is off.
KINDS = {"DeniedAnswer": "ads.local.test", "NotAllowedAnswer": "elsewhere.test",
         "NotForwardedAnswer": "nothing.allowed.test"}
LISTS = dict(DeniedDomains="ads.local.test", AllowedDomains="local.test,allowed.test,myip.test",
             MyIPDomains="myip.test")
LOGGED = {"DeniedAnswer": "DOMAIN REJECTED", "NotAllowedAnswer": "DOMAIN REFUSED",
          "NotForwardedAnswer": "DOMAIN REFUSED"}


def expected(mode, rdtype):
    """(status, records) a refused name of type rdtype gets in the mode (written in any case)."""
    mode = mode.upper()
    if mode in ("NXDOMAIN", "REFUSED"):
        return mode, []
    if rdtype == "A":
        return "NOERROR", [(7, "A", "0.0.0.0")]
    if rdtype == "AAAA":
        return "NOERROR", [(7, "AAAA", "::")]
    return "NOERROR", []


# Three starts cover every mode for every kind.
ROTATIONS = [
    {"DeniedAnswer": "NXDOMAIN", "NotAllowedAnswer": "REFUSED", "NotForwardedAnswer": "NullAddress"},
    {"DeniedAnswer": "REFUSED", "NotAllowedAnswer": "NullAddress", "NotForwardedAnswer": "nxdomain"},
    {"DeniedAnswer": "NullAddress", "NotAllowedAnswer": "NXDOMAIN", "NotForwardedAnswer": "Refused"},
]


@pytest.mark.parametrize("modes", ROTATIONS, ids=["rotation%d" % i for i in range(len(ROTATIONS))])
def test_each_answer_for_each_kind_of_refusal_with_dig(modes):
    port = free_port()
    cfg = settings(port, NullAddressTTL=7, **LISTS, **modes)
    with DnsServer(cfg, extra_files=ZONES).start(wait_port=port) as srv:
        for kind, name in KINDS.items():
            mode = modes[kind]
            for rdtype in ("A", "AAAA", "MX", "TXT"):
                status, records, took = dig(port, name, rdtype)
                assert (status, records) == expected(mode, rdtype), (kind, mode, name, rdtype)
                assert took < 0.9, (kind, mode, name, rdtype)
        # Names that pass are answered as before.
        assert dig(port, "www.local.test")[:2] == ("NOERROR", [(300, "A", "192.0.2.10")])
        lines = srv.access_lines()
        for kind, name in KINDS.items():
            mode = modes[kind].upper()
            given = {"A": "0.0.0.0", "AAAA": "::", "MX": "NODATA"} if mode == "NULLADDRESS" else \
                {t: mode for t in ("A", "AAAA", "MX")}
            for rdtype, word in given.items():
                pattern = STAMP + r"127\.0\.0\.1 \[\d+\] %s: %s ANSWER %s" % (LOGGED[kind], re.escape(name), re.escape(word))
                assert any(re.fullmatch(pattern, l) for l in lines), (pattern, lines)


def test_the_default_stays_silent():
    port = free_port()
    with DnsServer(settings(port, **LISTS), extra_files=ZONES).start(wait_port=port) as srv:
        for name in KINDS.values():
            status, _, took = dig(port, name, "A")
            assert status is None and took >= 0.9, name
        lines = srv.access_lines()
        assert any(re.fullmatch(STAMP + r"127\.0\.0\.1 \[\d+\] DOMAIN REJECTED: ads\.local\.test", l) for l in lines)
        assert any(re.fullmatch(STAMP + r"127\.0\.0\.1 \[\d+\] DOMAIN REFUSED: elsewhere\.test", l) for l in lines)
        assert any(re.fullmatch(STAMP + r"127\.0\.0\.1 \[\d+\] DOMAIN REFUSED: nothing\.allowed\.test", l) for l in lines)
        assert not any("ANSWER" in l for l in lines), lines


def test_myip_names_get_nodata_for_other_types_at_once():
    port = free_port()
    with UdpPeer(respond=lambda data: None) as upstream:
        # With forwarding on, the other types are not sent upstream either: the name is the server's.
        cfg = settings(port, MyIPDomains="myip.test", DNSHost="127.0.0.1", DNSPort=upstream.port,
                       AllowExternalDomains="yes")
        with DnsServer(cfg, extra_files=ZONES).start(wait_port=port) as srv:
            assert dig(port, "myip.test", "A")[:2] == ("NOERROR", [(0, "A", "127.0.0.1")])
            for rdtype in ("AAAA", "MX", "TXT", "HTTPS"):
                status, records, took = dig(port, "x.MyIP.test", rdtype)
                assert (status, records) == ("NOERROR", []), rdtype
            assert upstream.received == []
            assert any(re.fullmatch(STAMP + r"127\.0\.0\.1 \[\d+\] RESPONSE AAAA x\.MyIP\.test 0", l)
                       for l in srv.access_lines()), srv.access_lines()


def test_groups_with_lists_from_urls_judged_before_the_global_lists():
    with HttpServer() as http:
        http.put("kids.txt", "games.local.test\n")
        http.put("guests.txt", "wiki.local.test\n")
        port = free_port()
        cfg = settings(port, SrvIP2="::1", DeniedDomains="ads.local.test", DeniedAnswer="NXDOMAIN",
                       NotAllowedAnswer="REFUSED", ReloadSeconds=1,
                       Group__kids__Networks="127.0.0.2, 192.168.10.0/24",
                       Group__kids__DeniedUrl=http.url("kids.txt"),
                       Group__guests__Networks="127.0.0.3",
                       Group__guests__AllowedUrl=http.url("guests.txt"),
                       Group__lab__Networks="::1",
                       Group__lab__DeniedDomains="video.local.test")
        with DnsServer(cfg, extra_files=ZONES).start(wait_port=port) as srv:
            cases = [
                # client, name, status
                ("127.0.0.1", "games.local.test", "NOERROR"),   # in no group: the global lists only
                ("127.0.0.1", "ads.local.test", "NXDOMAIN"),
                ("127.0.0.2", "games.local.test", "NXDOMAIN"),  # kids: the group's denied URL list
                ("127.0.0.2", "www.local.test", "NOERROR"),
                ("127.0.0.2", "ads.local.test", "NXDOMAIN"),    # and then the global list
                ("127.0.0.3", "wiki.local.test", "NOERROR"),    # guests: the group's allowed list
                ("127.0.0.3", "www.local.test", "REFUSED"),
                ("127.0.0.3", "ads.local.test", "NXDOMAIN"),    # denied before allowed
                ("::1", "video.local.test", "NXDOMAIN"),        # lab: an IPv6 network
                ("::1", "games.local.test", "NOERROR"),
            ]
            for client, name, status in cases:
                server = "::1" if ":" in client else "127.0.0.1"
                assert dig(port, name, source=client, server=server)[0] == status, (client, name)
            lines = srv.access_lines()
            assert any(re.fullmatch(STAMP + r"127\.0\.0\.2 \[\d+\] DOMAIN REJECTED: games\.local\.test GROUP kids "
                                    r"ANSWER NXDOMAIN", l) for l in lines), lines
            assert any(re.fullmatch(STAMP + r"127\.0\.0\.2 \[\d+\] DOMAIN REJECTED: ads\.local\.test ANSWER NXDOMAIN", l)
                       for l in lines), lines
            assert any(re.fullmatch(STAMP + r"127\.0\.0\.3 \[\d+\] DOMAIN REFUSED: www\.local\.test GROUP guests "
                                    r"ANSWER REFUSED", l) for l in lines), lines

            # The group's URL list is read again every ReloadSeconds.
            http.put("kids.txt", "www.local.test\n")
            assert wait_until(lambda: dig(port, "www.local.test", source="127.0.0.2")[0] == "NXDOMAIN", 10)
            assert dig(port, "games.local.test", source="127.0.0.2")[0] == "NOERROR"
            assert http.requests().count("/kids.txt") >= 2


# --- The glibc stub resolver -----------------------------------------------------------------

def run_stub(configs, names):
    """Runs the server on 127.0.0.1:53 in a private network and mount namespace holding only lo,
    once per settings text of `configs`, and getent ahosts for every name against each. Returns
    {(config index, name): (exit code, sorted addresses, seconds)}."""
    tmp = tempfile.mkdtemp(prefix="stub-filter-")
    try:
        os.makedirs(os.path.join(tmp, "zones"))
        with open(os.path.join(tmp, "zones", "local.test"), "w") as f:
            f.write(LOCAL_ZONE)
        for i, cfg in enumerate(configs):
            with open(os.path.join(tmp, "dnscfg%d.ini" % i), "w") as f:
                f.write("SrvIP 127.0.0.1\nSrvPort 53\nSrvPort2 53\nDNSDomainsDir zones\nDNSCacheTTL 60\n" + cfg)
        with open(os.path.join(tmp, "resolv.conf"), "w") as f:
            # One try of one second: a stub left without a reply shows as a second at least.
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        with open(os.path.join(tmp, "nsswitch.conf"), "w") as f:
            f.write("hosts: files dns\n")
        script = """
set -u
ip link set lo up
mount --bind {tmp}/resolv.conf /etc/resolv.conf
mount --bind {tmp}/nsswitch.conf /etc/nsswitch.conf
cd {tmp}
for i in $(seq 0 {last}); do
  {bin} -cfgfile dnscfg$i.ini >server$i.out 2>&1 & server_pid=$!
  for t in $(seq 100); do grep -q ':0035 ' /proc/net/udp && break; sleep 0.1; done
  for name in {names}; do
    start=$(date +%s%N)
    out=$(getent ahosts "$name"); code=$?
    end=$(date +%s%N)
    echo "RESULT $i $name $code $(( (end - start) / 1000000 )) $(echo "$out" | awk '{{print $1}}' | sort -u | tr '\\n' ' ')"
  done
  kill $server_pid; wait $server_pid
  for t in $(seq 100); do grep -q ':0035 ' /proc/net/udp || break; sleep 0.1; done
done
""".format(tmp=tmp, bin=os.path.abspath(BIN), last=len(configs) - 1, names=" ".join(names))
        out = subprocess.run(["unshare", "-m", "-n", "bash", "-c", script], capture_output=True, text=True,
                             timeout=120)
        results = {}
        for line in out.stdout.splitlines():
            if line.startswith("RESULT "):
                f = line.split()
                results[(int(f[1]), f[2])] = (int(f[3]), sorted(f[5:]), int(f[4]) / 1000.0)
        return results, out
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def test_stub_resolver_returns_at_once_in_every_mode():
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs root and unshare for a private network namespace")
    lists = "DeniedDomains ads.local.test\nMyIPDomains myip.test\n"
    modes = ["NoReply", "NXDOMAIN", "REFUSED", "NullAddress"]
    configs = [lists + "DeniedAnswer %s\nNotForwardedAnswer %s\n" % (m, m) for m in modes]
    names = ["ads.local.test", "nothing.elsewhere.test", "myip.test", "www.local.test"]
    results, out = run_stub(configs, names)
    for i, mode in enumerate(modes):
        for name in names:
            assert (i, name) in results, (mode, name, out.stdout, out.stderr)
        # Names that resolve, whatever the mode; the MYIP name's AAAA question gets NODATA, so
        # the stub does not wait for it.
        assert results[(i, "www.local.test")][:2] == (0, ["192.0.2.10"]), mode
        code, addresses, took = results[(i, "myip.test")]
        assert (code, addresses) == (0, ["127.0.0.1"]) and took < 0.9, (mode, results[(i, "myip.test")])
        for name in ("ads.local.test", "nothing.elsewhere.test"):
            code, addresses, took = results[(i, name)]
            if mode == "NoReply":
                assert code == 2 and took >= 0.9, (mode, name, results[(i, name)])
            elif mode == "NullAddress":
                assert (code, addresses) == (0, ["0.0.0.0", "::"]) and took < 0.9, (mode, name, results[(i, name)])
            else:
                assert code == 2 and addresses == [] and took < 0.9, (mode, name, results[(i, name)])
