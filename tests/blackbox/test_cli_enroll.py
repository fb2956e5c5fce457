"""karvel-cli's trusted local decisions, phone enrollment and FIDO2 enrollment as processes.

approve/deny run under a pseudo-terminal (standard input and output) against the stand-in
daemon; pair device writes into a daemon database the test makes with sqlite3, and its QR
code is turned back into an image and read with zbarimg; fido2 enroll runs with the real
libfido2 on a machine without an authenticator.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import nacl.bindings
import nacl.signing

from cli_run import cli_binary, golden, normalise, run_cli, run_interactive
from harness import Standin

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.dont_write_bytecode = True
from standin.canonical import canonical_json_text, isoform_envelope  # noqa: E402

HOST_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
REQUEST_ID = "0190b6c4-5e2a-7c3d-8e4f-0123456789ab"
PLAIN_ID = "0190b6c4-5e2a-7c3d-8e4f-00000000beef"
CHALLENGE = "Y2hhbGxlbmdlLWZvci10aGUtbG9jYWwtZGVjaXNpb24"


def harness_context(command):
    approval = {
        "semantic_version": 1, "scope": "one_tool_call", "host_key_ed25519": HOST_PUBLIC,
        "host_petname": "build-box", "harness": "claude", "session_id": "sess-1",
        "origin": {"kind": "cli"}, "tool_use_id": "toolu_1", "cwd": "/srv/work",
        "tool_name": "Bash", "tool_input": {"command": command}, "route": "local",
        "urgency": "urgent", "agent_reason": "clean up", "independent_analysis": None,
    }
    envelope = isoform_envelope("karvel.harness.approval", 1, canonical_json_text(approval))
    digest = hashlib.sha256(envelope).hexdigest()
    return {"karvel.harness.v1": approval, "karvel.harness.sha256": digest,
            "karvel.harness.isoform": base64.b64encode(envelope).decode()}, digest


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
class LocalDecisions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-cli-local-")
        context, self.digest = harness_context("rm -rf /tmp/x \x1b[31m && echo ünï")
        fixture = {"sessions": [
            {"request_id": REQUEST_ID, "category": "AgentTool", "title": "Bash",
             "context": context, "challenge": CHALLENGE,
             "expires_at": "2026-12-13T10:05:00.250Z"},
            {"request_id": PLAIN_ID, "title": "no harness", "challenge": "c"}]}
        self.inbox = os.path.join(self.dir, "inbox.json")
        with open(self.inbox, "w", encoding="utf-8") as f:
            json.dump(fixture, f)
        self.standin = Standin(self.dir, "--inbox", self.inbox)

    def tearDown(self):
        self.standin.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def decide(self, verb, answer, request_id=REQUEST_ID):
        return run_interactive(["--socket", self.standin.path, verb, request_id],
                               "to decide: ", answer)

    def decisions(self):
        return [e["record"] for e in self.standin.log("frame") if e["name"] == "LocalDecision"]

    def test_typed_confirmation_sends_the_bound_decision(self):
        run = self.decide("approve", f"  approve {self.digest[:12]} \n")
        self.assertEqual(run.status, 0, run.stderr)
        golden(self, "approve.tty", normalise(run.text(), self.dir))
        self.assertEqual(self.decisions(), [{"request_id": REQUEST_ID, "challenge": CHALLENGE,
                                             "execution_digest": self.digest,
                                             "decision": "Approved"}])
        # The tool input reaches the screen escaped: no raw ESC, no raw non-ASCII.
        self.assertNotIn("\x1b", run.stdout)
        self.assertIn("\\\\u001b[31m", run.stdout)
        self.assertIn("\\u{fc}n\\u{ef}", run.stdout)

        run = self.decide("deny", f"deny {self.digest[:12]}\n")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(self.decisions()[-1]["decision"], "Denied")

    def test_daemon_refusals(self):
        for how, message in (
                ("refuse", "protocol error: local decision rejected (binding, deadline, "
                           "authorization or already resolved)"),
                ("wrong-ack", "protocol error: local decision ACK mismatch")):
            daemon = Standin(self.dir, "--inbox", self.inbox, "--local-decision", how, name=how)
            try:
                run = run_interactive(["--socket", daemon.path, "approve", REQUEST_ID],
                                      "to decide: ", f"approve {self.digest[:12]}\n")
            finally:
                daemon.stop()
            self.assertEqual(run.status, 1, how)
            self.assertEqual(run.stderr, f"\x1b[31m✗\x1b[0m {message}\n")

    def test_refused_confirmations_send_nothing(self):
        for verb, answer in (("approve", f"APPROVE {self.digest[:12]}\n"),
                             ("approve", f"deny {self.digest[:12]}\n"),
                             ("deny", f"deny {self.digest[:11]}\n"),
                             ("approve", "\n"),
                             ("approve", "\x04")):
            run = self.decide(verb, answer)
            self.assertEqual(run.status, 1, answer)
            self.assertEqual(run.stderr, "\x1b[31m✗\x1b[0m decision cancelled\n")
        self.assertEqual(self.decisions(), [])

    def test_not_a_terminal_never_connects(self):
        run = run_cli(["--socket", self.standin.path, "approve", REQUEST_ID])
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr, "✗ local decisions require an interactive trusted terminal\n")
        self.assertEqual(self.standin.log("open"), [])

    def test_requests_that_cannot_be_decided_here(self):
        for request_id, message in ((PLAIN_ID, "not a canonical harness request"),
                                    ("0190b6c4-5e2a-7c3d-8e4f-000000000000",
                                     "request is not locally pending")):
            run = self.decide("approve", "x\n", request_id)
            self.assertEqual(run.status, 1)
            self.assertEqual(run.stderr, f"\x1b[31m✗\x1b[0m {message}\n")
        self.assertEqual(self.decisions(), [])


def make_db(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE enrollment_secrets (id INTEGER PRIMARY KEY, secret_hash TEXT "
                   "NOT NULL, created_at TEXT NOT NULL, expires_at TEXT NOT NULL, used INTEGER "
                   "NOT NULL, device_name TEXT NOT NULL, selector TEXT NOT NULL, secret TEXT "
                   "NOT NULL)")


def rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT secret_hash, created_at, expires_at, used, device_name, "
                          "selector, secret FROM enrollment_secrets ORDER BY id").fetchall()


def qr_text_to_pgm(lines, path, scale=6):
    """The half-block drawing as a grey image: each character is two modules."""
    modules = []
    for line in lines:
        upper = [c in "█▀" for c in line]
        lower = [c in "█▄" for c in line]
        modules += [upper, lower]
    width = max(len(row) for row in modules)
    with open(path, "wb") as f:
        f.write(f"P5 {width * scale} {len(modules) * scale} 255\n".encode())
        for row in modules:
            pixels = bytes(0 if dark else 255 for dark in row for _ in range(scale))
            pixels += bytes([255]) * ((width - len(row)) * scale)
            f.write(pixels * scale)


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
class PairDevice(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-cli-pair-")
        self.db = os.path.join(self.dir, "daemon.db")
        make_db(self.db)
        self.identity = os.path.join(self.dir, "relay.key")
        self.seed, self.xsecret = bytes(range(32)), bytes(range(100, 132))
        with open(self.identity, "wb") as f:
            f.write(self.seed + self.xsecret)
        self.config = os.path.join(self.dir, "karveld.toml")
        self.write_config(f"""
