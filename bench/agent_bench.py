#!/usr/bin/python3
"""karvel-agent against the plain ssh-agent behind it.

    /usr/bin/python3 bench/agent_bench.py [--binary PATH] [--requests N] [--rounds N]
        [--clients N]

1. Latency over one agent connection, in rounds: N identity listings straight to ssh-agent,
   then N through karvel-agent (whose native agent is that ssh-agent); then the same for
   Ed25519 sign requests. Prints the median and p99 of each side and the ratio of the
   medians. Through karvel-agent every request opens fresh connections to ssh-agent (one
   for a listing; for a sign: the listing, the native identity query and the sign itself)
   and every sign is recorded in the history file: after the answer, but before the
   connection reads its next request, and with an fsync, so back to back signs on one
   connection each wait for the previous record. The "20 ms apart" row lets the record of
   each sign finish before the next one is sent, as separate ssh logins would: it is the
   latency a client sees for one signature.
2. Resident memory (VmRSS, and the peak VmHWM) of karvel-agent: idle after start-up, after
   the latency runs, and with N idle client connections open.

Targets: listing at most 1.5x and sign at most 2x direct (medians); at most 10 MiB resident
idle and 30 MiB with 500 idle clients.

The binary defaults to $KARVEL_AGENT, else build/src/apps/karvel-agent/karvel-agent. Everything
runs on Unix sockets in a temporary folder; not part of the test suite.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
import harness  # noqa: E402
from agent_config import minimal_config, write_config  # noqa: E402
from harness import AgentClient, OpenSshAgent  # noqa: E402


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))]


def latencies(path, request, count, warmup=10, gap=0.0):
    """Seconds per request over one connection; request(client) must check its answer. With
    a gap, the connection rests that long (not counted) before each request."""
    client = AgentClient(path, timeout=30)
    try:
        for _ in range(warmup):
            request(client)
        out = []
        for _ in range(count):
            if gap:
                time.sleep(gap)
            start = time.perf_counter()
            request(client)
            out.append(time.perf_counter() - start)
        return out
    finally:
        client.close()


def memory_kib(pid):
    """(VmRSS, VmHWM) in KiB."""
    values = {}
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def main():
    default = os.environ.get("KARVEL_AGENT") or os.path.join(
        HERE, "..", "build", "src", "apps", "karvel-agent", "karvel-agent")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=default)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--clients", type=int, default=500)
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"karvel-agent not found at {args.binary} (use --binary)")

    with tempfile.TemporaryDirectory(prefix="karvel-agent-bench-") as directory:
        os.chmod(directory, 0o700)
        native = OpenSshAgent(directory)
        config = minimal_config(directory)
        config["agent"]["native_agent"] = native.path
        config_path = write_config(os.path.join(directory, "agent.toml"), config)
        agent = subprocess.Popen([args.binary, "-c", config_path], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=lambda: os.umask(0o077))
        path = config["agent"]["socket_path"]
        try:
            harness.wait_until(lambda: harness.socket_answers(path), what="karvel-agent socket")
            time.sleep(0.5)
            idle = memory_kib(agent.pid)

            def listing(client):
                if [blob for blob, _ in client.identities()] != [native.key_blob]:
                    raise AssertionError("unexpected identities")

            def sign(client):
                kind, _ = client.sign(native.key_blob, b"benchmark data " * 8)
                if kind != harness.SSH_AGENT_SIGN_RESPONSE:
                    raise AssertionError(f"sign answered with type {kind}")

            print(f"{args.rounds} rounds of {args.requests} requests over one connection")
            print(f"{'':18} {'direct median':>14} {'p99':>9} {'karvel median':>14} {'p99':>9}"
                  f" {'ratio':>6}")
            runs = (("listing", listing, 0.0), ("sign", sign, 0.0),
                    ("sign, 20 ms apart", sign, 0.02))
            for name, request, gap in runs:
                count = args.requests if not gap else max(1, args.requests // 4)
                direct, through = [], []
                for _ in range(args.rounds):
                    direct += latencies(native.path, request, count, gap=gap)
                    through += latencies(path, request, count, gap=gap)
                d, k = statistics.median(direct), statistics.median(through)
                print(f"{name:18} {d * 1e6:11.0f} us {percentile(direct, 0.99) * 1e6:6.0f} us"
                      f" {k * 1e6:11.0f} us {percentile(through, 0.99) * 1e6:6.0f} us"
                      f" {k / d:5.2f}x")
            busy = memory_kib(agent.pid)

            clients = []
            try:
                for _ in range(args.clients):
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(path)
                    clients.append(s)
                # Connections are accepted in order: one answered request on a later one
                # means every earlier connection has its task.
                latencies(path, listing, 1, warmup=0)
                time.sleep(0.5)
                loaded = memory_kib(agent.pid)
            finally:
                for s in clients:
                    s.close()

            print()
            print(f"{'resident memory':28} {'VmRSS':>10} {'VmHWM':>10}")
            for name, (rss, hwm) in (("idle after start-up", idle),
                                     ("idle after the latency runs", busy),
                                     (f"{args.clients} idle clients", loaded)):
                print(f"{name:28} {rss / 1024:6.1f} MiB {hwm / 1024:6.1f} MiB")
        finally:
            harness.stop_process(agent)
            native.stop()


if __name__ == "__main__":
    main()
