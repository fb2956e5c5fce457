"""karvel-agent start-up as a process: command line, configuration file checks, validation,
the SSH client fragment and the private sockets.

Run from this folder: KARVEL_AGENT=<binary> /usr/bin/python3 -m unittest -v test_agent_startup
"""

import copy
import os
import resource
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import harness
from agent_config import (Keys, agent_binary, full_config, minimal_config, run_agent,
                          toml_document, write_config)

BINARY = agent_binary()
OWNED = "Error: Configuration must be an owned regular file, not writable by others\n"


def needs_binary(cls):
    return unittest.skipIf(BINARY is None, "karvel-agent is not built (set KARVEL_AGENT)")(cls)


class AgentCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = Keys()

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="karvel-agent-")
        self.dir = self._tmp.name
        os.chmod(self.dir, 0o700)
        self.config_path = os.path.join(self.dir, "agent.toml")
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            harness.stop_process(p)
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        self._tmp.cleanup()

    def run_with(self, config, *args, mode=0o600):
        write_config(self.config_path, config, mode)
        return run_agent(BINARY, "--config", self.config_path, *args)

    def assert_error(self, result, line):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", line))


@needs_binary
class OneShotAnswers(AgentCase):
    def test_check_and_client_fragment(self):
        config = full_config(self.dir, self.keys)
        r = self.run_with(config, "--check")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Configuration valid\n", ""))
        want = ("# Managed by Karvel. Native recovery: ssh -o IdentityAgent=<native socket> HOST\n"
                "Host jump\n"
                f"    ForwardAgent {self.dir}/native.sock\n"
                "Host *.example.org build-?\n"
                "    PubkeyAuthentication host-bound\n"
                "    HostKeyAlgorithms ssh-ed25519\n"
                "Host prod\n"
                "    HostName 10.0.0.5\n"
                "    Port 2222\n"
                "    User deploy\n")
        for args in (["--print-client-config"], ["--check", "--print-client-config"]):
            r = self.run_with(config, *args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, want, ""), args)
        # Neither answer creates a socket, a directory or a history file.
        self.assertEqual(sorted(os.listdir(self.dir)), ["agent.toml"])

    def test_fragment_layouts(self):
        config = minimal_config(self.dir)
        header = "# Managed by Karvel. Native recovery: ssh -o IdentityAgent=<native socket> HOST\n"
        self.assertEqual(self.run_with(config, "--print-client-config").stdout, header)
        config["agent"]["host_addresses"] = {"zeta": {"hostname": "z"},
                                             "alpha": {"hostname": "a", "user": "u"}}
        self.assertEqual(self.run_with(config, "--print-client-config").stdout,
                         header + "Host alpha\n    HostName a\n    User u\n"
                         "Host zeta\n    HostName z\n")
        # A path with a blank is quoted so that ssh reads it back whole.
        config["agent"]["native_agent"] = "/run/user/1000/my agent.sock"
        config["agent"]["native_forward_hosts"] = ["a", "b"]
        out = self.run_with(config, "--print-client-config").stdout
        self.assertIn('Host a b\n    ForwardAgent "/run/user/1000/my agent.sock"\n', out)

    def test_command_line(self):
        r = run_agent(BINARY)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--config", r.stderr)
        r = run_agent(BINARY, "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Unified native and mobile SSH authentication manager", r.stdout)
        self.assertEqual(run_agent(BINARY, "-c", self.config_path, "--bogus").returncode, 2)


