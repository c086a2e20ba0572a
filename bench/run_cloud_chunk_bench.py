#!/usr/bin/env python3
"""Cloud file write and read throughput next to pigz and openssl enc.

    bench/run_cloud_chunk_bench.py build-bench/bin/CloudChunkBench [--mib 256] [--rounds 3] [--busy]

Makes one corpus of --mib MiB (files under /usr) and, in the same run and
in interleaved rounds, times for each option set:

  cloud   the corpus written as one cloud file (1 MiB chunks, 16 MiB per
          call) through the chunk pipeline and the test plug-in's in-memory
          store, then read back and compared (CloudChunkBench)
  peer    the same transformation by the outside tools on the same bytes:
          plain         cat (a copy through a pipe)
          compressed    pigz -1 / pigz -d
          best          pigz -9 / pigz -d
          encrypted     openssl enc -aes-256-cbc / openssl enc -d
          both          pigz -1 | openssl enc, and back

Prints the median seconds of each and the ratio cloud / peer (below 1: the
cloud pipeline is faster). With --busy the rounds are run again while every
processor but one runs a busy loop (--busy-only: that series alone).
"""
import json
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_pool_bench import bench_parser, make_corpus, processors  # noqa: E402

KEY = "00" * 32
IV = "00" * 16
OPTIONS = [
    ("plain", 0, "cat", "cat"),
    ("compressed", 1, "pigz -1 -c", "pigz -d -c"),
    ("best", 5, "pigz -9 -c", "pigz -d -c"),
    ("encrypted", 2, "openssl enc -aes-256-cbc -K %s -iv %s" % (KEY, IV),
     "openssl enc -d -aes-256-cbc -K %s -iv %s" % (KEY, IV)),
    ("both", 3, "pigz -1 -c | openssl enc -aes-256-cbc -K %s -iv %s" % (KEY, IV),
     "openssl enc -d -aes-256-cbc -K %s -iv %s | pigz -d -c" % (KEY, IV)),
]


def run_cloud(program, corpus, option, env):
    out = subprocess.run([program, "--input", corpus, "--option", str(option)], stdout=subprocess.PIPE,
                         env=env, check=True)
    r = json.loads(out.stdout)
    return r["write_s"], r["read_s"]


def run_peer(encode, decode, corpus, folder):
    packed = os.path.join(folder, "packed")
    start = time.perf_counter()
    subprocess.run("(%s) < %s > %s" % (encode, corpus, packed), shell=True, check=True)
    write = time.perf_counter() - start
    start = time.perf_counter()
    subprocess.run("(%s) < %s > /dev/null" % (decode, packed), shell=True, check=True)
    read = time.perf_counter() - start
    os.remove(packed)
    return write, read


def spin():
    while True:
        pass


def on_busy_cores(run):
    """Calls run() while spinners keep every other processor of this run busy; its answer."""
    workers = [multiprocessing.Process(target=spin) for _ in range(max(1, processors() - 1))]
    for w in workers:
        w.start()
    try:
        return run()
    finally:
        for w in workers:
            w.terminate()


def series(program, corpus, folder, rounds, env):
    results = {name: {"cloud_w": [], "cloud_r": [], "peer_w": [], "peer_r": []} for name, *_ in OPTIONS}
    for _ in range(rounds):
        for name, option, encode, decode in OPTIONS:
            w, r = run_cloud(program, corpus, option, env)
            results[name]["cloud_w"].append(w)
            results[name]["cloud_r"].append(r)
            w, r = run_peer(encode, decode, corpus, folder)
            results[name]["peer_w"].append(w)
            results[name]["peer_r"].append(r)
    return results


def report(title, results, mib):
    print(title)
    print("%-12s%12s%12s%8s%12s%12s%8s" % ("options", "cloud w s", "peer w s", "w ratio", "cloud r s", "peer r s",
                                         "r ratio"))
    for name, *_ in OPTIONS:
        m = {k: statistics.median(v) for k, v in results[name].items()}
        print("%-12s%12.3f%12.3f%8.2f%12.3f%12.3f%8.2f" % (name, m["cloud_w"], m["peer_w"], m["cloud_w"] / m["peer_w"],
                                                          m["cloud_r"], m["peer_r"], m["cloud_r"] / m["peer_r"]))
    print("(%d MiB; medians; ratio = cloud / peer)" % mib)


def main():
    parser = bench_parser("program", rounds=3)
    parser.add_argument("--busy-only", action="store_true", help="only the series with the other cores busy")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ)
        env["NOX_DATA_ROOT"] = os.path.join(folder, "data")
        os.makedirs(env["NOX_DATA_ROOT"])
        corpus = os.path.join(folder, "corpus")
        make_corpus(corpus, args.mib << 20)
        if not args.busy_only:
            report("idle machine", series(args.program, corpus, folder, args.rounds, env), args.mib)
        if args.busy or args.busy_only:
            on_busy_cores(lambda: report("other cores busy", series(args.program, corpus, folder, args.rounds, env), args.mib))
    return 0


if __name__ == "__main__":
    sys.exit(main())
