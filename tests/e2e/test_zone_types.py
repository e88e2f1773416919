"""Every record type the zone readers take, served by the server and by nsd from the same zone
file: for every name and type of the file the answers are the same record sets (rcode, and the
answer section parsed by dnspython). The same records are then stored in a real MariaDB, once
imported by dnsserver-db and once written as rows in their zone-file text, and asked again."""
import os
import subprocess
import tempfile

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

from dbtest import Database, MariaDB, seed_rows, server_settings
from dnstest import BIN, DnsServer, Nsd, free_port, settings

TOOL = os.path.join(os.environ.get("DNSSERVER_BUILD_DIR", os.path.join(os.path.dirname(BIN), "..")),
                    "src", "dnsserver-db")

HEX64 = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef"
KEY = ("AwEAAagAIKlVZrpC6Ia7gEzahOR+9W29euxhJhVVLOyQbSEW0O8gcCjFFVQUTf6v58fLjwBd0YI0EzrAcQqBGCzh/RStIoO8g0NfnfL2MTJRk"
       "xoXbfDaUeVPQuYEhg37NZWAJQ9VnMVDxP/VHL496M/QZxkjf5/Efucp2gaDX6RS6CXpoY68LsvPVjR0ZSwzz1apAzvN9dlzEheX7ICJBBtuA6G"
       "3LQpzW5hOA2hzCTMjJPJ8LbqF6dsV6DoBQzgul0sGIcGOYl7OyQdXfZ57relSQageu+ipAdTTJ25AsRTAoub8ONGcLmqrAmRLKBP1dfwhYB4N"
       "7knNnulqQxA+Uk1ihz0=")
LONGEST = " ".join('"%s"' % (chr(ord("a") + i) * 255) for i in range(15))  # 15 strings of 255 bytes

# (owner, type, data): several records of each type, edge values included. Parentheses only at
# the end of a line (the reader's rule), names relative to the zone unless they end with a dot.
RECORDS = [
    ("@", "NS", "ns1"),
    ("ns1", "A", "192.0.2.1"),
    ("sip", "A", "192.0.2.10"),
    ("sip", "AAAA", "2001:db8::10"),
    ("@", "MX", "10 mail"),
    ("mail", "A", "192.0.2.25"),
    ("_sip._udp", "SRV", "10 60 5060 sip"),
    ("_sip._udp", "SRV", "20 0 5061 sip.other.net."),
    ("_sip._udp", "SRV", "65535 65535 65535 @"),
    ("_none._tcp", "SRV", "0 0 0 ."),
    ("@", "CAA", '0 issue "letsencrypt.org"'),
    ("@", "CAA", '0 issuewild ";"'),
    ("@", "CAA", '128 iodef "mailto:security@example.test"'),
    ("@", "TXT", '"v=spf1 a mx -all"'),
    ("dkim._domainkey", "TXT", '"v=DKIM1; k=rsa; " "p=%s"' % KEY[:200]),
    ("long", "TXT", LONGEST),
    ("esc", "TXT", r'"quote \" backslash \\ byte \255 \065\066" "semi;colon" ""'),
    ("esc", "TXT", r'"" "x"'),
    ("words", "TXT", "several unquoted words"),
    ("@", "SPF", '"v=spf1 -all"'),
    ("@", "SPF", '"v=spf1" " include:other.test" " -all"'),
    ("@", "HINFO", '"Intel x86" Linux'),
    ("hinfo", "HINFO", 'PC "Free BSD"'),
    ("@", "HTTPS", "1 . alpn=h2,h3 port=8443 ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1"),
    ("@", "HTTPS", "2 . mandatory=alpn,port alpn=h3 port=443 no-default-alpn"),
    ("svc", "SVCB", "0 svc.other.net."),
    ("svc", "SVCB", "1 ."),
    ("svc", "SVCB", "16 foo ech=AEj+DQBE key65333=ex key667=hello"),
    ("_443._tcp.www", "TLSA", "3 1 1 " + HEX64),
    ("_443._tcp.www", "TLSA", "2 0 1 01 23 45"),
    ("@", "SSHFP", "4 2 " + HEX64),
    ("@", "SSHFP", "1 1 0123456789abcdef0123456789abcdef01234567"),
    ("@", "NAPTR", '100 10 "S" "SIP+D2U" "" _sip._udp'),
    ("@", "NAPTR", '100 50 "u" "E2U+sip" "!^.*$!sip:info@example.test!" .'),
    ("sub", "DS", "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"),
    ("sub", "DS", "60485 8 2 " + HEX64),
    ("@", "CDS", "60485 8 2 " + HEX64),
    ("@", "DNSKEY", "257 3 8 " + KEY),
    ("@", "DNSKEY", "256 3 13 oJMRESz5E4gYzS/q6XDrvU1qMPYIjCWzJaOau8XNEZeqCYKD5ar0IRd8KqXXFJkqmVfRvMGPmM1x8fGAa2XhSA=="),
    ("@", "CDNSKEY", "257 3 8 " + KEY),
    ("_ftp._tcp", "URI", '10 1 "ftp://ftp1.example.test/public"'),
    ("_ftp._tcp", "URI", '20 5 "https://www.example.test/"'),
    ("@", "LOC", "42 21 54 N 71 06 18 W -24m 30m"),
    ("loc", "LOC", "52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m"),
    ("loc", "LOC", "0 N 0 E 0"),
    ("loc", "LOC", "90 S 180 W 42849672.95m 90000000m 90000000m 90000000m"),
    ("gen", "TYPE1234", r"\# 4 0a000001"),
    ("gen", "TYPE1234", r"\# 0"),
    ("gen", "TYPE65280", r"\# 3 abcdef"),
    ("gen", "A", r"\# 4 c0000263"),
]

