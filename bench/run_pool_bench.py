#!/usr/bin/env python3
"""Encode throughput of the worker pool next to pigz on the same input.

    bench/run_pool_bench.py build-bench/bin/EncCompressorBench [--mib 64] [--repeat 3]

Makes one corpus (files under /usr, the same bytes the benchmark reads), times
`pigz -9 -p N -b 64` on it for N = 1..8 (best of --repeat runs), runs the pool
benchmark on it, and prints MB/s (10^6 bytes per second of input) and the
ratios pool / pigz.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BLOCK = 65536


def processors():
    """The processors this run may use: its affinity, so that a run under taskset counts those it was given."""
    return len(os.sched_getaffinity(0))


def bench_parser(program, program_help=None, mib=256, rounds=None, measured_folder=False):
    """The command line the runners share: the program (or folder) they drive,
    where asked the folder on the file system to measure, --mib, and with a
    default number of rounds --rounds and --busy."""
    ap = argparse.ArgumentParser()
    ap.add_argument(program, help=program_help)
    if measured_folder:
        ap.add_argument("--dir", help="folder on the file system to measure (default: a new one in the current folder)")
    ap.add_argument("--mib", type=int, default=mib)
    if rounds is not None:
        ap.add_argument("--rounds", type=int, default=rounds)
        ap.add_argument("--busy", action="store_true")
    return ap


def usr_files():
    """The regular files (no links) below /usr/lib, /usr/share and /usr/bin, sorted: real data of many kinds."""
    files = []
    for root in ("/usr/lib", "/usr/share", "/usr/bin"):
        for folder, _, names in os.walk(root):
            for n in names:
                p = os.path.join(folder, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    files.append(p)
    files.sort()
    return files


def usr_data(remaining):
    """The data of the files below /usr in turn, each read up to remaining()
    bytes, until remaining() is 0; files that cannot be read are passed over."""
    for p in usr_files():
        left = remaining()
        if left <= 0:
            break
        try:
            with open(p, "rb") as f:
                data = f.read(left)
        except OSError:
            continue
        yield data


def make_corpus(path, limit):
    done = 0
    with open(path, "wb") as out:
        for data in usr_data(lambda: limit - done):
            out.write(data)
            done += len(data)
        out.truncate(done // BLOCK * BLOCK)
    return done // BLOCK * BLOCK


def time_pigz(corpus, threads, repeat):
    best = None
    size = 0
    for _ in range(repeat):
        start = time.perf_counter()
        proc = subprocess.run(["pigz", "-9", "-p", str(threads), "-b", "64", "-c", corpus],
                              stdout=subprocess.PIPE, check=True)
        elapsed = time.perf_counter() - start
        size = len(proc.stdout)
        best = elapsed if best is None else min(best, elapsed)
    return best, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench", help="path of EncCompressorBench")
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if not shutil.which("pigz"):
        sys.exit("pigz is not installed (apt-get install pigz)")

    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.bin")
        nbytes = make_corpus(corpus, args.mib << 20)
        print(f"corpus: {nbytes} bytes from /usr, {processors()} processors")

        pigz = {}
        for n in range(1, 9):
            secs, size = time_pigz(corpus, n, args.repeat)
            pigz[n] = (nbytes / secs / 1e6, size / nbytes)

        out = os.path.join(tmp, "bench.json")
        env = dict(os.environ, NOX_BENCH_CORPUS=corpus)
        subprocess.run([args.bench, "--benchmark_format=console", f"--benchmark_out={out}",
                        "--benchmark_out_format=json", f"--benchmark_repetitions={args.repeat}",
                        "--benchmark_report_aggregates_only=true"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        with open(out) as f:
            results = json.load(f)["benchmarks"]

    # The median of the repetitions; a single run has no aggregates.
    runs = [r for r in results if r.get("aggregate_name") == "median"] or \
        [r for r in results if r.get("run_type", "iteration") == "iteration"]
    pool = {}
    ratio = {}
    for r in runs:
        parts = dict(p.split(":") for p in r["run_name"].split("/")[1:] if ":" in p)
        key = (int(parts["workers"]), int(parts["level"]), int(parts["aes"]))
        pool[key] = r["bytes_per_second"] / 1e6
        ratio[key] = r.get("stored_ratio", 0)

    cols = [(9, 0, "zlib9"), (9, 1, "zlib9+AES"), (1, 0, "LZ"), (1, 1, "LZ+AES")]
    print()
    print("Encode MB/s (median of %d runs for the pool, best of %d for pigz)" % (args.repeat, args.repeat))
    print("%-8s" % "workers" + "".join("%12s" % c[2] for c in cols) + "%12s" % "pigz -9" +
          "".join("%17s" % ("%s/pigz" % c[2]) for c in cols))
    for n in range(1, 9):
        line = "%-8d" % n
        line += "".join("%12.1f" % pool.get((n, lv, aes), float("nan")) for lv, aes, _ in cols)
        line += "%12.1f" % pigz[n][0]
        line += "".join("%17.2f" % (pool.get((n, lv, aes), float("nan")) / pigz[n][0]) for lv, aes, _ in cols)
        print(line)
    print()
    print("stored size / input: " + ", ".join(
        "%s %.3f" % (name, ratio.get((1, lv, aes), float("nan"))) for lv, aes, name in cols) +
        ", pigz -9 %.3f" % pigz[1][1])


if __name__ == "__main__":
    main()
