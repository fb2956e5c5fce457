"""karvel-cli keys and audit as processes against a daemon database that the test builds
with the sqlite3 program, outputs compared with golden files (on a pipe and on a terminal).

Set KARVEL_UPDATE_GOLDEN=1 to rewrite the golden files from the current output.
"""

import csv
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from cli_run import cli_binary, golden, normalise, run_cli

SCHEMA = """
CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, revoked_at TEXT);
CREATE TABLE signing_keys (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, name TEXT NOT NULL,
  algorithm TEXT NOT NULL, origin TEXT NOT NULL, created_at TEXT NOT NULL, revoked_at TEXT,
  public_material TEXT NOT NULL);
CREATE TABLE sessions (request_id TEXT PRIMARY KEY, category TEXT NOT NULL, title TEXT NOT NULL,
  state TEXT NOT NULL, created_at TEXT NOT NULL, decided_at TEXT, decision TEXT,
  decision_source TEXT, requester_pid INTEGER NOT NULL, requester_uid INTEGER NOT NULL,
  body TEXT NOT NULL, context_json TEXT NOT NULL);
CREATE TABLE notify_attempts (request_id TEXT NOT NULL, backend TEXT NOT NULL,
  attempted_at TEXT NOT NULL, success INTEGER NOT NULL, message_id TEXT, error TEXT);
CREATE TABLE policy_events (request_id TEXT NOT NULL, rule_id TEXT, action TEXT NOT NULL,
  evaluated_at TEXT NOT NULL);
"""

# A Raw key: 32 bytes 0x01..0x20.
RAW_KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="
DEVICE = "0190f2c4-0000-7000-8000-00000000d001"
OLD_DEVICE = "0190f2c4-0000-7000-8000-00000000d002"

KEYS = f"""
INSERT INTO devices VALUES ('{DEVICE}', 'pixel', NULL), ('{OLD_DEVICE}', 'old phone',
  '2024-03-01T00:00:00Z');
INSERT INTO signing_keys VALUES
 ('0190f2c4-0000-7000-8000-00000000a001', '{DEVICE}', 'yubikey 5', 'Ed25519', 'yubikey',
  '2024-05-01T10:00:00.250Z', NULL, '{{"kind":"Raw","bytes_b64":"{RAW_KEY}"}}'),
 ('0190f2c4-0000-7000-8000-00000000a002', '{OLD_DEVICE}', 'laptop' || char(27) || '[31m',
  'Ed25519', 'phone', '2024-02-01T09:00:00Z', '2024-06-01T12:30:45.5Z',
  '{{"kind":"Raw","bytes_b64":"{RAW_KEY}"}}'),
 ('0190f2c4-0000-7000-8000-00000000a003', '{DEVICE}', 'wallet', 'Secp256k1', 'phone',
  '2024-04-01T08:00:00Z', NULL, '{{"kind":"EvmAddress","address_hex":"0xab"}}');
"""

# Sessions (newest first by created_at): 0190...0004 has every optional value and a title
# with the characters CSV must quote; 0003 has a 41-byte title and NULL decision fields.
SESSIONS = """
INSERT INTO sessions VALUES
 ('0190f2c4-0000-7000-8000-000000000001', 'Sudo', 'Run apt', 'Resolved',
  '2024-05-01T12:00:00.123+00:00', '2024-05-01T12:00:05+00:00', 'Approved',
  'NotificationButton { backend: "ntfy", device_token: None }', 4242, 1000,
  'apt-get upgrade' || char(13) || char(10) || 'as root' || char(10),
  '{"cwd":"/tmp","n":3,"tty":null}'),
 ('0190f2c4-0000-7000-8000-000000000002', 'SshSigning', 'Sign commit', 'TimedOut',
  '2024-05-02T08:30:00+00:00', '2024-05-02T08:32:00+00:00', 'TimedOut', NULL, 77, 0, '', '{}'),
 ('0190f2c4-0000-7000-8000-000000000003', 'Manual',
  'A title that is forty-one bytes long; ok!', 'Pending',
  '2024-05-03T00:00:00+00:00', NULL, NULL, NULL, -1, 501, 'one line', '[1,2]'),
 ('0190f2c4-0000-7000-8000-000000000004', 'Sudo', 'deploy "prod", then
restart', 'Resolved', '2024-05-04T23:59:59.999999+00:00', '2024-05-05T00:00:01+00:00', 'Denied',
  'Device { device_id: "d,1" }', 9, 9, 'x', 'not json' || char(27) || '[2J');
INSERT INTO notify_attempts VALUES
 ('0190f2c4-0000-7000-8000-000000000001', 'ntfy', '2024-05-01T12:00:01.5+00:00', 1, 'msg-7', NULL),
 ('0190f2c4-0000-7000-8000-000000000001', 'apns', '2024-05-01T12:00:00.9+00:00', 0, NULL, 'timeout');
INSERT INTO policy_events VALUES
 ('0190f2c4-0000-7000-8000-000000000001', NULL, 'Ask', '2024-05-01T12:00:00.2+00:00'),
 ('0190f2c4-0000-7000-8000-000000000001', 'sudo-apt', 'Allow', '2024-05-01T12:00:00.3+00:00');
"""

