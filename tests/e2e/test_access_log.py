"""The access log under load: every line whole, a file moved away or deleted replaced by a new one
at its path while queries keep coming, and a tiny full filesystem (tmpfs; skipped where mounting is
not permitted) that drops and counts lines instead of tearing one. Loads are bounded in queries and
time."""
import os
import re
import socket
import subprocess
import threading
import time

import dns.message
import pytest

from dnstest import DnsServer, free_port, free_tcp_port, metric, scrape_metrics, settings, wait_until

LINE = re.compile(r"\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] 127\.0\.0\.1 \[\d+\] (REQUEST A q\d+\.myip\.test |"
                  r"RESPONSE A q\d+\.myip\.test 0)")


def load(port, count, seconds):
    """Sends count queries (names q0.myip.test, q1...) spread over at most seconds; returns how
    many were answered."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    answered = 0
    start = time.time()

    def drain():
        nonlocal answered
        while True:
            try:
                s.recv(4096)
                answered += 1
            except BlockingIOError:
                return

    for i in range(count):
        s.sendto(dns.message.make_query("q%d.myip.test" % i, "A").to_wire(), ("127.0.0.1", port))
        if i % 20 == 19:
            target = start + seconds * (i + 1) / count
            while time.time() < target:
                drain()
                time.sleep(0.002)
            drain()
    deadline = time.time() + 1.0
    while time.time() < deadline and answered < count:
        drain()
        time.sleep(0.01)
    s.close()
    return answered


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n"), "the file ends with a whole line"
    return data.decode().splitlines()


def test_a_file_moved_away_under_load_is_replaced_and_no_line_is_lost(tmp_path):
    port = free_port()
    srv = DnsServer(settings(port, MyIPDomains="myip.test", AccessLogFile="access.log"),
                    workdir=str(tmp_path)).start(wait_port=port, probe=False)
    moved = os.path.join(str(tmp_path), "access.log.1")
    try:
        answered = [0]
        worker = threading.Thread(target=lambda: answered.__setitem__(0, load(port, 3000, 3.0)))
        worker.start()
        assert wait_until(lambda: os.path.exists(srv.access), 3)
        time.sleep(0.5)
        os.rename(srv.access, moved)  # as logrotate does, without a signal
        worker.join(15)
        assert not worker.is_alive()
        # Within a second a new file is at the path, and it takes the lines that came after.
        assert wait_until(lambda: os.path.exists(srv.access), 2)
        time.sleep(0.3)
        old, new = read_lines(moved), read_lines(srv.access)
        assert old and new
        for line in old + new:
            assert LINE.fullmatch(line), line
        # Every answered query has its two lines, in one file or the other.
        assert len(old) + len(new) == 2 * answered[0]
    finally:
        srv.stop()


def _mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path],
                           capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return False
    return r.returncode == 0


def test_a_full_filesystem_drops_and_counts_lines_and_never_tears_one(tmp_path):
    mnt = os.path.join(str(tmp_path), "tiny")
    if not _mount_tmpfs(mnt, "64k"):
        pytest.skip("mounting a tmpfs is not permitted here")
    srv = None
    try:
        port, metrics_port = free_port(), free_tcp_port()
        log = os.path.join(mnt, "access.log")
        srv = DnsServer(settings(port, MyIPDomains="myip.test", AccessLogFile=log,
                                 MetricsAddress="127.0.0.1:%d" % metrics_port),
                        workdir=str(tmp_path)).start(wait_port=port, probe=False)
        answered = load(port, 3000, 2.0)
        assert answered == 3000, "a full disk does not hold up the answers"
        assert wait_until(lambda: metric(scrape_metrics(metrics_port),
                                         "dnsserver_access_log_lines_dropped_total") > 0, 3)
        time.sleep(0.3)
        lines = read_lines(log)
        assert lines and len(lines) < 2 * answered
        for line in lines:
            assert LINE.fullmatch(line), line
        dropped = metric(scrape_metrics(metrics_port), "dnsserver_access_log_lines_dropped_total")
        assert len(lines) + dropped == 2 * answered
        # Room again (the full file deleted; its space is freed when the writer lets it go): within
        # a second a new file is at the path, and it takes the next lines.
        os.remove(log)
        assert wait_until(lambda: os.path.exists(log), 3)
        assert load(port, 50, 0.5) == 50
        assert wait_until(lambda: os.path.exists(log) and len(read_lines(log)) == 100, 3)
        assert "could not be written" in srv.log_text()
    finally:
        if srv is not None:
            srv.stop()
        subprocess.run(["umount", mnt], capture_output=True, timeout=10)
