"""karvel-cli's daemon commands as processes against the stand-in daemon over a real socket.

Each command's output is compared with a golden file twice: with standard output on a pipe
(no colour) and on a pseudo-terminal (glyphs in colour; standard error stays a pipe, so
the "✗" line there carries the colour codes too, as it follows standard output).
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from cli_run import cli_binary, golden, normalise, run_cli
from harness import Standin

HERE = os.path.dirname(os.path.abspath(__file__))
INBOX = os.path.join(HERE, "fixtures", "cli-inbox.json")
REQUEST_ID = "0190b6c4-5e2a-7c3d-8e4f-0123456789ab"
TOKEN = "s3cret-admin-token"


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
class DaemonCommands(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-cli-")
        self.standins = []

    def tearDown(self):
        for standin in self.standins:
            standin.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def standin(self, *options, mode="approve"):
        standin = Standin(self.dir, *options, mode=mode, name=f"k{len(self.standins)}")
        self.standins.append(standin)
        return standin

    def check(self, name, args, env=None, status=None):
        """Runs args in both styles against the golden files; returns the two runs."""
        runs = []
        for style, terminal in (("pipe", False), ("tty", True)):
            run = run_cli(args, terminal=terminal, env=env)
            self.assertGreaterEqual(run.status, 0, f"{name}: killed by a signal")
            if status is not None:
                self.assertEqual(run.status, status, f"{name} ({style}): {run.stderr}")
            golden(self, f"{name}.{style}", normalise(run.text(), self.dir))
            runs.append(run)
        return runs

    def frames(self, standin, name):
        return [e["record"] for e in standin.log("frame") if e.get("name") == name]

    def test_status(self):
        up = self.standin()
        self.check("status-up", ["--socket", up.path, "status"], status=0)
        self.check("status-down", ["--socket", os.path.join(self.dir, "none.sock"), "status"],
                   status=0)
        refused = self.standin("--refuse", "ping", "--error-message", "no \x1b[31mpings")
        self.check("status-ping-refused", ["--socket", refused.path, "status"], status=0)
        wrong = self.standin("--ping-nonce", "wrong")
        pipe, _ = self.check("status-ping-nonce", ["--socket", wrong.path, "status"], status=0)
        self.assertIn("protocol error: ping nonce mismatch: sent ", pipe.stdout)

    def test_inbox_and_host(self):
        daemon = self.standin("--inbox", INBOX, "--petname", "build-box")
        pipe, tty = self.check("inbox", ["--socket", daemon.path, "inbox"], status=0)
        # The JSON is the daemon's answer and stays valid; no raw control character is shown.
        inbox = json.loads(pipe.stdout)
        self.assertEqual(inbox["sessions"][0]["title"], "run \x1b[2Jrm -rf /tmp/x\x07")
        self.assertEqual(inbox["sessions"][0]["body"], "café ✓ then \x9b31m C1 and \x7f DEL")
        for run in (pipe, tty):
            self.assertFalse(any(ord(c) < 0x20 and c != "\n" or 0x7f <= ord(c) < 0xa0
                                 for c in run.stdout), run.stdout)
        self.check("host", ["--socket", daemon.path, "host"], status=0)
        self.check("inbox-empty", ["--socket", self.standin().path, "inbox"], status=0)

        refused = self.standin("--refuse", "inbox,host-info")
        self.check("inbox-refused", ["--socket", refused.path, "inbox"], status=1)
        self.check("host-refused", ["--socket", refused.path, "host"], status=1)
        missing = os.path.join(self.dir, "none.sock")
        self.check("host-down", ["--socket", missing, "host"], status=1)

    def test_cancel(self):
        daemon = self.standin("--admin-token", TOKEN)
        env = {"KARVEL_ADMIN_TOKEN": TOKEN}
        runs = self.check("cancel-admin", ["--socket", daemon.path, "cancel", REQUEST_ID,
                                           "--reason", "stale"], env=env, status=0)
        runs += self.check("cancel-unauthorized", ["--socket", daemon.path, "cancel", REQUEST_ID],
                           env={"KARVEL_ADMIN_TOKEN": "wrong"}, status=1)
        runs += self.check("cancel-own", ["--socket", daemon.path, "cancel", "--own", REQUEST_ID],
                           env=env, status=0)
        for run in runs:
            self.assertNotIn(TOKEN, run.stdout + run.stderr)
        admin = self.frames(daemon, "AdminCancel")
        self.assertEqual(admin[0], {"request_id": REQUEST_ID, "admin_token": TOKEN,
                                    "reason": "stale"})
        self.assertEqual(admin[2]["admin_token"], "wrong")
        own = self.frames(daemon, "CancelRequest")
        self.assertEqual(own[0], {"request_id": REQUEST_ID, "reason": None})
        self.check("cancel-down", ["--socket", os.path.join(self.dir, "none.sock"), "cancel",
                                   REQUEST_ID], status=1)
        # A token that is not UTF-8 counts as absent: the cancel goes out without one.
        run = run_cli(["--socket", daemon.path, "cancel", REQUEST_ID],
                      env={"KARVEL_ADMIN_TOKEN": os.fsdecode(b"s3cret\xff")})
        self.assertEqual(run.stderr,
                         "✗ cancel failed: protocol error: Unauthorized: invalid admin token\n")
        self.assertEqual(self.frames(daemon, "AdminCancel")[-1],
                         {"request_id": REQUEST_ID, "admin_token": None, "reason": None})
        # A daemon that answers the cancel itself: the ping then reads that answer.
        acking = self.standin("--refuse", "ping", "--error-code", "Unauthorized")
        run = run_cli(["--socket", acking.path, "cancel", "--own", REQUEST_ID])
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr, "✗ protocol error: Unauthorized: standin refusal\n")

    def test_policy(self):
        rule = self.standin("--policy-action", "Approve", "--policy-rule-id", "allow-\x1bsudo")
        self.check("policy-approve", ["--socket", rule.path, "policy", "test", "Sudo",
                                      "--ctx", "b=x=y", "--ctx", "a=1", "--ctx", "a=2",
                                      "--ctx", "=empty", "--ctx", "quote=\"q\""], status=0)
        self.assertEqual(self.frames(rule, "PolicyQuery")[0],
                         {"category": "Sudo", "context": {"": "empty", "a": "2", "b": "x=y",
                                                          "quote": "\"q\""}})
        deny = self.standin("--policy-action", "Deny")
        self.check("policy-deny", ["--socket", deny.path, "policy", "test", "SshAuth"], status=0)
        human = self.standin("--refuse", "policy")
        self.check("policy-refused", ["--socket", human.path, "policy", "test", "Manual"],
                   status=1)
        self.check("policy-bad-category", ["--socket", human.path, "policy", "test", "sudo"],
                   status=1)
        self.check("policy-bad-ctx", ["--socket", human.path, "policy", "test", "Sudo", "--ctx",
                                      "novalue"], status=1)
        self.check("policy-down", ["--socket", os.path.join(self.dir, "none.sock"), "policy",
                                   "test", "Sudo", "--ctx", "k=v"], status=1)

    def test_request(self):
        approve = self.standin("--source", '{"Device": {"device_id": "phone-1"}}')
        self.check("request-approved", ["--socket", approve.path, "request", "--title", "deploy",
                                        "--body", "prod", "--category", "Manual"], status=0)
        sent = self.frames(approve, "ApprovalRequest")[0]
        self.assertEqual((sent["category"], sent["title"], sent["body"], sent["timeout_secs"],
                          sent["allow_auto_approve"], sent["context"], sent["requester_pid"]),
                         ("Manual", "deploy", "prod", 120, False, {}, None))
        self.assertEqual(len(sent["challenge"]), 43)

        deny = self.standin(mode="deny")
        self.check("request-denied", ["--socket", deny.path, "request", "--title", "t",
                                      "--wait-until-decided", "--timeout", "0"], status=1)
        sent = self.frames(deny, "ApprovalRequest")[0]
        self.assertEqual(sent["context"], {"karvel.lifetime.v1": "until_decided"})
        self.assertEqual(sent["timeout_secs"], 0)
        timeout = self.standin(mode="timeout")
        self.check("request-timed-out", ["--socket", timeout.path, "request", "--title", "t"],
                   status=1)
        broken = self.standin(mode="wrong-challenge")
        self.check("request-failed", ["--socket", broken.path, "request", "--title", "t"],
                   status=1)
        self.check("request-bad-category", ["--socket", broken.path, "request", "--title", "t",
                                            "--category", "RemoteSign"], status=1)

    def test_list(self):
        daemon = self.standin()
        self.check("list", ["--socket", daemon.path, "list"], status=0)
        self.check("list-pending", ["--socket", daemon.path, "list", "--pending"], status=0)
        refused = self.standin("--refuse", "ping")
        self.check("list-refused", ["--socket", refused.path, "list"], status=1)
        self.assertEqual(self.frames(daemon, "ListSessions"), [])

    def test_command_line_ends(self):
        self.check("no-arguments", [], status=2)
        self.check("usage-error", ["status", "--socket", "/x"], status=2)
        self.check("help", ["help", "policy", "test"], status=0)
        self.check("keys-revoke", ["keys", "revoke", REQUEST_ID.upper()], status=2)

    def test_log_filter(self):
        daemon = self.standin()
        run = run_cli(["--socket", daemon.path, "host"], env={"KARVEL_LOG": "a=loud,,debug"})
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, "ignoring `a=loud`: invalid level `loud`\n")

    def test_closed_reader_gives_an_error_status(self):
        """A reader that has gone away: a failed write and status 1, not SIGPIPE."""
        daemon = self.standin("--inbox", INBOX)
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.run([cli_binary(), "--socket", daemon.path, "inbox"], stdout=write_end,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
        os.close(write_end)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), "✗ failed printing to stdout: Broken pipe\n")


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                     "needs root for a private mount namespace")
class Reload(unittest.TestCase):
    """reload reads /run/karvel/karveld.pid: each run gets a private /run/karvel."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-cli-reload-")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr.decode())

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def reload(self, pid_text):
        with open(os.path.join(self.dir, "karveld.pid"), "w", encoding="utf-8") as f:
            f.write(pid_text)
        script = ('mount --make-rprivate / && mkdir -p /run/karvel && '
                  'mount --bind "$1" /run/karvel && exec "$2" reload')
        return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", self.dir, cli_binary()],
                              capture_output=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_signals_the_daemon(self):
        child = subprocess.Popen([sys.executable, "-c",
                                  "import signal, sys\n"
                                  "signal.signal(signal.SIGHUP, lambda *a: sys.exit(7))\n"
                                  "print('ready', flush=True)\n"
                                  "signal.pause()\n"],
                                 stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(child.stdout.readline().strip(), "ready")
            run = self.reload(f" +{child.pid}\n")
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout.decode(), f"✓ sent SIGHUP to karveld (pid {child.pid})\n")
            self.assertEqual(child.wait(30), 7)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()

    def test_refused_pids_send_nothing(self):
        # Run as its own process group so that a signal to "our" group would show.
        got = []
        old = signal.signal(signal.SIGHUP, lambda *a: got.append("SIGHUP"))
        try:
            for text, want in (
                    ("0\n", "✗ pid file /run/karvel/karveld.pid names PID 0, which is not a "
                            "single process (1 to 2147483647); no signal sent\n"),
                    ("4294967295", "✗ pid file /run/karvel/karveld.pid names PID 4294967295, "
                                   "which is not a single process (1 to 2147483647); no signal "
                                   "sent\n"),
                    ("-5", "✗ pid file /run/karvel/karveld.pid contains invalid PID: \"-5\"\n")):
                run = self.reload(text)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.decode(), want)
                self.assertEqual(run.stdout, b"")
            time.sleep(0.2)
            self.assertEqual(got, [])
        finally:
            signal.signal(signal.SIGHUP, old)

    def test_no_such_process(self):
        child = subprocess.Popen(["true"])
        child.wait()
        run = self.reload(f"{child.pid}\n")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(),
                         f"✗ kill({child.pid}, SIGHUP) failed: No such process\n")


if __name__ == "__main__":
    unittest.main()
