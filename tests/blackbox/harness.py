"""Processes for end-to-end checks of karvel-ssh-agent: the stand-in daemon, a throw-away
OpenSSH agent, the proxy itself and a private sshd on 127.0.0.1.

Every process lives in a caller-given directory and is stopped by its stop() method; the
checks and the benchmark share these helpers.
"""

import base64
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
STANDIN = os.path.join(SOURCE_DIR, "tests", "support", "karveld_standin.py")
PYTHON = "/usr/bin/python3"

SSH_AGENT_FAILURE = 5
SSH_AGENT_SUCCESS = 6
SSH_AGENTC_REQUEST_IDENTITIES = 11
SSH_AGENT_IDENTITIES_ANSWER = 12
SSH_AGENTC_SIGN_REQUEST = 13
SSH_AGENT_SIGN_RESPONSE = 14


def proxy_binary():
    """Path of the built karvel-ssh-agent, or None when it cannot be found."""
    path = os.environ.get("KARVEL_SSH_AGENT")
    if not path:
        path = os.path.join(SOURCE_DIR, "build", "src", "apps", "karvel-ssh-agent", "karvel-ssh-agent")
    return path if os.access(path, os.X_OK) else None


def missing_openssh(*names):
    """The OpenSSH programs among names that are not installed."""
    return [n for n in names if not (shutil.which(n) or os.access(n, os.X_OK))]


def wait_until(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise TimeoutError(f"timed out waiting for {what}")


def socket_answers(path):
    """True when something accepts connections on the Unix socket at path."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        return True
    except OSError:
        return False
    finally:
        sock.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(proc, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


# -- SSH wire helpers --------------------------------------------------------------------

def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def read_ssh_string(buf, offset):
    (length,) = struct.unpack_from(">I", buf, offset)
    start = offset + 4
    return buf[start:start + length], start + length


def ed25519_pubkey_line(public32, comment=""):
    blob = ssh_string(b"ssh-ed25519") + ssh_string(public32)
    line = "ssh-ed25519 " + base64.b64encode(blob).decode()
    return line + (" " + comment if comment else "")


def parse_identities(payload):
    """[(key blob, comment)] of an identities answer's payload."""
    (count,) = struct.unpack_from(">I", payload, 0)
    offset, out = 4, []
    for _ in range(count):
        blob, offset = read_ssh_string(payload, offset)
        comment, offset = read_ssh_string(payload, offset)
        out.append((blob, comment.decode("utf-8", "replace")))
    return out


class AgentClient:
    """A raw SSH agent protocol client over one connection."""

    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)

    def send(self, msg_type, payload=b""):
        body = bytes([msg_type]) + payload
        self.sock.sendall(struct.pack(">I", len(body)) + body)

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError(f"connection closed after {len(out)} of {n} bytes")
            out += chunk
        return out

    def recv(self):
        """(type, payload) of the next frame."""
        (length,) = struct.unpack(">I", self.recv_exact(4))
        body = self.recv_exact(length)
        return body[0], body[1:]

    def request(self, msg_type, payload=b""):
        self.send(msg_type, payload)
        return self.recv()

    def identities(self):
        msg_type, payload = self.request(SSH_AGENTC_REQUEST_IDENTITIES)
        if msg_type != SSH_AGENT_IDENTITIES_ANSWER:
            raise AssertionError(f"identities answer of type {msg_type}")
        return parse_identities(payload)

    def sign(self, key_blob, data, flags=0):
        return self.request(SSH_AGENTC_SIGN_REQUEST,
                            ssh_string(key_blob) + ssh_string(data) + struct.pack(">I", flags))

    def closed_by_peer(self, timeout=5.0):
        """True when the peer closes the connection without sending anything more."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


# -- processes -----------------------------------------------------------------------------

class Standin:
    """The stand-in approval daemon, logging every request as JSON lines."""

    def __init__(self, directory, *options, mode="approve", name="karveld", log=True):
        self.path = os.path.join(directory, name + ".sock")
        self.log_path = os.path.join(directory, name + ".log.jsonl")
        self.control = os.path.join(directory, name + ".control.json")
        logging = ["--log", self.log_path] if log else []
        self.proc = subprocess.Popen(
            [PYTHON, STANDIN, self.path, "--mode", mode, *logging,
             "--control", self.control, *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        if not ready or self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise RuntimeError("stand-in did not start: " + self.proc.stderr.read())

    def set_mode(self, mode):
        with open(self.control, "w", encoding="utf-8") as f:
            json.dump({"mode": mode}, f)

    def log(self, event=None):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [line for line in lines if event is None or line["event"] == event]

    def approval_requests(self):
        """The approval requests received, each as the log's frame event."""
        return [e for e in self.log("frame") if e.get("name") == "ApprovalRequest"]

    def wait_log(self, predicate, timeout=10.0, what="stand-in log line"):
        return wait_until(lambda: [e for e in self.log() if predicate(e)], timeout, what)

    def stop(self):
        stop_process(self.proc)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


