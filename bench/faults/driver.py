#!/usr/bin/env python3
"""Mixed load on orvane-api for bench/faults/run, while the script stops and
starts PostgreSQL underneath it.

  driver.py load URL COOKIE SECONDS THREADS OUT.jsonl
      Runs the load; one JSON line per request: kind, start and end (Unix
      seconds), status (0 = no answer: connection error or client time-out),
      and for intake the blob id, for release/discard the row id.
  driver.py report OUT.jsonl EVENTS ROWS BLOBDIR
      Reads the requests, the PostgreSQL down/up times (EVENTS: "down T" and
      "up T" lines), the quarantine rows after the run (ROWS: "id|blob_id|
      status" lines) and the blob folder; prints the figures and exits 1 when
      a check fails.
  driver.py swept ROWS BLOBDIR LOG
      After the orphan sweep has had its time: exits 1 when a blob file has
      no row or a row (not discarded) has no blob file; prints what the
      sweeps of orvane-api's log removed.
"""
import base64
import gzip
import hashlib
import http.client
import json
import os
import random
import sys
import threading
import time
import uuid
from collections import Counter, defaultdict
from urllib.parse import urlparse

# What the server bounds each kind by: requests without a deadline of their
# own must come back within a few seconds (PostgreSQL refuses at once when it
# is down); release waits up to 30 s for sendmail; a digest run up to 300 s.
DEADLINE = defaultdict(lambda: 15.0, {"release": 35.0, "digest_run": 300.0})
CLIENT_TIMEOUT_MARGIN = 30.0
# How long after PostgreSQL is back every request must work again.
RECOVERY_LIMIT = 10.0
# Kinds that need the database (the rest must work with it down).
NO_DB_KINDS = {"signin", "healthz"}
RECIPIENTS = [f"user{i}@load{i % 4}.example.com" for i in range(12)]

WEIGHTS = [
    ("intake_json", 20), ("intake_multipart", 15), ("release", 8), ("discard", 8),
    ("domain_create", 6), ("domain_update", 5), ("domain_delete", 4),
    ("dmarc_ingest", 8), ("quarantine_list", 5), ("digest_run", 1), ("signin", 1),
    ("healthz", 3),
]


def now():
    return time.time()


class Shared:
    def __init__(self):
        self.lock = threading.Lock()
        self.stored = []      # quarantine ids not yet released/discarded
        self.domains = []     # domain ids
        self.seq = 0

    def next(self):
        with self.lock:
            self.seq += 1
            return self.seq

    def push(self, lst, v):
        with self.lock:
            getattr(self, lst).append(v)

    def pop(self, lst, rnd):
        with self.lock:
            items = getattr(self, lst)
            if not items:
                return None
            return items.pop(rnd.randrange(len(items)))

    def pick(self, lst, rnd):
        with self.lock:
            items = getattr(self, lst)
            return items[rnd.randrange(len(items))] if items else None