[daemon]
name = "lab box"
[daemon.http]
public_url = "https://karvel.example:8443"
[database]
path = "{self.db}"
[notify.backends.ntfy]
url = "https://ntfy.example/"
topic = "karvel-ops"
[relay]
identity_key_path = "{self.identity}"
reflector_url = ""
""")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_config(self, text):
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(text)

    def pair(self, *args, terminal=False):
        return run_cli(["pair", "device", "--config", self.config, *args], terminal=terminal)

    def test_enrolls_and_prints_the_uris_and_the_qr(self):
        run = self.pair("--name", "tab & co", "--ttl", "900", "--link-host", "go.example//")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        (row,) = rows(self.db)
        secret_hash, created_at, expires_at, used, name, selector, secret = row
        self.assertRegex(secret, r"^[0-9a-f]{64}$")
        self.assertEqual(secret_hash, hashlib.sha256(secret.encode()).hexdigest())
        self.assertEqual(selector,
                         hashlib.sha256(b"karvel-enroll-selector-v1" + secret.encode()).hexdigest())
        self.assertEqual((used, name), (0, "tab & co"))
        self.assertTrue(created_at.endswith("+00:00") and expires_at.endswith("+00:00"))
        import datetime
        delta = (datetime.datetime.fromisoformat(expires_at)
                 - datetime.datetime.fromisoformat(created_at))
        self.assertEqual(delta, datetime.timedelta(seconds=900))

        ed = base64.b64encode(nacl.signing.SigningKey(self.seed).verify_key.encode()).decode()
        x = base64.b64encode(nacl.bindings.crypto_scalarmult_base(self.xsecret)).decode()
        from urllib.parse import urlencode
        invite = "karvel://invite?" + urlencode({"r": "https://karvel.example:8443", "s": secret})
        long_form = "karvel://enroll?" + urlencode([
            ("url", "https://karvel.example:8443"), ("secret", secret),
            ("ntfy_server", "https://ntfy.example/"), ("ntfy_topic", "karvel-ops"),
            ("daemon_ed25519_pubkey", ed), ("daemon_x25519_pubkey", x),
            ("connection_name", "lab box")])
        self.assertIn(f"\n  {invite}\n", run.stdout)
        self.assertIn(f"\n  {long_form}\n", run.stdout)
        self.assertIn("\n  https://go.example/i/", run.stdout)

        # The QR drawing read back by a real decoder is the invite URI.
        lines = run.stdout.split("\n")
        start = lines.index("  valid for  : 900s") + 2
        end = lines.index("Scan the QR with the karvel app, or paste this URI into manual pairing:")
        image = os.path.join(self.dir, "qr.pgm")
        qr_text_to_pgm(lines[start:end], image)
        decoded = subprocess.run(["zbarimg", "--raw", "-q", image], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(decoded.stdout.strip(), invite, decoded.stderr)

        shown_stdout = "\n".join(lines[:start] + ["<QR>"] + lines[end:])
        shown = f"status: {run.status}\n--- stdout\n{shown_stdout}--- stderr\n{run.stderr}"
        shown = re.sub(r"/i/[A-Za-z0-9_-]+", "/i/<OFFER>", shown.replace(secret, "<SECRET>"))
        golden(self, "pair-device.pipe", normalise(shown, self.dir))

        # A second run mints another secret.
        self.assertEqual(self.pair("--no-qr").status, 0)
        self.assertEqual(len({r[6] for r in rows(self.db)}), 2)

    def test_no_qr_and_a_terminal(self):
        run = self.pair("--no-qr", "--url", "https://override.example", terminal=True)
        self.assertEqual(run.status, 0, run.stderr)
        secret = rows(self.db)[0][6]
        golden(self, "pair-device-no-qr.tty", normalise(run.text().replace(secret, "<SECRET>"),
                                                        self.dir))

    def test_failures_insert_nothing(self):
        huge = self.pair("--ttl", "18446744073709551615")
        self.assertEqual(huge.status, 1)
        self.assertEqual(huge.stderr, "✗ ttl 18446744073709551615s is too large: the secret "
                                      "would expire after 9999-12-31T23:59:59Z\n")
        missing = os.path.join(self.dir, "nowhere.db")
        run = self.pair("--db-path", missing)
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr, f"✗ cannot open database {missing} for writing (is karveld "
                                     "installed and the DB initialised?): unable to open database "
                                     "file\n")
        self.assertFalse(os.path.exists(missing))
        os.unlink(self.identity)
        os.mkdir(self.identity)  # unreadable as a file, even for root
        run = self.pair("--no-qr")
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr,
                         f"✗ cannot read relay identity {self.identity}: Is a directory\n")
        self.assertEqual(rows(self.db), [])

    def test_identity_of_the_wrong_size_is_a_warning(self):
        for size in (63, 65):
            with open(self.identity, "wb") as f:
                f.write(bytes(size))
            run = self.pair("--no-qr")
            self.assertEqual(run.status, 0, run.stderr)
            self.assertIn(f"! daemon relay identity not found at {self.identity} — the phone",
                          run.stderr)
            self.assertNotIn("daemon_ed25519_pubkey", run.stdout)
        self.assertEqual(len(rows(self.db)), 2)

    def test_config_problems(self):
        self.write_config('[daemon.http]\npublic_url = 5\n[database]\npath = "x"\n')
        run = self.pair()
        self.assertEqual(run.stderr, f"✗ no base URL: set [daemon.http].public_url in "
                                     f"{self.config} or pass --url\n")
        self.write_config("[daemon\n")
        run = self.pair()
        self.assertTrue(run.stderr.startswith(f"✗ cannot parse config file {self.config}: "),
                        run.stderr)
        # The parse error keeps its lines; what could change the terminal is escaped.
        self.write_config('[daemon]\nname = "lab\x1b[2J\rbox"\n')
        run = self.pair()
        self.assertEqual(run.status, 1)
        lines = run.stderr.split("\n")
        self.assertEqual(lines[0], f"✗ cannot parse config file {self.config}: "
                                   "TOML parse error at line 2, column 12", run.stderr)
        self.assertEqual(lines[1:4], ["  |", '2 | name = "lab\\u{1b}[2J\\rbox"',
                                      "  |            ^"], run.stderr)
        self.assertTrue(run.stderr.endswith("\n") and len(lines) > 5, run.stderr)

    def test_walletconnect(self):
        run = run_cli(["pair", "walletconnect"])
        self.assertEqual(run.status, 0)
        golden(self, "pair-walletconnect.pipe", run.text())


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
class Fido2Enroll(unittest.TestCase):
    def test_without_an_authenticator(self):
        directory = tempfile.mkdtemp(prefix="karvel-cli-fido2-")
        try:
            store = os.path.join(directory, "creds.json")
            run = run_cli(["fido2", "enroll", "--credentials-path", store, "--user", "alice"])
            self.assertEqual(run.status, 1)
            self.assertEqual(run.stdout, "✓ touch your authenticator to enroll (rp=karvel-local, "
                                         "user=alice)…\n")
            self.assertEqual(run.stderr,
                             "✗ enrollment failed: libfido2: no FIDO device attached\n")
            self.assertFalse(os.path.exists(store))
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
