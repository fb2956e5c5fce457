"""karvel-agent's management socket driven with socat: one JSON line in, one JSON line out.

Run from this folder: KARVEL_AGENT=<binary> /usr/bin/python3 -m unittest -v test_agent_management
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import test_cli_ssh_add as cli_ssh_add
from agent_config import Key, Keys, agent_binary, minimal_config, run_agent, write_config
from cli_run import cli_binary, run_cli

BINARY = agent_binary()
SOCAT = shutil.which("socat")


@unittest.skipIf(BINARY is None, "karvel-agent is not built (set KARVEL_AGENT)")
@unittest.skipIf(SOCAT is None, "socat is not installed (scripts/deps)")
class ManagementSocket(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="karvel-manage-")
        self.dir = self._tmp.name
        os.chmod(self.dir, 0o700)
        self.config = minimal_config(self.dir)
        self.fragment = os.path.join(self.dir, "karvel.ssh.conf")
        self.config["agent"]["client_fragment"] = self.fragment
        self.config_path = write_config(os.path.join(self.dir, "agent.toml"), self.config)
        self.proc = subprocess.Popen([BINARY, "-c", self.config_path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.umask(0o077))
        self.socket = self.config["agent"]["management_socket"]
        harness.wait_until(lambda: harness.socket_answers(self.socket) or
                           self.proc.poll() is not None, what="management socket")
        self.assertIsNone(self.proc.poll())

    def tearDown(self):
        harness.stop_process(self.proc)
        self.proc.stderr.close()
        self._tmp.cleanup()

    # -- clients ---------------------------------------------------------------------------

    def send(self, data):
        """The raw bytes the manager answers to data (socat half-closes after sending)."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        r = subprocess.run([SOCAT, "-t", "30", "-", f"UNIX-CONNECT:{self.socket}"], input=data,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def request(self, obj):
        raw = self.send(json.dumps(obj, separators=(",", ":")) + "\n")
        self.assertTrue(raw.endswith(b"\n") and raw.count(b"\n") == 1, raw)
        return json.loads(raw)

    def ok(self, obj):
        reply = self.request(obj)
        self.assertEqual(list(reply), ["ok", "result"], reply)
        self.assertIs(reply["ok"], True)
        return reply["result"]

    def error(self, obj):
        reply = self.request(obj)
        self.assertEqual(list(reply), ["ok", "error"], reply)
        self.assertIs(reply["ok"], False)
        return reply["error"]

    def raw_error(self, data):
        return json.loads(self.send(data))["error"]

    def destination(self, label="prod", user="deploy", port=2222):
        return {"label": label, "host": "10.0.0.5", "port": port, "user": user,
                "host_public_key": self.keys.host.line, "key_public_key": self.keys.phone.line,
                "key_label": "phone"}

    # -- actions ---------------------------------------------------------------------------

    def test_status_and_cancel(self):
        status = self.ok({"action": "status"})
        self.assertEqual(list(status), ["instance", "revision", "config", "operations"])
        self.assertRegex(status["instance"], r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-"
                                             r"[0-9a-f]{12}$")
        self.assertEqual(status["revision"], 0)
        self.assertEqual(status["operations"], [])
        agent = status["config"]["agent"]
        self.assertEqual(agent["socket_path"], self.config["agent"]["socket_path"])
        self.assertEqual(agent["client_fragment"], self.fragment)
        self.assertEqual(agent["stagger_ms"], 1500)
        self.assertIsNone(status["config"]["ssh_agent"]["backing_agent"])

        unknown = "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"
        self.assertEqual(self.ok({"action": "cancel", "id": unknown}), {"cancelled": False})
        self.assertEqual(self.ok({"action": "cancel", "id": "{" + unknown.upper() + "}"}),
                         {"cancelled": False})
        self.assertTrue(self.error({"action": "cancel", "id": "nope"})
                        .startswith("UUID parsing failed: "))
        self.assertEqual(self.error({"action": "cancel"}),
                         "invalid type: null, expected a formatted UUID string")

    def test_add_and_remove_destination(self):
        self.assertEqual(self.ok({"action": "add_destination", "destination": self.destination()}),
                         {"label": "prod"})
        self.assertEqual(self.ok({"action": "status"})["revision"], 1)
        # The rewritten file passes the start-up checks and serves the new host.
        r = run_agent(BINARY, "--config", self.config_path, "--check")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Configuration valid\n", ""))
        r = run_agent(BINARY, "--config", self.config_path, "--print-client-config")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Host prod\n    PubkeyAuthentication host-bound\n", r.stdout)
        self.assertIn("Host prod\n    HostName 10.0.0.5\n    Port 2222\n    User deploy\n", r.stdout)
        with open(self.fragment, encoding="utf-8") as f:
            self.assertEqual(f.read(), r.stdout)
        self.assertEqual(os.stat(self.config_path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.fragment).st_mode & 0o777, 0o600)

        self.assertEqual(self.error({"action": "add_destination", "destination":
                                     self.destination(user="-oProxyCommand")}),
                         "Server name, address or login user is not valid")
        self.assertEqual(self.error({"action": "add_destination"}),
                         "invalid type: null, expected struct PhoneDestination")
        partial = self.destination()
        del partial["key_label"]
        self.assertEqual(self.error({"action": "add_destination", "destination": partial}),
                         "missing field `key_label`")

        self.assertEqual(self.error({"action": "remove_destination", "user": "deploy"}),
                         "Server name required")
        self.assertEqual(self.error({"action": "remove_destination", "label": "prod",
                                     "user": "root"}), "No such server")
        self.assertEqual(self.ok({"action": "remove_destination", "label": "prod",
                                  "user": "deploy"}), {"label": "prod"})
        status = self.ok({"action": "status"})
        self.assertEqual(status["revision"], 2)
        self.assertEqual(status["config"]["ssh_agent"]["destinations"], [])
        self.assertEqual(status["config"]["ssh_agent"]["remote_keys"], [])

    def test_configure(self):
        status = self.ok({"action": "status"})
        config = status["config"]
        config["agent"]["native_agent"] = os.path.join(self.dir, "other-native.sock")

        def configure(instance=status["instance"], revision=0, cfg=config):
            request = {"action": "configure", "instance": instance, "config": cfg}
            if revision is not None:
                request["revision"] = revision
            return request

        self.assertEqual(self.error(configure(instance=status["instance"].upper())),
                         "Manager restarted; refresh the policy preview")
        for revision in (-1, 1.5, "3", None):
            self.assertEqual(self.error(configure(revision=revision)), "Policy revision required",
                             revision)
        moved = json.loads(json.dumps(config))
        moved["agent"]["management_socket"] = os.path.join(self.dir, "elsewhere.sock")
        self.assertEqual(self.error(configure(cfg=moved)),
                         "Socket paths require an explicit service restart")
        self.assertEqual(self.error(configure(cfg={})), "missing field `agent`")

        after = self.ok(configure())
        self.assertEqual(after["revision"], 1)
        self.assertEqual(after["config"], config)
        self.assertEqual(self.error(configure()),
                         "Policy changed; refresh the preview before applying")
        r = run_agent(BINARY, "--config", self.config_path, "--check")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.config_path, encoding="utf-8") as f:
            self.assertIn(f'native_agent = "{self.dir}/other-native.sock"\n', f.read())

    # -- the line ---------------------------------------------------------------------------

    def test_unreadable_requests(self):
        self.assertEqual(self.raw_error(b""), "EOF while parsing a value at line 1 column 0")
        self.assertEqual(self.raw_error(b"hello\n"), "expected value at line 1 column 1")
        self.assertEqual(self.raw_error(b'{"action":"status"} {"action":"status"}\n'),
                         "trailing characters at line 1 column 21")
        self.assertEqual(self.raw_error(b'{"action":"Status"}\n'), "Unknown management action")
        self.assertEqual(self.raw_error(b'["status"]\n'), "Unknown management action")
        # Bytes after the newline are never read.
        self.assertEqual(json.loads(self.send(b'{"action":"status"}\ngarbage'))["ok"], True)

    def test_request_size_limit(self):
        body = b'{"action":"status"}'
        exact = body + b" " * (65536 - len(body) - 1) + b"\n"
        self.assertEqual(len(exact), 65536)
        self.assertEqual(json.loads(self.send(exact))["ok"], True)
        self.assertEqual(self.send(exact[:-1] + b" \n"), b"")
        # Without a newline the request ends with the stream, under the same limit.
        self.assertEqual(json.loads(self.send(exact[:-1]))["ok"], True)

    def test_silent_client_is_dropped(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.socket)
            s.settimeout(60)
            started = time.monotonic()
            self.assertEqual(s.recv(1), b"")
            self.assertGreaterEqual(time.monotonic() - started, 4.5)
        self.assertIsNone(self.proc.poll())

    @unittest.skipIf(os.geteuid() != 0, "needs root to connect as another user")
    def test_other_user_is_closed_without_reply(self):
        # Let another user reach the socket; the manager still checks who connected.
        run_dir = os.path.dirname(self.socket)
        for path, mode in ((self.dir, 0o711), (run_dir, 0o711), (self.socket, 0o666)):
            os.chmod(path, mode)
        client = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX)\n"
                  "s.connect(sys.argv[1])\n"
                  "try:\n"
                  "    s.sendall(b'{\"action\":\"status\"}\\n')\n"
                  "except OSError:\n"  # closed before the request arrived
                  "    pass\n"
                  "s.settimeout(30)\n"
                  "try:\n"
                  "    got = s.recv(100)\n"
                  "except ConnectionResetError:\n"  # closed with the request unread
                  "    got = b''\n"
                  "sys.stdout.write(repr(got))\n")
        r = subprocess.run(["/usr/bin/python3", "-c", client, self.socket], capture_output=True,
                           text=True, timeout=60, preexec_fn=lambda: os.setuid(65534))
        self.assertEqual((r.returncode, r.stdout), (0, "b''"), r.stderr)
        self.assertEqual(self.ok({"action": "status"})["revision"], 0)


