#!/usr/bin/env python3
"""Write throughput of the native image next to dd and pigz on the same data.

    bench/run_image_bench.py build-bench/bin/NativeImageBench [--dir FOLDER] [--mib 1024]
                             [--repeat 1] [--modes default,unbuffered]

Makes one source file of --mib MiB (files under /usr, as a system disk holds
them) in FOLDER, reads it once so that every writer finds it in the page
cache, and then, in the same run and on the same file system, times:

  dd      `dd bs=2M oflag=direct conv=fsync` of the source to a file
  pigz    `pigz -9` of the source to a file (one thread per processor), fsynced
  image   the source written as a 1 GiB virtual disk into a new native image
          (NativeImageBench): compression off (level 0), then zlib level 9 on
          the worker pool; each in every buffering mode of --modes ("default":
          as the destination type decides, a local disk is buffered;
          "unbuffered": through the write-back file cache; "buffered")

Prints seconds, MB/s (10^6 bytes of source per second), the output's size as
a share of the source and the ratios to dd and to pigz. Best of --repeat runs.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_pool_bench import bench_parser, make_corpus, processors  # noqa: E402


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def best_of(repeat, run):
    best = None
    for _ in range(repeat):
        secs, size = run()
        if best is None or secs < best[0]:
            best = (secs, size)
    return best


def time_dd(source, folder):
    out = os.path.join(folder, "dd.out")
    remove(out)
    start = time.perf_counter()
    subprocess.run(["dd", f"if={source}", f"of={out}", "bs=2M", "oflag=direct", "conv=fsync", "status=none"],
                   check=True)
    secs = time.perf_counter() - start
    size = os.path.getsize(out)
    remove(out)
    return secs, size


def time_pigz(source, folder):
    out = os.path.join(folder, "pigz.gz")
    remove(out)
    start = time.perf_counter()
    with open(out, "wb") as f:
        subprocess.run(["pigz", "-9", "-c", source], stdout=f, check=True)
        f.flush()
        os.fsync(f.fileno())
    secs = time.perf_counter() - start
    size = os.path.getsize(out)
    remove(out)
    return secs, size


def time_image(bench, source, folder, level, mode, env):
    image = os.path.join(folder, "disk0000000001.Nox")
    for suffix in ("", ".idx"):
        remove(image + suffix)
    args = [bench, source, image, str(level)] + ([] if mode == "default" else [mode])
    proc = subprocess.run(args, stdout=subprocess.PIPE, env=env, check=True, text=True)
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    for suffix in ("", ".idx"):
        remove(image + suffix)
    return result["seconds"], result["image_bytes"]


def main():
    ap = bench_parser("bench", "path of NativeImageBench", mib=1024, measured_folder=True)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--modes", default="default,unbuffered")
    args = ap.parse_args()
    for tool in ("pigz", "dd"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed")
    modes = [m for m in args.modes.split(",") if m]
    for m in modes:
        if m not in ("default", "buffered", "unbuffered"):
            sys.exit(f"unknown mode {m}")

    folder = tempfile.mkdtemp(prefix="image-bench-", dir=args.dir or os.getcwd())
    try:
        data_root = os.path.join(folder, "dataroot")
        os.makedirs(data_root)
        env = dict(os.environ, NOX_DATA_ROOT=data_root)
        source = os.path.join(folder, "source.bin")
        nbytes = make_corpus(source, args.mib << 20)
        fsync_path(source)
        with open(source, "rb") as f:
            while f.read(8 << 20):
                pass
        stat = os.statvfs(folder)
        print(f"source: {nbytes} bytes from /usr in {folder} ({processors()} processors, "
              f"{stat.f_bavail * stat.f_frsize / 2**30:.1f} GiB free)")

        rows = [("dd bs=2M oflag=direct", best_of(args.repeat, lambda: time_dd(source, folder))),
                ("pigz -9", best_of(args.repeat, lambda: time_pigz(source, folder)))]
        for level, name in ((0, "image, compression off"), (9, "image, zlib 9 + pool")):
            for mode in modes:
                rows.append((f"{name} ({mode})", best_of(
                    args.repeat, lambda: time_image(args.bench, source, folder, level, mode, env))))
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    dd_secs = rows[0][1][0]
    pigz_secs = rows[1][1][0]
    print()
    print("%-36s%10s%10s%12s%10s%10s" % ("writer", "seconds", "MB/s", "out/source", "/dd", "/pigz"))
    for name, (secs, size) in rows:
        mbps = nbytes / secs / 1e6
        print("%-36s%10.2f%10.1f%12.3f%10.2f%10.2f" % (name, secs, mbps, size / nbytes, dd_secs / secs,
                                                        pigz_secs / secs))
    print()
    print("/dd and /pigz: throughput of the writer divided by that of dd and of pigz (above 1 is faster).")


if __name__ == "__main__":
    main()
