"""karvel-agent's providers end to end: ssh logins to a private sshd on 127.0.0.1 with a
pinned host key, through the native agent and through a key held on the phone (the stand-in
daemon approves and signs with the phone seed); and a command provider that signs a file
for ssh-keygen.

Run from this folder: KARVEL_AGENT=<binary> /usr/bin/python3 -m unittest -v test_agent_logins
"""

import base64
import hashlib
import json
import os
import resource
import subprocess
import tempfile
import unittest

import harness
from agent_config import agent_binary, minimal_config, write_config
from harness import OpenSshAgent, Sshd, Standin

BINARY = agent_binary()
PHONE_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
MISSING = harness.missing_openssh("ssh", "ssh-add", "ssh-agent", "ssh-keygen", "/usr/sbin/sshd")
LABEL = "blackbox-host"


def fingerprint(line):
    blob = base64.b64decode(line.split()[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


class AgentCase(unittest.TestCase):
    """karvel-agent on a configuration made by each test, in a private folder."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="karvel-logins-")
        self.dir = self._tmp.name
        os.chmod(self.dir, 0o700)
        self.stops = []
        self.proc = None

    def tearDown(self):
        self.stop_agent()
        for stop in reversed(self.stops):
            stop()
        self._tmp.cleanup()

    def start_agent(self, config, descriptor_limit=None):
        self.config_path = write_config(os.path.join(self.dir, "agent.toml"), config)
        self.out_path = os.path.join(self.dir, "agent.out")
        self.out = open(self.out_path, "ab")

        def prepare():
            os.umask(0o077)
            if descriptor_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, descriptor_limit)
        self.proc = subprocess.Popen([BINARY, "-c", self.config_path], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, NO_COLOR="1", KARVEL_LOG="debug"),
                                     preexec_fn=prepare)
        self.socket = config["agent"]["socket_path"]
        harness.wait_until(lambda: harness.socket_answers(self.socket) or
                           self.proc.poll() is not None, what="agent socket")
        self.assertIsNone(self.proc.poll(), self.output())

    def stop_agent(self):
        if self.proc:
            harness.stop_process(self.proc)
            self.out.close()
            self.proc = None

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def operations(self, count=1):
        """The history once it holds count finished operations."""
        path = os.path.join(self.dir, "agent.history.json")

        def finished():
            try:
                with open(path, encoding="utf-8") as f:
                    ops = json.load(f)
            except (FileNotFoundError, ValueError):
                return None
            done = [op for op in ops if op["finished"]]
            return ops if len(done) >= count else None
        return harness.wait_until(finished, what="finished operations in the history")


@unittest.skipIf(BINARY is None, "karvel-agent is not built (set KARVEL_AGENT)")
@unittest.skipIf(MISSING, f"OpenSSH programs missing: {MISSING}")
class Logins(AgentCase):
    @classmethod
    def setUpClass(cls):
        cls._class_dir = tempfile.TemporaryDirectory(prefix="karvel-logins-sshd-")
        base = cls._class_dir.name
        cls.native = OpenSshAgent(base)
        cls.phone_line = harness.ed25519_pubkey_line(harness.phone_public_key(PHONE_SEED))
        try:
            cls.sshd = Sshd(base, [cls.native.pubkey_line, cls.phone_line])
        except Exception:
            cls.native.stop()
            cls._class_dir.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()
        cls.native.stop()
        cls._class_dir.cleanup()

    def pinned_config(self, native_agent):
        config = minimal_config(self.dir)
        config["agent"]["native_agent"] = native_agent
        config["ssh_agent"]["destination"] = {"host_pubkey": self.sshd.host_pubkey_line,
                                              "remote_user": self.sshd.user, "label": LABEL}
        return config

    def phone_config(self, mode):
        standin = Standin(self.dir, "--phone-seed", PHONE_SEED, mode=mode, name="karveld-" + mode)
        self.stops.append(standin.stop)
        # No native agent: the phone key is the only one offered.
        config = self.pinned_config(os.path.join(self.dir, "no-native-agent.sock"))
        config["ssh_agent"]["karveld_socket"] = standin.path
        config["ssh_agent"]["remote_keys"] = [{"pubkey": self.phone_line, "label": "phone key"}]
        config["agent"]["remote_grants"] = {fingerprint(self.phone_line): [LABEL]}
        return standin, config

    def login(self):
        return self.sshd.login(self.socket)

    def test_native_key_login_records_the_verified_destination(self):
        self.start_agent(self.pinned_config(self.native.path))
        done = self.login()
        self.assertEqual(done.returncode, 0, done.stderr + self.output())
        ops = self.operations()
        self.assertEqual(len(ops), 1, ops)
        self.assertEqual((ops[0]["state"], ops[0]["provider"], ops[0]["fingerprint"]),
                         ("signature-returned", "native", self.native.fingerprint))
        self.assertEqual(ops[0]["destination"], f"{self.sshd.user}@{LABEL}")

    def test_phone_key_login_approved_on_the_phone(self):
        standin, config = self.phone_config("approve")
        self.start_agent(config)
        listed = subprocess.run(["ssh-add", "-L"], capture_output=True, text=True, timeout=30,
                                env=dict(os.environ, SSH_AUTH_SOCK=self.socket))
        self.assertEqual(listed.stdout.strip(), self.phone_line + " phone key")
        done = self.login()
        self.assertEqual(done.returncode, 0, done.stderr + self.output())

        requests = standin.approval_requests()
        self.assertEqual(len(requests), 1, requests)
        request = requests[0]["record"]
        self.assertEqual(request["category"], "RemoteSign")
        self.assertIs(request["allow_auto_approve"], False)
        # The pinned destination, as the in-process proxy reports it for a phone signature.
        self.assertEqual((request["intent"]["remote_host"], request["intent"]["remote_user"]),
                         (LABEL, self.sshd.user))
        context = request["context"]
        self.assertEqual(context["ssh_host_key_fingerprint"],
                         fingerprint(self.sshd.host_pubkey_line))
        self.assertTrue(context["ssh_session_binding_v1"]["binding_message"])
        self.assertEqual(context["ssh_signing_location"], "phone")
        # The real ssh client is named, not karvel-agent.
        self.assertEqual(context["karvel.ssh_caller.v1"]["command"], "sftp")
        self.assertEqual(standin.log("phone-sign")[0]["result"], "signed")

        ops = self.operations()
        self.assertEqual(len(ops), 1, ops)
        self.assertEqual((ops[0]["state"], ops[0]["provider"], ops[0]["destination"]),
                         ("signature-returned", "phone", f"{self.sshd.user}@{LABEL}"))
        self.assertEqual(ops[0]["fingerprint"], fingerprint(self.phone_line))

    def test_phone_decisions_that_refuse_the_login(self):
        for mode, state in [("deny", "rejected"), ("timeout", "unavailable")]:
            with self.subTest(mode=mode):
                standin, config = self.phone_config(mode)
                self.start_agent(config)
                done = self.login()
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertEqual(len(standin.approval_requests()), 1)
                ops = self.operations()
                self.assertEqual([op["state"] for op in ops], [state])
                self.stop_agent()
                os.unlink(os.path.join(self.dir, "agent.history.json"))

    def test_ssh_leaving_during_approval_abandons_the_daemon_request(self):
        standin, config = self.phone_config("hold")
        self.start_agent(config)
        ssh = subprocess.Popen(self.sshd.login_command(self.socket), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, SSH_AUTH_SOCK=self.socket))
        try:
            harness.wait_until(standin.approval_requests, timeout=30, what="approval request")
        finally:
            ssh.kill()
            ssh.wait()
        closes = standin.wait_log(lambda e: e["event"] == "close" and e["held"], timeout=30)
        self.assertEqual(closes[0]["by"], "peer", closes)
        ops = self.operations()
        self.assertEqual((ops[0]["state"], ops[0]["cleanup"]),
                         ("caller-disconnected",
                          "Owned attempts closed; native pinentry cleanup not guaranteed"))
        self.assertIsNone(self.proc.poll())

    def test_phone_key_refused_for_an_unpinned_server(self):
        standin, config = self.phone_config("approve")
        other = os.path.join(self.dir, "other_host")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
        with open(other + ".pub", encoding="utf-8") as f:
            other_line = " ".join(f.read().split()[:2])
        config["ssh_agent"]["destination"]["host_pubkey"] = other_line
        self.start_agent(config)
        done = self.login()
        self.assertNotEqual(done.returncode, 0, done.stdout)
        # The binding matches no pin, so the key is not even offered and nobody is asked.
        self.assertEqual(standin.approval_requests(), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "agent.history.json")))


# A command provider: signs the data of the request line with an Ed25519 seed through
# python3-nacl, answering the SIGN_RESPONSE body in base64.
SIGNER = """#!/bin/sh
exec /usr/bin/python3 -c '
import base64, json, struct, sys
import nacl.signing
def s(b): return struct.pack(">I", len(b)) + b
request = json.loads(sys.stdin.readline())
key = nacl.signing.SigningKey(bytes.fromhex(sys.argv[1]))
signature = key.sign(base64.b64decode(request["data"])).signature
print(json.dumps({"signature": base64.b64encode(s(s(b"ssh-ed25519") + s(signature))).decode()}))
' "$@"
"""


@unittest.skipIf(BINARY is None, "karvel-agent is not built (set KARVEL_AGENT)")
@unittest.skipIf(MISSING, f"OpenSSH programs missing: {MISSING}")
class CommandProviders(AgentCase):
    def test_command_provider_signs_for_ssh_keygen(self):
        script = os.path.join(self.dir, "signer.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write(SIGNER)
        os.chmod(script, 0o700)
        line = harness.ed25519_pubkey_line(harness.phone_public_key(PHONE_SEED), "token key")
        pubkey = os.path.join(self.dir, "token.pub")
        with open(pubkey, "w", encoding="utf-8") as f:
            f.write(line + "\n")
        config = minimal_config(self.dir)
        config["agent"]["native_agent"] = os.path.join(self.dir, "no-native-agent.sock")
        config["agent"]["commands"] = [{"id": "token", "public_key": line,
                                        "command": [script, PHONE_SEED]}]
        self.start_agent(config)

        listed = subprocess.run(["ssh-add", "-L"], capture_output=True, text=True, timeout=30,
                                env=dict(os.environ, SSH_AUTH_SOCK=self.socket))
        self.assertEqual(listed.stdout.strip(), " ".join(line.split()[:2]) + " token")
        message = os.path.join(self.dir, "message.txt")
        with open(message, "w", encoding="utf-8") as f:
            f.write("signed by a command provider\n")
        signed = subprocess.run(["ssh-keygen", "-Y", "sign", "-n", "file", "-f", pubkey, message],
                                env=dict(os.environ, SSH_AUTH_SOCK=self.socket),
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(signed.returncode, 0, signed.stderr + self.output())
        with open(message, "rb") as f:
            checked = subprocess.run(["ssh-keygen", "-Y", "check-novalidate", "-n", "file", "-s",
                                      message + ".sig"], stdin=f, capture_output=True, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        ops = self.operations()
        self.assertEqual((ops[0]["state"], ops[0]["provider"]), ("signature-returned", "token"))

    def start_with_provider(self, name, script_text, descriptor_limit=None):
        """karvel-agent with one command provider, the shell script given, and no native agent;
        the provider's key line."""
        script = os.path.join(self.dir, name + ".sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write(script_text)
        os.chmod(script, 0o700)
        line = harness.ed25519_pubkey_line(harness.phone_public_key(PHONE_SEED))
        config = minimal_config(self.dir)
        config["agent"]["native_agent"] = os.path.join(self.dir, "no-native-agent.sock")
        config["agent"]["commands"] = [{"id": name, "public_key": line, "command": [script]}]
        self.start_agent(config, descriptor_limit=descriptor_limit)
        return line

    def ask_signature(self, line):
        """A connection that asks for a signature by the key of line."""
        client = harness.AgentClient(self.socket)
        client.send(harness.SSH_AGENTC_SIGN_REQUEST,
                    harness.ssh_string(base64.b64decode(line.split()[1])) +
                    harness.ssh_string(b"data") + b"\0\0\0\0")
        return client

    def test_provider_starts_with_the_descriptor_limit_the_agent_started_with(self):
        limits = os.path.join(self.dir, "limits")
        line = self.start_with_provider(
            "limits", f"#!/bin/sh\n(ulimit -Sn; ulimit -Hn) > {limits}.tmp\n"
            f"mv {limits}.tmp {limits}\necho '{{\"decision\": \"deny\"}}'\n",
            descriptor_limit=(256, 1024))
        # The agent serves under the hard limit ...
        self.assertEqual(resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE), (1024, 1024))
        self.addCleanup(self.ask_signature(line).close)
        harness.wait_until(lambda: os.path.exists(limits), timeout=30, what="provider started")
        # ... and its provider gets the soft limit it was started with.
        with open(limits, encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["256", "1024"])

    def test_client_leaving_kills_the_provider_group(self):
        pids = os.path.join(self.dir, "pids")
        line = self.start_with_provider(
            "stuck", f"#!/bin/sh\nsleep 1000 &\necho $! $$ > {pids}.tmp\nmv {pids}.tmp {pids}\n"
            "exec sleep 1000\n")
        descriptors = f"/proc/{self.proc.pid}/fd"

        def streams():
            """Open sockets and pipes (each executor makes its own event descriptors once)."""
            links = []
            for d in os.listdir(descriptors):
                try:
                    links.append(os.readlink(os.path.join(descriptors, d)))
                except FileNotFoundError:
                    pass
            return sorted(link for link in links if link.startswith(("socket:", "pipe:")))
        idle = streams()

        client = self.ask_signature(line)
        harness.wait_until(lambda: os.path.exists(pids), timeout=30, what="provider started")
        with open(pids, encoding="utf-8") as f:
            children = [int(p) for p in f.read().split()]
        # The provider's ends of its request and reply pipes (the script became the sleep).
        provider_pipes = {os.readlink(f"/proc/{children[1]}/fd/{n}") for n in (0, 1)}
        self.assertTrue(all(p.startswith("pipe:") for p in provider_pipes), provider_pipes)
        client.close()

        def gone(pid):
            try:
                with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True
        harness.wait_until(lambda: all(gone(p) for p in children), timeout=30,
                           what="the provider and its background child killed")
        ops = self.operations()
        self.assertEqual((ops[0]["state"], ops[0]["provider"]), ("caller-disconnected", "stuck"))
        self.assertIsNone(self.proc.poll())
        # Neither the client's socket nor the provider's pipes are left open. (The baseline may
        # still hold the connection that probed the socket at start-up; a runtime may make a
        # pipe of its own once, so pipes are judged by the provider's own.)
        def sockets(links):
            return {link for link in links if link.startswith("socket:")}
        harness.wait_until(
            lambda: sockets(streams()) <= sockets(idle) and not provider_pipes & set(streams()),
            timeout=30, what=f"karvel-agent back to its sockets {sockets(idle)} and without the "
            f"provider's pipes {provider_pipes}")


if __name__ == "__main__":
    unittest.main()
