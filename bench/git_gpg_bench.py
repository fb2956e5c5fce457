#!/usr/bin/python3
"""Time of one detached signature through karvel-git-gpg against gpg with a local key.

    /usr/bin/python3 bench/git_gpg_bench.py [--binary PATH] [--runs N] [--fast-standin PATH]

Every program is called as git calls gpg (--status-fd=2 -bsau KEY, a commit object on
stdin), N times each, interleaved, in one run:

1. gpg -bsau with the key in a throw-away GnuPG home, its gpg-agent already warm;
2. karvel-git-gpg against the fast stand-in (bench/fast_standin.cpp), which approves at once
   and signs with the same key's seed in microseconds;
3. karvel-git-gpg against the Python stand-in of the tests (phone-sign mode, no log);
4. karvel-git-gpg with no daemon listening: the program's own cost (start, configuration,
   digest, a refused connect) without the daemon's round trip;
5. /bin/true: what starting any process from this script costs, paid by all of them alike.

Prints the medians and the ratios karvel-git-gpg / gpg (also with 5 taken off both). The
binary defaults to $KARVEL_GIT_GPG, else build/src/apps/karvel-git-gpg/karvel-git-gpg; the
fast stand-in to build/bench/karvel_fast_standin of the same build tree (2 is left out
without it). Not part of the test suite.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
from gnupg_home import GnupgHome  # noqa: E402
from harness import Standin, stop_process  # noqa: E402


class FastStandin:
    """bench/fast_standin.cpp with a phone seed: approves and signs every request at once."""

    def __init__(self, binary, directory, seed_hex):
        self.path = os.path.join(directory, "fast-karveld.sock")
        self.proc = subprocess.Popen([binary, self.path, seed_hex], stdout=subprocess.PIPE,
                                     text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise RuntimeError("the fast stand-in did not start")

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()


def commit_object():
    now = int(time.time())
    return (f"tree 4b825dc642cb6eb9a060e54bf8d69288cbee4904\n"
            f"author A U Thor <a@example.org> {now} +0000\n"
            f"committer A U Thor <a@example.org> {now} +0000\n\n"
            f"Benchmark commit\n").encode()


def timed(argv, env, data, expect_status):
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, input=data, capture_output=True, timeout=60)
    elapsed = time.perf_counter() - start
    if proc.returncode != expect_status:
        raise RuntimeError(f"{argv[0]} exited {proc.returncode}: {proc.stderr.decode()}")
    return elapsed


def write_config(path, socket_path, home):
    with open(path, "w", encoding="utf-8") as f:
        f.write("[git_shim]\n"
                f'karveld_socket = "{socket_path}"\n'
                f'pubkey_ed25519 = "{home.pubkey_b64}"\n'
                f'fingerprint = "{home.fingerprint}"\n')


def main():
    parser = argparse.ArgumentParser()
    default = os.environ.get("KARVEL_GIT_GPG") or os.path.join(
        HERE, "..", "build", "src", "apps", "karvel-git-gpg", "karvel-git-gpg")
    parser.add_argument("--binary", default=default)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--fast-standin")
    args = parser.parse_args()
    fast_binary = args.fast_standin or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(args.binary))))), "bench", "karvel_fast_standin")
    if not os.access(fast_binary, os.X_OK):
        print(f"no fast stand-in at {fast_binary}: its row is left out")
        fast_binary = None

    with tempfile.TemporaryDirectory(prefix="karvel-bench-") as directory:
        home = GnupgHome(directory)
        python = Standin(directory, "--phone-seed", home.seed.hex(), mode="phone-sign",
                         log=False)
        fast = FastStandin(fast_binary, directory, home.seed.hex()) if fast_binary else None
        try:
            sign_args = ["--status-fd=2", "-bsau", home.fingerprint]
            calls = [("gpg", ["gpg", *sign_args], dict(home.env), 0)]
            daemons = [("fast stand-in", fast.path if fast else None, 0),
                       ("Python stand-in", python.path, 0),
                       ("no daemon", os.path.join(directory, "nobody.sock"), 1)]
            for name, socket_path, status in daemons:
                if socket_path is None:
                    continue
                config = os.path.join(directory, name.replace(" ", "-") + ".toml")
                write_config(config, socket_path, home)
                calls.append((f"karvel-git-gpg, {name}", [args.binary, *sign_args],
                              dict(home.env, KARVEL_GIT_GPG_CONFIG=config), status))
            calls.append(("/bin/true", ["/bin/true"], dict(home.env), 0))
            data = commit_object()

            runs = {name: [] for name, _, _, _ in calls}
            for _ in range(3):  # warm gpg-agent, the page cache and the stand-ins
                for _, argv, env, status in calls:
                    timed(argv, env, data, status)
            for _ in range(args.runs):
                for name, argv, env, status in calls:
                    runs[name].append(timed(argv, env, data, status))
        finally:
            python.stop()
            if fast:
                fast.stop()
            home.stop()

    medians = {name: statistics.median(samples) for name, samples in runs.items()}
    spawn = medians["/bin/true"]
    print(f"one detached signature, {args.runs} runs each, median wall time")
    for name, value in medians.items():
        print(f"  {name:<36} {value * 1000:8.2f} ms")
    for name in medians:
        if name.startswith("karvel-git-gpg") and "no daemon" not in name:
            print(f"  ratio to gpg, {name[len('karvel-git-gpg, '):]}: "
                  f"{medians[name] / medians['gpg']:.2f}, without the process start "
                  f"{(medians[name] - spawn) / (medians['gpg'] - spawn):.2f} (target <= 0.50)")


if __name__ == "__main__":
    main()
