"""End-to-end checks of the built karvel-ssh-agent with real OpenSSH programs.

Run from this folder: KARVEL_SSH_AGENT=<binary> /usr/bin/python3 -m unittest -v test_ssh_agent
Everything listens on Unix sockets in private temporary folders, or on 127.0.0.1.
"""

import base64
import hashlib
import os
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import unittest

import harness
from harness import AgentClient, OpenSshAgent, Proxy, Sshd, Standin

BINARY = harness.proxy_binary()
PHONE_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
MISSING_CLIENT = harness.missing_openssh("ssh", "ssh-add", "ssh-agent", "ssh-keygen")
MISSING_SERVER = harness.missing_openssh("/usr/sbin/sshd")
NO_BACKING = ("no backing agent configured and SSH_AUTH_SOCK is not set, and no remote_keys "
              "are configured; use --backing-agent, set SSH_AUTH_SOCK, or configure remote_keys")


def needs_binary(cls):
    return unittest.skipIf(BINARY is None, "karvel-ssh-agent is not built "
                           "(set KARVEL_SSH_AGENT)")(cls)


def toml_text(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_config(path, socket_path, karveld, backing=None, extra=""):
    lines = ["[ssh_agent]", f"socket_path = {toml_text(socket_path)}",
             f"karveld_socket = {toml_text(karveld)}"]
    if backing:
        lines.append(f"backing_agent = {toml_text(backing)}")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n" + extra)
    return path


def fingerprint_of(pubkey_file):
    return subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", pubkey_file], check=True,
                          capture_output=True, text=True).stdout.split()[1]


