#!/usr/bin/python3
"""`karvel-cli audit list` and `audit export` as whole processes on a daemon database of
100,000 sessions: wall time and peak memory (maximum resident set size) of each.

    /usr/bin/python3 bench/cli_audit_bench.py [--binary PATH] [--sessions N] [--runs N]

The export streams, so its peak memory must not grow with the number of rows: it is also
run on a database of a tenth of the sessions, and the two peaks are printed side by side.
Output goes to /dev/null through a pipe reader that discards it.

The binary defaults to $KARVEL_CLI, else build/src/apps/karvel-cli/karvel-cli. The database is
built with the sqlite3 program. Not part of the test suite.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SCHEMA = """
CREATE TABLE sessions (request_id TEXT PRIMARY KEY, category TEXT NOT NULL, title TEXT NOT NULL,
  state TEXT NOT NULL, created_at TEXT NOT NULL, decided_at TEXT, decision TEXT,
  decision_source TEXT, requester_pid INTEGER NOT NULL, requester_uid INTEGER NOT NULL,
  body TEXT NOT NULL, context_json TEXT NOT NULL);
CREATE INDEX sessions_created ON sessions (created_at);
"""


def build_db(path, sessions):
    fill = f"""
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {sessions})
INSERT INTO sessions SELECT
  printf('0190f2c4-%04x-7000-8000-%012x', i % 65536, i),
  CASE i % 3 WHEN 0 THEN 'Sudo' WHEN 1 THEN 'SshSigning' ELSE 'Manual' END,
  printf('Run "deploy %d", then restart the service on host-%d', i, i % 97),
  CASE i % 4 WHEN 0 THEN 'Resolved' WHEN 1 THEN 'TimedOut' WHEN 2 THEN 'Pending' ELSE 'Resolved' END,
  strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 37, 'unixepoch'),
  strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000005 + i * 37, 'unixepoch'),
  CASE i % 4 WHEN 0 THEN 'Approved' WHEN 1 THEN 'TimedOut' WHEN 2 THEN NULL ELSE 'Denied' END,
  'NotificationButton {{ backend: "ntfy", device_token: None }}',
  1000 + i % 30000, 1000, 'body', '{{"cwd":"/srv"}}'
FROM n;
"""
    subprocess.run(["sqlite3", path], input=SCHEMA + fill, text=True, check=True)


def run_once(argv):
    """Wall time (s) and peak RSS (KiB) of one run, standard output read and dropped."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    while proc.stdout.read(1 << 16):
        pass
    proc.stdout.close()
    err = proc.stderr.read()
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed: {err.decode()}")
    return elapsed, usage.ru_maxrss


def measure(argv, runs):
    samples = [run_once(argv) for _ in range(runs)]
    times = [t for t, _ in samples]
    return statistics.median(times), max(times), max(m for _, m in samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.environ.get("KARVEL_CLI") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "src", "apps", "karvel-cli",
        "karvel-cli"))
    parser.add_argument("--sessions", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not shutil.which("sqlite3"):
        sys.exit("sqlite3 is not installed")
    directory = tempfile.mkdtemp(prefix="karvel-audit-bench-")
    try:
        big = os.path.join(directory, "big.db")
        small = os.path.join(directory, "small.db")
        build_db(big, args.sessions)
        build_db(small, args.sessions // 10)
        cli = [args.binary]
        rows = [
            (f"audit list (limit 50), {args.sessions} sessions",
             cli + ["audit", "list", "--db-path", big]),
            (f"audit list --limit {args.sessions}, {args.sessions} sessions",
             cli + ["audit", "list", "--limit", str(args.sessions), "--db-path", big]),
            (f"audit export, {args.sessions // 10} sessions", cli + ["audit", "export", "--db-path", small]),
            (f"audit export, {args.sessions} sessions", cli + ["audit", "export", "--db-path", big]),
        ]
        print(f"{'command':48} {'median':>9} {'max':>9} {'peak RSS':>10}")
        for name, argv in rows:
            run_once(argv)  # warm the page cache
            median, worst, peak = measure(argv, args.runs)
            print(f"{name:48} {median * 1000:8.1f}ms {worst * 1000:8.1f}ms {peak / 1024:8.1f}MiB")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
