"""karvel-cli ssh add end to end: the host key from a known_hosts the test prepared, the key
from a daemon database built with sqlite3, the stand-in daemon's decision, the install script
run by a loopback sshd, and a small management socket that records the request line.

ssh and ssh-keygen are found through PATH, so the test puts small wrappers first in PATH that
point the real programs at the test's own files and record their argument vectors.
"""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from cli_run import cli_binary, run_cli
from harness import Sshd, Standin, missing_openssh, stop_process, wait_until

RAW_KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="
KEY_ID = "0190f2c4-0000-7000-8000-00000000a001"
KEY_ID_2 = "0190f2c4-0000-7000-8000-00000000a002"
DEVICE = "0190f2c4-0000-7000-8000-00000000d001"
DB = f"""
CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, revoked_at TEXT);
CREATE TABLE signing_keys (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, name TEXT NOT NULL,
  algorithm TEXT NOT NULL, origin TEXT NOT NULL, created_at TEXT NOT NULL, revoked_at TEXT,
  public_material TEXT NOT NULL);
INSERT INTO devices VALUES ('{DEVICE}', 'pixel', NULL);
INSERT INTO signing_keys VALUES ('{KEY_ID}', '{DEVICE}', 'yubikey 5', 'Ed25519', 'yubikey',
  '2024-05-01T10:00:00Z', NULL, '{{"kind":"Raw","bytes_b64":"{RAW_KEY}"}}');
"""


class FakeManager:
    """A management socket that records one request line and answers with reply."""

    def __init__(self, path, reply):
        self.path = path
        self.lines = []
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.thread = threading.Thread(target=self._serve, args=(reply,), daemon=True)
        self.thread.start()

    def _serve(self, reply):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.lines.append(data.decode())
            conn.sendall(reply)

    def stop(self):
        self.server.close()
        self.thread.join(5)
        if os.path.exists(self.path):
            os.unlink(self.path)


@unittest.skipUnless(cli_binary(), "karvel-cli is not built")
@unittest.skipIf(missing_openssh("ssh", "ssh-keygen", "/usr/sbin/sshd") or not shutil.which("sqlite3"),
                 "OpenSSH or sqlite3 is not installed")
