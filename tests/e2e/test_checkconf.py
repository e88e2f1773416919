"""dnsserver-checkconf end to end: the real tool on settings files and the files they name, as a
table of cases: a good configuration exits 0 silently; each kind of fault exits 1 with its file,
line and message."""
import os
import subprocess

import pytest

BIN_DIR = os.path.dirname(os.environ.get("DNSSERVER_BIN", os.path.join(os.path.dirname(__file__),
                                                                       "../../build/src/dnsserver")))
TOOL = os.path.join(os.environ.get("DNSSERVER_BUILD_DIR") or os.path.join(BIN_DIR, ".."), "tools",
                    "dnsserver-checkconf")

ZONE = """$TTL 300
@     IN SOA ns1 admin (
                         1 3600 600
                         86400 300 )
@     IN NS  ns1
ns1   IN A   127.0.0.1
www   IN A   192.0.2.1
"""

GOOD = {
    "dnscfg.ini": ("; a server with every kind of file\n"
                   "SrvIP 127.0.0.1\nSrvPort 5353\nDNSCacheTTL 1h\n"
                   "DNSDomainsDir domains\n"
                   "AllowFromFile allow.txt\n"
                   "DeniedFile denied.txt\n"
                   "<MyIPDomains>\nmyip.test\nwhoami.test\n</MyIPDomains>\n"
                   "MetricsAddress 127.0.0.1:9153\n"),
    "allow.txt": "127.0.0.1\n10.0.0.0/8:5353\n",
    "denied.txt": "ads.example\ntracker.example\n",
    "domains/zone.test": ZONE,
    "domains/2.0.192.in-addr.arpa": "$TTL 60\n@ IN SOA ns1.zone.test. admin.zone.test. 1 2 3 4 5\n1 IN PTR www.zone.test.\n",
}


def with_files(base, **changes):
    files = dict(base)
    for name, text in changes.items():
        name = name.replace("__", "/").replace("_dot_", ".")
        if text is None:
            files.pop(name, None)
        else:
            files[name] = text
    return files


def run_tool(tmp_path, files, args=()):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([TOOL] + list(args), cwd=str(tmp_path), capture_output=True, text=True, timeout=60)