class OpenSshAgent:
    """A throw-away ssh-agent holding one fresh Ed25519 key."""

    def __init__(self, directory, key_name="id_ed25519"):
        self.path = os.path.join(directory, "ssh-agent.sock")
        self.key = os.path.join(directory, key_name)
        self.pubkey_path = self.key + ".pub"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "blackbox-key",
                        "-f", self.key], check=True, stdin=subprocess.DEVNULL)
        self.proc = subprocess.Popen(["ssh-agent", "-D", "-a", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: socket_answers(self.path), what="ssh-agent socket")
        env = dict(os.environ, SSH_AUTH_SOCK=self.path)
        subprocess.run(["ssh-add", "-q", self.key], check=True, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # Only the agent holds the private key, so every signature must come through it.
        os.unlink(self.key)
        with open(self.pubkey_path, encoding="utf-8") as f:
            self.pubkey_line = f.read().strip()
        self.key_blob = base64.b64decode(self.pubkey_line.split()[1])
        self.fingerprint = subprocess.run(
            ["ssh-keygen", "-l", "-E", "sha256", "-f", self.pubkey_path], check=True,
            capture_output=True, text=True).stdout.split()[1]

    def stop(self):
        stop_process(self.proc)


class Proxy:
    """karvel-ssh-agent started with the given arguments; stdout (its log) goes to a file."""

    def __init__(self, binary, directory, *args, env=None, name="proxy", wait=True,
                 socket_path=None):
        if socket_path is None and "--socket-path" in args:
            socket_path = args[args.index("--socket-path") + 1]
        self.socket_path = socket_path or os.path.join(directory, name + ".sock")
        self.out_path = os.path.join(directory, name + ".out")
        self.err_path = os.path.join(directory, name + ".err")
        full_env = dict(os.environ, NO_COLOR="1", KARVEL_LOG="debug")
        full_env.pop("SSH_AUTH_SOCK", None)
        if env:
            full_env.update(env)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([binary, *args], stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, env=full_env)
        if wait:
            wait_until(lambda: self.proc.poll() is not None or socket_answers(self.socket_path),
                       what="proxy socket")
            if self.proc.poll() is not None:
                raise RuntimeError(f"proxy exited with {self.proc.returncode}: {self.output()}")

    @classmethod
    def between(cls, binary, directory, standin_path, backing=None, *extra, **kwargs):
        """A proxy listening at directory/proxy.sock in front of backing and standin_path."""
        args = ["--socket-path", os.path.join(directory, kwargs.get("name", "proxy") + ".sock"),
                "--karveld-socket", standin_path]
        if backing:
            args += ["--backing-agent", backing]
        return cls(binary, directory, *args, *extra, **kwargs)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            out = f.read()
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return out + f.read()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        stop_process(self.proc)


class Sshd:
    """An sshd on 127.0.0.1 with its own host key, configuration and authorized_keys."""

    def __init__(self, directory, authorized_lines):
        self.dir = directory
        self.port = free_port()
        self.host_key = os.path.join(directory, "ssh_host_ed25519_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.host_key],
                       check=True, stdin=subprocess.DEVNULL)
        with open(self.host_key + ".pub", encoding="utf-8") as f:
            self.host_pubkey_line = " ".join(f.read().split()[:2])
        self.authorized = os.path.join(directory, "authorized_keys")
        with open(self.authorized, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in authorized_lines))
        os.chmod(self.authorized, 0o600)
        self.known_hosts = os.path.join(directory, "known_hosts")
        with open(self.known_hosts, "w", encoding="utf-8") as f:
            f.write(f"[127.0.0.1]:{self.port} {self.host_pubkey_line}\n")
        self.user = os.environ.get("USER") or subprocess.run(
            ["id", "-un"], capture_output=True, text=True).stdout.strip()
        config = os.path.join(directory, "sshd_config")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"""ListenAddress 127.0.0.1
HostKey {self.host_key}
PidFile none
AuthorizedKeysFile {self.authorized}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
LogLevel VERBOSE
PermitUserRC no
PrintMotd no
PrintLastLog no
UseDNS no
X11Forwarding no
# Sessions never start the account's shell (its start-up files can be slow).
Subsystem sftp internal-sftp
ForceCommand internal-sftp
""")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.log_path = os.path.join(directory, "sshd.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["/usr/sbin/sshd", "-f", config, "-D", "-e", "-p", str(self.port)],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        wait_until(self._listening, what="sshd port")

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("sshd exited: " + open(self.log_path).read())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def login(self, agent_socket, env=None, timeout=30):
        """Runs ssh to this server's sftp subsystem with agent_socket as the only key source;
        the session ends at once (no input), so status 0 means a successful login."""
        full_env = dict(os.environ, SSH_AUTH_SOCK=agent_socket)
        if env:
            full_env.update(env)
        return subprocess.run(self.login_command(agent_socket), capture_output=True, text=True,
                              env=full_env, stdin=subprocess.DEVNULL, timeout=timeout)

    def login_command(self, agent_socket):
        """The ssh command line of login()."""
        return ["ssh", "-F", "/dev/null", "-p", str(self.port),
             "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
             "-o", f"UserKnownHostsFile={self.known_hosts}",
             "-o", "GlobalKnownHostsFile=/dev/null",
             "-o", f"IdentityAgent={agent_socket}",
             "-o", f"IdentityFile={os.path.join(self.dir, 'no-such-identity')}",
             "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
             "-o", "ConnectTimeout=10",
                "-s", f"{self.user}@127.0.0.1", "sftp"]

    def stop(self):
        stop_process(self.proc)


def phone_public_key(seed_hex):
    """The Ed25519 public key of a 32-byte seed, via python3-nacl."""
    import nacl.signing
    return bytes(nacl.signing.SigningKey(bytes.fromhex(seed_hex)).verify_key)


if __name__ == "__main__":
    sys.exit("helpers only; run test_ssh_agent")