@unittest.skipIf(BINARY is None, "karvel-agent is not built (set KARVEL_AGENT)")
@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
@unittest.skipIf(harness.missing_openssh("ssh", "ssh-keygen", "/usr/sbin/sshd") or
                 not shutil.which("sqlite3"), "OpenSSH or sqlite3 is not installed")
class CliSshAddThroughTheAgent(unittest.TestCase):
    """karvel-cli ssh add registering the server with a running karvel-agent. The loopback
    sshd, the daemon database and the ssh wrappers are those of karvel-cli's own check."""

    _serve_commands = cli_ssh_add.SshAdd._serve_commands
    _wrappers = cli_ssh_add.SshAdd._wrappers
    authorized_keys = cli_ssh_add.SshAdd.authorized_keys

    def setUp(self):
        cli_ssh_add.SshAdd.setUp(self)
        # The agent checks the phone key as a curve point: give the database a real key.
        self.phone = Key(self.dir, "phone")
        raw = base64.b64decode(self.phone.line.split()[1])[-32:]
        material = json.dumps({"kind": "Raw", "bytes_b64": base64.b64encode(raw).decode()})
        subprocess.run(["sqlite3", self.db], check=True, text=True, input=(
            f"UPDATE signing_keys SET public_material = '{material}' "
            f"WHERE id = '{cli_ssh_add.KEY_ID}';"))
        config = minimal_config(self.dir)
        config["agent"]["client_fragment"] = os.path.join(self.dir, "karvel.ssh.conf")
        self.config_path = write_config(os.path.join(self.dir, "agent.toml"), config)
        self.agent = subprocess.Popen([BINARY, "-c", self.config_path], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                      preexec_fn=lambda: os.umask(0o077))
        self.management = config["agent"]["management_socket"]
        harness.wait_until(lambda: harness.socket_answers(self.management) or
                           self.agent.poll() is not None, what="management socket")
        self.assertIsNone(self.agent.poll())

    def tearDown(self):
        harness.stop_process(self.agent)
        cli_ssh_add.SshAdd.tearDown(self)

    def test_the_server_becomes_a_destination(self):
        self.standin = harness.Standin(self.dir, mode="approve")
        env = {"PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_RUNTIME_DIR": ""}
        port = self.sshd.port
        run = run_cli(["--socket", self.standin.path, "ssh", "add",
                       f"{self.sshd.user}@127.0.0.1", "--name", "loop", "--port", str(port),
                       "--db-path", self.db, "--manager-socket", self.management], env=env,
                      timeout=120)
        self.assertEqual(run.status, 0, run.text())
        self.assertTrue(run.stdout.endswith("✓ done. Try: ssh loop\n"), run.stdout)
        self.assertIsNotNone(self.authorized_keys())

        r = run_agent(BINARY, "--config", self.config_path, "--print-client-config")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"Host loop\n    HostName 127.0.0.1\n    Port {port}\n"
                      f"    User {self.sshd.user}\n", r.stdout)
        with open(self.config_path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(f'host_pubkey = "{self.sshd.host_pubkey_line}"\n', text)
        self.assertIn(f'pubkey = "ssh-ed25519 {self.phone.line.split()[1]} ', text)
        self.assertIn('label = "yubikey 5"\n', text)


if __name__ == "__main__":
    unittest.main()
