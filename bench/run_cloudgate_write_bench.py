#!/usr/bin/env python3
"""CloudWriteFile throughput next to dd on the same bytes and file system.

    bench/run_cloudgate_write_bench.py build-bench/bin/CloudGateWriteBench [--mib 256] [--rounds 5] [--busy]
        [--folder DIR]

Makes one corpus of --mib MiB (files under /usr) in a folder (default: a
temporary folder) and times, in interleaved rounds:

  null    the corpus written as one cloud file through CloudGate's exports
          (1 MiB per CloudWriteFile, no compression or encryption) into the
          test plug-in in null mode (bytes dropped): the library's own cost
  share   the same through the file-share plug-in into a folder beside it
  dd      dd bs=1M conv=fsync of the corpus into a file in the same folder

Prints the median seconds and MiB/s of each and the ratio dd / share (the
goal is at least 0.8: the share road at 80 % of dd's speed or better). With
--busy the rounds are run again while every processor but one runs a busy
loop.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cloud_chunk_bench import on_busy_cores  # noqa: E402
from run_pool_bench import bench_parser, make_corpus, processors  # noqa: E402


def run_cloud(program, corpus, folder, mode, env):
    home = os.path.join(folder, "home-" + mode)
    args = [program, "--input", corpus, "--home", home]
    if mode == "null":
        args.append("--null")
    else:
        share = os.path.join(folder, "share")
        os.makedirs(share, exist_ok=True)
        args += ["--share", share]
    out = subprocess.run(args, stdout=subprocess.PIPE, env=env, check=True)
    return json.loads(out.stdout)["write_s"]


def run_dd(corpus, folder):
    target = os.path.join(folder, "dd.out")
    start = time.perf_counter()
    subprocess.run(["dd", "if=" + corpus, "of=" + target, "bs=1M", "conv=fsync"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    seconds = time.perf_counter() - start
    os.remove(target)
    return seconds


def series(program, corpus, folder, rounds, env):
    results = {"null": [], "share": [], "dd": []}
    for _ in range(rounds):
        results["null"].append(run_cloud(program, corpus, folder, "null", env))
        results["share"].append(run_cloud(program, corpus, folder, "share", env))
        results["dd"].append(run_dd(corpus, folder))
    return results


def report(title, results, mib):
    print(title)
    m = {k: statistics.median(v) for k, v in results.items()}
    for name in ("null", "share", "dd"):
        print("%-8s%10.3f s%10.1f MiB/s" % (name, m[name], mib / m[name]))
    print("share speed / dd speed: %.2f (goal >= 0.8); %d MiB, medians" % (m["dd"] / m["share"], mib))


def main():
    parser = bench_parser("program", rounds=5)
    parser.add_argument("--folder", help="where the corpus, the share and dd's file go (one file system)")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(dir=args.folder)
    try:
        env = dict(os.environ)
        env["NOX_DATA_ROOT"] = os.path.join(folder, "data")
        os.makedirs(env["NOX_DATA_ROOT"])
        corpus = os.path.join(folder, "corpus")
        make_corpus(corpus, args.mib << 20)
        report("idle machine", series(args.program, corpus, folder, args.rounds, env), args.mib)
        if args.busy:
            on_busy_cores(lambda: report("other cores busy", series(args.program, corpus, folder, args.rounds, env), args.mib))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