@needs_binary
class FileChecks(AgentCase):
    def test_owner_and_mode(self):
        config = minimal_config(self.dir)
        self.assertEqual(self.run_with(config, "--check", mode=0o640).returncode, 0)
        self.assertEqual(self.run_with(config, "--check", mode=0o644).returncode, 0)
        for mode in (0o620, 0o602, 0o666):
            self.assert_error(self.run_with(config, "--check", mode=mode), OWNED)
        os.chmod(self.config_path, 0o600)
        link = os.path.join(self.dir, "link.toml")
        os.symlink(self.config_path, link)
        self.assertEqual(run_agent(BINARY, "-c", link, "--check").returncode, 0)
        self.assert_error(run_agent(BINARY, "-c", self.dir, "--check"), OWNED)
        self.assert_error(run_agent(BINARY, "-c", os.path.join(self.dir, "none"), "--check"),
                          "Error: No such file or directory (os error 2)\n")

    @unittest.skipIf(os.geteuid() != 0, "needs root to give the file to another user")
    def test_foreign_owner_refused_even_when_readable(self):
        write_config(self.config_path, minimal_config(self.dir), 0o644)
        os.chown(self.config_path, 65534, 65534)
        self.assert_error(run_agent(BINARY, "-c", self.config_path, "--check"), OWNED)

    def test_size_and_encoding(self):
        text = toml_document(minimal_config(self.dir))
        exact = text + "#" * (65536 - len(text) - 1) + "\n"
        self.assertEqual(len(exact.encode()), 65536)
        self.assertEqual(self.run_with(exact, "--check").returncode, 0)
        self.assert_error(self.run_with(exact + "\n", "--check"),
                          "Error: Configuration exceeds 64 KiB\n")
        self.assert_error(self.run_with(text.encode() + b"# \xff\n", "--check"),
                          "Error: stream did not contain valid UTF-8\n")
        # The 65537 bytes read end inside a two-byte character: the UTF-8 error wins.
        cut = text.encode() + b"#" * (65536 - len(text.encode())) + "é".encode() + b"\n"
        self.assert_error(self.run_with(cut, "--check"),
                          "Error: stream did not contain valid UTF-8\n")

    def test_toml_errors_name_line_and_column(self):
        r = self.run_with("[agent]\nsocket_path = 5\n", "--check")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: TOML parse error at line 2, column 15\n"),
                        r.stderr)
        self.assertIn("invalid type: integer `5`, expected a string", r.stderr)
        r = self.run_with(toml_document(minimal_config(self.dir)).replace("[ssh_agent]", "x"),
                          "--check")
        self.assertTrue(r.stderr.startswith("Error: TOML parse error at line"), r.stderr)


