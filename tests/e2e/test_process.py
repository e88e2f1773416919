"""The process entry: banner, command line positions, stop signals, the reload signal, exit codes and
the log file."""
import os
import re
import signal
import socket
import subprocess
import tempfile

import pytest

from dnstest import BIN, DnsServer, free_port, query, udp_bound, wait_until

STAMP = r"\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] "


def run(args, cwd, timeout=20):
    return subprocess.run([BIN] + args, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def serving_config(port, log="yes"):
    return "Log %s\nSrvIP 127.0.0.1\nSrvPort %d\nSrvPort2 %d\nMyIPDomains myip.test\n" % (log, port, port)


def test_no_arguments_reads_dnscfg_ini_and_logs_to_the_console():
    d = tempfile.mkdtemp()
    out = run([], d)
    assert out.returncode == 1, "no settings file: a failed start"
    lines = out.stdout.splitlines()
    assert re.fullmatch(r"DNS Server \d+\.\d+( build \d+)?", lines[0])
    assert lines[1].startswith("Copyright (C) 2026") and lines[2] == ""
    assert lines[3] == "Usage: dnsserver [-logfile filename] [-cfgfile dnscfg.ini]" and lines[4] == ""
    assert re.search("Error: " + STAMP + r"Unable to open config file \(error 2\)\n", out.stdout)
    assert "Press Ctrl+Break" not in out.stdout


@pytest.mark.parametrize("args,uses_cfg,uses_log", [
    (["-cfgfile", "my.ini", "-logfile", "x.log"], True, False),  # -logfile only counts first
    (["-logfile", "x.log", "-cfgfile"], False, True),            # -cfgfile without its value
    (["-logfile"], False, False),                                # -logfile without its value
    (["-logfile", "x.log", "-cfgfile", "my.ini"], True, True),
    (["-LOGFILE", "x.log"], False, False),                       # names are case-sensitive
])
def test_command_line_positions(args, uses_cfg, uses_log):
    d = tempfile.mkdtemp()
    # my.ini is rejected with a message that names it; dnscfg.ini does not exist.
    with open(os.path.join(d, "my.ini"), "w") as f:
        f.write("DNSPort 0\n")
    out = run(args, d)
    assert out.returncode == 1, "either file stops the start"
    log = out.stdout
    if uses_log:
        assert os.path.exists(os.path.join(d, "x.log"))
        with open(os.path.join(d, "x.log")) as f:
            log = f.read()
        assert not re.search(STAMP, out.stdout), "log lines go to the file only"
    else:
        assert not os.path.exists(os.path.join(d, "x.log"))
    if uses_cfg:
        assert "Unable to set DNSPort=0" in log
    else:
        assert "Unable to open config file (error 2)" in log


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT])
def test_stop_signals_stop_in_order_with_exit_code_0(sig):
    port = free_port()
    srv = DnsServer(serving_config(port)).start(wait_port=port)
    assert query("a.myip.test", port=port) is not None
    srv.proc.send_signal(sig)
    assert srv.wait_exit(15) == 0
    log = srv.log_text()
    for name in ("DNS::StatusThread", "DNS::ReloadThread", "DNS::ReportThread"):
        assert "[%s] Started." % name in log and "[%s] Terminated." % name in log
    assert not udp_bound(port)
    srv.stop()


def _rcode(name, port):
    reply = query(name, port=port)
    return None if reply is None else reply.rcode()


