"""End-to-end checks of the built karvel-git-gpg with real git and GnuPG.

Run from this folder: KARVEL_GIT_GPG=<binary> /usr/bin/python3 -m unittest -v test_git_gpg
gpg makes a throw-away Ed25519 key; the stand-in daemon signs as the "phone" with that key's
seed, and stock git and gpg verify what karvel-git-gpg wrote.
"""

import base64
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness
from gnupg_home import GnupgHome
from harness import Standin

HERE = os.path.dirname(os.path.abspath(__file__))


def binary():
    path = os.environ.get("KARVEL_GIT_GPG")
    if not path:
        path = os.path.join(harness.SOURCE_DIR, "build", "src", "apps", "karvel-git-gpg",
                            "karvel-git-gpg")
    return path if os.access(path, os.X_OK) else None


BINARY = binary()
MISSING = [p for p in ("git", "gpg", "gpgconf") if not shutil.which(p)]


def toml_text(value):
    escaped = value.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + "".join(f"\\u{ord(c):04x}" if ord(c) < 0x20 else c for c in escaped) + '"'


@unittest.skipIf(BINARY is None, "karvel-git-gpg is not built (set KARVEL_GIT_GPG)")
@unittest.skipIf(MISSING, f"not installed: {MISSING}")
class GitGpgCase(unittest.TestCase):
    """One GnuPG key for the class; a fresh folder, repository and daemon for each test."""

    @classmethod
    def setUpClass(cls):
        cls._home_dir = tempfile.TemporaryDirectory(prefix="karvel-gpg-")
        cls.gnupg = GnupgHome(cls._home_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.gnupg.stop()
        cls._home_dir.cleanup()

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="karvel-bb-")
        self.dir = self._tmp.name
        self.daemon = None
        self.repo = os.path.join(self.dir, "repo")
        os.mkdir(self.repo)
        self.env = dict(os.environ, GNUPGHOME=self.gnupg.path, HOME=self.dir,
                        GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, LC_ALL="C",
                        GIT_AUTHOR_NAME="A U Thor", GIT_AUTHOR_EMAIL="author@example.org",
                        GIT_COMMITTER_NAME="C O Mitter", GIT_COMMITTER_EMAIL="c@example.org")
        self.env.pop("KARVEL_GIT_GPG_CONFIG", None)
        self.git("init", "-q", "-b", "main")

    def tearDown(self):
        if self.daemon:
            self.daemon.stop()
        self._tmp.cleanup()

    # -- helpers -------------------------------------------------------------------------

    def start_daemon(self, mode="phone-sign", *options):
        self.daemon = Standin(self.dir, "--phone-seed", self.gnupg.seed.hex(), *options,
                              mode=mode)
        return self.daemon

    def configure(self, socket_path=None, hash_algo="sha512", real_gpg="gpg", extra=""):
        if socket_path is None:
            socket_path = self.daemon.path
        path = os.path.join(self.dir, "git-gpg.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write("[git_shim]\n"
                    f"karveld_socket = {toml_text(socket_path)}\n"
                    f"real_gpg = {toml_text(real_gpg)}\n"
                    f"pubkey_ed25519 = {toml_text(self.gnupg.pubkey_b64)}\n"
                    f"fingerprint = {toml_text(self.gnupg.fingerprint)}\n"
                    f"hash_algo = {toml_text(hash_algo)}\n" + extra)
        self.env["KARVEL_GIT_GPG_CONFIG"] = path
        return path

    def git(self, *args, check=True, input=None):
        proc = subprocess.run(["git", "-c", f"gpg.program={BINARY}",
                               "-c", f"user.signingkey={self.gnupg.fingerprint}", *args],
                              cwd=self.repo, env=self.env, capture_output=True, text=True,
                              input=input, timeout=120)
        if check and proc.returncode != 0:
            self.fail(f"git {' '.join(args)} failed ({proc.returncode}): {proc.stderr}")
        return proc

    def shim(self, *args, input=b""):
        """karvel-git-gpg called directly as git calls it; (status, stdout, stderr)."""
        proc = subprocess.run([BINARY, *args], cwd=self.repo, env=self.env, input=input,
                              capture_output=True, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")

    def commit(self, name, message, sign=True):
        with open(os.path.join(self.repo, name), "w", encoding="utf-8") as f:
            f.write(name + "\n")
        self.git("add", name)
        return self.git("commit", "-q", *(["-S"] if sign else []), "-m", message, check=False)

    def signature_of(self, rev):
        """(the armoured signature, the data it signs) of a signed commit."""
        raw = self.git("cat-file", "commit", rev).stdout
        lines, sig, unsigned, in_sig = raw.split("\n"), [], [], False
        for line in lines:
            if line.startswith("gpgsig "):
                in_sig = True
                sig.append(line[len("gpgsig "):])
            elif in_sig and line.startswith(" "):
                sig.append(line[1:])
            else:
                in_sig = False
                unsigned.append(line)
        return "\n".join(sig) + "\n", "\n".join(unsigned)

    def list_packets(self, armoured):
        return self.gnupg.gpg("--list-packets", input=armoured.encode())

    def assert_packet(self, armoured, digest_algo):
        packets = self.list_packets(armoured)
        self.assertIn(":signature packet: algo 22,", packets)
        self.assertIn("version 4,", packets)
        self.assertIn(f"digest algo {digest_algo},", packets)
        self.assertIn(f"issuer fpr v4 {self.gnupg.fingerprint}", packets)

    def requests(self):
        return [e["record"] for e in self.daemon.approval_requests()]


class SigningTest(GitGpgCase):

    def test_signed_commits_and_tag_verify_with_stock_git_and_gpg(self):
        self.start_daemon()
        self.configure()
        self.assertEqual(self.commit("a.txt", "First commit").returncode, 0)
        second = self.commit("b.txt", "Second commit\n\nWith a body\nof two lines.")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.git("tag", "-s", "-m", "Release one", "v1")

        verify = self.git("verify-commit", "HEAD")
        self.assertIn(f'Good signature from "{"Karvel Test Signer"}', verify.stderr)
        self.assertIn('Good signature', self.git("verify-commit", "HEAD~1").stderr)
        self.assertIn('Good signature', self.git("verify-tag", "v1").stderr)
        log = self.git("log", "--format=%G? %GF", "-n", "2").stdout.split("\n")
        self.assertEqual(log[:2], [f"G {self.gnupg.fingerprint}"] * 2)

        armoured, signed_data = self.signature_of("HEAD")
        self.assert_packet(armoured, 10)

        requests = self.requests()
        self.assertEqual(len(requests), 3)
        self.assertEqual({r["category"] for r in requests}, {"RemoteSign"})
        head = self.git("rev-parse", "HEAD", "HEAD~1").stdout.split()
        commit = requests[1]
        self.assertEqual(commit["title"], "Sign git commit")
        self.assertEqual(commit["body"], f"Key: {self.gnupg.fingerprint}\nCommit: Second commit")
        self.assertEqual(commit["sign_payload"]["payload_type"], "openpgp-digest")
        self.assertEqual(commit["required_key_ref"]["public_material"],
                         {"kind": "Raw", "bytes_b64": self.gnupg.pubkey_b64})
        intent = commit["intent"]
        self.assertEqual(intent["kind"], "GitCommit")
        self.assertEqual(intent["key_fingerprint"], self.gnupg.fingerprint)
        self.assertEqual(intent["repo_path"], os.path.realpath(self.repo))
        self.assertEqual(intent["parents"], [head[1]])
        self.assertEqual(intent["commit_summary"], "Second commit")
        self.assertEqual(intent["commit_body"], "With a body\nof two lines.")
        self.assertEqual(base64.b64decode(intent["commit_hash_preimage_b64"]).decode(),
                         signed_data)
        self.assertEqual(requests[0]["intent"]["parents"], [])

        tag = requests[2]
        self.assertEqual(tag["title"], "Sign git tag")
        self.assertEqual(tag["intent"]["kind"], "GitTag")
        self.assertEqual(tag["intent"]["tag_name"], "v1")
        self.assertEqual(tag["intent"]["target_commit"], head[0])
        self.assertEqual(tag["intent"]["tag_message"], "Release one\n")
        for event in self.daemon.log("frame"):
            self.assertEqual(event.get("problems", []), [], event)

    def test_sha256_digest(self):
        self.start_daemon()
        self.configure(hash_algo="SHA256", extra='label = "phone key"\n')
        self.assertEqual(self.commit("a.txt", "Hashed with SHA-256").returncode, 0)
        self.assertIn("Good signature", self.git("verify-commit", "HEAD").stderr)
        self.assert_packet(self.signature_of("HEAD")[0], 8)
        request = self.requests()[0]
        self.assertEqual(request["body"], "Key: phone key\nCommit: Hashed with SHA-256")
        self.assertEqual(request["required_key_ref"]["hint"], "phone key")

    def test_direct_call_writes_armour_and_status_line(self):
        self.start_daemon()
        self.configure()
        status, out, err = self.shim("--status-fd=2", "-bsau", self.gnupg.fingerprint,
                                     input=b"opaque bytes\n")
        self.assertEqual(status, 0, err)
        text = out.decode()
        self.assertTrue(text.startswith("-----BEGIN PGP SIGNATURE-----\n\n"), text)
        self.assertTrue(text.endswith("-----END PGP SIGNATURE-----\n"), text)
        self.assertRegex(err, r"^\[GNUPG:\] SIG_CREATED D 22 10 00 \d+ "
                         + self.gnupg.fingerprint + "\n$")
        request = self.requests()[0]
        self.assertEqual(request["intent"], {
            "kind": "Generic", "title": "Sign OpenPGP data",
            "body": f"Key: {self.gnupg.fingerprint}\nPurpose: OpenPGP detached signature"})
        data = os.path.join(self.dir, "data")
        with open(data, "wb") as f:
            f.write(b"opaque bytes\n")
        sig = os.path.join(self.dir, "data.asc")
        with open(sig, "wb") as f:
            f.write(out)
        verify = subprocess.run(["gpg", "--verify", sig, data], env=self.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(verify.returncode, 0, verify.stderr)


class RefusalTest(GitGpgCase):

    def refused(self, expected, mode=None, *options, socket_path=None):
        if mode:
            self.start_daemon(mode, *options)
        self.configure(socket_path=socket_path)
        failed = self.commit("a.txt", "Refused")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("gpg failed to sign the data", failed.stderr)
        self.assertNotIn("HEAD", self.git("rev-parse", "--verify", "-q", "HEAD",
                                          check=False).stdout)

        status, out, err = self.shim("--status-fd=2", "-bsau", self.gnupg.fingerprint,
                                     input=b"tree x\n\nmsg\n")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, f"karvel-git-gpg: {expected}\n")

    def test_denied(self):
        self.refused("signing denied", "deny")

    def test_timed_out(self):
        self.refused("signing request timed out", "timeout")

    def test_daemon_absent(self):
        absent = os.path.join(self.dir, "absent.sock")
        self.refused(f"cannot reach karveld at {absent}: connection refused or socket not found",
                     socket_path=absent)

    def test_daemon_that_never_accepts(self):
        busy = os.path.join(self.dir, "busy.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(busy)
        listener.listen(0)
        queued = []
        while True:  # fill the backlog; nobody ever accepts
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(client.close)
            client.setblocking(False)
            try:
                client.connect(busy)
            except BlockingIOError:
                break
            queued.append(client)
            self.assertLess(len(queued), 64)
        self.configure(socket_path=busy)
        try:
            proc = subprocess.run([BINARY, "-bsau", self.gnupg.fingerprint], cwd=self.repo,
                                  env=self.env, input=b"tree x\n\nmsg\n", capture_output=True,
                                  timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("karvel-git-gpg kept waiting for a daemon that never accepts")
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertEqual(proc.stderr.decode(), f"karvel-git-gpg: cannot reach karveld at {busy}: "
                                               "connection refused or socket not found\n")

    def test_configuration_others_could_write_is_not_used(self):
        self.start_daemon()
        config = self.configure()
        load_failure = (f"karvel-git-gpg: failed to load config {config}: failed to read config "
                        f"file {config}: must be owned by the user or root and not writable by "
                        "group or others\n")
        no_config = ("karvel-git-gpg: signing requested but no valid config "
                     "($KARVEL_GIT_GPG_CONFIG)\n")
        cases = [(0o620, False), (0o602, False), (0o666, False), (0o600, True), (0o644, True)]
        if os.geteuid() == 0:
            cases.append((0o644, False, 65534))
        for mode, used, *owner in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                os.chown(config, owner[0] if owner else os.geteuid(), -1)
                os.chmod(config, mode)
                status, out, err = self.shim("-bsau", self.gnupg.fingerprint, input=b"data")
                if used:
                    self.assertEqual(status, 0, err)
                    self.assertIn(b"-----BEGIN PGP SIGNATURE-----", out)
                else:
                    self.assertEqual((status, out, err), (1, b"", load_failure + no_config))
        self.assertEqual(len(self.requests()), 2)

    def test_signature_that_does_not_verify(self):
        self.refused("returned signature did not verify against the key and digest",
                     "phone-sign-bad")

    def test_signature_from_another_key(self):
        self.refused("returned signature did not verify against the key and digest",
                     "phone-sign", "--phone-sig", "other-key")

    def test_closed_stdout(self):
        # The daemon socket must not take the free descriptor 1 and receive the signature.
        self.start_daemon()
        self.configure()
        proc = subprocess.run([BINARY, "--status-fd=2", "-bsau", self.gnupg.fingerprint],
                              cwd=self.repo, env=self.env, input=b"data", stdout=None,
                              stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1),
                              timeout=60)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), "karvel-git-gpg: failed to write signature: "
                                               "Bad file descriptor (os error 9)\n")
        self.assertEqual(len(self.requests()), 1)

    def test_signing_without_configuration(self):
        status, out, err = self.shim("-bsau", "KEY", input=b"data")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err, "karvel-git-gpg: signing requested but no valid config "
                              "($KARVEL_GIT_GPG_CONFIG)\n")