class SshAdd(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="karvel-ssh-add-")
        self.db = os.path.join(self.dir, "audit.db")
        subprocess.run(["sqlite3", self.db], input=DB, text=True, check=True)
        # The operator's existing ssh access: a client key the server accepts.
        self.client_key = os.path.join(self.dir, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.client_key],
                       check=True, stdin=subprocess.DEVNULL)
        with open(self.client_key + ".pub", encoding="utf-8") as f:
            client_line = f.read().strip()
        self.sshd = Sshd(self.dir, [client_line])
        self.server_home = os.path.join(self.dir, "server-home")
        os.mkdir(self.server_home)
        self._serve_commands()
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self._wrappers()
        self.standin = None
        self.manager = None

    def tearDown(self):
        if self.standin:
            self.standin.stop()
        if self.manager:
            self.manager.stop()
        self.sshd.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _serve_commands(self):
        """Restarts the test's sshd so that it runs the client's command with HOME in the
        test directory (the script writes $HOME/.ssh/authorized_keys)."""
        self.sshd.stop()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, encoding="utf-8") as f:
            text = f.read()
        text = text.replace("Subsystem sftp internal-sftp\nForceCommand internal-sftp\n",
                            f'ForceCommand env HOME={self.server_home} /bin/sh -c "$SSH_ORIGINAL_COMMAND"\n')
        with open(config, "w", encoding="utf-8") as f:
            f.write(text)
        with open(self.sshd.log_path, "ab") as log:
            self.sshd.proc = subprocess.Popen(
                ["/usr/sbin/sshd", "-f", config, "-D", "-e", "-p", str(self.sshd.port)],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        wait_until(self.sshd._listening, what="sshd port")

    def _wrappers(self):
        ssh_config = os.path.join(self.dir, "ssh_config")
        with open(ssh_config, "w", encoding="utf-8") as f:
            f.write(f"""Host *
  UserKnownHostsFile {self.sshd.known_hosts}
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  IdentityFile {self.client_key}
  IdentitiesOnly yes
  IdentityAgent none
  BatchMode yes
  ConnectTimeout 20
""")
        for name, extra in (("ssh", f"-F {ssh_config}"), ("ssh-keygen", f"-f {self.sshd.known_hosts}")):
            path = os.path.join(self.bin, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(f"""#!/bin/sh
printf '%s\\0' "$@" >> {self.dir}/{name}.argv
exec /usr/bin/{name} {extra} "$@"
""")
            os.chmod(path, 0o755)

    def argv(self, name):
        try:
            with open(os.path.join(self.dir, name + ".argv"), encoding="utf-8") as f:
                return f.read().split("\0")[:-1]
        except FileNotFoundError:
            return None

    def add(self, *args, mode="approve", reply=b'{"ok":true}\n', env=None):
        self.standin = Standin(self.dir, mode=mode)
        manager = os.path.join(self.dir, "manager.sock")
        self.manager = FakeManager(manager, reply)
        full_env = {"PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                    "XDG_RUNTIME_DIR": ""}
        full_env.update(env or {})
        return run_cli(["--socket", self.standin.path, "ssh", "add", *args,
                        "--db-path", self.db, "--manager-socket", manager], env=full_env,
                       timeout=120)

    def authorized_keys(self):
        try:
            with open(os.path.join(self.server_home, ".ssh", "authorized_keys"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_approved_installs_the_key_and_registers_the_server(self):
        user = self.sshd.user
        run = self.add(f"{user}@127.0.0.1", "--name", "loop", "--port", str(self.sshd.port))
        self.assertEqual(run.status, 0, run.text())
        key_line = subprocess.run([cli_binary(), "keys", "export-ssh", KEY_ID, "--db-path", self.db],
                                  capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(self.authorized_keys(), f"\n{key_line}\n")
        self.assertIn("Key installed; existing keys kept.", run.stdout)
        self.assertTrue(run.stdout.startswith(f"✓ asking your phone to approve adding {user}@loop\n"
                                              "  server key  SHA256:"), run.stdout)
        self.assertTrue(run.stdout.endswith("✓ done. Try: ssh loop\n"), run.stdout)

        port = self.sshd.port
        self.assertEqual(self.argv("ssh-keygen"), ["-F", f"[127.0.0.1]:{port}"])
        ssh = self.argv("ssh")
        self.assertEqual(ssh[:6], ["-p", str(port), "--", f"{user}@127.0.0.1", "sh", "-c"])
        self.assertEqual(len(ssh), 7)

        host_key = self.sshd.host_pubkey_line
        self.assertEqual(len(self.manager.lines), 1)
        # One compact JSON line, members in this order.
        self.assertEqual(self.manager.lines[0], json.dumps({
            "action": "add_destination",
            "destination": {"label": "loop", "host": "127.0.0.1", "port": port, "user": user,
                            "host_public_key": host_key, "key_public_key": key_line,
                            "key_label": "yubikey 5"}}, separators=(",", ":")) + "\n")

        requests = self.standin.approval_requests()
        self.assertEqual(len(requests), 1, requests)
        request = requests[0]["request"] if "request" in requests[0] else requests[0]
        text = json.dumps(request)
        self.assertIn("Add a server", text)
        self.assertIn(f"{user}@loop", text)
        self.assertIn("karvel.ssh_add.v1", text)

        # Again: the script finds the key and keeps the file; the registration is repeated.
        os.remove(os.path.join(self.dir, "ssh.argv"))
        self.standin.stop()
        self.manager.stop()
        run = self.add(f"{user}@127.0.0.1", "--name", "loop", "--port", str(self.sshd.port))
        self.assertEqual(run.status, 0, run.text())
        self.assertIn("Key already installed; existing options kept.", run.stdout)
        self.assertEqual(self.authorized_keys(), f"\n{key_line}\n")
        self.assertEqual(len(self.manager.lines), 1)

    def test_denied_runs_nothing_on_the_server(self):
        run = self.add(f"{self.sshd.user}@127.0.0.1", "--port", str(self.sshd.port), mode="deny")
        self.assertEqual((run.status, run.stderr),
                         (1, "✗ not approved on the phone; nothing was changed\n"), run.text())
        self.assertNotIn("approved; installing", run.stdout)
        self.assertIsNone(self.argv("ssh"))
        self.assertIsNone(self.authorized_keys())
        self.assertEqual(self.manager.lines, [])

    def test_refused_user_and_port_never_start_ssh(self):
        for target, port, message in [
                ("u" * 65 + "@127.0.0.1", "22", "the user or host name is not valid"),
                ("root@-oProxyCommand=touch", "22", "the user or host name is not valid"),
                (f"{self.sshd.user}@127.0.0.1", "0", "port 0 is not a valid SSH port")]:
            run = self.add(target, "--port", port)
            self.assertEqual((run.status, run.stderr), (1, f"✗ {message}\n"), target)
            self.standin.stop()
            self.manager.stop()
        self.assertIsNone(self.argv("ssh-keygen"))
        self.assertIsNone(self.argv("ssh"))
        self.assertEqual(self.standin.approval_requests(), [])

    def test_manager_refusal_comes_after_the_install(self):
        run = self.add(f"{self.sshd.user}@127.0.0.1", "--port", str(self.sshd.port),
                       reply=b'{"ok":"true","error":"Server name, address or login user is not valid"}\n')
        self.assertEqual((run.status, run.stderr),
                         (1, "✗ the SSH auth manager refused: Server name, address or login user "
                             "is not valid\n"), run.text())
        self.assertIsNotNone(self.authorized_keys())

    def test_choosing_among_several_keys(self):
        subprocess.run(["sqlite3", self.db], check=True, text=True, input=(
            f"INSERT INTO signing_keys VALUES ('{KEY_ID_2}', '{DEVICE}', 'phone key', 'Ed25519', "
            f"'phone', '2024-06-01T00:00:00Z', NULL, '{{\"kind\":\"Raw\",\"bytes_b64\":\"{RAW_KEY}\"}}');"))
        run = self.add(f"{self.sshd.user}@127.0.0.1", "--port", str(self.sshd.port))
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stderr, "Several keys can sign in. Choose one with --key:\n"
                                     f"  {KEY_ID}  yubikey 5 (yubikey)\n"
                                     f"  {KEY_ID_2}  phone key (phone)\n"
                                     "✗ choose a key with --key\n")
        self.assertEqual(self.standin.approval_requests(), [])
        # No Ed25519 host key for another port: the known_hosts message comes first.
        self.standin.stop()
        self.manager.stop()
        run = self.add(f"{self.sshd.user}@127.0.0.1", "--port", "2")
        self.assertEqual(run.stderr, f"✗ 127.0.0.1 has no Ed25519 key in your known_hosts. Connect "
                                     f"once with `ssh {self.sshd.user}@127.0.0.1` and check its "
                                     "fingerprint, or add the server from the phone.\n")


if __name__ == "__main__":
    unittest.main()
