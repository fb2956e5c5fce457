#!/usr/bin/python3
"""`karvel-cli status` as a whole process, side by side with `ssh-add -l` against a real
ssh-agent, in one run.

    /usr/bin/python3 bench/cli_status_bench.py [--binary PATH] [--runs N]

Both are started N times (after a few warm-up runs), alternating, each as a fresh process
that connects to its Unix socket, does one round trip and exits: the stand-in daemon
answers the status command's ping, the ssh-agent (holding one Ed25519 key) answers the
identities request. Prints the median, p90 and p99 wall time of each and the ratio of the
medians; the target is a ratio of at most 1.0.

The binary defaults to $KARVEL_CLI, else build/src/apps/karvel-cli/karvel-cli. Not part of
the test suite.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
from harness import OpenSshAgent, Standin  # noqa: E402


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))]


def timed(argv, env):
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {proc.returncode}: {proc.stderr.decode()}")
    return elapsed, proc.stdout


def main():
    parser = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--binary", default=os.environ.get(
        "KARVEL_CLI", os.path.join(root, "build", "src", "apps", "karvel-cli", "karvel-cli")))
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="karvel-cli-bench-")
    standin = agent = None
    try:
        standin = Standin(directory, log=False)
        agent = OpenSshAgent(directory)
        cli_env = {k: v for k, v in os.environ.items() if k != "KARVEL_LOG"}
        ssh_env = dict(os.environ, SSH_AUTH_SOCK=agent.path)
        cli = [args.binary, "--socket", standin.path, "status"]
        ssh_add = [shutil.which("ssh-add"), "-l"]

        _, out = timed(cli, cli_env)
        if b"daemon is UP" not in out:
            raise RuntimeError("status did not reach the stand-in: " + out.decode())
        for _ in range(10):
            timed(cli, cli_env)
            timed(ssh_add, ssh_env)
        cli_times, ssh_times = [], []
        for _ in range(args.runs):
            cli_times.append(timed(cli, cli_env)[0])
            ssh_times.append(timed(ssh_add, ssh_env)[0])

        def row(name, samples):
            ms = [s * 1000 for s in samples]
            print(f"{name:<22} median {statistics.median(ms):7.3f} ms   "
                  f"p90 {percentile(ms, 0.9):7.3f} ms   p99 {percentile(ms, 0.99):7.3f} ms")

        print(f"{args.runs} runs each, alternating, on {os.cpu_count()} cores")
        row("karvel-cli status", cli_times)
        row("ssh-add -l", ssh_times)
        ratio = statistics.median(cli_times) / statistics.median(ssh_times)
        print(f"median ratio karvel-cli / ssh-add: {ratio:.3f} "
              f"({'meets' if ratio <= 1.0 else 'misses'} the target of <= 1.0)")
    finally:
        if agent:
            agent.stop()
        if standin:
            standin.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