@needs_binary
class Validation(AgentCase):
    def test_each_check_with_its_message(self):
        keys = self.keys
        d = self.dir

        def agent(**kw):
            return lambda c: c["agent"].update(kw)

        def ssh(**kw):
            return lambda c: c["ssh_agent"].update(kw)

        def cred(i, **kw):
            return lambda c: c["agent"]["credentials"][i].update(kw)

        def cmd(**kw):
            return lambda c: c["agent"]["commands"][0].update(kw)

        other_host = {"host_pubkey": keys.host.line, "remote_user": "u", "label": "prod"}
        def bare(**kw):  # the minimal document: no destination at all
            def mutate(c):
                c.clear()
                c.update(minimal_config(d))
                c["agent"].update(kw)
            return mutate

        cases = [
            ("Agent sockets must be nonempty and independent of GPG", [
                agent(native_agent="native.sock"),
                agent(native_agent=f"{d}/run/manage.sock"),
                agent(socket_path="")]),
            ("Unknown provider preference", [agent(preference="Native-first"),
                                             agent(preference="native_first")]),
            ("Invalid SSH host pattern", [agent(ssh_hosts=[""]), agent(ssh_hosts=["-oProxy"]),
                                          agent(native_forward_hosts=["a b"])]),
            ("Invalid managed host address", [
                agent(host_addresses={"h" * 129: {"hostname": "h"}}),
                agent(host_addresses={"h": {"hostname": "h", "port": 0}}),
                agent(host_addresses={"h": {"hostname": "h", "user": "u" * 65}}),
                agent(host_addresses={"h": {"hostname": "-oProxy"}})]),
            ("Scheduling limits exceeded", [agent(stagger_ms=60001),
                                            agent(attempt_timeout_secs=86401)]),
            ("failed to parse config: agentauth_only cannot share a login/destination socket",
             [ssh(agentauth_only=True)]),
            ("Remote SSH requires trusted destinations", [
                lambda c: c["ssh_agent"].pop("destination")]),
            ("Duplicate destination label", [ssh(destinations=[other_host])]),
            ("remote key pubkey line is empty", [ssh(remote_keys=[{"pubkey": ""}])]),
            ("Every phone key needs explicit destination grants", [agent(remote_grants={})]),
            ("Phone grant names an unknown destination", [
                agent(remote_grants={keys.phone.fingerprint: []}),
                agent(remote_grants={keys.phone.fingerprint: ["prod", "stage"]})]),
            ("Command providers need unique ids and absolute executables", [
                cmd(id="phone"), cmd(id=""), cmd(command=["true"]), cmd(command=[]),
                lambda c: c["agent"]["commands"].append(dict(c["agent"]["commands"][0]))]),
            ('remote key pubkey line is missing the base64 field: "ssh-ed25519"',
             [cmd(public_key="ssh-ed25519")]),
            ("Approval-gated native signing requires trusted destinations", [
                bare(credentials=[{"fingerprint": "f", "providers": ["native"],
                                   "native_approval": True}])]),
            ("Invalid credential providers", [
                cred(0, providers=[]), cred(0, providers=["phone", "phone"]),
                cred(0, providers=["gpg"]), cred(1, fingerprint=keys.phone.fingerprint)]),
            ("GPG prompt cancellation is not qualified; native providers must be sequential",
             [cred(0, providers=["phone", "native"], mode="staggered")]),
            ("USB vendor must be four hex digits", [cred(1, usb_vendor="0x1050"),
                                                    cred(1, usb_vendor="10500")]),
            ("Parallel command providers require recorded cancellation qualification",
             [cmd(cleanup_qualified=False)]),
            ("Racing providers must hold the exact credential key", [
                cred(1, fingerprint=keys.host.fingerprint)]),
            ("Phone provider does not hold credential key", [
                cred(1, providers=["token", "phone"])]),
            ("Native agent path must not contain control characters", [
                agent(native_agent="/tmp/a\nHost *\n    ProxyCommand x")]),
            # ssh would stop at the quote, or expand and forward another socket.
            ("Native agent path must not contain quotes, backslashes, '%' or '$'", [
                agent(native_agent='/tmp/a"b.sock'), agent(native_agent="/tmp/a'b.sock"),
                agent(native_agent="/run/user/%i/agent.sock"),
                agent(native_agent="/home/${USER}/agent.sock"),
                agent(native_agent="/tmp/a\\\\b.sock")]),
        ]
        for message, mutations in cases:
            for i, mutate in enumerate(mutations):
                config = copy.deepcopy(full_config(d, keys))
                mutate(config)
                with self.subTest(message=message, case=i):
                    self.assert_error(self.run_with(config, "--check"), f"Error: {message}\n")

        # Values at the edges pass.
        config = full_config(d, keys)
        config["agent"].update(stagger_ms=60000, attempt_timeout_secs=86400,
                               host_addresses={"h" * 128: {"hostname": "h", "port": 1}})
        config["agent"]["credentials"][1]["usb_vendor"] = "aB0f"
        r = self.run_with(config, "--check")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        # Sequence mode may list native with a command provider that is not qualified.
        config["agent"]["credentials"][1].update(mode="sequence", providers=["token", "native"])
        config["agent"]["commands"][0]["cleanup_qualified"] = False
        self.assertEqual(self.run_with(config, "--check").returncode, 0)

    def test_native_agent_linked_to_the_agent_socket(self):
        config = minimal_config(self.dir)
        link = os.path.join(self.dir, "native.sock")
        os.symlink(config["agent"]["socket_path"], link)
        # The agent socket does not exist yet: the check passes.
        self.assertEqual(self.run_with(config, "--check").returncode, 0)
        os.mkdir(os.path.join(self.dir, "run"), 0o700)
        s = socket.socket(socket.AF_UNIX)
        s.bind(config["agent"]["socket_path"])
        s.close()
        self.assert_error(self.run_with(config, "--check"),
                          "Error: Native provider would loop into the frontend\n")


