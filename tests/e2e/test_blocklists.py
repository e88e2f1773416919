"""Blocklists as people publish them, end to end: hosts, adblock and plain lists served by the real
HTTP test server, merged from several URLs; the real server asked with real dig through a
hosts-format list of 100,000 names; "why?" asked of dnsserver-checkconf -explain and of the status
page; the line counts in /status.json and /metrics."""
import json
import os
import re
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

import dnstest
from dnstest import DnsServer, HttpServer, free_port, free_tcp_port, scrape_metrics, metric, wait_until

BIN_DIR = os.path.dirname(dnstest.BIN)
TOOL = os.path.join(os.environ.get("DNSSERVER_BUILD_DIR") or os.path.join(BIN_DIR, ".."), "tools",
                    "dnsserver-checkconf")

HOSTS = ("# Title: test hosts list\n"
         "127.0.0.1 localhost\n"
         "::1 localhost ip6-localhost ip6-loopback\n"
         "255.255.255.255 broadcasthost\n"
         "\n"
         "0.0.0.0 ads.example\n"
         "0.0.0.0 cdn.good.example tracker.example  # both\n"
         "192.0.2.1 router.example\n")
ADBLOCK = ("[Adblock Plus 2.0]\n"
           "! Title: test adblock list\n"
           "||metrics.example^\n"
           "@@||cdn.good.example^\n"
           "||banner.example/img/*\n"
           "news.example##.ad\n")
PLAIN = "# plain\nplain.example\n*.wild.example\n"

ZONE = """$TTL 300
@        IN SOA ns1 admin 1 3600 600 86400 300
@        IN NS  ns1
ns1      IN A   127.0.0.1
www      IN A   192.0.2.10
"""


def dig(port, name):
    """The status dig gets (None when no reply came)."""
    out = subprocess.run(["dig", "@127.0.0.1", "-p", str(port), "+tries=1", "+time=2", "+noall", "+comments",
                          name, "A"], capture_output=True, text=True, timeout=30)
    m = re.search(r"status: (\w+)", out.stdout)
    return m.group(1) if m else None


def explain(tmp_path, name, client=None):
    args = [TOOL, "-cfgfile", "dnscfg.ini", "-lists", "-explain", name]
    if client:
        args += ["-client", client]
    return subprocess.run(args, cwd=str(tmp_path), capture_output=True, text=True, timeout=60)


@pytest.fixture(scope="module")
def http():
    with HttpServer() as h:
        h.put("hosts.txt", HOSTS)
        h.put("adblock.txt", ADBLOCK)
        h.put("plain.txt", PLAIN)
        yield h


def config(http, port=53, extra=""):
    return ("SrvIP 127.0.0.1\nSrvPort %d\nSrvPort2 %d\n" % (port, port) +
            "DeniedUrl %s,%s,%s\n" % (http.url("hosts.txt"), http.url("adblock.txt"), http.url("plain.txt")) +
            "DeniedAnswer NXDOMAIN\n"
            "Group.kids.Networks 192.168.10.0/24\n"
            "Group.kids.AllowedDomains school.example\n"
            "Group.kids.DeniedFile kids.txt\n" + extra)


# What -explain says for each kind of name, and the result line.
EXPLAIN_CASES = [
    ("denied by a hosts line", "www.ads.example", None,
     ["Denied list: \"ads.example\", line 6 of url {hosts}"],
     "Result: denied by the denied list: answer NXDOMAIN"),
    ("excepted by an adblock exception", "img.cdn.good.example", None,
     ["Denied list: \"cdn.good.example\", line 7 of url {hosts}, undone by the exception \"cdn.good.example\", "
      "line 4 of url {adblock}"],
     "Result: passes the lists: answered from local data; not forwarded (AllowExternalDomains is off), "
     "answer NoReply when nothing local answers"),
    ("allowed for a group client by its allowed list", "school.example", "192.168.10.7",
     ["Client: 192.168.10.7, group kids", "Group kids denied list: not listed",
      "Group kids allowed list: \"school.example\", line 1 of the settings text"],
     "Result: passes the lists"),
    ("denied for a group client by the group's file", "games.example", "192.168.10.7",
     ["Group kids denied list: \"games.example\", line 2 of file kids.txt"],
     "Result: denied by the group kids's denied list: answer NXDOMAIN"),
    ("unknown name", "unknown.example", None,
     ["Client: none given", "Denied list: not listed", "Allowed list: off (every name allowed)"],
     "Result: passes the lists"),
    ("a group client outside the group's allowed list", "unknown.example", "192.168.10.7",
     ["Group kids allowed list: not listed"],
     "Result: refused: not in the group kids's allowed list: answer NoReply"),
]


@pytest.mark.parametrize("case,name,client,lines,result", EXPLAIN_CASES, ids=[c[0] for c in EXPLAIN_CASES])
def test_checkconf_explain(http, tmp_path, case, name, client, lines, result):
    (tmp_path / "dnscfg.ini").write_text(config(http))
    (tmp_path / "kids.txt").write_text("# games\n0.0.0.0 games.example\n")
    out = explain(tmp_path, name, client)
    assert out.returncode == 0, (case, out.stdout, out.stderr)
    text = out.stdout.replace(http.url("hosts.txt"), "{hosts}").replace(http.url("adblock.txt"), "{adblock}")
    for line in lines:
        assert line.format(hosts=http.url("hosts.txt"), adblock=http.url("adblock.txt")) in out.stdout, (case, text)
    assert any(l.startswith(result) for l in out.stdout.splitlines()), (case, text)


