#!/usr/bin/python3
"""Latency of karvel-ssh-agent against a plain ssh-agent.

    /usr/bin/python3 bench/ssh_agent_bench.py [--binary PATH] [--signs N] [--rounds N]
        [--clients N] [--standin fast|python]

1. Sign latency over one agent connection: rounds of N sign requests straight to ssh-agent,
   each followed by N through karvel-ssh-agent in front of the same ssh-agent, with a
   stand-in daemon approving at once. The fast stand-in (bench/fast_standin.cpp, built as
   karvel_fast_standin) costs a few microseconds per exchange; the Python one costs more
   than the proxy and is there for comparison. Prints median and p99 of both sides and
   their ratios, and the proxy's CPU time and context switches per proxied request.
2. Many clients at once: N connections to the proxy, each asking for the identities list
   at the same moment. Prints the wall time until the last answer and the per-client
   latency.

The binary defaults to $KARVEL_SSH_AGENT, else build/src/apps/karvel-ssh-agent/karvel-ssh-agent.
Everything runs on Unix sockets in a temporary folder; not part of the test suite.
"""

import argparse
import os
import statistics
import sys
import tempfile
import subprocess
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
import harness  # noqa: E402
from harness import AgentClient, OpenSshAgent, Proxy, Standin  # noqa: E402


class FastStandin:
    """bench/fast_standin.cpp: approves every request at once."""

    def __init__(self, binary, directory):
        self.path = os.path.join(directory, "karveld.sock")
        self.proc = subprocess.Popen([binary, self.path], stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise RuntimeError("the fast stand-in did not start")

    def stop(self):
        harness.stop_process(self.proc)
        self.proc.stdout.close()


def fast_standin_binary(proxy_binary):
    """karvel_fast_standin of the build tree the proxy binary comes from, or None."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(proxy_binary)))))
    path = os.path.join(build, "bench", "karvel_fast_standin")
    return path if os.access(path, os.X_OK) else None


def process_usage(pid):
    """(CPU seconds, context switches) of a process and all its threads so far."""
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status", encoding="utf-8") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
    return cpu, switches


def percentile(samples, fraction):
    ordered = sorted(samples)
    index = min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))
    return ordered[index]


def sign_latencies(path, key_blob, count, warmup=20):
    """(latencies, drops): drops counts connections the agent closed instead of answering;
    the request is then repeated on a new connection and its latency is not counted."""
    client = AgentClient(path, timeout=30)
    out, drops, i = [], 0, 0
    try:
        while len(out) < count:
            data = os.urandom(64)
            start = time.perf_counter()
            try:
                msg_type, _ = client.sign(key_blob, data)
            except (EOFError, ConnectionError):
                drops += 1
                client.close()
                client = AgentClient(path, timeout=30)
                continue
            elapsed = time.perf_counter() - start
            if msg_type != harness.SSH_AGENT_SIGN_RESPONSE:
                raise RuntimeError(f"sign request {i} answered with type {msg_type}")
            if i >= warmup:
                out.append(elapsed)
            i += 1
        return out, drops
    finally:
        client.close()


def concurrent_identities(path, clients):
    conns = [AgentClient(path, timeout=60) for _ in range(clients)]
    barrier = threading.Barrier(clients + 1)
    latencies, errors = [None] * clients, []

    def ask(i):
        try:
            barrier.wait(30)
            start = time.perf_counter()
            conns[i].identities()
            latencies[i] = time.perf_counter() - start
        except Exception as error:
            errors.append(repr(error))

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    barrier.wait(30)
    start = time.perf_counter()
    for t in threads:
        t.join(120)
    wall = time.perf_counter() - start
    for c in conns:
        c.close()
    if errors:
        raise RuntimeError(f"{len(errors)} clients failed, first: {errors[0]}")
    return wall, latencies


def ms(seconds):
    return f"{seconds * 1000:8.3f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=harness.proxy_binary())
    parser.add_argument("--signs", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--standin", choices=("fast", "python"), default="fast")
    parser.add_argument("--fast-standin", help="path of karvel_fast_standin")
    args = parser.parse_args()
    if not args.binary:
        sys.exit("karvel-ssh-agent not found: build it or pass --binary")
    fast = args.fast_standin or fast_standin_binary(args.binary)
    if args.standin == "fast" and not fast:
        sys.exit("karvel_fast_standin not found: build it or pass --fast-standin")

    with tempfile.TemporaryDirectory(prefix="karvel-bench-") as directory:
        started = []
        try:
            if args.standin == "fast":
                standin = FastStandin(fast, directory)
            else:
                standin = Standin(directory, mode="approve", log=False)
            started.append(standin)
            agent = OpenSshAgent(directory)
            started.append(agent)
            proxy = Proxy.between(args.binary, directory, standin.path, agent.path,
                                  env={"KARVEL_LOG": ""})
            started.append(proxy)

            direct, proxied, drops, cpu, switches = [], [], 0, 0.0, 0
            for _ in range(args.rounds):
                samples, dropped = sign_latencies(agent.path, agent.key_blob, args.signs)
                direct += samples
                drops += dropped
                cpu0, sw0 = process_usage(proxy.proc.pid)
                samples, dropped = sign_latencies(proxy.socket_path, agent.key_blob, args.signs)
                cpu1, sw1 = process_usage(proxy.proc.pid)
                proxied += samples
                drops += dropped
                cpu += cpu1 - cpu0
                switches += sw1 - sw0
            requests = len(proxied) + 20 * args.rounds  # the warm-up requests count too
            d_med, p_med = statistics.median(direct), statistics.median(proxied)
            d_p99, p_p99 = percentile(direct, 0.99), percentile(proxied, 0.99)
            print(f"sign latency over one connection, {args.rounds} rounds of {args.signs} "
                  f"requests each side (64 random bytes, Ed25519), {args.standin} stand-in")
            print(f"  ssh-agent directly     median {ms(d_med)}   p99 {ms(d_p99)}")
            print(f"  through the proxy      median {ms(p_med)}   p99 {ms(p_p99)}")
            print(f"  ratio proxy / direct   median {p_med / d_med:8.2f} x    "
                  f"p99 {p_p99 / d_p99:8.2f} x")
            print(f"  proxy CPU per request  {cpu / requests * 1e6:8.0f} us   "
                  f"context switches per request {switches / requests:6.1f}")
            if drops:
                print(f"  connections closed without an answer: {drops} "
                      "(requests repeated on a new connection)")

            wall, latencies = concurrent_identities(proxy.socket_path, args.clients)
            print(f"\n{args.clients} concurrent clients listing identities through the proxy")
            print(f"  all answered in {ms(wall)}; per client median "
                  f"{ms(statistics.median(latencies))}, p99 {ms(percentile(latencies, 0.99))}, "
                  f"max {ms(max(latencies))}")
            if not proxy.alive():
                sys.exit("the proxy stopped during the run:\n" + proxy.output())
        finally:
            for proc in reversed(started):
                proc.stop()


if __name__ == "__main__":
    main()