def test_sighup_reloads_changed_lists_and_zone_files_and_keeps_serving(tmp_path):
    """A log rotation's SIGHUP: the server goes on serving and reads its lists and zone files again."""
    port = free_port()
    d = str(tmp_path)
    denied = os.path.join(d, "denied.txt")
    deny_ips = os.path.join(d, "deny-ips.txt")
    zones = os.path.join(d, "zones")
    os.makedirs(zones)
    with open(denied, "w") as f:
        f.write("first.test\n")
    with open(deny_ips, "w") as f:
        f.write("192.0.2.1\n")
    zone = "$TTL 60\n@ IN SOA ns admin 1 1 1 1 1\nwww IN A %s\n"
    with open(os.path.join(zones, "zone.test"), "w") as f:
        f.write(zone % "192.0.2.10")
    cfg = serving_config(port) + ("DeniedFile %s\nDeniedAnswer NXDOMAIN\nDenyFromFile %s\nDNSDomainsDir %s\n"
                                  "DNSCacheTTL 3600\nAccessLogFile %s\n"
                                  % (denied, deny_ips, zones, os.path.join(d, "access.log")))
    srv = DnsServer(cfg).start(wait_port=port)
    try:
        assert _rcode("first.test", port) == 3 and _rcode("second.test", port) != 3
        www = query("www.zone.test", port=port)
        assert www is not None and "192.0.2.10" in www.to_text()
        # The lists and the zone change on disk; nothing happens until the signal.
        with open(denied, "w") as f:
            f.write("second.test\n")
        with open(deny_ips, "w") as f:
            f.write("127.0.0.1\n")
        with open(os.path.join(zones, "zone.test"), "w") as f:
            f.write(zone % "192.0.2.20")
        assert _rcode("first.test", port) == 3, "the list is not read again before the signal"
        srv.proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: "Reload done" in srv.log_text(), 5), srv.log_text()
        assert srv.proc.poll() is None, "SIGHUP does not stop the server"
        # 127.0.0.1 is now on the deny list: the changed IP list file is in force.
        assert query("a.myip.test", port=port, timeout=0.5) is None
        with open(deny_ips, "w") as f:
            f.write("192.0.2.1\n")
        srv.proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: srv.log_text().count("Reload done") == 2, 5), srv.log_text()
        assert _rcode("second.test", port) == 3 and _rcode("first.test", port) != 3
        www = query("www.zone.test", port=port)
        assert www is not None and "192.0.2.20" in www.to_text(), "the zone file was read again"
        assert "Reload requested (SIGHUP)" in srv.log_text()
    finally:
        code = srv.stop()
    assert code == 0


def test_log_off_prints_no_configuration_and_no_thread_lines():
    port = free_port()
    srv = DnsServer(serving_config(port, log="no")).start(wait_port=port)
    srv.stop()
    log = srv.log_text()
    assert "Service IP" not in log and "Started." not in log and "Terminated." not in log
    assert "Operating in file mode" in log


def test_overwrite_truncates_the_log_once_after_the_settings():
    port = free_port()
    srv = DnsServer(serving_config(port, log="overwrite"))
    with open(srv.log, "w") as f:
        f.write("old line of an earlier run\n")
    srv.start(wait_port=port)
    assert query("a.myip.test", port=port) is not None
    srv.stop()
    log = srv.log_text()
    assert "old line of an earlier run" not in log
    assert "Unable to load" not in log, "lines written before the settings went with the truncation"
    assert "[DNS::StatusThread] Terminated." in log


def _hold_port(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    return s


@pytest.mark.parametrize("case,settings,expected_code,message", [
    ("no settings file", None, 1, "Unable to open config file (error 2)"),
    ("refused setting", "SrvIP 127.0.0.1\nSrvPort {port}\nDNSTimeout 0\n", 1, "Unable to set DNSTimeout=0"),
    ("service port taken", "SrvIP 127.0.0.1\nSrvPort {port}\nSrvPort2 {port}\n", 2, ""),
])
def test_a_failed_start_exits_with_the_code_of_its_cause(case, settings, expected_code, message, tmp_path):
    port = free_port()
    d = str(tmp_path)
    if settings is not None:
        with open(os.path.join(d, "dnscfg.ini"), "w") as f:
            f.write(settings.format(port=port))
    holder = _hold_port(port) if expected_code == 2 else None
    try:
        out = run([], d)
    finally:
        if holder:
            holder.close()
    assert out.returncode == expected_code, (case, out.stdout)
    assert message in out.stdout and "Press Ctrl+Break" not in out.stdout or expected_code == 2, case


def test_an_open_resolver_is_named_in_the_log_at_the_start():
    port = free_port()
    # Every address (the port is a free one; the test's traffic stays on loopback).
    open_cfg = "SrvPort %d\nSrvPort2 %d\nAllowExternalDomains yes\nDNSHost 127.0.0.1\nMyIPDomains myip.test\n" % (port, port)
    srv = DnsServer(open_cfg).start(wait_port=port)
    srv.stop()
    assert "WARNING: this server is an open resolver" in srv.log_text() and "AllowFrom" in srv.log_text()
    port = free_port()
    srv = DnsServer(serving_config(port) + "AllowExternalDomains yes\nDNSHost 127.0.0.1\n").start(wait_port=port)
    srv.stop()
    assert "open resolver" not in srv.log_text()