CSV_HEADER = ["request_id", "category", "title", "state", "created_at", "decided_at", "decision",
              "decision_source", "requester_pid", "requester_uid"]


def sqlite3(path, sql):
    subprocess.run(["sqlite3", path], input=sql, text=True, check=True)


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
@unittest.skipUnless(shutil.which("sqlite3"), "sqlite3 is not installed")
class Records(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-cli-records-")
        self.db = os.path.join(self.dir, "audit.db")
        sqlite3(self.db, SCHEMA + KEYS + SESSIONS)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def check(self, name, args, status=0, terminal_too=True):
        for terminal in (False, True) if terminal_too else (False,):
            run = run_cli(args, terminal=terminal)
            self.assertEqual(run.status, status, run.text())
            golden(self, name + (".tty" if terminal else ".pipe"), normalise(run.text(), self.dir))

    def test_keys(self):
        self.check("keys-list", ["keys", "list", "--db-path", self.db])
        self.check("keys-list-device", ["keys", "list", "--device", OLD_DEVICE, "--db-path", self.db],
                   terminal_too=False)
        self.check("keys-list-none", ["keys", "list", "--device", "0190f2c4-0000-7000-8000-0000000000ff",
                                      "--db-path", self.db], terminal_too=False)
        run = run_cli(["keys", "export-ssh", "0190f2c4-0000-7000-8000-00000000a001",
                       "--db-path", self.db])
        self.assertEqual(run.status, 0, run.text())
        line = run.stdout
        self.assertTrue(line.startswith("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"), line)
        self.assertTrue(line.endswith(" karvel-0190f2c4-0000-7000-8000-00000000a001\n"), line)
        # OpenSSH reads the line as an Ed25519 key.
        keyfile = os.path.join(self.dir, "k.pub")
        with open(keyfile, "w", encoding="utf-8") as f:
            f.write(line)
        fp = subprocess.run(["ssh-keygen", "-lf", keyfile], capture_output=True, text=True)
        self.assertEqual(fp.returncode, 0, fp.stderr)
        self.assertIn("(ED25519)", fp.stdout)
        for key, message in [("0190f2c4-0000-7000-8000-00000000a002",
                              "active enrolled workload key not found"),
                             ("0190f2c4-0000-7000-8000-00000000a003",
                              "SSH setup currently supports Ed25519 workload keys")]:
            run = run_cli(["keys", "export-ssh", key, "--db-path", self.db])
            self.assertEqual((run.status, run.stdout, run.stderr), (1, "", f"✗ {message}\n"))

    def test_audit_list_and_show(self):
        self.check("audit-list", ["audit", "list", "--db-path", self.db])
        self.check("audit-list-filtered", ["audit", "list", "--category", "Sudo", "--since",
                                           "2024-05-01T14:00:00+02:00", "--limit", "1",
                                           "--db-path", self.db], terminal_too=False)
        for args in (["--category", "sudo"], ["--limit", "0"]):
            run = run_cli(["audit", "list", *args, "--db-path", self.db])
            self.assertEqual((run.status, run.stdout), (0, "No sessions found.\n"), args)
        self.check("audit-show-full", ["audit", "show", "0190f2c4-0000-7000-8000-000000000001",
                                       "--db-path", self.db])
        self.check("audit-show-sparse", ["audit", "show", "0190F2C4000070008000000000000003",
                                         "--db-path", self.db], terminal_too=False)
        self.check("audit-show-raw-context", ["audit", "show",
                                              "0190f2c4-0000-7000-8000-000000000004",
                                              "--db-path", self.db], terminal_too=False)
        run = run_cli(["audit", "show", "0190F2C4-0000-7000-8000-0000000000FF", "--db-path", self.db])
        self.assertEqual((run.status, run.stderr), (1, "✗ session 0190f2c4-0000-7000-8000-0000000000ff "
                                                       f"not found in database {self.db}\n"))

    def test_export_reads_back_as_the_rows(self):
        run = run_cli(["audit", "export", "--db-path", self.db])
        self.assertEqual(run.status, 0, run.text())
        self.assertNotIn("\r\n", run.stdout.replace("\r\nas", ""))
        rows = list(csv.reader(io.StringIO(run.stdout, newline="")))
        self.assertEqual(rows[0], CSV_HEADER)
        stored = subprocess.run(
            ["sqlite3", "-json", self.db,
             "SELECT request_id, category, title, state, created_at, decided_at, decision, "
             "decision_source, requester_pid, requester_uid FROM sessions ORDER BY created_at DESC"],
            capture_output=True, text=True, check=True).stdout
        import json
        want = [["" if v is None else str(v) for v in r.values()] for r in json.loads(stored)]
        self.assertEqual(rows[1:], want)
        self.assertIn('"deploy ""prod"", then\nrestart"', run.stdout)
        since = run_cli(["audit", "export", "--since", "2024-05-03", "--db-path", self.db])
        self.assertEqual([r[0] for r in csv.reader(io.StringIO(since.stdout, newline=""))][1:],
                         ["0190f2c4-0000-7000-8000-000000000004", "0190f2c4-0000-7000-8000-000000000003"])
        # A lone carriage return is not quoted (which Python's reader takes for a line end).
        sqlite3(self.db, "UPDATE sessions SET title = 'lone' || char(13) || 'cr' "
                         "WHERE request_id LIKE '%0003';")
        run = run_cli(["audit", "export", "--db-path", self.db])
        self.assertIn(",Manual,lone\rcr,Pending,", run.stdout)

    def test_failures(self):
        missing = os.path.join(self.dir, "missing.db")
        for args in (["keys", "list"], ["audit", "list"], ["audit", "export"],
                     ["keys", "export-ssh", DEVICE], ["audit", "show", DEVICE]):
            run = run_cli([*args, "--db-path", missing])
            self.assertEqual((run.status, run.stderr),
                             (1, f"✗ cannot open database {missing}: unable to open database file\n"),
                             args)
        self.assertFalse(os.path.exists(missing))
        # The format is checked before the database is opened; --since after it.
        run = run_cli(["audit", "export", "--format", "CSV", "--db-path", missing])
        self.assertEqual(run.stderr, '✗ unsupported export format "CSV"; only \'csv\' is supported\n')
        run = run_cli(["audit", "list", "--since", "yesterday", "--db-path", self.db])
        self.assertEqual(run.stderr, '✗ cannot parse --since "yesterday"; use YYYY-MM-DD or RFC3339\n')

    def test_wrong_storage_class_fails_the_whole_command(self):
        sqlite3(self.db, "UPDATE sessions SET title = X'4142' WHERE request_id LIKE '%0002';")
        run = run_cli(["audit", "list", "--db-path", self.db])
        self.assertEqual((run.status, run.stdout, run.stderr),
                         (1, "", "✗ column 2 `title` holds BLOB, expected TEXT\n"))
        run = run_cli(["audit", "export", "--db-path", self.db])
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr, "✗ column 2 `title` holds BLOB, expected TEXT\n")
        # The export streams: the header and the rows before the bad one stay printed.
        # The header, 0004 (over two lines) and 0003.
        self.assertEqual(run.stdout.count("\n"), 4, run.stdout)
        run = run_cli(["audit", "show", "0190f2c4-0000-7000-8000-000000000002", "--db-path", self.db])
        self.assertEqual(run.stderr, "✗ database error: column 2 `title` holds BLOB, expected TEXT\n")
        sqlite3(self.db, "UPDATE sessions SET requester_pid = 'x' WHERE request_id LIKE '%0001';")
        run = run_cli(["audit", "show", "0190f2c4-0000-7000-8000-000000000001", "--db-path", self.db])
        self.assertEqual(run.stderr,
                         "✗ database error: column 8 `requester_pid` holds TEXT, expected INTEGER\n")
        # A TEXT column turns a number into text, so a BLOB is what breaks the key list.
        sqlite3(self.db, "UPDATE signing_keys SET name = X'00' WHERE id LIKE '%a003';")
        run = run_cli(["keys", "list", "--db-path", self.db])
        self.assertEqual((run.status, run.stdout, run.stderr),
                         (1, "", "✗ column 3 `name` holds BLOB, expected TEXT\n"))

    def test_closed_reader_ends_the_export_with_an_error_status(self):
        sqlite3(self.db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                         "INSERT INTO sessions SELECT printf('r%06d', i), 'Sudo', 'title', 'Resolved', "
                         "'2023-01-01', NULL, NULL, NULL, 1, 1, '', '{}' FROM n;")
        proc = subprocess.Popen([cli_binary(), "audit", "export", "--db-path", self.db],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.readline()
        proc.stdout.close()
        err = proc.stderr.read().decode()
        proc.stderr.close()
        self.assertEqual(proc.wait(60), 1, err)
        self.assertEqual(err, "✗ failed printing to stdout: Broken pipe\n")


if __name__ == "__main__":
    unittest.main()