def message(rnd, seq):
    size = rnd.choice([1024, 8 << 10, 48 << 10, 200 << 10]) if rnd.random() > 0.01 else 2 << 20
    rcpt = rnd.choice(RECIPIENTS)
    head = (f"From: sender{seq}@remote.example\r\nTo: {rcpt}\r\nSubject: load {seq} {uuid.uuid4()}\r\n"
            f"Message-ID: <{uuid.uuid4()}@remote.example>\r\n\r\n").encode()
    body = (("line %d of a quarantined message\r\n" % seq) * (size // 32 + 1)).encode()[:size]
    return rcpt, head + body


def dmarc_report(rnd, seq):
    recs = "".join(
        f"<record><row><source_ip>10.0.{i}.{seq % 250}</source_ip><count>{1 + i}</count><policy_evaluated>"
        f"<disposition>none</disposition><dkim>pass</dkim><spf>fail</spf></policy_evaluated></row>"
        f"<identifiers><header_from>load0.example.com</header_from></identifiers><auth_results><dkim>"
        f"<domain>load0.example.com</domain><result>pass</result></dkim><spf><domain>load0.example.com"
        f"</domain><result>fail</result></spf></auth_results></record>" for i in range(rnd.randrange(1, 20)))
    xml = ("<?xml version=\"1.0\"?><feedback><report_metadata><org_name>load.example</org_name>"
           f"<email>dmarc@load.example</email><report_id>load-{seq}</report_id><date_range><begin>1700000000"
           "</begin><end>1700086399</end></date_range></report_metadata><policy_published><domain>"
           f"load0.example.com</domain><p>none</p></policy_published>{recs}</feedback>").encode()
    return gzip.compress(xml) if rnd.random() < 0.3 else xml


class Worker(threading.Thread):
    def __init__(self, n, url, cookie, until, shared, out, outlock, creds):
        super().__init__(daemon=True)
        self.rnd = random.Random(n * 7919 + int(now()))
        u = urlparse(url)
        self.host, self.port = u.hostname, u.port
        self.cookie, self.until, self.shared = cookie, until, shared
        self.out, self.outlock, self.creds = out, outlock, creds
        self.conn = None
        self.kinds = [k for k, w in WEIGHTS for _ in range(w)]

    def request(self, kind, method, path, body=None, ctype=None, extra=None):
        hdrs = {"Cookie": self.cookie}
        if ctype:
            hdrs["Content-Type"] = ctype
        start = now()
        status, data = 0, b""
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port,
                                                       timeout=DEADLINE[kind] + CLIENT_TIMEOUT_MARGIN)
            self.conn.timeout = DEADLINE[kind] + CLIENT_TIMEOUT_MARGIN
            if self.conn.sock is not None:
                self.conn.sock.settimeout(self.conn.timeout)
            self.conn.request(method, path, body=body, headers=hdrs)
            r = self.conn.getresponse()
            data = r.read()
            status = r.status
            if r.getheader("Connection", "").lower() == "close":
                self.conn.close()
                self.conn = None
        except Exception as e:  # no answer: counted as status 0
            data = repr(e).encode()
            if self.conn is not None:
                self.conn.close()
            self.conn = None
        end = now()
        rec = {"kind": kind, "start": start, "end": end, "status": status}
        if extra:
            rec.update(extra)
        if status >= 500 or status == 0:
            rec["error"] = data[:200].decode("utf-8", "replace")
        with self.outlock:
            self.out.write(json.dumps(rec) + "\n")
        return status, data

    def run(self):
        while now() < self.until:
            kind = self.rnd.choice(self.kinds)
            getattr(self, "do_" + kind)(kind)
            time.sleep(self.rnd.uniform(0.005, 0.03))
        if self.conn is not None:
            self.conn.close()

    def do_intake_json(self, kind):
        seq = self.shared.next()
        rcpt, raw = message(self.rnd, seq)
        blob = hashlib.sha256(raw).hexdigest()
        b64 = base64.b64encode(raw).decode()
        if self.rnd.random() < 0.3:
            b64 = base64.urlsafe_b64encode(raw).decode().rstrip("=")
        body = json.dumps({"sender": f"sender{seq}@remote.example", "recipient": rcpt, "subject": f"load {seq}",
                           "rspamd_score": round(self.rnd.uniform(5, 20), 1), "reason": "load",
                           "body_b64": b64})
        self.store(kind, body.encode(), "application/json", blob)

    def do_intake_multipart(self, kind):
        seq = self.shared.next()
        rcpt, raw = message(self.rnd, seq)
        blob = hashlib.sha256(raw).hexdigest()
        b = f"----load{uuid.uuid4().hex}"
        meta = json.dumps({"sender": f"sender{seq}@remote.example", "recipient": rcpt, "reason": "load"})
        body = (f"--{b}\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{meta}\r\n"
                f"--{b}\r\nContent-Disposition: form-data; name=\"body\"; filename=\"m.eml\"\r\n"
                "Content-Type: message/rfc822\r\n\r\n").encode() + raw + f"\r\n--{b}--\r\n".encode()
        self.store(kind, body, f"multipart/form-data; boundary={b}", blob)

    def store(self, kind, body, ctype, blob):
        status, data = self.request(kind, "POST", "/api/v1/quarantine", body, ctype, {"blob": blob})
        if status == 201:
            self.shared.push("stored", json.loads(data)["id"])

    def do_release(self, kind):
        self.flip(kind, "release")

    def do_discard(self, kind):
        self.flip(kind, "discard")

    def flip(self, kind, action):
        mid = self.shared.pop("stored", self.rnd)
        if mid is None:
            return
        status, _ = self.request(kind, "POST", f"/api/v1/quarantine/{mid}/{action}", extra={"id": mid})
        # 502 (sendmail failed) and failures before the change leave the row
        # quarantined: try it again later.
        if status in (0, 500, 502, 503):
            self.shared.push("stored", mid)

    def do_domain_create(self, kind):
        seq = self.shared.next()
        body = json.dumps({"name": f"d{seq}-{uuid.uuid4().hex[:8]}.load.example", "active": True,
                           "relay_host": "smtp:[10.1.2.3]:25"})
        status, data = self.request(kind, "POST", "/api/v1/domains", body.encode(), "application/json")
        if status == 201:
            self.shared.push("domains", json.loads(data)["id"])

    def do_domain_update(self, kind):
        # Taken out of the list while in use, so a delete cannot race it.
        did = self.shared.pop("domains", self.rnd)
        if did is None:
            return
        body = json.dumps({"name": f"u{did}.load.example", "active": self.rnd.random() < 0.5,
                           "notes": f"updated {now()}"})
        status, _ = self.request(kind, "PUT", f"/api/v1/domains/{did}", body.encode(), "application/json",
                                 extra={"id": did})
        if status != 404:
            self.shared.push("domains", did)

    def do_domain_delete(self, kind):
        did = self.shared.pop("domains", self.rnd)
        if did is None:
            return
        status, _ = self.request(kind, "DELETE", f"/api/v1/domains/{did}", extra={"id": did})
        if status in (0, 500, 503):
            self.shared.push("domains", did)

    def do_dmarc_ingest(self, kind):
        self.request(kind, "POST", "/api/v1/dmarc/ingest", dmarc_report(self.rnd, self.shared.next()),
                     "application/xml")

    def do_quarantine_list(self, kind):
        self.request(kind, "GET", "/api/v1/quarantine?limit=50")

    def do_digest_run(self, kind):
        self.request(kind, "POST", "/api/v1/mail/digest/run")

    def do_signin(self, kind):
        email, password = self.creds
        self.request(kind, "POST", "/api/v1/auth/login",
                     json.dumps({"email": email, "password": password}).encode(), "application/json")

    def do_healthz(self, kind):
        self.request(kind, "GET", "/healthz")


class Prober(threading.Thread):
    """One DB-backed read every 100 ms: the time line of recovery."""

    def __init__(self, url, cookie, until, out, outlock):
        super().__init__(daemon=True)
        self.w = Worker(10_000, url, cookie, until, None, out, outlock, None)
        self.until = until

    def run(self):
        while now() < self.until:
            self.w.request("probe", "GET", "/api/v1/domains")
            time.sleep(0.1)


def load(url, cookie, seconds, threads, outpath):
    until = now() + float(seconds)
    creds = (os.environ.get("API_ADMIN_EMAIL", "admin@example.com"),
             os.environ.get("API_ADMIN_PASSWORD", "bench-password-0123"))
    shared = Shared()
    outlock = threading.Lock()
    with open(outpath, "w") as out:
        ws = [Worker(i, url, cookie, until, shared, out, outlock, creds) for i in range(int(threads))]
        ws.append(Prober(url, cookie, until, out, outlock))
        for w in ws:
            w.start()
        for w in ws:
            # A worker stuck past every deadline shows up as a missing end.
            w.join(timeout=max(0.0, until - now()) + max(DEADLINE.values()) + CLIENT_TIMEOUT_MARGIN + 5)
        stuck = sum(w.is_alive() for w in ws)
    if stuck:
        print(f"driver: {stuck} load threads still waiting for an answer", file=sys.stderr)
        return 1
    return 0


def pct(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100.0 * len(s)))]


