#!/usr/bin/python3
"""Time of one detached signature through karvel-git-gpg against gpg with a local key.

    /usr/bin/python3 bench/git_gpg_bench.py [--binary PATH] [--runs N]

Both programs are called as git calls them (--status-fd=2 -bsau KEY, a commit object on
stdin), N times each, interleaved, in one run:

1. gpg -bsau with the key in a throw-away GnuPG home, its gpg-agent already warm;
2. karvel-git-gpg with the stand-in daemon approving at once and signing with the same key's
   seed (no log, no delay);
3. karvel-git-gpg with no daemon listening: the program's own cost (start, configuration,
   digest, a refused connect) without the daemon's round trip;
4. /bin/true: what starting any process from this script costs, paid by 1 to 3 alike.

Prints the medians, the ratio karvel-git-gpg / gpg (also with 4 taken off both), and 2 - 3
as the share of the Python stand-in and its round trip. The binary defaults to $KARVEL_GIT_GPG, else
build/src/apps/karvel-git-gpg/karvel-git-gpg. Not part of the test suite.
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
from harness import Standin  # noqa: E402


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
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="karvel-bench-") as directory:
        home = GnupgHome(directory)
        daemon = Standin(directory, "--phone-seed", home.seed.hex(), mode="phone-sign",
                         log=False)
        try:
            approving = os.path.join(directory, "approving.toml")
            absent = os.path.join(directory, "absent.toml")
            write_config(approving, daemon.path, home)
            write_config(absent, os.path.join(directory, "nobody.sock"), home)
            gpg_env = dict(home.env)
            shim_env = dict(home.env, KARVEL_GIT_GPG_CONFIG=approving)
            bare_env = dict(home.env, KARVEL_GIT_GPG_CONFIG=absent)
            sign_args = ["--status-fd=2", "-bsau", home.fingerprint]
            data = commit_object()

            runs = {"gpg": [], "karvel-git-gpg": [], "no daemon": [], "/bin/true": []}
            for _ in range(3):  # warm gpg-agent, the page cache and the stand-in
                timed(["gpg", *sign_args], gpg_env, data, 0)
                timed([args.binary, *sign_args], shim_env, data, 0)
            for _ in range(args.runs):
                runs["gpg"].append(timed(["gpg", *sign_args], gpg_env, data, 0))
                runs["karvel-git-gpg"].append(timed([args.binary, *sign_args], shim_env, data, 0))
                runs["no daemon"].append(timed([args.binary, *sign_args], bare_env, data, 1))
                runs["/bin/true"].append(timed(["/bin/true"], gpg_env, data, 0))
        finally:
            daemon.stop()
            home.stop()

    medians = {name: statistics.median(samples) for name, samples in runs.items()}
    print(f"one detached signature, {args.runs} runs each, median wall time")
    for name, value in medians.items():
        print(f"  {name:<16} {value * 1000:8.2f} ms")
    print(f"  ratio karvel-git-gpg / gpg: {medians['karvel-git-gpg'] / medians['gpg']:.2f}"
          " (target <= 0.50)")
    spawn = medians["/bin/true"]
    print(f"  ratio without the process start: "
          f"{(medians['karvel-git-gpg'] - spawn) / (medians['gpg'] - spawn):.2f}")
    print(f"  stand-in and its round trip: "
          f"{(medians['karvel-git-gpg'] - medians['no daemon']) * 1000:.2f} ms")


if __name__ == "__main__":
    main()
