"""karvel-ssh-agent under load and attack: busy peers, descriptor exhaustion, the socket
directory, and what clients that left may still hold.

Run from this folder: KARVEL_SSH_AGENT=<binary> /usr/bin/python3 -m unittest -v test_ssh_agent_load
"""

import contextlib
import os
import resource
import signal
import stat
import threading
import time
import unittest

import harness
from harness import AgentClient, OpenSshAgent, Proxy, Standin
from test_ssh_agent import (BINARY, MISSING_CLIENT, PHONE_SEED, TempDirCase, needs_binary,
                            toml_text, write_config)


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_bytes(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


@contextlib.contextmanager
def stopped(proc, seconds):
    """Stops a process (SIGSTOP) and resumes it after seconds, in the background."""
    os.kill(proc.pid, signal.SIGSTOP)
    timer = threading.Timer(seconds, os.kill, (proc.pid, signal.SIGCONT))
    timer.start()
    try:
        yield
    finally:
        timer.join()
        os.kill(proc.pid, signal.SIGCONT)


def in_parallel(count, work, timeout=120):
    """Runs work(i) on count threads at once; returns (results, errors)."""
    results, errors = [None] * count, []
    barrier = threading.Barrier(count)

    def run(i):
        try:
            barrier.wait(30)
            results[i] = work(i)
        except Exception as error:  # reported by the caller, with its index
            errors.append((i, repr(error)))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results, errors


@needs_binary
@unittest.skipIf(MISSING_CLIENT, f"OpenSSH programs missing: {MISSING_CLIENT}")
class LoadTests(TempDirCase):
    def start(self, log="error"):
        self.standin = self.track(Standin(self.dir, log=False))
        self.agent = self.track(OpenSshAgent(self.dir))
        self.proxy = self.track(Proxy.between(BINARY, self.dir, self.standin.path,
                                              self.agent.path, env={"KARVEL_LOG": log}))
        # Room for every client of these checks, whatever the test runner's own limit is.
        resource.prlimit(self.proxy.proc.pid, resource.RLIMIT_NOFILE, (8192, 8192))
        return self.proxy

    def test_stalled_backing_agent_is_waited_for(self):
        # ssh-agent listens with a backlog of 128: most of these connects find it full.
        self.start()

        def identities(_):
            client = AgentClient(self.proxy.socket_path, timeout=60)
            try:
                return client.identities()
            finally:
                client.close()

        with stopped(self.agent.proc, 1.0):
            results, errors = in_parallel(300, identities)
        self.assertEqual(errors, [])
        self.assertTrue(all(r == [(self.agent.key_blob, "blackbox-key")] for r in results))
        self.assertNotIn("failed to connect to backing agent", self.proxy.output())

    def test_stalled_daemon_is_waited_for(self):
        # The stand-in listens with a backlog of 64.
        self.start()

        def sign(i):
            client = AgentClient(self.proxy.socket_path, timeout=90)
            try:
                return client.sign(self.agent.key_blob, b"data %d" % i)[0]
            finally:
                client.close()

        with stopped(self.standin.proc, 1.0):
            results, errors = in_parallel(200, sign)
        self.assertEqual(errors, [])
        self.assertEqual(results, [harness.SSH_AGENT_SIGN_RESPONSE] * 200)
        self.assertNotIn("karveld request failed", self.proxy.output())

    def test_descriptor_exhaustion_pauses_accepting(self):
        # Phone keys only: a connection holds exactly one descriptor, its client's.
        public = harness.phone_public_key(PHONE_SEED)
        sock = os.path.join(self.dir, "agent.sock")
        config = write_config(os.path.join(self.dir, "c.toml"), sock,
                              os.path.join(self.dir, "karveld.sock"),
                              extra="[[ssh_agent.remote_keys]]\n"
                                    f"pubkey = {toml_text(harness.ed25519_pubkey_line(public))}\n")
        proxy = self.track(Proxy(BINARY, self.dir, "-c", config, env={"KARVEL_LOG": "error"},
                                 socket_path=sock))
        pid = proxy.proc.pid
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (64, 8192))
        clients = [AgentClient(sock, timeout=30) for _ in range(200)]
        try:
            harness.wait_until(lambda: "accept error" in proxy.output(), what="an accept error")
            before = cpu_seconds(pid)
            time.sleep(3)
            spent = cpu_seconds(pid) - before
            output = proxy.output()
        finally:
            for client in clients:
                client.close()
        # Retrying at once kept more than a core busy and wrote megabytes of log lines.
        self.assertLess(spent, 1.0)
        self.assertEqual(output.count("accept error"), 1, output[-2000:])
        self.assertIn("accept error: Too many open files", output)
        # Service resumes once the clients that held the descriptors have gone.
        client = AgentClient(sock, timeout=30)
        self.addCleanup(client.close)
        self.assertEqual([blob for blob, _ in client.identities()],
                         [harness.ssh_string(b"ssh-ed25519") + harness.ssh_string(public)])

    def test_stalled_clients_hold_little_memory(self):
        self.start()
        pid = self.proxy.proc.pid
        baseline = resident_bytes(pid)
        clients = []
        try:
            for _ in range(300):
                client = AgentClient(self.proxy.socket_path, timeout=30)
                clients.append(client)
                # A frame of almost 1 MiB is announced, its type byte sent, and nothing more.
                client.sock.sendall(b"\x00\x0f\xff\xff\x0b")
            harness.wait_until(lambda: open_descriptors(pid) >= 600, what="clients accepted")
            time.sleep(0.5)
            grown = resident_bytes(pid) - baseline
        finally:
            for client in clients:
                client.close()
        self.assertLess(grown, 64 << 20)

    def test_clients_leaving_a_hung_backing_agent_release_their_sockets(self):
        self.start()
        pid = self.proxy.proc.pid
        # Every executor of the proxy opens its event descriptors with its first connection.
        warm_up = [AgentClient(self.proxy.socket_path, timeout=30) for _ in range(128)]
        for client in warm_up:
            client.identities()
            client.close()
        harness.wait_until(lambda: open_descriptors(pid) <= 64 * 3 + 16, what="warm-up ends")
        time.sleep(0.2)
        baseline = open_descriptors(pid)
        os.kill(self.agent.proc.pid, signal.SIGSTOP)
        try:
            clients = [AgentClient(self.proxy.socket_path, timeout=30) for _ in range(100)]
            for client in clients:
                client.send(harness.SSH_AGENTC_REQUEST_IDENTITIES)
            # Each waiting client holds its own socket and one to the backing agent.
            harness.wait_until(lambda: open_descriptors(pid) >= baseline + 200,
                               what="connections to the backing agent")
            for client in clients:
                client.close()
            harness.wait_until(lambda: open_descriptors(pid) <= baseline + 5, timeout=15,
                               what="descriptors released while the agent still hangs")
        finally:
            os.kill(self.agent.proc.pid, signal.SIGCONT)
        client = AgentClient(self.proxy.socket_path, timeout=30)
        self.addCleanup(client.close)
        self.assertEqual(client.identities(), [(self.agent.key_blob, "blackbox-key")])