def report(outpath, eventspath, rowspath, blobdir):
    reqs = [json.loads(l) for l in open(outpath)]
    events = []
    for line in open(eventspath):
        what, t = line.split()
        events.append((what, float(t)))
    downs = [t for w, t in events if w == "down"]
    ups = [t for w, t in events if w == "up"]
    outages = list(zip(downs, ups))
    failures = []

    t0 = min(r["start"] for r in reqs)
    t1 = max(r["end"] for r in reqs)
    print(f"requests: {len(reqs)} in {t1 - t0:.0f} s ({len(reqs) / (t1 - t0):.1f}/s), "
          f"PostgreSQL down {len(outages)} times for {sum(u - d for d, u in outages):.0f} s in all")

    def phase(r):
        for d, u in outages:
            if d <= r["end"] and r["start"] <= u + RECOVERY_LIMIT:
                return "outage"
        return "stable"

    # Status counts per kind, split by phase.
    print("\nstatus counts per kind (stable | during an outage or its recovery window):")
    by = defaultdict(lambda: (Counter(), Counter()))
    lat = defaultdict(list)
    for r in reqs:
        st, ou = by[r["kind"]]
        (ou if phase(r) == "outage" else st)[r["status"]] += 1
        lat[r["kind"]].append(r["end"] - r["start"])
    fmt = lambda c: " ".join(f"{k}:{v}" for k, v in sorted(c.items())) or "-"
    for kind in sorted(by):
        st, ou = by[kind]
        print(f"  {kind:17s} {fmt(st):34s} | {fmt(ou)}")

    print("\nlatency per kind in s (p50 / p99 / max vs the deadline):")
    for kind in sorted(lat):
        v = lat[kind]
        mx = max(v)
        flag = "" if mx <= DEADLINE[kind] else "  PAST THE DEADLINE"
        print(f"  {kind:17s} {pct(v, 50):7.3f} {pct(v, 99):7.3f} {mx:7.3f}  (deadline {DEADLINE[kind]:.0f}){flag}")
        if mx > DEADLINE[kind]:
            failures.append(f"{kind}: a request took {mx:.1f} s, past its {DEADLINE[kind]:.0f} s deadline")

    # Which answers are acceptable when. Release may answer 502 (the
    # sendmail stand-in fails on purpose); anything else 5xx in a stable
    # phase, any request without an answer, and any 5xx of the routes that
    # need no database are failures.
    ok_stable = {
        "intake_json": {201}, "intake_multipart": {201}, "release": {200, 502}, "discard": {200},
        "domain_create": {201}, "domain_update": {200}, "domain_delete": {204}, "dmarc_ingest": {202},
        "quarantine_list": {200}, "digest_run": {200}, "signin": {200}, "healthz": {200}, "probe": {200},
    }
    # A release or discard tried again after an answer without a result
    # (during an outage) may find its first attempt went through: 409. The
    # same holds for a domain whose delete got no result: later requests on
    # it may find it gone (404).
    retried = set()
    gone = set()
    unexpected = Counter()
    busy_signins = 0
    for r in sorted(reqs, key=lambda r: r["start"]):
        s = r["status"]
        if r["kind"] in ("release", "discard"):
            if s == 409 and r["id"] in retried:
                continue
            if s not in ok_stable[r["kind"]]:
                retried.add(r["id"])
        if r["kind"] in ("domain_update", "domain_delete"):
            if s == 404 and r["id"] in gone:
                continue
            if r["kind"] == "domain_delete" and s != 204:
                gone.add(r["id"])
        if s == 0:
            unexpected[(r["kind"], s, phase(r))] += 1
        elif r["kind"] == "signin" and s == 503 and "sign_in_busy" in r.get("error", ""):
            # More password checks at once than the sign-in bound allows
            # (the workers sign in more often while the database routes
            # fail fast): refused at once by design.
            busy_signins += 1
        elif r["kind"] in NO_DB_KINDS and s != 200:
            unexpected[(r["kind"], s, phase(r))] += 1
        elif phase(r) == "stable" and s not in ok_stable[r["kind"]]:
            unexpected[(r["kind"], s, "stable")] += 1
        elif phase(r) == "outage" and s not in ok_stable[r["kind"]] and s not in (500, 503):
            unexpected[(r["kind"], s, "outage")] += 1
    if busy_signins:
        print(f"\nsign-ins refused as busy (503 sign_in_busy, more than the bound at once): {busy_signins}")
    if unexpected:
        print("\nunexpected answers (kind, status, phase: count; first error text):")
        for (kind, s, ph), n in sorted(unexpected.items()):
            sample = next((r.get("error", "") for r in reqs if r["kind"] == kind and r["status"] == s), "")
            print(f"  {kind} {s} {ph}: {n}  {sample[:160]}")
            failures.append(f"{n} unexpected {s} answers to {kind} ({ph})")

    # Recovery: from each return of PostgreSQL to the first DB-backed
    # request that started after it and succeeded; and whether any failed
    # later than that.
    print("\nrecovery after PostgreSQL came back:")
    db_ok = {"probe": {200}, **{k: v for k, v in ok_stable.items() if k not in NO_DB_KINDS}}
    for i, (d, u) in enumerate(outages, 1):
        nxt = downs[i] if i < len(downs) else float("inf")
        after = sorted((r for r in reqs if r["kind"] not in NO_DB_KINDS and u <= r["start"] < nxt),
                       key=lambda r: r["start"])
        first = next((r for r in after if r["status"] in db_ok[r["kind"]]), None)
        if first is None:
            print(f"  outage {i} ({u - d:.0f} s down): no successful request afterwards")
            failures.append(f"outage {i}: requests never succeeded again")
            continue
        rec = first["end"] - u
        last_bad = max((r["end"] for r in after if r["status"] not in db_ok[r["kind"]]
                        and r["status"] not in (502,)), default=None)
        tail = f", last failure {last_bad - u:.2f} s after" if last_bad else ", no failure afterwards"
        print(f"  outage {i} ({u - d:.0f} s down): first success {rec:.2f} s after the return{tail}")
        # The failures past the recovery limit, to tell what still failed.
        for r in after:
            if r["status"] not in db_ok[r["kind"]] and r["status"] != 502 and r["end"] - u > RECOVERY_LIMIT:
                print(f"    {r['kind']} {r['status']} at {r['start'] - u:.2f}-{r['end'] - u:.2f} s: "
                      f"{r.get('error', '')[:200]}")
        if rec > RECOVERY_LIMIT:
            failures.append(f"outage {i}: first success only {rec:.1f} s after PostgreSQL returned")
        if last_bad and last_bad - u > RECOVERY_LIMIT:
            failures.append(f"outage {i}: requests still failed {last_bad - u:.1f} s after PostgreSQL returned")

    # Quarantine rows against blob files.
    rows = {}
    for line in open(rowspath):
        line = line.strip()
        if line:
            rid, blob, status = line.split("|")
            rows[blob] = (int(rid), status)
    files = os.listdir(blobdir) if os.path.isdir(blobdir) else []
    blobs = {f[:-4] for f in files if f.endswith(".eml") and not f.startswith(".")}
    temps = [f for f in files if f.startswith(".") or f.endswith(".tmp")]
    stored_ok = {r["blob"] for r in reqs if r["kind"].startswith("intake") and r["status"] == 201}
    stored_failed = {r["blob"] for r in reqs if r["kind"].startswith("intake") and r["status"] != 201}
    discard_ok = {r["id"] for r in reqs if r["kind"] == "discard" and r["status"] == 200}
    missing = [b for b, (_, st) in rows.items() if st != "discarded" and b not in blobs]
    lost = [b for b in stored_ok if b not in rows]
    orphans = [b for b in blobs if b not in rows]
    unexplained = [b for b in orphans if b not in stored_failed]
    left = [b for b, (rid, st) in rows.items() if st == "discarded" and b in blobs]
    left_bad = [b for b in left if rows[b][0] in discard_ok]
    states = Counter(st for _, st in rows.values())
    print(f"\nquarantine: {len(rows)} rows ({', '.join(f'{k} {v}' for k, v in sorted(states.items()))}), "
          f"{len(blobs)} blob files, {len(temps)} temporary files")
    print(f"  rows without their blob file: {len(missing)}")
    print(f"  answered 201 but no row: {len(lost)}")
    print(f"  blob files without a row: {len(orphans)} ({len(orphans) - len(unexplained)} from intakes that "
          f"failed while PostgreSQL was down, {len(unexplained)} unexplained)")
    print(f"  discarded rows whose file stayed: {len(left)} ({len(left_bad)} after a 200 answer)")
    if missing:
        failures.append(f"{len(missing)} rows without a blob file")
    if lost:
        failures.append(f"{len(lost)} intakes answered 201 without a row")
    if unexplained:
        failures.append(f"{len(unexplained)} blob files without a row and without a failed intake")
    if temps:
        failures.append(f"{len(temps)} temporary blob files left: {temps[:3]}")
    if left_bad:
        failures.append(f"{len(left_bad)} discarded (200) rows kept their blob file")

    if failures:
        print("\nFAILED:")
        for f in failures:
            print("  " + f)
        return 1
    print("\nall checks passed")
    return 0


