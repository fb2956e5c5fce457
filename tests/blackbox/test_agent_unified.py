"""karvel-agent's agent socket with a real ssh-agent as the native agent.

Run from this folder: KARVEL_AGENT=<binary> /usr/bin/python3 -m unittest -v test_agent_unified
"""

import json
import os
import subprocess
import tempfile
import unittest

import harness
from agent_config import agent_binary, minimal_config, write_config
from harness import AgentClient, OpenSshAgent

BINARY = agent_binary()
MISSING = harness.missing_openssh("ssh-add", "ssh-agent", "ssh-keygen")


@unittest.skipIf(BINARY is None, "karvel-agent is not built (set KARVEL_AGENT)")
@unittest.skipIf(MISSING, f"OpenSSH programs missing: {MISSING}")
class UnifiedSocket(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="karvel-unified-")
        self.dir = self._tmp.name
        os.chmod(self.dir, 0o700)
        self.native = OpenSshAgent(self.dir)
        self.config = minimal_config(self.dir)
        self.config["agent"]["native_agent"] = self.native.path
        self.config_path = write_config(os.path.join(self.dir, "agent.toml"), self.config)
        self.proc = subprocess.Popen([BINARY, "-c", self.config_path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     preexec_fn=lambda: os.umask(0o077))
        self.socket = self.config["agent"]["socket_path"]
        harness.wait_until(lambda: harness.socket_answers(self.socket) or
                           self.proc.poll() is not None, what="agent socket")
        self.assertIsNone(self.proc.poll())
        self.env = dict(os.environ, SSH_AUTH_SOCK=self.socket)

    def tearDown(self):
        harness.stop_process(self.proc)
        self.proc.stderr.close()
        self.native.stop()
        self._tmp.cleanup()

    def history(self):
        path = os.path.join(self.dir, "agent.history.json")
        # The answer goes to the client before the outcome is recorded.
        harness.wait_until(lambda: os.path.exists(path), what="history file")
        with open(os.path.join(self.dir, "agent.history.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_lists_and_signs_through_the_native_agent(self):
        listed = subprocess.run(["ssh-add", "-L"], env=self.env, capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout.split()[:2], self.native.pubkey_line.split()[:2])

        message = os.path.join(self.dir, "message.txt")
        with open(message, "w", encoding="utf-8") as f:
            f.write("signed through karvel-agent\n")
        signed = subprocess.run(["ssh-keygen", "-Y", "sign", "-n", "file", "-f",
                                 self.native.pubkey_path, message], env=self.env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        with open(message, "rb") as f:
            checked = subprocess.run(["ssh-keygen", "-Y", "check-novalidate", "-n", "file", "-s",
                                      message + ".sig"], stdin=f, capture_output=True, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stderr)

        ops = self.history()
        self.assertEqual(len(ops), 1)
        op = ops[0]
        self.assertEqual(list(op), ["id", "fingerprint", "source", "destination", "capability",
                                    "payload_hash", "state", "provider", "started", "finished",
                                    "cleanup"])
        self.assertEqual(op["fingerprint"], self.native.fingerprint)
        self.assertEqual(op["state"], "signature-returned")
        self.assertEqual(op["provider"], "native")
        self.assertEqual(op["cleanup"], "Other owned attempts closed")
        self.assertEqual(op["destination"],
                         "Native compatibility operation; no verified Karvel destination")
        self.assertTrue(op["started"].endswith("+00:00") and op["finished"].endswith("+00:00"))
        self.assertEqual(op["capability"],
                         "Use the selected credential for this exact signing operation")

    def test_unknown_key_and_malformed_requests_get_failure_without_a_record(self):
        client = AgentClient(self.socket)
        other = subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                os.path.join(self.dir, "other")], check=True)
        del other
        with open(os.path.join(self.dir, "other.pub"), encoding="utf-8") as f:
            import base64
            blob = base64.b64decode(f.read().split()[1])
        self.assertEqual(client.sign(blob, b"data"), (5, b""))
        self.assertEqual(client.request(13, harness.ssh_string(blob) + harness.ssh_string(b"d") +
                                        b"\0\0\0\0" + b"x"), (5, b""))
        # Identities with a body are answered like any other identities request.
        msg_type, _ = client.request(11, b"ignored")
        self.assertEqual(msg_type, 12)
        client.close()
        self.assertFalse(os.path.exists(os.path.join(self.dir, "agent.history.json")))

    def test_relays_before_a_binding_and_refuses_after(self):
        deleted = subprocess.run(["ssh-add", "-D"], env=self.env, capture_output=True, text=True,
                                 timeout=30)
        self.assertEqual(deleted.returncode, 0, deleted.stderr)
        direct = subprocess.run(["ssh-add", "-l"], capture_output=True, text=True, timeout=30,
                                env=dict(os.environ, SSH_AUTH_SOCK=self.native.path))
        self.assertEqual(direct.returncode, 1)  # the native agent has no keys now

        client = AgentClient(self.socket)
        bind = harness.ssh_string(b"session-bind@openssh.com") + b"opaque"
        self.assertEqual(client.request(27, bind), (6, b""))
        self.assertEqual(client.request(19), (5, b""))  # remove-all once bound: refused
        self.assertEqual(client.request(27, bind), (5, b""))  # a second binding
        self.assertTrue(client.closed_by_peer())
        client.close()

    @unittest.skipIf(os.geteuid() != 0, "needs root to connect as another user")
    def test_other_user_is_refused_without_an_answer(self):
        os.chmod(self.dir, 0o711)
        os.chmod(os.path.dirname(self.socket), 0o711)
        os.chmod(self.socket, 0o666)
        # The agent may close the connection before the request is even written: a broken
        # pipe is the same refusal as an empty read.
        script = ("import socket,struct\n"
                  f"s=socket.socket(socket.AF_UNIX); s.connect({self.socket!r})\n"
                  "s.settimeout(10)\n"
                  "try:\n"
                  "    s.sendall(struct.pack('>I',1)+bytes([11]))\n"
                  "    print(repr(s.recv(10)))\n"
                  "except (BrokenPipeError, ConnectionResetError):\n    print(repr(b''))\n")
        out = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                             timeout=30, user=65534, group=65534)
        self.assertEqual(out.stdout.strip(), "b''", out.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "agent.history.json")))


if __name__ == "__main__":
    unittest.main()