HEADER = "$TTL 3600\n@ 300 IN SOA ns1 hostmaster (  ; a database zone gives its SOA the minimum as TTL\n    2026121301 3600 600 86400 300 )\n"


def zone_text(records):
    lines = []
    for owner, rtype, data in records:
        if len(data) > 200 and data.startswith('"'):  # a long TXT over lines, in parentheses
            parts = [p + '"' for p in data[1:-1].split('" "')]
            parts = ['"' + p if not p.startswith('"') else p for p in parts]
            lines.append("%s IN %s (\n%s )" % (owner, rtype, "\n".join("    " + p for p in parts)))
        else:
            lines.append("%s IN %s %s" % (owner, rtype, data))
    return HEADER + "\n".join(lines) + "\n"


def questions(records, origin):
    """Every owner with every type of the file, and A and TXT everywhere (no data for most)."""
    types = sorted({t for _, t, _ in records} | {"A", "TXT", "SOA"})
    owners = sorted({o for o, _, _ in records} | {"nothing.here"})
    for owner in owners:
        name = origin if owner == "@" else owner + "." + origin
        for t in types:
            yield name, t


def answer(name, rtype, port):
    """The rcode and the answer section as a set of (name, type, ttl, data) over TCP; for MX and
    SRV also the addresses of their targets in the additional section (marked "AR")."""
    q = dns.message.make_query(name, rtype)
    r = dns.query.tcp(q, "127.0.0.1", port=port, timeout=5)
    got = set()
    sections = [("", r.answer)]
    if rtype in ("MX", "SRV"):
        # nsd adds its name servers' addresses too: only those of the targets are compared.
        targets = {rd.exchange if rtype == "MX" else rd.target for rrset in r.answer for rd in rrset}
        sections.append(("AR ", [s for s in r.additional
                                 if s.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA) and s.name in targets]))
    for mark, section in sections:
        for rrset in section:
            for rd in rrset:
                got.add((mark + rrset.name.to_text().lower(), dns.rdatatype.to_text(rrset.rdtype), rrset.ttl,
                         rd.to_text()))
    return dns.rcode.to_text(r.rcode()), got


def compare(records, origin, ours, peer):
    """Asks both servers every question; returns the number of questions and the differences.
    Every record set of the file must come back from the peer whole (so the peer read it)."""
    differences = []
    compared = 0
    answered = 0
    for name, rtype in questions(records, origin):
        a, b = answer(name, rtype, ours), answer(name, rtype, peer)
        compared += 1
        answered += 1 if b[1] else 0
        if a != b:
            differences.append("%s %s: server %s, nsd %s" % (name, rtype, a, b))
    sets = {(o, t) for o, t, _ in records}
    assert answered == len(sets) + 1, "the peer answered %d questions of %d record sets" % (answered, len(sets))
    return compared, differences