def swept(rowspath, blobdir, logpath):
    rows = {}
    for line in open(rowspath):
        line = line.strip()
        if line:
            _, blob, status = line.split("|")
            rows[blob] = status
    files = os.listdir(blobdir) if os.path.isdir(blobdir) else []
    blobs = {f[:-4] for f in files if f.endswith(".eml") and not f.startswith(".")}
    temps = [f for f in files if f.startswith(".") or f.endswith(".tmp")]
    orphans = [b for b in blobs if b not in rows]
    missing = [b for b, st in rows.items() if st != "discarded" and b not in blobs]
    sweeps, removed = 0, 0
    for line in open(logpath, errors="replace"):
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if r.get("msg") == "quarantine orphan sweep removed blob files without a row":
            sweeps += 1
            removed += int(r.get("removed", 0))
    print(f"after the orphan sweep: {len(rows)} rows, {len(blobs)} blob files, {len(orphans)} without a row, "
          f"{len(missing)} rows without their file, {len(temps)} temporary files; "
          f"{removed} files removed by {sweeps} sweeps")
    failures = []
    if orphans:
        failures.append(f"{len(orphans)} blob files without a row after the sweep: {orphans[:3]}")
    if missing:
        failures.append(f"{len(missing)} rows without a blob file after the sweep")
    if temps:
        failures.append(f"{len(temps)} temporary blob files left: {temps[:3]}")
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "load" and len(sys.argv) == 7:
        return load(*sys.argv[2:])
    if len(sys.argv) >= 2 and sys.argv[1] == "report" and len(sys.argv) == 6:
        return report(*sys.argv[2:])
    if len(sys.argv) >= 2 and sys.argv[1] == "swept" and len(sys.argv) == 5:
        return swept(*sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