def test_checkconf_lists_prints_the_lines_of_every_source(http, tmp_path):
    (tmp_path / "dnscfg.ini").write_text(config(http))
    (tmp_path / "kids.txt").write_text("# games\n0.0.0.0 games.example\n")
    out = subprocess.run([TOOL, "-cfgfile", "dnscfg.ini", "-lists"], cwd=str(tmp_path), capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stdout
    lines = out.stdout.splitlines()
    assert ("denied_domains: %s: 8 lines read, 3 names, 0 exceptions, 2 comments, 4 skipped "
            "(2 local host name, 2 hosts line with an address other than a null or loopback one)"
            % http.url("hosts.txt")) in lines, lines
    assert ("denied_domains: %s: 6 lines read, 1 names, 1 exceptions, 2 comments, 2 skipped "
            "(1 adblock rule for a path or a pattern, not a name, 1 adblock syntax that names no domain "
            "(cosmetic, regular expression, address))" % http.url("adblock.txt")) in lines, lines
    assert "group_kids_denied_domains: kids.txt: 2 lines read, 1 names, 0 exceptions, 1 comments, 0 skipped" in lines
    # Without -lists a good configuration stays silent.
    out = subprocess.run([TOOL, "-cfgfile", "dnscfg.ini"], cwd=str(tmp_path), capture_output=True, text=True,
                         timeout=60)
    assert (out.returncode, out.stdout) == (0, "")
    out = subprocess.run([TOOL, "-cfgfile", "dnscfg.ini", "-client", "10.0.0.1"], cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 2


def http_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode()


def test_dig_through_a_hosts_list_of_100000_names(http, tmp_path):
    """The server loads a hosts-format list of 100,000 names from the HTTP server (gzip), with an
    adblock list whose exception undoes one of them; dig gets NXDOMAIN for listed names and the
    names below them, an answer for the excepted name and for names not listed. The status page
    explains a name and shows the line counts."""
    names = 100000
    lines = ["# generated hosts list", "127.0.0.1 localhost", "::1 localhost"]
    lines += ["0.0.0.0 host%d.block.example" % i for i in range(names)]
    http.put("big-hosts.txt", "\n".join(lines) + "\n")
    http.put("big-adblock.txt", "@@||host77.block.example^\n")
    port, metrics_port = free_port(), free_tcp_port()
    # The two URLs as a block of the settings file, one a line.
    settings = ("SrvIP 127.0.0.1\nSrvPort %d\nSrvPort2 %d\nDNSDomainsDir zones\nDNSCacheTTL 60\n" % (port, port) +
                "<DeniedUrl>\n%s\n%s\n</DeniedUrl>\n" % (http.url("big-hosts.txt"), http.url("big-adblock.txt")) +
                "DeniedAnswer NXDOMAIN\nMetricsAddress 127.0.0.1:%d\n" % metrics_port +
                "AllowedDomains block.example,local.test\n")
    with DnsServer(settings, extra_files={"zones/local.test": ZONE}) as server:
        started = time.monotonic()
        server.start(wait_port=port)
        took = time.monotonic() - started
        cases = [("host0.block.example", "NXDOMAIN"), ("host99999.block.example", "NXDOMAIN"),
                 ("www.host123.block.example", "NXDOMAIN"), ("HOST4242.Block.Example", "NXDOMAIN"),
                 ("host77.block.example", None),  # excepted: no local data, not forwarded
                 ("www.local.test", "NOERROR")]
        for name, status in cases:
            assert dig(port, name) == status, (name, server.log_text())
        status, ctype, text = http_get(metrics_port, "/status/explain?" + urllib.parse.urlencode(
            {"name": "www.host123.block.example", "client": "127.0.0.1"}))
        assert status == 200 and ctype.startswith("text/plain")
        assert ("Denied list: \"host123.block.example\", line %d of url %s" % (123 + 4, http.url("big-hosts.txt"))
                in text), text
        assert "Result: denied by the denied list: answer NXDOMAIN" in text, text
        _, _, text = http_get(metrics_port, "/status/explain?name=host77.block.example")
        assert "undone by the exception \"host77.block.example\", line 1 of url" in text, text
        _, _, page = http_get(metrics_port, "/status")
        assert 'action="/status/explain"' in page and "List lines" in page
        _, _, body = http_get(metrics_port, "/status.json")
        lists = {l["name"]: l for l in json.loads(body)["lists"]}
        denied = lists["denied_domains"]
        assert denied["entries"] == names
        assert denied["lines"]["read"] == names + 3 + 1
        assert denied["lines"]["skipped_by_reason"]["local_name"] == 2
        assert denied["lines"]["exceptions"] == 1
        samples = scrape_metrics(metrics_port)
        assert metric(samples, "dnsserver_list_lines", list="denied_domains") == names + 4
        assert metric(samples, "dnsserver_list_lines_skipped", list="denied_domains", reason="local_name") == 2
        # Both documents came gzip-compressed.
        with open(os.path.join(http.dir, "requests.log")) as f:
            log = [l.split("\t") for l in f.read().splitlines()]
        big = [l for l in log if l[0] == "/big-hosts.txt"]
        assert big and big[-1][2] == "200" and big[-1][3] == "gzip", big
        assert server.stop() == 0
    print("start with 100,000 names: %.2f s" % took)
