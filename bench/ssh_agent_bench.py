#!/usr/bin/python3
"""Latency of karvel-ssh-agent against a plain ssh-agent.

    /usr/bin/python3 bench/ssh_agent_bench.py [--binary PATH] [--signs N] [--clients N]

1. Sign latency over one agent connection: N sign requests straight to ssh-agent, then N
   through karvel-ssh-agent in front of the same ssh-agent, with the stand-in daemon
   approving at once (no log, no delay). Prints median and p99 of both and their ratios.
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
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "blackbox"))
import harness  # noqa: E402
from harness import AgentClient, OpenSshAgent, Proxy, Standin  # noqa: E402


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
    parser.add_argument("--signs", type=int, default=300)
    parser.add_argument("--clients", type=int, default=200)
    args = parser.parse_args()
    if not args.binary:
        sys.exit("karvel-ssh-agent not found: build it or pass --binary")

    with tempfile.TemporaryDirectory(prefix="karvel-bench-") as directory:
        started = []
        try:
            standin = Standin(directory, mode="approve", log=False)
            started.append(standin)
            agent = OpenSshAgent(directory)
            started.append(agent)
            proxy = Proxy.between(args.binary, directory, standin.path, agent.path,
                                  env={"KARVEL_LOG": ""})
            started.append(proxy)

            direct, direct_drops = sign_latencies(agent.path, agent.key_blob, args.signs)
            proxied, proxied_drops = sign_latencies(proxy.socket_path, agent.key_blob,
                                                    args.signs)
            d_med, p_med = statistics.median(direct), statistics.median(proxied)
            d_p99, p_p99 = percentile(direct, 0.99), percentile(proxied, 0.99)
            print(f"sign latency over one connection, {args.signs} requests each "
                  "(64 random bytes, Ed25519)")
            print(f"  ssh-agent directly     median {ms(d_med)}   p99 {ms(d_p99)}")
            print(f"  through the proxy      median {ms(p_med)}   p99 {ms(p_p99)}")
            print(f"  ratio proxy / direct   median {p_med / d_med:8.1f} x    "
                  f"p99 {p_p99 / d_p99:8.1f} x")
            if direct_drops or proxied_drops:
                print(f"  connections closed without an answer: direct {direct_drops}, "
                      f"proxy {proxied_drops} (requests repeated on a new connection)")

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
