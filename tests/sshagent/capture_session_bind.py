#!/usr/bin/python3
"""Captures a real OpenSSH session binding and host-bound login sign request.

Starts a throw-away sshd on 127.0.0.1 (own config and host key in a temporary directory),
a real ssh-agent holding a fresh Ed25519 user key, and a small recording agent between
ssh and that agent. One `ssh ... true` login later, the recorded bytes are written to the
fixture directory:

  session_bind.bin     payload of the SSH_AGENTC_EXTENSION (27) session-bind message
  sign_request.bin     payload of the SSH_AGENTC_SIGN_REQUEST (13) made for the login
  host_key.pub         the server's host public key line
  host_key.fingerprint `ssh-keygen -l` fingerprint of that key
  user.txt             the login user name

Run as root (sshd must be able to switch to the login user):
  tests/sshagent/capture_session_bind.py [fixture-dir]
"""

import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_frame(sock):
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    return recv_exact(sock, length)


class RecordingAgent:
    """Relays agent frames to the real agent and keeps the client's requests."""

    def __init__(self, path, upstream):
        self.upstream = upstream
        self.requests = []
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(4)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        with client, socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as agent:
            agent.connect(self.upstream)
            try:
                while True:
                    frame = read_frame(client)
                    with self.lock:
                        self.requests.append(frame)
                    agent.sendall(struct.pack(">I", len(frame)) + frame)
                    answer = read_frame(agent)
                    client.sendall(struct.pack(">I", len(answer)) + answer)
            except (EOFError, OSError):
                pass


def ssh_string(data, pos):
    (n,) = struct.unpack(">I", data[pos:pos + 4])
    return data[pos + 4:pos + 4 + n], pos + 4 + n


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "fixtures")
    user = pwd.getpwuid(os.getuid()).pw_name
    os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege-separation directory
    tmp = tempfile.mkdtemp(prefix="capture-session-bind-")
    procs = []
    try:
        for name in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name,
                            "-f", os.path.join(tmp, name)], check=True)
        shutil.copy(os.path.join(tmp, "user.pub"), os.path.join(tmp, "authorized_keys"))
        port = free_port()
        cfg = os.path.join(tmp, "sshd_config")
        with open(cfg, "w") as f:
            f.write(f"""ListenAddress 127.0.0.1
HostKey {tmp}/host
AuthorizedKeysFile {tmp}/authorized_keys
PidFile {tmp}/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowUsers {user}
""")
        sshd = subprocess.Popen([SSHD, "-f", cfg, "-D", "-e", "-p", str(port)],
                                stderr=open(os.path.join(tmp, "sshd.log"), "w"))
        procs.append(sshd)

        real_sock = os.path.join(tmp, "real.sock")
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", real_sock],
                                 stdout=subprocess.DEVNULL)
        procs.append(agent)
        for _ in range(100):
            if os.path.exists(real_sock):
                break
            time.sleep(0.05)
        env = dict(os.environ, SSH_AUTH_SOCK=real_sock)
        subprocess.run(["ssh-add", "-q", os.path.join(tmp, "user")], env=env, check=True)

        rec_sock = os.path.join(tmp, "rec.sock")
        recorder = RecordingAgent(rec_sock, real_sock)

        login = None
        for _ in range(50):  # sshd may still be starting
            login = subprocess.run(
                ["ssh", "-F", "/dev/null", "-p", str(port),
                 "-o", f"IdentityAgent={rec_sock}", "-o", "BatchMode=yes",
                 "-o", "StrictHostKeyChecking=no",
                 "-o", f"UserKnownHostsFile={tmp}/known_hosts",
                 "-o", "PubkeyAcceptedAlgorithms=ssh-ed25519",
                 f"{user}@127.0.0.1", "true"],
                capture_output=True, text=True)
            if login.returncode == 0:
                break
            time.sleep(0.1)
        if login.returncode != 0:
            sys.stderr.write(login.stderr)
            sys.stderr.write(open(os.path.join(tmp, "sshd.log")).read())
            sys.exit("ssh login failed")

        with recorder.lock:
            requests = list(recorder.requests)
        binds = [r[1:] for r in requests
                 if r[0] == 27 and ssh_string(r[1:], 0)[0] == b"session-bind@openssh.com"]
        signs = [r[1:] for r in requests if r[0] == 13]
        if not binds or not signs:
            sys.exit(f"nothing captured: {[r[0] for r in requests]}")

        os.makedirs(out_dir, exist_ok=True)
        with open(os.path.join(out_dir, "session_bind.bin"), "wb") as f:
            f.write(binds[0])
        with open(os.path.join(out_dir, "sign_request.bin"), "wb") as f:
            f.write(signs[-1])
        shutil.copy(os.path.join(tmp, "host.pub"), os.path.join(out_dir, "host_key.pub"))
        fp = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", os.path.join(tmp, "host.pub")],
                            capture_output=True, text=True, check=True).stdout.split()[1]
        with open(os.path.join(out_dir, "host_key.fingerprint"), "w") as f:
            f.write(fp + "\n")
        with open(os.path.join(out_dir, "user.txt"), "w") as f:
            f.write(user + "\n")
        print(f"captured {len(binds[0])}-byte session bind and {len(signs[-1])}-byte sign "
              f"request into {out_dir}")
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
