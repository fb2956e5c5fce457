"""Running karvel-cli as a process, with standard output on a pipe or on a pseudo-terminal,
and comparing what it printed with golden files.

Set KARVEL_UPDATE_GOLDEN=1 to rewrite the golden files from the current output.
"""

import os
import pty
import re
import select
import subprocess
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
GOLDEN_DIR = os.path.join(HERE, "golden", "cli")


def cli_binary():
    """Path of the built karvel-cli, or None when it cannot be found."""
    path = os.environ.get("KARVEL_CLI")
    if not path:
        path = os.path.join(SOURCE_DIR, "build", "src", "apps", "karvel-cli", "karvel-cli")
    return path if os.access(path, os.X_OK) else None


class Run:
    def __init__(self, status, stdout, stderr):
        self.status = status  # negative: killed by that signal
        self.stdout = stdout
        self.stderr = stderr

    def text(self):
        return (f"status: {self.status}\n--- stdout\n{self.stdout}--- stderr\n{self.stderr}")


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("KARVEL_LOG", "NO_COLOR", "KARVEL_ADMIN_TOKEN")}
    env.update(extra or {})
    return env


def run_cli(args, terminal=False, env=None, stdin=None, timeout=60):
    """Runs karvel-cli with args. With terminal, standard output is a pseudo-terminal in raw
    mode (no line-ending translation) and standard error a pipe."""
    argv = [cli_binary(), *args]
    if not terminal:
        proc = subprocess.run(argv, capture_output=True, env=clean_env(env), timeout=timeout,
                              stdin=stdin if stdin is not None else subprocess.DEVNULL)
        return Run(proc.returncode, proc.stdout.decode("utf-8", "replace"),
                   proc.stderr.decode("utf-8", "replace"))
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        proc = subprocess.Popen(argv, stdout=slave, stderr=subprocess.PIPE, env=clean_env(env),
                                stdin=stdin if stdin is not None else subprocess.DEVNULL)
    finally:
        os.close(slave)
    return collect_terminal(proc, master, timeout)


def collect_terminal(proc, master, timeout, prompt=None, answer=None):
    """Reads what proc writes to the terminal whose master side is master until the
    terminal closes, proc ends or timeout passes; once prompt has appeared, types answer.
    Then closes master and returns proc's status, the terminal text and standard error."""
    out = b""
    typed = prompt is None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not typed and prompt.encode() in out:
            os.write(master, answer.encode())
            typed = True
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: every writer has gone
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    os.close(master)
    err = proc.stderr.read()
    proc.stderr.close()
    status = proc.wait(timeout)
    return Run(status, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))


def run_interactive(args, prompt, answer, env=None, timeout=60):
    """Runs karvel-cli with standard input and output on one pseudo-terminal and standard
    error on a pipe; once prompt has appeared on the terminal, types answer. The terminal
    reads lines (so ^D ends the input) but neither echoes them nor translates line endings."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    attrs[3] &= ~(termios.ECHO | termios.ECHONL)
    attrs[3] |= termios.ICANON
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    try:
        proc = subprocess.Popen([cli_binary(), *args], stdin=slave, stdout=slave,
                                stderr=subprocess.PIPE, env=clean_env(env))
    finally:
        os.close(slave)
    return collect_terminal(proc, master, timeout, prompt, answer)


_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
_MS = re.compile(r"\d+\.\dms")
_NONCES = re.compile(r"sent \d+, got \d+")


def normalise(text, directory):
    """Replaces the parts that change from run to run: the temp directory, fresh request
    ids, random nonces and measured times."""
    text = text.replace(directory, "<DIR>")
    text = _MS.sub("<MS>", text)
    text = _NONCES.sub("sent <N>, got <N>", text)
    return _UUID.sub(lambda m: m.group(0) if m.group(0).startswith("0190") else "<UUID>", text)


def golden(test, name, got):
    """Compares got with golden/cli/name.txt (or rewrites it)."""
    path = os.path.join(GOLDEN_DIR, name + ".txt")
    if os.environ.get("KARVEL_UPDATE_GOLDEN"):
        os.makedirs(GOLDEN_DIR, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(got)
        return
    with open(path, encoding="utf-8") as f:
        want = f.read()
    test.assertEqual(got, want, f"output differs from {path}")
