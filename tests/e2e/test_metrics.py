"""Metrics and the status page end to end: the real binary with MetricsAddress set, a known set of
queries (every outcome the pipeline has in file mode), then the Prometheus endpoint read with
urllib and the status page loaded in headless Chromium, whose figures must match the counters.
The page's screenshot is kept under the build folder (test-artifacts/status.png)."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import urllib.error
import urllib.request

import dns.message
import dns.rrset
import pytest

from dnstest import (DnsServer, UdpPeer, free_port, free_tcp_port, metric, query, raw_exchange, scrape_metrics,
                     wait_until)

ZONE = """$TTL 300
@     IN SOA ns1 admin 1 3600 600 86400 300
@     IN NS  ns1
ns1   IN A   127.0.0.1
www   IN A   192.0.2.1
"""


def http_get(port, path, timeout=5):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode()


scrape = scrape_metrics
value = metric


def outcome(samples, name):
    return value(samples, "dnsserver_queries_total", outcome=name, transport="udp")


def forged_copy(answer):
    """The same answer under an id that names no waiting query."""
    return b"\xff\xf0" + answer[2:]


@pytest.fixture(scope="module")
def server():
    port, metrics_port, denied_source = free_port(), free_tcp_port(), free_port()

    def upstream_answer(data):
        q = dns.message.from_wire(data)
        r = dns.message.make_response(q)
        r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "A", "192.0.2.99"))
        wire = r.to_wire()
        return [wire, forged_copy(wire)]  # the real answer, then a forged one

    with UdpPeer(respond=upstream_answer) as upstream:
        cfg = ("SrvIP 127.0.0.1\nSrvPort {p}\nSrvPort2 {p}\nMetricsAddress 127.0.0.1:{m}\n"
               "MyIPDomains myip.test\nDeniedDomains bad.test\nDenyFrom :{d}\nDNSCacheTTL 60\n"
               "DNSDomainsDir domains\nDNSHost 127.0.0.1\nDNSPort {u}\nAllowExternalDomains yes\n"
               ).format(p=port, m=metrics_port, d=denied_source, u=upstream.port)
        srv = DnsServer(cfg, extra_files={"domains/zone.test": ZONE}).start(wait_port=port)
        try:
            assert wait_until(lambda: _answers(metrics_port), 10), srv.log_text() + srv.stdout()
            yield srv, port, metrics_port, denied_source, upstream
        finally:
            srv.stop()
            shutil.rmtree(srv.dir, ignore_errors=True)


def _answers(metrics_port):
    try:
        return http_get(metrics_port, "/metrics", timeout=1)[0] == 200
    except (OSError, urllib.error.URLError):
        return False


def send_known_queries(port, denied_source):
    """The known set: 3 MYIP, 1 zone file then 1 zone cache, 2 denied, 1 refused client, 1 forwarded
    then 1 hit of the cache of forwarded answers, 1 malformed (with its SERVFAIL)."""
    for _ in range(3):
        assert query("a.myip.test", port=port) is not None
    for _ in range(2):
        r = query("www.zone.test", port=port)
        assert r is not None and r.answer
    for _ in range(2):
        assert query("ads.bad.test", port=port, timeout=0.3) is None
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", denied_source))
    s.settimeout(0.3)
    s.sendto(dns.message.make_query("a.myip.test", "A").to_wire(), ("127.0.0.1", port))
    with pytest.raises(socket.timeout):
        s.recvfrom(512)
    s.close()
    for _ in range(2):
        r = query("up.example", port=port)
        assert r is not None and r.answer
    reply, _ = raw_exchange(DnsServer.PROBE, port)
    assert reply is not None and reply[3] & 15 == 2


def test_metrics_count_the_known_queries(server):
    srv, port, metrics_port, denied_source, upstream = server
    before = scrape(metrics_port)
    send_known_queries(port, denied_source)
    # The forged answer arrives right after the real one; wait until it has been dropped.
    assert wait_until(lambda: value(scrape(metrics_port), "dnsserver_upstream_forged_answers_dropped_total",
                                    transport="udp") > value(before, "dnsserver_upstream_forged_answers_dropped_total",
                                                             transport="udp"), 5)
    after = scrape(metrics_port)
    expected = {"myip": 3, "zone_file": 1, "zone_cache": 1, "denied_name": 2, "refused_ip": 1, "forwarded": 1,
                "ring": 1, "malformed": 1, "refused_name": 0, "database_zone": 0, "error_reply": 0}
    for name, n in expected.items():
        assert outcome(after, name) - outcome(before, name) == n, name
    delta = lambda name, **labels: value(after, name, **labels) - value(before, name, **labels)
    assert delta("dnsserver_error_replies_total", rcode="SERVFAIL", transport="udp") == 1
    assert delta("dnsserver_upstream_queries_total", transport="udp") == 1
    assert delta("dnsserver_upstream_answers_total", transport="udp") == 1
    assert delta("dnsserver_upstream_forged_answers_dropped_total", transport="udp") == 1
    assert delta("dnsserver_upstream_timeouts_total", transport="udp") == 0
    assert delta("dnsserver_upstream_rtt_seconds_count") == 1
    assert delta("dnsserver_local_answer_duration_seconds_count", transport="udp") == 3 + 2 + 1
    assert value(after, "dnsserver_local_answer_duration_seconds_bucket", transport="udp", le="+Inf") == \
        value(after, "dnsserver_local_answer_duration_seconds_count", transport="udp")
    # Gauges: the cache holds the forwarded answer, the zone cache the zone, the lists their entries.
    assert value(after, "dnsserver_cache_entries") == 1
    assert value(after, "dnsserver_cache_hits_total", type="A") == 1
    assert value(after, "dnsserver_cached_zones") == 1
    assert value(after, "dnsserver_list_entries", list="denied_domains") == 1
    assert value(after, "dnsserver_list_entries", list="deny_ip") == 1
    assert value(after, "dnsserver_forward_slots_in_use") == 0
    assert value(after, "dnsserver_database_configured") == 0
    assert any(k[0] == "dnsserver_build_info" for k in after)
    assert value(after, "dnsserver_uptime_seconds") > 0


def test_status_json_and_the_page_in_chromium_match_the_counters(server):
    srv, port, metrics_port, denied_source, upstream = server
    send_known_queries(port, denied_source)
    assert wait_until(lambda: value(scrape(metrics_port), "dnsserver_queries_total", outcome="forwarded",
                                    transport="udp") >= 1, 5)
    samples = scrape(metrics_port)
    status, ctype, text = http_get(metrics_port, "/status.json")
    assert status == 200 and ctype == "application/json"
    js = json.loads(text)
    for name in ("myip", "zone_file", "zone_cache", "denied_name", "refused_ip", "ring", "malformed"):
        assert js["outcomes"][name] == outcome(samples, name), name
    assert js["upstream"]["health"] == "ok" and js["upstream"]["host"] == "127.0.0.1"
    assert js["queries_per_second"] > 0
    # The cache of forwarded answers: its hit ratio is hits over lookups, by the counters.
    hits = sum(v for (n, labels), v in samples.items() if n == "dnsserver_cache_hits_total")
    misses = sum(v for (n, labels), v in samples.items() if n == "dnsserver_cache_misses_total")
    assert hits >= 1 and misses >= 1
    assert abs(js["cache"]["hit_ratio"] - hits / (hits + misses)) < 1e-3
    assert js["cache"]["entries"] == value(samples, "dnsserver_cache_entries") >= 1

    chromium = shutil.which("chromium")
    assert chromium, "Debian's chromium is in scripts/packages.txt"
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    artifacts = os.path.join(os.environ.get("DNSSERVER_BUILD_DIR") or tempfile.gettempdir(), "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, "status.png")
    flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--window-size=1100,1400"]
    url = "http://127.0.0.1:%d/status" % metrics_port
    try:
        dom = subprocess.run([chromium] + flags + ["--dump-dom", url], capture_output=True, text=True,
                             timeout=90).stdout
        if os.path.exists(shot):
            os.remove(shot)
        subprocess.run([chromium] + flags + ["--screenshot=" + shot, url], capture_output=True, timeout=90)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    shown = dict(re.findall(r'id="([a-z0-9_-]+)">([^<]*)<', dom))
    assert shown, "the page did not load: %r" % dom[:500]
    # No query was sent between the scrape and the page: the page shows the same figures.
    total = sum(outcome(samples, n) for n in js["outcomes"])
    assert int(shown["queries-total"]) == total
    for name in js["outcomes"]:
        assert int(shown["outcome-" + name]) == outcome(samples, name), name
        assert shown["share-" + name] == "%.1f%%" % (100.0 * outcome(samples, name) / total), name
    assert int(shown["upstream-answers"]) == value(samples, "dnsserver_upstream_answers_total", transport="udp")
    assert int(shown["upstream-forged"]) == value(samples, "dnsserver_upstream_forged_answers_dropped_total",
                                                  transport="udp")
    assert shown["upstream-health"] == "ok" and shown["db-state"] == "file mode"
    assert int(shown["list-denied_domains-entries"]) == 1
    assert float(shown["qps"]) > 0
    assert shown["cache-hit-ratio"] == "%.1f %%" % (100.0 * hits / (hits + misses))
    assert int(shown["cache-entries"]) == js["cache"]["entries"]
    assert os.path.getsize(shot) > 1000, "screenshot saved at " + shot


def test_root_redirects_to_the_page_and_other_paths_are_not_found(server):
    srv, port, metrics_port, denied_source, upstream = server
    status, ctype, text = http_get(metrics_port, "/")
    assert status == 200 and "dnsserver status" in text and ctype.startswith("text/html")
    with pytest.raises(urllib.error.HTTPError) as e:
        http_get(metrics_port, "/nothing")
    assert e.value.code == 404


def test_a_metrics_address_that_cannot_be_bound_stops_the_start(tmp_path):
    port, metrics_port = free_port(), free_tcp_port()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", metrics_port))
    holder.listen(1)
    try:
        srv = DnsServer("SrvIP 127.0.0.1\nSrvPort %d\nSrvPort2 %d\nMetricsAddress 127.0.0.1:%d\n" % (port, port, metrics_port),
                        workdir=str(tmp_path)).start()
        assert srv.wait_exit(20) == 2
        assert "Unable to serve metrics on 127.0.0.1:%d" % metrics_port in srv.log_text()
        srv.stop()
    finally:
        holder.close()