CASES = [
    ("good configuration", GOOD, []),
    ("no settings file", with_files(GOOD, dnscfg_dot_ini=None),
     ["dnscfg.ini: Unable to open config file (error 2)"]),
    ("a refused value, at its line", with_files(GOOD, dnscfg_dot_ini=GOOD["dnscfg.ini"] + "DNSPort 0\n"),
     ["dnscfg.ini:13: Unable to set DNSPort=0"]),
    ("every refused value, not only the first",
     with_files(GOOD, dnscfg_dot_ini="DNSTimeout 0\nSrvIP nowhere\nMetricsAddress localhost:1\n"),
     ["dnscfg.ini:1: Unable to set DNSTimeout=0", "dnscfg.ini:2: Unable to set SrvIP=nowhere",
      "dnscfg.ini:3: Unable to set MetricsAddress=localhost:1"]),
    ("an unknown name", with_files(GOOD, dnscfg_dot_ini=GOOD["dnscfg.ini"] + "DNSHots 192.0.2.1\n"),
     ["dnscfg.ini:13: unknown setting DNSHots: not read by the server"]),
    ("an alternative that is never read",
     with_files(GOOD, dnscfg_dot_ini=GOOD["dnscfg.ini"] + "AllowFrom 192.0.2.1\n"),
     ["dnscfg.ini:13: AllowFrom is not read: AllowFromFile (line 6) is used instead"]),
    ("a list file that does not open", with_files(GOOD, denied_dot_txt=None),
     ["dnscfg.ini:7: Unable to load file denied.txt (error 2)", "dnscfg.ini:7: Unable to set DeniedFile=denied.txt"]),
    ("a bad entry of an IP list file", with_files(GOOD, allow_dot_txt="127.0.0.1\n300.1.2.3\n\n10.1.1.1\n"),
     ["allow.txt:2: entry \"300.1.2.3\" skipped: not an address"]),
    ("a bad IPv6 entry of an IP list file, longer than a piece",
     with_files(GOOD, allow_dot_txt="127.0.0.1\n[2001:db8:aaaa:bbbb::1]/129:53\n[2001:db8:aaaa:bbbb::2]:53\n"),
     ["allow.txt:2: entry \"[2001:db8:aaaa:bbbb::1]/129:53\" skipped: bad prefix"]),
    ("a bad entry of an IP list setting",
     with_files(GOOD, dnscfg_dot_ini="DenyFrom 192.0.2.1,not-an-address\n"),
     ["dnscfg.ini:1: DenyFrom: entry \"not-an-address\" skipped: not an address"]),
    ("a name too long for a domain list", with_files(GOOD, denied_dot_txt="a.example\n" + "x" * 300 + "\n"),
     ["denied.txt:2: name longer than 255 characters, skipped"]),
    ("a hosts-format list file: its localhost lines and a long line of short names are fine",
     with_files(GOOD, denied_dot_txt="127.0.0.1 localhost\n0.0.0.0 " +
                " ".join("n%d.example" % i for i in range(40)) + "\n0.0.0.0 " + "x" * 300 + "\n" +
                "0.0.0.0 " + "y.example " * 500 + "\n"),
     ["denied.txt:3: name longer than 255 characters, skipped",
      "denied.txt:4: line longer than 4095 characters, skipped"]),
    ("zone lines the parser skips",
     with_files(GOOD, domains__zone_dot_test=ZONE + "bad   IN A   999.1.1.1\nold   IN MAILA x\n$INCLUDE other\n"
                                                     "www2  IN XYZ  1\n"
                                                     "sip   IN SRV 10 60 sip\n"
                                                     "caa   IN CAA 0 is-sue \"ca.test\"\n"
                                                     "web   IN HTTPS 1 . alpn=h2 alpn=h3\n"
                                                     "key   IN NSEC next A\n"
                                                     "ok    IN SRV 10 60 5060 sip\n"),
     ["domains/zone.test:8: record data not valid for its type, line skipped",
      "domains/zone.test:9: record type not served, line skipped",
      "domains/zone.test:10: $INCLUDE is not supported, line skipped",
      "domains/zone.test:11: unknown record type, line skipped",
      "domains/zone.test:12: port is not a number of 0 to 65535, line skipped",
      "domains/zone.test:13: tag holds a character other than a letter or digit, line skipped",
      "domains/zone.test:14: a SvcParam key given twice, line skipped",
      "domains/zone.test:15: record type read only in the generic form \\# length hex, line skipped"]),
    ("a parenthesis that does not end its line (the record is read line by line)",
     with_files(GOOD, domains__zone_dot_test=ZONE + "mx IN MX ( 10\n   mail.zone.test. )\n"),
     ["domains/zone.test:8: record data not valid for its type, line skipped",
      "domains/zone.test:9: unknown record type, line skipped"]),
    ("an unclosed parenthesis",
     with_files(GOOD, domains__zone_dot_test=ZONE + "txt IN TXT (\n \"a\"\n"),
     ["domains/zone.test:8: parenthesis not closed before the end of the file, line skipped"]),
    ("an index file: bad lines, shadowed keys, a missing zone file",
     with_files(GOOD, dnscfg_dot_ini="DNSDomainsFile index.txt\n",
                index_dot_txt=("zone.test = domains/zone.test\n"
                               "no separator here\n"
                               "www.zone.test = domains/zone.test\n"
                               "ZONE.TEST = domains/other\n"
                               "gone.test = domains/gone.test\n"
                               "\n")),
     ["index.txt:2: not a \"domain = file\" line, skipped",
      "index.txt:3: never used: the line 1 (zone.test) matches www.zone.test first",
      "index.txt:4: never used: the line 1 (zone.test) matches zone.test first",
      "index.txt:5: Unable to open the zone file domains/gone.test (error 2): gone.test is not answered from it"]),
    ("client groups", with_files(GOOD, dnscfg_dot_ini=GOOD["dnscfg.ini"] + "Group.kids.Networks 192.168.10.0/24\n"
                                 "<Group.kids.DeniedDomains>\ngames.example\n</Group.kids.DeniedDomains>\n"
                                 "DeniedAnswer NullAddress\n"), []),
    ("a bad answer and a bad network of a client group, at their lines",
     with_files(GOOD, dnscfg_dot_ini="Group.kids.Networks 10.0.0.0/33\nDeniedAnswer maybe\n"),
     ["dnscfg.ini:1: Group kids network \"10.0.0.0/33\": bad prefix",
      "dnscfg.ini:1: Unable to set Group.kids.Networks=10.0.0.0/33",
      "dnscfg.ini:2: Unable to set DeniedAnswer=maybe"]),
    ("a database setting only the database holds",
     with_files(GOOD, dnscfg_dot_ini=GOOD["dnscfg.ini"] + "DNSZonesReload 60\n"),
     ["dnscfg.ini:13: DNSZonesReload is read from the Settings table of the database only; this value is not used"]),
]


