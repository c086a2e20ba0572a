#!/usr/bin/env python3
"""Whole backups, compression off, next to dd of the same bytes; one or more
JobEngine builds side by side (for example before and after a change).

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOX_BENCH=ON
    cmake --build build-bench --target JobEngine
    bench/run_backup_bench.py --job new=build-bench/bin/JobEngine [--job old=OTHER/bin/JobEngine]
        [--dir /tmp] [--mib 1024] [--rounds 3] [--data files|sample] [--formats nox,vhd] [--busy]
        [--setup]

The disk (--data files: files under /usr with every tenth 64 KiB chunk zero;
sample: the disk `JobEngine makedisk` makes) lies in a new folder
/tmp/nox-bench-* (or under --dir), read once so every contestant reads it from
the page cache; everything is removed at the end. Each round runs every
contestant once, in an order that turns from round to round:
  - `dd if=disk of=out bs=2M oflag=direct conv=fsync` (the plain copy),
  - for each --job and format: `JobEngine backup --full --bench --compress 0`
    into an empty destination (the session is durable when it returns).
Prints the median wall time and CPU time (user + system of the process and its
children) of the rounds, MB/s (10^6 bytes of disk per second), CPU seconds per
GiB and the ratios to dd. With --busy the rounds run again while one process per
processor spins; the load average is printed with every table.
--setup installs the peer tools (dd is coreutils; pigz) with apt-get first.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CHUNK = 65536


def setup_tools():
    if shutil.which("pigz"):
        return
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "pigz"], check=True)


def make_file_disk(path, limit):
    """Real file data from /usr, every tenth 64 KiB chunk zero."""
    files = []
    for root in ("/usr/lib", "/usr/share", "/usr/bin"):
        for folder, _, names in os.walk(root):
            for n in names:
                p = os.path.join(folder, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    files.append(p)
    files.sort()
    done = 0
    index = 0
    pending = bytearray()
    with open(path, "wb") as out:
        for p in files:
            if done >= limit:
                break
            try:
                with open(p, "rb") as f:
                    pending += f.read(limit - done)
            except OSError:
                continue
            at = 0
            while len(pending) - at >= CHUNK and done < limit:
                if index % 10 == 9:
                    out.write(bytes(CHUNK))
                else:
                    out.write(pending[at:at + CHUNK])
                    at += CHUNK
                index += 1
                done += CHUNK
            del pending[:at]
    return done


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run_timed(cmd, env=None):
    cpu0 = children_cpu()
    start = time.perf_counter()
    subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start, children_cpu() - cpu0


class Spinners:
    """One busy process per processor while the rounds run."""

    def __init__(self, on):
        self.procs = []
        if on:
            for _ in range(os.cpu_count() or 1):
                self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
            time.sleep(1)

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--job", action="append", required=True, help="NAME=PATH of a JobEngine build")
    ap.add_argument("--dir", default="/tmp", help="where the work folder goes (the file system measured)")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--data", choices=("files", "sample"), default="files")
    ap.add_argument("--formats", default="nox,vhd")
    ap.add_argument("--busy", action="store_true", help="also measure with every processor kept busy")
    ap.add_argument("--setup", action="store_true", help="install the peer tools first")
    args = ap.parse_args()
    if args.setup:
        setup_tools()
    jobs = []
    for j in args.job:
        name, _, path = j.partition("=")
        jobs.append((name, os.path.abspath(path)))
    formats = [f for f in args.formats.split(",") if f]

    work = tempfile.mkdtemp(prefix="nox-bench-", dir=args.dir)
    try:
        env = dict(os.environ, NOX_DATA_ROOT=os.path.join(work, "root"))
        os.makedirs(env["NOX_DATA_ROOT"])
        disk = os.path.join(work, "disk.img")
        if args.data == "files":
            size = make_file_disk(disk, args.mib << 20)
        else:
            subprocess.run([jobs[0][1], "makedisk", disk, str(args.mib), "1"], check=True, env=env,
                           stdout=subprocess.DEVNULL)
            size = os.path.getsize(disk)
        with open(disk, "rb") as f:
            while f.read(8 << 20):
                pass
        out = os.path.join(work, "out")

        def dd():
            try:
                return run_timed(["dd", f"if={disk}", f"of={out}", "bs=2M", "oflag=direct", "conv=fsync",
                                  "status=none"])
            finally:
                os.remove(out)

        def backup(path, fmt):
            def go():
                os.makedirs(out)
                try:
                    return run_timed([path, "backup", "--source", disk, "--dest", out, "--full", "--bench",
                                      "--compress", "0", "--format", fmt, "--quiet"], env=env)
                finally:
                    shutil.rmtree(out, ignore_errors=True)
            return go

        contestants = [("dd bs=2M oflag=direct", dd)]
        for name, path in jobs:
            for fmt in formats:
                contestants.append((f"{name} {fmt}", backup(path, fmt)))

        print(f"disk: {size / 1e6:.0f} MB of {args.data} data in {work} ({os.cpu_count()} processors)")
        for busy in ([False, True] if args.busy else [False]):
            spin = Spinners(busy)
            try:
                load0 = os.getloadavg()[0]
                times = {n: [] for n, _ in contestants}
                for r in range(args.rounds):
                    order = contestants[r % len(contestants):] + contestants[:r % len(contestants)]
                    for name, fn in order:
                        times[name].append(fn())
                load1 = os.getloadavg()[0]
            finally:
                spin.close()
            print()
            print(f"{'with every processor busy' if busy else 'as the machine is'}: median of {args.rounds} "
                  f"interleaved rounds, load average {load0:.1f} .. {load1:.1f}")
            print(f"  {'contestant':24s} {'MB/s':>8s} {'wall s':>8s} {'CPU s':>7s} {'CPU s/GiB':>10s} {'x dd':>6s}")
            dd_wall = statistics.median(t for t, _ in times[contestants[0][0]])
            for name, _ in contestants:
                wall = statistics.median(t for t, _ in times[name])
                cpu = statistics.median(c for _, c in times[name])
                print(f"  {name:24s} {size / 1e6 / wall:8.1f} {wall:8.2f} {cpu:7.2f} {cpu / (size / 2**30):10.2f}"
                      f" {dd_wall / wall:6.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