@needs_binary
class SocketDirectoryTests(TempDirCase):
    def run_proxy(self, directory, wait=True):
        karveld = os.path.join(self.dir, "karveld.sock")
        return self.track(Proxy(BINARY, directory, "--socket-path",
                                os.path.join(directory, "agent.sock"), "--karveld-socket",
                                karveld, "--backing-agent", karveld, wait=wait))

    def test_directory_others_can_write_is_refused_unless_sticky(self):
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        proxy = self.run_proxy(shared, wait=False)
        self.assertEqual(proxy.proc.wait(15), 1)
        self.started.remove(proxy)
        self.assertIn("its directory is writable by other users and not sticky", proxy.output())
        self.assertFalse(os.path.exists(os.path.join(shared, "agent.sock")))

        os.chmod(shared, 0o1777)
        proxy = self.run_proxy(shared)
        self.assertEqual(stat.S_IMODE(os.lstat(proxy.socket_path).st_mode), 0o600)

    def test_link_planted_at_the_socket_path_is_never_followed(self):
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w", encoding="utf-8") as f:
            f.write("keep me\n")
        os.chmod(victim, 0o644)
        run = os.path.join(self.dir, "run")
        os.mkdir(run, 0o700)
        path = os.path.join(run, "agent.sock")
        stop = threading.Event()

        def plant():
            # Swaps whatever is at the socket path for a link to the victim, over and over.
            link = os.path.join(run, "link")
            while not stop.is_set():
                with contextlib.suppress(OSError):
                    os.symlink(victim, link)
                    os.replace(link, path)

        attacker = threading.Thread(target=plant)
        attacker.start()
        try:
            for _ in range(30):
                proxy = self.run_proxy(run, wait=False)
                with contextlib.suppress(Exception):
                    proxy.proc.wait(0.3)
                self.started.remove(proxy)
                proxy.stop()
                output = proxy.output()
                self.assertNotIn("Sanitizer", output)
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o644, output)
        finally:
            stop.set()
            attacker.join()
        with open(victim, encoding="utf-8") as f:
            self.assertEqual(f.read(), "keep me\n")


if __name__ == "__main__":
    unittest.main()