class PassThroughTest(GitGpgCase):

    def test_version_and_verify_reach_the_real_gpg(self):
        self.start_daemon()
        self.configure()
        real = subprocess.run(["gpg", "--version"], env=self.env, capture_output=True,
                              timeout=60)
        self.assertEqual(self.shim("--version")[:2], (0, real.stdout))
        self.assertEqual(self.commit("a.txt", "Signed").returncode, 0)
        armoured, data = self.signature_of("HEAD")
        sig = os.path.join(self.dir, "c.asc")
        with open(sig, "w", encoding="utf-8") as f:
            f.write(armoured)
        status, _, err = self.shim("--status-fd=1", "--verify", sig, "-", input=data.encode())
        self.assertEqual(status, 0, err)
        self.assertIn("Good signature", err)
        # The daemon is asked only for signatures.
        self.assertEqual(len(self.requests()), 1)

    def test_without_configuration_or_with_a_broken_one_runs_gpg(self):
        real = subprocess.run(["gpg", "--version"], env=self.env, capture_output=True,
                              timeout=60).stdout
        self.assertEqual(self.shim("--version"), (0, real, ""))
        broken = os.path.join(self.dir, "broken.toml")
        with open(broken, "w", encoding="utf-8") as f:
            f.write("[git_shim]\n")
        self.env["KARVEL_GIT_GPG_CONFIG"] = broken
        status, out, err = self.shim("--version")
        self.assertEqual((status, out), (0, real))
        self.assertTrue(err.startswith(f"karvel-git-gpg: failed to load config {broken}: "
                                       "failed to parse config: "), err)

    def test_the_real_gpg_replaces_the_process(self):
        script = os.path.join(self.dir, "fake-gpg")
        with open(script, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\necho "pid=$$"\nfor a in "$0" "$@"; do echo "arg=$a"; done\n'
                    'grep "^SigIgn:" /proc/$$/status\ncat\nexit 7\n')
        os.chmod(script, 0o755)
        self.configure(socket_path="/unused", real_gpg=script)
        args = ["--verify", "two words", "", "-bsau"]  # -bsau after --verify: not signing
        proc = subprocess.Popen([BINARY, *args], cwd=self.repo, env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate(b"stdin reaches gpg untouched\n", timeout=60)
        self.assertEqual((proc.returncode, err), (7, b""))
        lines = out.decode().split("\n")
        self.assertEqual(lines[0], f"pid={proc.pid}")  # the same process, not a child
        self.assertEqual(lines[1:6], [f"arg={script}"] + [f"arg={a}" for a in args])
        ignored = int(lines[6].split()[1], 16)
        self.assertEqual(ignored & (1 << (13 - 1)), 0, "SIGPIPE is back at its default")
        self.assertEqual(lines[7], "stdin reaches gpg untouched")

    def test_real_gpg_that_cannot_run(self):
        cases = [("/nonexistent/gpg", '"/nonexistent/gpg": No such file or directory (os error 2)'),
                 ("", '"": No such file or directory (os error 2)'),
                 ("no-such-gpg-program", '"no-such-gpg-program": No such file or directory '
                                         "(os error 2)"),
                 ("/usr/bin/gpg\0", '"/usr/bin/gpg\\0": nul byte found in provided data'),
                 ("/dev/null", '"/dev/null": Permission denied (os error 13)')]
        for program, reason in cases:
            with self.subTest(program=program):
                self.configure(socket_path="/unused", real_gpg=program)
                self.assertEqual(self.shim("--version"),
                                 (127, b"", f"karvel-git-gpg: failed to exec real gpg {reason}\n"))

    def test_real_gpg_that_is_this_program_is_refused(self):
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        os.symlink(BINARY, os.path.join(bin_dir, "gpg"))
        self.env["PATH"] = bin_dir + os.pathsep + self.env.get("PATH", "")
        for program in ("gpg", BINARY, os.path.join(bin_dir, "gpg")):
            with self.subTest(program=program):
                self.configure(socket_path="/unused", real_gpg=program)
                status, out, err = self.shim("--version")
                self.assertEqual((status, out), (127, b""))
                self.assertTrue(err.startswith("karvel-git-gpg: failed to exec real gpg "
                                               f'"{program}": '), err)
                self.assertIn("is karvel-git-gpg itself", err)
                self.assertEqual(err.count("\n"), 1)
        # Without a configuration, "gpg" is looked up the same way.
        del self.env["KARVEL_GIT_GPG_CONFIG"]
        status, _, err = self.shim("--version")
        self.assertEqual(status, 127)
        self.assertIn("is karvel-git-gpg itself", err)


if __name__ == "__main__":
    unittest.main()
