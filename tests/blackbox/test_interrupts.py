"""SIGINT and SIGTERM in the one-shot programs, karvel-cli and karvel-git-gpg, as processes.

Whatever a one-shot program is blocked in (the typed confirmation of approve/deny, a write
to a full pipe, SQLite's wait for a locked database, git's object on standard input), an
interrupt ends it at once by the signal, and nothing reaches the daemon after it.
"""

import fcntl
import json
import os
import pty
import select
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import termios
import time
import unittest

from cli_run import cli_binary, clean_env
from harness import Standin
from test_cli_enroll import CHALLENGE, REQUEST_ID, harness_context
from test_cli_records import SCHEMA
from test_git_gpg import BINARY as GIT_GPG, toml_text

# How long an interrupted program may take to end. The programs end at once; the margin is
# for a loaded machine, and stays below SQLite's 5 s wait for a locked database.
PROMPTLY = 2.5


def default_signals():
    """In the child before exec: SIGINT and SIGTERM as a shell would leave them for a
    foreground command (the test runner may have started with them ignored)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def wait_for_end(proc, timeout):
    """proc's status once it ends within timeout, else None."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


def reap(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(30)


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
class DecisionPrompt(unittest.TestCase):
    """approve/deny on a terminal that is the program's controlling terminal, as a user
    runs it, so that Ctrl-C there interrupts it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-intr-")
        context, self.digest = harness_context("rm -rf /tmp/x")
        inbox = os.path.join(self.dir, "inbox.json")
        with open(inbox, "w", encoding="utf-8") as f:
            json.dump({"sessions": [{"request_id": REQUEST_ID, "category": "AgentTool",
                                     "title": "Bash", "context": context, "challenge": CHALLENGE,
                                     "expires_at": "2026-12-13T10:05:00.250Z"}]}, f)
        self.standin = Standin(self.dir, "--inbox", inbox)

    def tearDown(self):
        self.standin.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, verb):
        """karvel-cli verb on a new session whose controlling terminal is a pseudo-terminal
        reading lines with signals on; (process, master side, the terminal's modes)."""
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        attrs[3] &= ~(termios.ECHO | termios.ECHONL)
        attrs[3] |= termios.ICANON | termios.ISIG
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def on_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            default_signals()

        try:
            proc = subprocess.Popen([cli_binary(), "--socket", self.standin.path, verb, REQUEST_ID],
                                    stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                    env=clean_env(), preexec_fn=on_terminal)
        finally:
            os.close(slave)
        return proc, master, termios.tcgetattr(master)

    def read_until(self, master, text, timeout=30):
        out = b""
        deadline = time.monotonic() + timeout
        while text.encode() not in out and time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
        self.assertIn(text.encode(), out)

    def test_interrupt_at_the_prompt_sends_nothing(self):
        for verb, how, sig in (("approve", "ctrl-c", signal.SIGINT),
                               ("approve", "sigterm", signal.SIGTERM),
                               ("deny", "ctrl-c", signal.SIGINT)):
            with self.subTest(verb=verb, how=how):
                proc, master, modes = self.start(verb)
                try:
                    self.read_until(master, "to decide: ")
                    if how == "ctrl-c":
                        os.write(master, b"\x03")  # the terminal sends SIGINT to the program
                    else:
                        proc.send_signal(sig)
                    status = wait_for_end(proc, PROMPTLY)
                    # The operator then types the phrase anyway: it must reach no one.
                    try:
                        os.write(master, f"{verb} {self.digest[:12]}\n".encode())
                    except OSError:
                        pass
                    if status is None:
                        status = wait_for_end(proc, 30)
                    if status is None:
                        reap(proc)
                    self.assertEqual(status, -sig, proc.stderr.read().decode())
                    self.assertEqual(termios.tcgetattr(master), modes)
                    time.sleep(0.2)
                    self.assertEqual([e for e in self.standin.log("frame")
                                      if e["name"] == "LocalDecision"], [])
                finally:
                    os.close(master)
                    reap(proc)
                    proc.stderr.close()


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
@unittest.skipUnless(shutil.which("sqlite3"), "sqlite3 is not installed")
class Records(unittest.TestCase):
    """keys and audit against a daemon database made with sqlite3."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-intr-db-")
        self.db = os.path.join(self.dir, "audit.db")
        sessions = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                    "i < 100000) INSERT INTO sessions SELECT printf('r%06d', i), 'Sudo', "
                    "'a title of some length', 'Resolved', '2024-05-01T12:00:00+00:00', NULL, "
                    "NULL, NULL, 1, 1, '', '{}' FROM n;")
        subprocess.run(["sqlite3", self.db], input=SCHEMA + sessions, text=True, check=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args, stdout=subprocess.DEVNULL):
        return subprocess.Popen([cli_binary(), *args, "--db-path", self.db], stdout=stdout,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=clean_env(), preexec_fn=default_signals)

    def test_interrupted_export_ends_at_once(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                # Nobody reads past the header: the export blocks on the full pipe.
                proc = self.start("audit", "export", stdout=subprocess.PIPE)
                try:
                    self.assertTrue(proc.stdout.readline().startswith(b"request_id,"))
                    time.sleep(0.3)
                    proc.send_signal(sig)
                    status = wait_for_end(proc, PROMPTLY)
                    if status is None:  # let a program that held the signal finish
                        proc.stdout.read()
                        status = proc.wait(60)
                        self.fail(f"export ran on after {sig.name}; status {status}")
                    self.assertEqual(status, -sig)
                    self.assertEqual(proc.stderr.read(), b"")
                finally:
                    reap(proc)
                    proc.stdout.close()
                    proc.stderr.close()

    def test_interrupt_while_the_database_is_locked(self):
        # Another connection holds the database: the reads wait for it (up to 5 s).
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            for args, sig in ((("keys", "list"), signal.SIGINT),
                              (("audit", "list"), signal.SIGTERM)):
                with self.subTest(command=" ".join(args)):
                    proc = self.start(*args)
                    try:
                        time.sleep(0.5)
                        self.assertIsNone(proc.poll(), "ended before the database was free")
                        proc.send_signal(sig)
                        status = wait_for_end(proc, PROMPTLY)
                        self.assertEqual(status, -sig, "not ended at once by the signal")
                        self.assertEqual(proc.stderr.read(), b"")
                    finally:
                        reap(proc)
                        proc.stderr.close()
        finally:
            holder.execute("ROLLBACK")
            holder.close()


# An Ed25519 key and fingerprint of the right shapes: nothing is signed here.
PUBKEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="
FINGERPRINT = "0123456789ABCDEF0123456789ABCDEF01234567"


@unittest.skipIf(GIT_GPG is None, "karvel-git-gpg is not built (set KARVEL_GIT_GPG)")
class GitSigning(unittest.TestCase):
    """karvel-git-gpg called as git calls it, interrupted while git is still writing the
    object on its standard input."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-intr-gpg-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def configure(self, socket_path):
        path = os.path.join(self.dir, "git-gpg.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write("[git_shim]\n"
                    f"karveld_socket = {toml_text(socket_path)}\n"
                    f"pubkey_ed25519 = {toml_text(PUBKEY)}\n"
                    f"fingerprint = {toml_text(FINGERPRINT)}\n")
        return dict(os.environ, KARVEL_GIT_GPG_CONFIG=path)

    def interrupt_signing(self, env, sig):
        """Starts a signing call, writes half a commit, sends sig, then finishes the object
        and closes standard input; returns (status once sig was sent or None, final status,
        stderr)."""
        proc = subprocess.Popen([GIT_GPG, "--status-fd=2", "-bsau", FINGERPRINT],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir, env=env,
                                preexec_fn=default_signals)
        try:
            proc.stdin.write(b"tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n")
            proc.stdin.flush()
            time.sleep(0.3)
            proc.send_signal(sig)
            early = wait_for_end(proc, PROMPTLY)
            try:
                proc.stdin.write(b"author A <a@example.org> 1700000000 +0000\n"
                                 b"committer A <a@example.org> 1700000000 +0000\n\nwork\n")
                proc.stdin.close()
            except BrokenPipeError:
                pass
            final = early if early is not None else wait_for_end(proc, 30)
            if final is None:
                reap(proc)
            err = proc.stderr.read().decode(errors="replace")
            return early, final, err
        finally:
            reap(proc)
            for stream in (proc.stdout, proc.stderr):
                stream.close()

    def test_interrupt_during_the_object_read_sends_nothing(self):
        standin = Standin(self.dir, "--phone-seed", "11" * 32, mode="phone-sign")
        try:
            env = self.configure(standin.path)
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=sig.name):
                    early, final, err = self.interrupt_signing(env, sig)
                    self.assertEqual((early, final), (-sig, -sig), err)
            time.sleep(0.3)
            self.assertEqual(standin.log("open"), [])
            self.assertEqual(standin.approval_requests(), [])
        finally:
            standin.stop()

    def test_interrupt_without_a_daemon_ends_by_the_signal(self):
        env = self.configure(os.path.join(self.dir, "none.sock"))
        early, final, err = self.interrupt_signing(env, signal.SIGINT)
        self.assertEqual((early, final), (-signal.SIGINT, -signal.SIGINT), err)
        self.assertNotIn("cannot reach karveld", err)


if __name__ == "__main__":
    unittest.main()