@needs_binary
class Sockets(AgentCase):
    def start(self, config):
        write_config(self.config_path, config)
        proc = subprocess.Popen([BINARY, "-c", self.config_path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                                preexec_fn=lambda: os.umask(0o077))
        self.processes.append(proc)
        return proc

    def wait_serving(self, proc, config):
        for key in ("socket_path", "management_socket"):
            harness.wait_until(lambda k=key: harness.socket_answers(config["agent"][k]) or
                               proc.poll() is not None, what=key)
        self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")

    def run_once(self, config):
        write_config(self.config_path, config)
        return subprocess.run([BINARY, "-c", self.config_path], capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL,
                              preexec_fn=lambda: os.umask(0o077))

    def test_serves_both_sockets_privately_and_refuses_a_second_instance(self):
        config = minimal_config(self.dir)
        first = self.start(config)
        self.wait_serving(first, config)
        for key in ("socket_path", "management_socket"):
            st = os.lstat(config["agent"][key])
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "run")).st_mode), 0o700)
        before = os.lstat(config["agent"]["socket_path"]).st_ino
        self.assert_error(self.run_once(config),
                          "Error: Refusing to replace active or non-socket path\n")
        self.assertEqual(os.lstat(config["agent"]["socket_path"]).st_ino, before)
        self.assertTrue(harness.socket_answers(config["agent"]["socket_path"]))
        self.assertIsNone(first.poll())

    def test_stale_socket_replaced(self):
        config = minimal_config(self.dir)
        os.mkdir(os.path.join(self.dir, "run"), 0o700)
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(config["agent"]["socket_path"])
        stale.close()
        os.chmod(config["agent"]["socket_path"], 0o777)
        proc = self.start(config)
        self.wait_serving(proc, config)
        st = os.lstat(config["agent"]["socket_path"])
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

    def test_refusals_leave_things_as_they_were(self):
        config = minimal_config(self.dir)
        run = os.path.join(self.dir, "run")
        os.mkdir(run, 0o700)
        with open(config["agent"]["socket_path"], "w", encoding="utf-8") as f:
            f.write("keep me")
        self.assert_error(self.run_once(config),
                          "Error: Refusing to replace active or non-socket path\n")
        with open(config["agent"]["socket_path"], encoding="utf-8") as f:
            self.assertEqual(f.read(), "keep me")
        os.unlink(config["agent"]["socket_path"])

        os.chmod(run, 0o750)
        self.assert_error(self.run_once(config),
                          "Error: Socket parent must be owned and private\n")
        os.chmod(run, 0o700)

        # The management socket's parent is open to others: the agent socket stays behind.
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared, 0o755)
        os.chmod(shared, 0o755)
        config["agent"]["management_socket"] = os.path.join(shared, "manage.sock")
        self.assert_error(self.run_once(config),
                          "Error: Socket parent must be owned and private\n")
        self.assertTrue(stat.S_ISSOCK(os.lstat(config["agent"]["socket_path"]).st_mode))

    def test_descriptor_exhaustion_pauses_accepting(self):
        config = minimal_config(self.dir)
        write_config(self.config_path, config)
        log_path = os.path.join(self.dir, "log")

        def limited():
            os.umask(0o077)
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 1024))

        with open(log_path, "wb") as log:
            proc = subprocess.Popen([BINARY, "-c", self.config_path], stdout=log,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env=dict(os.environ, KARVEL_LOG="error", NO_COLOR="1"),
                                    preexec_fn=limited)
        self.processes.append(proc)
        self.wait_serving(proc, config)
        # The soft limit was raised to the hard one at start.
        self.assertEqual(resource.prlimit(proc.pid, resource.RLIMIT_NOFILE), (1024, 1024))

        def output():
            with open(log_path, encoding="utf-8") as f:
                return f.read()

        resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (64, 1024))
        clients = []
        try:
            for _ in range(200):
                client = socket.socket(socket.AF_UNIX)
                clients.append(client)
                client.connect(config["agent"]["socket_path"])
            harness.wait_until(lambda: "accept error" in output() or proc.poll() is not None,
                               what="an accept error")
            time.sleep(1)
            self.assertIsNone(proc.poll(), output())
        finally:
            for client in clients:
                client.close()
        text = output()
        self.assertEqual(text.count("accept error"), 1, text[-2000:])
        self.assertIn("accept error: Too many open files", text)
        # Service resumes once the clients that held the descriptors have gone.
        with socket.socket(socket.AF_UNIX) as manage:
            manage.settimeout(30)
            manage.connect(config["agent"]["management_socket"])
            manage.sendall(b'{"action":"status"}\n')
            self.assertTrue(manage.makefile("rb").readline().startswith(b'{"ok":true,'))
        self.assertIsNone(proc.poll(), output())

    def test_nul_in_a_socket_path_touches_nothing(self):
        config = minimal_config(self.dir)
        run = os.path.join(self.dir, "run")
        os.mkdir(run, 0o700)
        stale_path = config["agent"]["socket_path"]
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(stale_path)
        stale.close()
        # Cut at the NUL, the path would name the dead socket, which would be removed.
        config["agent"]["socket_path"] = stale_path + "\0.new"
        self.assert_error(self.run_once(config),
                          "Error: paths must not contain interior null bytes\n")
        self.assertTrue(stat.S_ISSOCK(os.lstat(stale_path).st_mode))
        # Cut at the NUL, the parent would be a directory to create.
        config["agent"]["socket_path"] = os.path.join(self.dir, "made\0x", "agent.sock")
        self.assert_error(self.run_once(config),
                          "Error: paths must not contain interior null bytes\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["agent.toml", "run"])

    def test_missing_parent_created_private(self):
        config = minimal_config(self.dir)
        config["agent"]["socket_path"] = os.path.join(self.dir, "a", "b", "agent.sock")
        proc = self.start(config)
        self.wait_serving(proc, config)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "a", "b")).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main()
