#!/usr/bin/env python3
"""Backup write throughput through NewSession/Write next to dd and pigz.

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOX_BENCH=ON
    cmake --build build-bench --target JobEngine
    bench/run_session_bench.py build-bench/bin/JobEngine --dir <folder on the file system to measure>
        [--mib 1024] [--repeat 1] [--keep]

Makes one sample disk of --mib MiB (a mix of random, text-like and zero 64 KiB
chunks) in --dir and, on the same file system in the same run, times:
  - `dd if=disk of=... bs=2M oflag=direct` (the plain copy),
  - `pigz -9 -c disk > ...` (all processors),
  - the backup job writing the whole disk as a new session through the storage
    library's NewSession and Write, compression off (level 0) and zlib
    (level 2, the library's worker pool), every chunk sent, no digests.
The disk is read once first so that every tool reads it from the page cache.
Prints MB/s (10^6 bytes of disk per second), output sizes and the ratios of
the session writes to dd and to pigz (best of --repeat runs each).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_pool_bench import processors  # noqa: E402


def timed(cmd, **kw):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, **kw)
    return time.perf_counter() - start


def tree_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    total = 0
    for folder, _, names in os.walk(path):
        for n in names:
            total += os.path.getsize(os.path.join(folder, n))
    return total


def best_of(repeat, run, cleanup):
    best, size = None, 0
    for _ in range(repeat):
        cleanup()
        elapsed, size = run()
        best = elapsed if best is None else min(best, elapsed)
    return best, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("jobengine")
    ap.add_argument("--dir", required=True, help="a folder on the file system to measure")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    job = os.path.abspath(args.jobengine)
    for tool in ("dd", "pigz"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/deps.sh installs it)")

    work = tempfile.mkdtemp(prefix="session-bench-", dir=args.dir)
    env = dict(os.environ, NOX_DATA_ROOT=os.path.join(work, "root"))
    os.makedirs(env["NOX_DATA_ROOT"])
    try:
        disk = os.path.join(work, "disk.img")
        subprocess.run([job, "makedisk", disk, str(args.mib), "1"], check=True, env=env)
        size = os.path.getsize(disk)
        with open(disk, "rb") as f:
            while f.read(8 << 20):
                pass

        results = {}
        dd_out = os.path.join(work, "dd.out")
        results["dd bs=2M oflag=direct"] = best_of(
            args.repeat,
            lambda: (timed(["dd", f"if={disk}", f"of={dd_out}", "bs=2M", "oflag=direct", "status=none"]),
                     os.path.getsize(dd_out)),
            lambda: os.path.exists(dd_out) and os.remove(dd_out))
        gz = os.path.join(work, "disk.gz")

        def pigz():
            with open(gz, "wb") as out:
                t = timed(["pigz", "-9", "-c", disk], stdout=out)
            return t, os.path.getsize(gz)
        results["pigz -9"] = best_of(args.repeat, pigz, lambda: os.path.exists(gz) and os.remove(gz))

        for level, name in ((0, "session, compression off"), (2, "session, zlib worker pool")):
            dest = os.path.join(work, f"dest{level}")

            def session():
                os.makedirs(dest)
                t = timed([job, "backup", "--source", disk, "--dest", dest, "--full", "--bench",
                           "--compress", str(level), "--quiet"], env=env, stdout=subprocess.DEVNULL)
                return t, tree_size(os.path.join(dest, "VStore"))
            results[name] = best_of(args.repeat, session, lambda: shutil.rmtree(dest, ignore_errors=True))

        print(f"disk: {size / 1e6:.0f} MB in {args.dir} ({processors()} processors)")
        for name, (t, out) in results.items():
            print(f"  {name:28s} {size / 1e6 / t:8.1f} MB/s  {t:7.2f} s  output {out / 1e6:8.1f} MB")
        dd_t = results["dd bs=2M oflag=direct"][0]
        pigz_t = results["pigz -9"][0]
        for name in ("session, compression off", "session, zlib worker pool"):
            t = results[name][0]
            print(f"  {name}: {dd_t / t:.2f} x dd, {pigz_t / t:.2f} x pigz -9")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