class TempDirCase(unittest.TestCase):
    """A private folder and a list of processes stopped after each test."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="karvel-bb-")
        self.dir = self._tmp.name
        self.started = []
        self.addCleanup(self._tmp.cleanup)
        self.addCleanup(self._stop_all)

    def _stop_all(self):
        # A proxy must outlive whatever its clients did, without a sanitizer report.
        broken = [proc.output() for proc in self.started if isinstance(proc, Proxy)
                  and (not proc.alive() or "Sanitizer" in proc.output()
                       or "runtime error:" in proc.output())]
        for proc in reversed(self.started):
            proc.stop()
        self.started.clear()
        if broken:
            self.fail("karvel-ssh-agent stopped or reported a fault:\n" + broken[0][-3000:])

    def track(self, proc):
        self.started.append(proc)
        return proc


# -- start-up ----------------------------------------------------------------------------

@needs_binary
class StartupTests(TempDirCase):
    def run_proxy(self, *args, env=None, timeout=10, cwd=None):
        """(status, stdout, stderr) of a proxy expected to stop on its own."""
        full_env = dict(os.environ, NO_COLOR="1")
        full_env.pop("SSH_AUTH_SOCK", None)
        full_env.pop("KARVEL_LOG", None)
        full_env.update(env or {})
        try:
            done = subprocess.run([BINARY, *args], capture_output=True, text=True, env=full_env,
                                  stdin=subprocess.DEVNULL, timeout=timeout, cwd=cwd)
        except subprocess.TimeoutExpired:
            self.fail(f"karvel-ssh-agent {args} kept running instead of stopping")
        return done.returncode, done.stdout, done.stderr

    def assert_refused(self, args, message, env=None, cwd=None):
        status, out, err = self.run_proxy(*args, env=env, cwd=cwd)
        self.assertEqual(status, 1, out + err)
        lines = [line for line in out.splitlines() if message in line]
        self.assertEqual(len(lines), 1, f"expected one log line with {message!r} in {out!r}")
        self.assertIn("ERROR", lines[0])
        self.assertIn("karvel_ssh_agent", lines[0])
        return out

    def test_refused_configurations(self):
        sock = os.path.join(self.dir, "agent.sock")
        backing = ["--backing-agent", os.path.join(self.dir, "backing.sock")]
        missing = os.path.join(self.dir, "missing.toml")
        no_socket = os.path.join(self.dir, "no-socket.toml")
        with open(no_socket, "w") as f:
            f.write('[ssh_agent]\nbacking_agent = "/x"\n')
        bad_fp = write_config(os.path.join(self.dir, "fp.toml"), sock, "/x",
                              extra='allowed_key_fingerprints = ["SHA256:abc="]\n')
        bad_remote = write_config(os.path.join(self.dir, "remote.toml"), sock, "/x",
                                  extra='[[ssh_agent.remote_keys]]\npubkey = "ssh-ed25519"\n')
        agentauth = write_config(os.path.join(self.dir, "agentauth.toml"), sock, "/x",
                                 extra="agentauth_only = true\nssh_auth_only = true\n")
        cases = [
            ([*backing], "socket_path is required (--socket-path or config file)"),
            (["--socket-path", "", *backing],
             "socket_path is required (--socket-path or config file)"),
            (["-c", missing, "--socket-path", sock, *backing],
             f"failed to load config: failed to read config file {missing}: "),
            # The file must name socket_path even when the command line gives one.
            (["--config", no_socket, "--socket-path", sock],
             "failed to load config: failed to parse config: "),
            (["-c", bad_fp, *backing],
             "invalid signing policy: failed to parse config: invalid allowed SSH fingerprint"),
            (["-c", agentauth, *backing], "invalid signing policy: failed to parse config: "
             "agentauth_only cannot share a login/destination socket"),
            (["-c", bad_remote, *backing], 'invalid remote_keys config: remote key pubkey line '
             'is missing the base64 field: "ssh-ed25519"'),
            (["--socket-path", sock], NO_BACKING),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = self.assert_refused(args, message)
                if no_socket in args:
                    self.assertIn("missing field `socket_path`", out)
                self.assertFalse(os.path.lexists(sock), "no socket may be made")

    def test_backing_agent_that_is_the_proxy_itself_refused(self):
        sock = os.path.join(self.dir, "agent.sock")
        link = os.path.join(self.dir, "link.sock")
        os.symlink(sock, link)

        def stale():
            if os.path.lexists(sock):
                os.unlink(sock)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(sock)
            s.close()

        # (what is there before, proxy options, environment, backing agent named)
        cases = [
            ("nothing", ["--socket-path", sock], {"SSH_AUTH_SOCK": sock}, sock),
            ("stale socket", ["--socket-path", sock], {"SSH_AUTH_SOCK": sock}, sock),
            ("link", ["--socket-path", sock, "--backing-agent", link], {}, link),
            ("relative path", ["--socket-path", "agent.sock"],
             {"SSH_AUTH_SOCK": os.path.join(self.dir, ".", "agent.sock")},
             os.path.join(self.dir, ".", "agent.sock")),
        ]
        for name, args, env, named in cases:
            with self.subTest(name):
                if name == "stale socket":
                    stale()
                shown = "agent.sock" if name == "relative path" else sock
                self.assert_refused(args, f"backing agent {named} is this proxy's own socket "
                                    f"{shown}; point --backing-agent (or SSH_AUTH_SOCK) at "
                                    "another SSH agent", env=env, cwd=self.dir)
                self.assertFalse(os.path.lexists(sock), "the socket is not left behind")

    def test_configuration_others_could_write_refused(self):
        sock = os.path.join(self.dir, "agent.sock")
        config = write_config(os.path.join(self.dir, "c.toml"), sock, "/k")
        refused = (f"failed to load config: failed to read config file {config}: must be owned "
                   "by the user or root and not writable by group or others")
        # A file that was read ends at the missing backing agent instead.
        cases = [(0o600, NO_BACKING), (0o644, NO_BACKING), (0o640, NO_BACKING),
                 (0o620, refused), (0o602, refused), (0o666, refused)]
        if os.geteuid() == 0:
            cases.append((0o644, refused, 65534))
        for mode, message, *owner in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                os.chown(config, owner[0] if owner else os.geteuid(), -1)
                os.chmod(config, mode)
                self.assert_refused(["-c", config], message)
                self.assertFalse(os.path.lexists(sock))

    def test_socket_path_with_a_nul_refused_before_anything_is_touched(self):
        # A stale socket at the path cut at the NUL must survive the refused start.
        stale = os.path.join(self.dir, "agent.sock")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(stale)
        s.close()
        config = os.path.join(self.dir, "c.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f'[ssh_agent]\nsocket_path = "{stale}\\u0000x"\n'
                    f'backing_agent = "{os.path.join(self.dir, "backing.sock")}"\n')
        self.assert_refused(["-c", config], "paths must not contain interior null bytes")
        self.assertTrue(stat.S_ISSOCK(os.lstat(stale).st_mode), "the stale socket was removed")

    def test_empty_ssh_auth_sock_is_no_backing_agent(self):
        sock = os.path.join(self.dir, "agent.sock")
        self.assert_refused(["--socket-path", sock], NO_BACKING, env={"SSH_AUTH_SOCK": ""})

    def test_foreign_paths_left_untouched(self):
        backing = ["--backing-agent", os.path.join(self.dir, "backing.sock")]

        def regular(path):
            with open(path, "w") as f:
                f.write("precious\n")

        def symlink(path):
            os.symlink(os.path.join(self.dir, "elsewhere"), path)

        for name, make in [("file", regular), ("directory", os.mkdir), ("symlink", symlink)]:
            with self.subTest(kind=name):
                path = os.path.join(self.dir, name)
                make(path)
                before = os.lstat(path)
                self.assert_refused(["--socket-path", path, *backing],
                                    f"refusing to replace active or non-socket path {path}")
                after = os.lstat(path)
                self.assertEqual((before.st_mode, before.st_ino, before.st_size),
                                 (after.st_mode, after.st_ino, after.st_size))

    def test_live_socket_is_not_replaced(self):
        path = os.path.join(self.dir, "live.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(4)
        self.assert_refused(["--socket-path", path, "--backing-agent", "/nowhere"],
                            f"refusing to replace active or non-socket path {path}")
        listener.settimeout(2)
        probe, _ = listener.accept()  # the proxy's probe connected ...
        probe.settimeout(2)
        self.assertEqual(probe.recv(1), b"")  # ... and closed without a word
        probe.close()
        self.assertTrue(stat.S_ISSOCK(os.lstat(path).st_mode))
        self.assertTrue(harness.socket_answers(path))

    def test_stale_socket_replaced_with_private_mode(self):
        path = os.path.join(self.dir, "stale.sock")
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(path)
        stale.close()
        os.chmod(path, 0o777)
        proxy = self.track(Proxy(BINARY, self.dir, "--socket-path", path,
                                 "--backing-agent", "/nowhere", "--karveld-socket", "/nowhere",
                                 env={"KARVEL_LOG": ""}))
        info = os.lstat(path)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertTrue(proxy.alive())
        self.assertTrue(harness.socket_answers(path), "a live socket took the stale one's place")
        # With the filter unset the start and listening events (INFO) are not written; the
        # readiness probe's connection may log the unreachable backing agent.
        self.assertNotIn("INFO", proxy.output())

    def test_start_event_with_remote_keys_only(self):
        public = harness.phone_public_key(PHONE_SEED)
        sock = os.path.join(self.dir, "agent.sock")
        config = write_config(os.path.join(self.dir, "c.toml"), sock, "/k",
                              extra="always_require_approval = true\n[[ssh_agent.remote_keys]]\n"
                                    f"pubkey = {toml_text(harness.ed25519_pubkey_line(public))}\n")
        proxy = self.track(Proxy(BINARY, self.dir, "-c", config, env={"KARVEL_LOG": "info"},
                                 socket_path=sock))
        harness.wait_until(lambda: "listening on" in proxy.output(), what="listening event")
        out = proxy.output()
        start = [line for line in out.splitlines() if "karvel-ssh-agent starting" in line]
        self.assertEqual(len(start), 1, out)
        for field in (f"socket_path={sock}", "backing_agent=None", "karveld_socket=/k",
                      "always_require_approval=true", "remote_keys=1"):
            self.assertIn(field, start[0])
        self.assertIn(f"listening on {sock}", out)

    def test_command_line_usage(self):
        cases = [
            (["--no-such-option"], 2),
            (["--config", "a.toml", "--config", "b.toml"], 2),
            (["no-such-command"], 2),
            (["bootstrap-remote", "--pubkey", "ssh-ed25519 AAAA"], 2),
            (["bootstrap-remote", "--host", "h"], 2),
            (["bootstrap-remote", "--host", "h", "--pubkey", "k", "--config", "x.toml"], 2),
            (["--socket-path"], 2),
            (["--help"], 0),
            (["-h"], 0),
            (["bootstrap-remote", "--help"], 0),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                status, out, err = self.run_proxy(*args)
                self.assertEqual(status, expected, out + err)
                if expected == 2:
                    self.assertTrue(err.strip(), "a usage error explains itself on stderr")
                else:
                    self.assertTrue(out.strip(), "help goes to stdout")
        status, out, _ = self.run_proxy("--help")
        self.assertIn("SSH agent proxy requiring karveld approval", out)
        self.assertIn("--socket-path", out)

    def test_run_options_before_bootstrap_remote_touch_nothing(self):
        sock = os.path.join(self.dir, "agent.sock")
        key = harness.ed25519_pubkey_line(harness.phone_public_key(PHONE_SEED), "k")
        status, out, err = self.run_proxy(
            "--socket-path", sock, "-c", os.path.join(self.dir, "missing.toml"),
            "bootstrap-remote", "--host", "box", "--pubkey", key)
        self.assertEqual(status, 0, out + err)
        self.assertIn("box", out)
        self.assertFalse(os.path.lexists(sock))


# -- the proxy in front of ssh-agent -------------------------------------------------------

@needs_binary
@unittest.skipIf(MISSING_CLIENT, f"OpenSSH client programs missing: {MISSING_CLIENT}")
class ProxyTests(TempDirCase):
    @classmethod
    def setUpClass(cls):
        cls._agent_dir = tempfile.TemporaryDirectory(prefix="karvel-bb-agent-")
        cls.agent = OpenSshAgent(cls._agent_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls._agent_dir.cleanup()

    def start(self, mode="approve", *proxy_args, standin=True):
        run = tempfile.mkdtemp(dir=self.dir)
        self.standin = self.track(Standin(run, mode=mode)) if standin else None
        karveld = self.standin.path if standin else os.path.join(run, "absent.sock")
        self.proxy = self.track(Proxy.between(BINARY, run, karveld, self.agent.path,
                                              *proxy_args))
        self.env = dict(os.environ, SSH_AUTH_SOCK=self.proxy.socket_path)
        return self.proxy

    def sign_file(self, timeout=30):
        data = os.path.join(self.dir, "data.txt")
        with open(data, "w") as f:
            f.write("sign me\n")
        if os.path.exists(data + ".sig"):
            os.unlink(data + ".sig")
        done = subprocess.run(["ssh-keygen", "-Y", "sign", "-f", self.agent.pubkey_path,
                               "-n", "file", data], capture_output=True, text=True,
                              env=self.env, stdin=subprocess.DEVNULL, timeout=timeout)
        return done, data

    def verify(self, data):
        signers = os.path.join(self.dir, "allowed_signers")
        with open(signers, "w") as f:
            f.write(f"tester@example {self.agent.pubkey_line}\n")
        with open(data, "rb") as f:
            return subprocess.run(["ssh-keygen", "-Y", "verify", "-f", signers, "-I",
                                   "tester@example", "-n", "file", "-s", data + ".sig"],
                                  stdin=f, capture_output=True, text=True).returncode

    def test_identities_relayed(self):
        self.start()
        listed = subprocess.run(["ssh-add", "-l"], capture_output=True, text=True, env=self.env)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(self.agent.fingerprint, listed.stdout)
        full = subprocess.run(["ssh-add", "-L"], capture_output=True, text=True, env=self.env)
        self.assertEqual(full.stdout.split(), self.agent.pubkey_line.split())
        self.assertEqual(self.standin.approval_requests(), [], "listing asks no approval")

    def test_file_signature_by_decision(self):
        cases = [("approve", True, "Approved"), ("deny", False, "Denied"),
                 ("timeout", False, "TimedOut"), (None, False, None)]
        for mode, signed, decision in cases:
            with self.subTest(mode=mode):
                self._stop_all()
                self.start(mode or "approve", standin=mode is not None)
                done, data = self.sign_file()
                if signed:
                    self.assertEqual(done.returncode, 0, done.stderr + self.proxy.output())
                    self.assertEqual(self.verify(data), 0)
                else:
                    self.assertNotEqual(done.returncode, 0)
                    self.assertFalse(os.path.exists(data + ".sig"))
                out = self.proxy.output()
                if mode is None:
                    self.assertIn("failed to connect to karveld", out)
                    continue
                if decision != "Approved":
                    self.assertRegex(out, f"sign request not approved.*decision=\"?{decision}")
                [frame] = self.standin.approval_requests()
                self.assertEqual(frame["problems"], [])
                self.assertEqual(frame["warnings"], [])
                request = frame["record"]
                self.assertEqual(request["category"], "SshSigning")
                self.assertEqual(request["title"], "Sign SSHSIG data (namespace: file)")
                self.assertEqual(request["body"], f"Key: {self.agent.fingerprint}\n"
                                 "Namespace: file\nHash algorithm: sha512")
                self.assertEqual(request["timeout_secs"], 120)
                self.assertIs(request["allow_auto_approve"], True)
                self.assertNotIn("sign_payload", request)
                self.assertNotIn("required_key_ref", request)
                self.assertEqual(request["intent"]["kind"], "Generic")
                context = request["context"]
                self.assertEqual(context["key_fingerprint"], self.agent.fingerprint)
                self.assertEqual(context["ssh_signing_location"], "backing")
                self.assertEqual(context["ssh_flags"], 0)
                self.assertEqual(len(context["signing_data_hash"]), 64)
                caller = context["karvel.ssh_caller.v1"]
                self.assertEqual(list(caller), ["kind", "command", "source", "reason",
                                                "peer_pid", "operation_id", "provenance"])
                self.assertTrue(caller["source"].endswith("ssh-keygen"), caller)
                self.assertEqual(caller["provenance"], "caller_supplied_display_only")

    def test_approval_flags_from_command_line(self):
        self.start("approve", "--always-require-approval")
        done, _ = self.sign_file()
        self.assertEqual(done.returncode, 0, done.stderr)
        [frame] = self.standin.approval_requests()
        self.assertIs(frame["record"]["allow_auto_approve"], False)

    def test_login_only_agent_refuses_file_signature(self):
        self.start("approve", "--ssh-auth-only")
        done, data = self.sign_file()
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(self.standin.approval_requests(), [])
        self.assertIn("login-only agent rejected non-authentication", self.proxy.output())

    def test_client_killed_while_request_waits(self):
        self.start("hold")
        data = os.path.join(self.dir, "data.txt")
        with open(data, "w") as f:
            f.write("held\n")
        signer = subprocess.Popen(["ssh-keygen", "-Y", "sign", "-f", self.agent.pubkey_path,
                                   "-n", "file", data], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            [frame] = self.standin.wait_log(lambda e: e.get("name") == "ApprovalRequest",
                                            what="held approval request")
            request_id = frame["record"]["request_id"]
            signer.send_signal(signal.SIGKILL)
        finally:
            signer.wait(10)
        closes = self.standin.wait_log(
            lambda e: e["event"] == "close" and request_id in e.get("held", []),
            what="daemon connection closed for the held request")
        self.assertEqual(closes[0]["by"], "peer")
        self.assertFalse(os.path.exists(data + ".sig"))
        # The proxy goes on serving.
        self.standin.set_mode("approve")
        done, _ = self.sign_file()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_client_sending_while_request_waits_ends_wait(self):
        self.start("hold")
        client = AgentClient(self.proxy.socket_path)
        self.addCleanup(client.close)
        client.send(harness.SSH_AGENTC_SIGN_REQUEST,
                    harness.ssh_string(self.agent.key_blob) + harness.ssh_string(b"x" * 32)
                    + struct.pack(">I", 0))
        [frame] = self.standin.wait_log(lambda e: e.get("name") == "ApprovalRequest",
                                        what="held approval request")
        client.send(harness.SSH_AGENTC_REQUEST_IDENTITIES)
        self.assertTrue(client.closed_by_peer(), "the proxy ends the connection unanswered")
        request_id = frame["record"]["request_id"]
        self.standin.wait_log(lambda e: e["event"] == "close" and request_id in e.get("held", []),
                              what="daemon connection closed")

    def test_garbage_on_fresh_connections(self):
        self.start()
        garbage = [
            ("zero length", struct.pack(">I", 0)),
            ("oversize length", struct.pack(">I", 1024 * 1024 + 1) + b"\x0b"),
            ("huge length", b"\xff\xff\xff\xff" + os.urandom(64)),
            ("text", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for name, data in garbage:
            with self.subTest(garbage=name):
                client = AgentClient(self.proxy.socket_path)
                client.sock.sendall(data)
                self.assertTrue(client.closed_by_peer(), "no answer, connection closed")
                client.close()
        for _ in range(20):  # truncated frames and random bytes, then the client leaves
            client = AgentClient(self.proxy.socket_path)
            client.sock.sendall(os.urandom(1 + os.urandom(1)[0] % 64))
            client.close()
        self.assertTrue(self.proxy.alive())
        client = AgentClient(self.proxy.socket_path)
        self.addCleanup(client.close)
        self.assertEqual([blob for blob, _ in client.identities()], [self.agent.key_blob])
        self.assertEqual(self.standin.approval_requests(), [])

    def test_bad_requests_on_one_connection_answered_with_failure(self):
        self.start()
        client = AgentClient(self.proxy.socket_path)
        self.addCleanup(client.close)
        # A sign request that does not parse, one with trailing bytes, and one for an
        # unknown key in an unknown message type: each answered, the connection stays.
        key = harness.ssh_string(self.agent.key_blob)
        for msg_type, payload in [
                (harness.SSH_AGENTC_SIGN_REQUEST, b"\x00\x00\x00\x09abc"),
                (harness.SSH_AGENTC_SIGN_REQUEST,
                 key + harness.ssh_string(b"d") + struct.pack(">I", 0) + b"!"),
                (17, b"\x00\x00\x00\x03abc")]:
            with self.subTest(msg_type=msg_type, payload=payload):
                self.assertEqual(client.request(msg_type, payload),
                                 (harness.SSH_AGENT_FAILURE, b""))
        self.assertEqual(len(client.identities()), 1)
        self.assertEqual(self.standin.approval_requests(), [])
        self.assertIn("failed to parse sign request payload", self.proxy.output())

    def test_raw_sign_request_relays_backing_answer(self):
        self.start()
        client = AgentClient(self.proxy.socket_path)
        self.addCleanup(client.close)
        msg_type, payload = client.sign(self.agent.key_blob, b"raw bytes to sign")
        self.assertEqual(msg_type, harness.SSH_AGENT_SIGN_RESPONSE)
        sig, rest = harness.read_ssh_string(payload, 0)
        self.assertEqual(rest, len(payload))
        self.assertEqual(harness.read_ssh_string(sig, 0)[0], b"ssh-ed25519")
        [frame] = self.standin.approval_requests()
        self.assertEqual(frame["record"]["title"], "Sign SSH data")
        self.assertEqual(frame["record"]["category"], "SshAuth")
        self.assertEqual(frame["record"]["context"]["signing_data_hash"],
                         hashlib.sha256(b"raw bytes to sign").hexdigest())

    def test_sign_requests_in_a_row_on_one_connection(self):
        # A client that waits for each answer before its next request is always answered,
        # however quickly it follows up.
        self.start()
        client = AgentClient(self.proxy.socket_path)
        self.addCleanup(client.close)
        answered = 0
        try:
            for i in range(60):
                msg_type, _ = client.sign(self.agent.key_blob, b"request %d" % i)
                self.assertEqual(msg_type, harness.SSH_AGENT_SIGN_RESPONSE)
                answered += 1
        except (EOFError, ConnectionError) as error:
            self.fail(f"connection dropped after {answered} answered sign requests: {error!r}")
        self.assertEqual(len(self.standin.approval_requests()), 60)

    def test_many_concurrent_clients_list_identities(self):
        self.start()
        clients = [AgentClient(self.proxy.socket_path, timeout=30) for _ in range(200)]
        for client in clients:
            self.addCleanup(client.close)
        results, errors = [None] * len(clients), []
        barrier = threading.Barrier(len(clients))

        def ask(i):
            try:
                barrier.wait(10)
                results[i] = clients[i].identities()
            except Exception as error:  # reported below, with its index
                errors.append((i, repr(error)))

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(clients))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertTrue(all(r == [(self.agent.key_blob, "blackbox-key")] for r in results))


# -- logins to a private sshd --------------------------------------------------------------

@needs_binary
@unittest.skipIf(MISSING_CLIENT + MISSING_SERVER,
                 f"OpenSSH programs missing: {MISSING_CLIENT + MISSING_SERVER}")
class LoginTests(TempDirCase):
    @classmethod
    def setUpClass(cls):
        cls._class_dir = tempfile.TemporaryDirectory(prefix="karvel-bb-sshd-")
        base = cls._class_dir.name
        cls.agent = OpenSshAgent(base)
        cls.phone_line = harness.ed25519_pubkey_line(harness.phone_public_key(PHONE_SEED))
        try:
            cls.sshd = Sshd(base, [cls.agent.pubkey_line, cls.phone_line])
        except Exception:
            cls.agent.stop()
            cls._class_dir.cleanup()
            raise
        cls.host_fingerprint = fingerprint_of(cls.sshd.host_key + ".pub")
        other = os.path.join(base, "other_host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
        with open(other + ".pub") as f:
            cls.other_host_line = " ".join(f.read().split()[:2])

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()
        cls.agent.stop()
        cls._class_dir.cleanup()

    def start(self, extra_config="", backing=True, standin_options=()):
        run = tempfile.mkdtemp(dir=self.dir)
        self.standin = self.track(Standin(run, *standin_options))
        sock = os.path.join(run, "proxy.sock")
        config = write_config(os.path.join(run, "proxy.toml"), sock, self.standin.path,
                              self.agent.path if backing else None, extra_config)
        self.proxy = self.track(Proxy(BINARY, run, "-c", config))
        return self.proxy

    def pin(self, host_line, label="blackbox-host", user=None):
        return ("[[ssh_agent.destinations]]\n"
                f"host_pubkey = {toml_text(host_line)}\n"
                f"remote_user = {toml_text(user or self.sshd.user)}\n"
                f"label = {toml_text(label)}\n")

    def login(self):
        return self.sshd.login(self.proxy.socket_path)

    def only_request(self):
        frames = self.standin.approval_requests()
        self.assertEqual(len(frames), 1, frames)
        self.assertEqual(frames[0]["problems"], [])
        return frames[0]["record"]

    def test_login_without_pin(self):
        self.start()
        done = self.login()
        self.assertEqual(done.returncode, 0, done.stderr + self.proxy.output())
        request = self.only_request()
        self.assertEqual(request["category"], "SshAuth")
        self.assertEqual(request["title"], "SSH authentication request")
        body = request["body"].split("\n")
        self.assertEqual(body[0], f"Key: {self.agent.fingerprint}")
        self.assertEqual(body[1], f"Remote user: {self.sshd.user}")
        self.assertEqual(body[2], "(remote host is not visible at the SSH agent layer)")
        self.assertEqual(body[4], "Userauth form: hostbound (destination not verified)")
        context = request["context"]
        self.assertEqual(context["ssh_remote_user"], self.sshd.user)
        self.assertIs(context["ssh_destination_verified"], False)
        host_blob = base64.b64decode(self.sshd.host_pubkey_line.split()[1])
        self.assertEqual(context["ssh_asserted_host_key_hash"],
                         hashlib.sha256(host_blob).hexdigest())
        self.assertNotIn("ssh_destination_verified_by_agent", context)
        caller = context["karvel.ssh_caller.v1"]
        self.assertEqual((caller["kind"], caller["command"]), ("command", "sftp"))
        self.assertEqual(request["intent"]["kind"], "SshAuth")
        self.assertEqual(request["intent"]["remote_user"], self.sshd.user)

    def test_login_with_matching_pin(self):
        # The first pin names another host; the second one matches.
        self.start(self.pin(self.other_host_line, label="elsewhere") + self.pin(
            self.sshd.host_pubkey_line))
        done = self.login()
        self.assertEqual(done.returncode, 0, done.stderr + self.proxy.output())
        request = self.only_request()
        self.assertEqual(request["category"], "SshAuth")
        self.assertEqual(request["title"], f"Run command on {self.sshd.user}@blackbox-host")
        self.assertTrue(request["body"].startswith("Command: sftp\n"), request["body"])
        self.assertIn("Signing: local key", request["body"])
        context = request["context"]
        self.assertIs(context["ssh_destination_verified_by_agent"], True)
        self.assertEqual(context["ssh_destination_label"], "blackbox-host")
        self.assertEqual(context["ssh_host_key_fingerprint"], self.host_fingerprint)
        self.assertTrue(context["ssh_session_binding_v1"]["binding_message"])
        self.assertEqual((request["intent"]["kind"], request["intent"]["remote_host"]),
                         ("SshAuth", "blackbox-host"))

    def test_login_with_foreign_pin_refused(self):
        for name, extra in [("other host key", self.pin(self.other_host_line)),
                            ("other user", self.pin(self.sshd.host_pubkey_line,
                                                    user="somebody-else"))]:
            with self.subTest(pin=name):
                self._stop_all()
                self.start(extra)
                done = self.login()
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertEqual(self.standin.approval_requests(), [],
                                 "a refused destination never reaches the daemon")
                self.assertTrue(self.proxy.alive())

    def test_phone_key_login(self):
        extra = ("[[ssh_agent.remote_keys]]\n"
                 f"pubkey = {toml_text(self.phone_line)}\nlabel = \"phone key\"\n")
        self.start(extra, backing=False, standin_options=("--phone-seed", PHONE_SEED))
        listed = subprocess.run(["ssh-add", "-L"], capture_output=True, text=True,
                                env=dict(os.environ, SSH_AUTH_SOCK=self.proxy.socket_path))
        self.assertEqual(listed.stdout.strip(), self.phone_line + " phone key")
        done = self.login()
        self.assertEqual(done.returncode, 0, done.stderr + self.proxy.output())
        request = self.only_request()
        self.assertEqual(request["category"], "RemoteSign")
        self.assertEqual(request["sign_payload"]["payload_type"], "ssh-auth-challenge")
        key_ref = request["required_key_ref"]
        self.assertEqual(key_ref["algorithm"], "Ed25519")
        self.assertEqual(key_ref["hint"], "phone key")
        self.assertEqual(request["context"]["ssh_signing_location"], "phone")
        self.assertNotIn("key_fingerprint", request["context"])
        self.assertEqual(self.standin.log("phone-sign")[0]["result"], "signed")

    def test_phone_signature_that_does_not_verify_is_refused(self):
        extra = ("[[ssh_agent.remote_keys]]\n"
                 f"pubkey = {toml_text(self.phone_line)}\n")
        self.start(extra, backing=False,
                   standin_options=("--phone-seed", PHONE_SEED, "--phone-sig", "flipped"))
        done = self.login()
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("does not verify against the requested key", self.proxy.output())


if __name__ == "__main__":
    unittest.main()