def test_every_type_answers_as_nsd_answers():
    text = zone_text(RECORDS)
    port = free_port()
    with Nsd({"example.test": text}) as peer:
        files = {"zones/example.test": text}
        cfg = settings(port, lines=["AccessLogFile access.log"], DNSDomainsDir="zones")
        with DnsServer(cfg, extra_files=files).start(wait_port=port) as srv:
            compared, differences = compare(RECORDS, "example.test", port, peer.port)
            assert not differences, "\n".join(differences)
            assert compared > 100
            # The addresses of the MX and SRV targets in the zone come with them.
            assert ("AR sip.example.test.", "AAAA", 3600, "2001:db8::10") in answer("_sip._udp.example.test", "SRV",
                                                                                   port)[1]
            assert ("AR mail.example.test.", "A", 3600, "192.0.2.25") in answer("example.test", "MX", port)[1]
            # Every type by its mnemonic in the access log, TYPEnnn for a number without one.
            requested = {line.split(" REQUEST ")[1].split()[0] for line in srv.access_lines() if " REQUEST " in line}
            assert {"SRV", "CAA", "HTTPS", "SVCB", "DNSKEY", "TLSA", "LOC", "TYPE1234", "TYPE65280"} <= requested, \
                requested


def wire_length(rtype, data, origin):
    rd = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rtype), data,
                             origin=dns.name.from_text(origin))
    return len(rd.to_wire(origin=dns.name.from_text(origin)))


# What the database columns hold (RData VARCHAR(256)): the records whose zone-file text fits, and
# whose generic form (what the import writes for them) fits.
def db_records():
    return [(o, t, d) for o, t, d in RECORDS
            if t not in ("NS",) and len(d) <= 256 and wire_length(t, d, "db.test") <= 120]


def row(owner, rtype, data):
    """A DNSResources row in the zone-file text of its type: MX with its preference apart, TXT
    under TYPE16 (a row named TXT takes its text whole)."""
    if rtype == "MX":
        pref, target = data.split()
        return owner, rtype, target, int(pref)
    if rtype == "TXT":
        return owner, "TYPE16", data, 0
    return owner, rtype, data, 0


@pytest.fixture
def db():
    d = Database(MariaDB.shared())
    yield d
    d.drop()


def test_every_type_from_the_database_answers_as_nsd_answers(db):
    records = db_records()
    assert {t for _, t, _ in records} >= {"SRV", "CAA", "TXT", "SPF", "HINFO", "HTTPS", "SVCB", "TLSA", "SSHFP",
                                          "NAPTR", "DS", "CDS", "DNSKEY", "URI", "LOC", "TYPE1234"}
    text = zone_text(records)
    port = free_port()
    db.seed_settings(seed_rows(port, reload_seconds=1))
    workdir = tempfile.mkdtemp(prefix="dnsserver-zonetypes-")
    cfg = os.path.join(workdir, "dnscfg.ini")
    with open(cfg, "w") as f:
        f.write(server_settings(db.server, db, port))
    # One zone through the import of the administration tool ...
    zone_file = os.path.join(workdir, "db.test")
    with open(zone_file, "w") as f:
        f.write(text)
    r = subprocess.run([TOOL, "-cfgfile", cfg, "zones", "import", zone_file], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    # ... and one written as rows in the zone-file text of each type.
    zone = db.add_zone("rows.test", ns="ns1", mail="hostmaster", serial=2026121301, default_ttl=300)
    for owner, rtype, data in records:
        name, rtype, data, pref = row(owner, rtype, data)
        db.add_record(zone, name, rtype, data.replace("\\", "\\\\").replace("'", "''"), ttl=3600, preference=pref)
    with Nsd({"db.test": text, "rows.test": text}) as peer:
        with DnsServer(server_settings(db.server, db, port)) as srv:
            srv.start(wait_port=port)
            for origin in ("db.test", "rows.test"):
                compared, differences = compare(records, origin, port, peer.port)
                assert not differences, "\n".join(differences)