@pytest.mark.parametrize("case,files,expected", CASES, ids=[c[0] for c in CASES])
def test_checkconf(case, files, expected, tmp_path):
    out = run_tool(tmp_path, files)
    assert out.stdout.splitlines() == expected, (case, out.stdout, out.stderr)
    assert out.returncode == (1 if expected else 0), case


def test_quiet_prints_nothing_and_cfgfile_names_the_file(tmp_path):
    files = with_files(GOOD, dnscfg_dot_ini=None)
    files["etc/my.ini"] = "DNSPort 0\n"
    out = run_tool(tmp_path, files, ["-q", "-cfgfile", "etc/my.ini"])
    assert (out.returncode, out.stdout) == (1, "")
    out = run_tool(tmp_path, files, ["-cfgfile", "etc/my.ini"])
    assert out.stdout == "etc/my.ini:1: Unable to set DNSPort=0\n"
    out = run_tool(tmp_path, files, ["-cfgfile"])
    assert out.returncode == 2 and "Usage: dnsserver-checkconf" in out.stderr


def test_the_examples_pass(tmp_path):
    """The shipped examples are good configurations (their paths are relative to the source root)."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    for name in sorted(os.listdir(os.path.join(root, "examples"))):
        if not name.endswith(".ini") or name == "database.ini":
            continue
        out = subprocess.run([TOOL, "-cfgfile", "examples/" + name], cwd=root, capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, (name, out.stdout)


def test_encrypted_lines_are_read_as_the_server_reads_them(tmp_path):
    """The .enc copy wins over the plain file, its encrypted lines are decrypted with the key beside
    it, and a problem in an encrypted line is shown at the line of the .enc file."""
    encrypt = os.path.join(os.path.dirname(TOOL), "dnsserver-encrypt")
    private = tmp_path / "private.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                    str(private)], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-out", str(tmp_path / "dnscfg.key")],
                   check=True, capture_output=True, timeout=60)
    line = subprocess.run([encrypt, "-key", str(private)], input="DNSTimeout 0\n", capture_output=True, text=True,
                          check=True, timeout=60).stdout
    files = {"dnscfg.ini": "SrvPort 5353\n", "dnscfg.ini.enc": "SrvPort 5353\n" + line + "DNSPort 53\n"}
    out = run_tool(tmp_path, files)
    assert (out.returncode, out.stdout) == (1, "dnscfg.ini.enc:2: Unable to set DNSTimeout=0\n")
    os.remove(tmp_path / "dnscfg.key")
    out = run_tool(tmp_path, files)
    assert (out.returncode, out.stdout) == (1, "dnscfg.ini.enc:2: Unable to read key file dnscfg.key\n")


OPEN = "warning: this server is an open resolver"


@pytest.mark.parametrize("case,settings,open_resolver", [
    ("forwarding on every address, no lists", "AllowExternalDomains yes\nDNSHost 127.0.0.1\n", True),
    ("an allow list alone (DenyAllow lets the rest in)",
     "AllowExternalDomains yes\nDNSHost 127.0.0.1\nAllowFrom 10.0.0.0/8\n", True),
    ("an allow list in the order AllowDeny",
     "AllowExternalDomains yes\nDNSHost 127.0.0.1\nAllowFrom 10.0.0.0/8\nAllowDenyFromOrder AllowDeny\n", False),
    ("everything denied but the allow list",
     "AllowExternalDomains yes\nDNSHost 127.0.0.1\nAllowFrom 10.0.0.0/8\nDenyFrom 0.0.0.0/0,::/0\n", False),
    ("loopback only", "AllowExternalDomains yes\nDNSHost 127.0.0.1\nSrvIP 127.0.0.1\n", False),
    ("a second address beyond loopback",
     "AllowExternalDomains yes\nDNSHost 127.0.0.1\nSrvIP 127.0.0.1\nSrvIP2 192.0.2.1\n", True),
    ("no forwarding", "DNSHost 127.0.0.1\n", False),
])
def test_an_open_resolver_is_a_warning_that_still_passes(tmp_path, case, settings, open_resolver):
    out = run_tool(tmp_path, {"dnscfg.ini": settings})
    lines = out.stdout.splitlines()
    warned = [l for l in lines if OPEN in l]
    assert bool(warned) == open_resolver, (case, out.stdout)
    if open_resolver:
        line = settings.splitlines().index("AllowExternalDomains yes") + 1
        assert warned[0].startswith("dnscfg.ini:%d: " % line) and "AllowFrom" in warned[0]
    assert out.returncode == (1 if len(lines) > len(warned) else 0), (case, out.stdout)
