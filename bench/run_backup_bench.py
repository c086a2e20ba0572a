#!/usr/bin/env python3
"""Whole backups and session reads of one or more JobEngine builds side by
side (for example before and after a change), next to peer tools on the same
bytes.

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOX_BENCH=ON
    cmake --build build-bench --target JobEngine
    bench/run_backup_bench.py --job new=build-bench/bin/JobEngine [--job old=OTHER/bin/JobEngine]
        [--set off|zlib|restore] [--workers 1,2,4,8] [--dir /tmp] [--mib 1024] [--rounds 3]
        [--data files|sample] [--seed 9] [--formats nox,vhd] [--busy] [--cold] [--setup]

The disk (--data files: files under /usr with every tenth 64 KiB chunk zero;
sample: the disk `JobEngine makedisk PATH MIB SEED` makes) lies in a new folder
/tmp/nox-bench-* (or under --dir), read once so every contestant reads it from
the page cache (with --cold, it is dropped from the page cache before every
run instead, so that each contestant reads it from the disk, as a backup of a
disk the host has not just read does); everything is removed at the end. Each
round runs every contestant once, in an order that turns from round to round.
  --set off: `dd if=disk of=out bs=2M oflag=direct conv=fsync` (and, for
    what writing through the page cache costs, the same with bs=1M and no
    oflag=direct, and with bs=2M from byte 3584 of out, off the 2 MiB
    boundaries as the images' blocks lie) next to
    `JobEngine backup --full --bench --compress 0` of each build and format
    (the session is durable when the backup returns), through the page cache
    as the library writes by default and "unbuffered" (BufferingForLocalDisk=0,
    direct writes as dd's), and "job": the backup as a job runs it, without
    --bench (chunk digests taken, chunks of zeros left out, job state kept);
  --set zlib: `pigz -9 -b 64 -p N` next to `JobEngine backup --full --bench
    --compress 2` (zlib 9) and the same backup as a job runs it ("job": no
    --bench) with N workers (CompressingThreadsCount in the
    Configuration/BlockStore.ini that the library reads, in the folder above
    its own, which the script writes and removes);
    stored sizes are printed too, with their ratio to pigz's, and for the
    native image what its bytes are: the blocks' payloads (zlib streams, and
    parts kept as they are), the record and part headers, the padding of the
    records to their 512-byte boundaries, and the rest (image header and
    allocation table, index and session files);
  --set restore: `cat disk`, `pigz -d -p N` of the pigz -9 -b 64 output and
    `JobEngine verify --bench` (the session's disk read whole, as a restore
    reads it) of a session written without compression and one with zlib 9;
    then `dd if=disk of=FILE bs=1M conv=fsync` next to `JobClient restore`
    (JobClient beside each JobEngine, the job through the engine's job
    interface, each build with a data root of its own) of a session that
    build's job wrote, without compression and with zlib 9, to a new file.
Prints the median wall time and CPU time (user + system of the process and its
children) of the rounds, MB/s (10^6 bytes of disk per second), CPU seconds per
GiB and the ratios to the first peer of the table. With --busy the rounds run
again while one process per processor spins; the load average is printed with
every table. --setup installs the peer tools (pigz) with apt-get first.
"""
import argparse
import collections
import os
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_pool_bench import processors, usr_data  # noqa: E402

CHUNK = 65536


def setup_tools():
    if shutil.which("pigz"):
        return
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "pigz"], check=True)


def make_file_disk(path, limit):
    """Real file data from /usr, every tenth 64 KiB chunk zero."""
    done = 0
    index = 0
    pending = bytearray()
    with open(path, "wb") as out:
        for data in usr_data(lambda: limit - done):
            pending += data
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


def drop_from_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def tree_size(path):
    total = 0
    for folder, _, names in os.walk(path):
        for n in names:
            total += os.path.getsize(os.path.join(folder, n))
    return total


IMAGE_HEADER = 16384
RECORD_HEADER = 20  # method, block size, stored size, record length, checksum
PART_HEADER = 8     # stored length, padding (1: compressed), flags; a stored length of 0 ends the parts


def stored_parts(vstore):
    """What the bytes of a session's native images are."""
    parts = collections.Counter()
    total = tree_size(vstore)
    for folder, _, names in os.walk(vstore):
        for n in names:
            if not n.lower().endswith(".nox"):
                continue
            with open(os.path.join(folder, n), "rb") as f:
                data = f.read()
            end = struct.unpack_from("<Q", data, 24)[0]
            pos = IMAGE_HEADER
            while pos < end:
                method, _, stored, length, _ = struct.unpack_from("<5I", data, pos)
                parts["records"] += 1
                parts["headers"] += RECORD_HEADER
                parts["padding"] += length - RECORD_HEADER - stored
                if method & 0xFFFF == 0:
                    parts["as is"] += stored
                else:
                    at = pos + RECORD_HEADER
                    while True:
                        part, second, _ = struct.unpack_from("<IHH", data, at)
                        parts["headers"] += PART_HEADER
                        if part == 0:
                            break
                        parts["zlib" if second == 1 else "as is"] += part
                        at += PART_HEADER + part
                pos += length
    parts["rest"] = total - parts["zlib"] - parts["as is"] - parts["headers"] - parts["padding"]
    return parts


def run_timed(cmd, env=None, stdout=subprocess.DEVNULL):
    cpu0 = children_cpu()
    start = time.perf_counter()
    subprocess.run(cmd, check=True, env=env, stdout=stdout)
    return time.perf_counter() - start, children_cpu() - cpu0


class Spinners:
    """One busy process per processor while the rounds run."""

    def __init__(self, on):
        self.procs = []
        if on:
            for _ in range(processors()):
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
    ap.add_argument("--seed", type=int, default=9, help="the seed of the sample disk")
    ap.add_argument("--formats", default="nox,vhd")
    ap.add_argument("--set", choices=("off", "zlib", "restore"), default="off")
    ap.add_argument("--workers", default="1,2,4,8", help="worker counts of the zlib and restore sets")
    ap.add_argument("--busy", action="store_true", help="also measure with every processor kept busy")
    ap.add_argument("--cold", action="store_true", help="every run reads the disk from the disk, not the page cache")
    ap.add_argument("--setup", action="store_true", help="install the peer tools first")
    args = ap.parse_args()
    if args.setup:
        setup_tools()
    jobs = []
    for j in args.job:
        name, _, path = j.partition("=")
        jobs.append((name, os.path.abspath(path)))
    formats = [f for f in args.formats.split(",") if f]
    workers = [int(w) for w in args.workers.split(",") if w]
    for tool in ("dd", "pigz", "cat"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (run with --setup)")

    work = tempfile.mkdtemp(prefix="nox-bench-", dir=args.dir)
    inis = []
    try:
        env = dict(os.environ, NOX_DATA_ROOT=os.path.join(work, "root"))
        os.makedirs(env["NOX_DATA_ROOT"])
        disk = os.path.join(work, "disk.img")
        if args.data == "files":
            size = make_file_disk(disk, args.mib << 20)
        else:
            subprocess.run([jobs[0][1], "makedisk", disk, str(args.mib), str(args.seed)], check=True, env=env,
                           stdout=subprocess.DEVNULL)
            size = os.path.getsize(disk)
        with open(disk, "rb") as f:
            while f.read(8 << 20):
                pass
        out = os.path.join(work, "out")
        sizes = {}
        breakdown = {}

        def write_ini(path, n, buffered=True):
            # The library (beside the program) reads ../Configuration/BlockStore.ini.
            folder = os.path.join(os.path.dirname(os.path.dirname(path)), "Configuration")
            ini = os.path.join(folder, "BlockStore.ini")
            os.makedirs(folder, exist_ok=True)
            if os.path.exists(ini) and ini not in inis:
                sys.exit(f"{ini} exists already: the benchmark would change it")
            if ini not in inis:
                inis.append(ini)
            with open(ini, "w", newline="") as f:
                f.write("[Configuration]\r\n" + ("" if n is None else f"CompressingThreadsCount={n}\r\n") +
                        f"BufferingForLocalDisk={1 if buffered else 0}\r\n")

        def dd(*options):
            def go():
                try:
                    return run_timed(["dd", f"if={disk}", f"of={out}", *options, "status=none"])
                finally:
                    os.remove(out)
            return go

        def pigz(n, name):
            def go():
                try:
                    with open(out, "wb") as o:
                        r = run_timed(["pigz", "-9", "-b", "64", "-p", str(n), "-c", disk], stdout=o)
                    sizes[name] = os.path.getsize(out)
                    return r
                finally:
                    os.remove(out)
            return go

        def backup(path, fmt, level, name, n=None, buffered=True, digests=False):
            def go():
                write_ini(path, n, buffered)
                os.makedirs(out)
                try:
                    r = run_timed([path, "backup", "--source", disk, "--dest", out, "--full"] +
                                  ([] if digests else ["--bench"]) +
                                  ["--compress", str(level), "--format", fmt, "--quiet"], env=env)
                    sizes[name] = tree_size(os.path.join(out, "VStore"))
                    if fmt == "nox" and level != 0:
                        breakdown[name] = stored_parts(os.path.join(out, "VStore"))
                    return r
                finally:
                    shutil.rmtree(out, ignore_errors=True)
            return go

        def reader(path, dest, n):
            def go():
                write_ini(path, n)
                return run_timed([path, "verify", "--bench", "--session", "1", "--source", disk, "--dest", dest,
                                  "--quiet"], env=env)
            return go

        tables = []  # (title, contestants)
        if args.set == "off":
            c = [("dd bs=2M oflag=direct", dd("bs=2M", "oflag=direct", "conv=fsync")),
                 ("dd bs=1M (page cache)", dd("bs=1M", "conv=fsync")),
                 # Blocks off the 2 MiB boundaries, as the images lay them out.
                 ("dd bs=2M at 3584 (page cache)", dd("bs=2M", "seek=3584", "oflag=seek_bytes", "conv=fsync"))]
            for name, path in jobs:
                for fmt in formats:
                    c.append((f"{name} {fmt}", backup(path, fmt, 0, f"{name} {fmt}")))
                for fmt in formats:
                    c.append((f"{name} {fmt} unbuffered",
                              backup(path, fmt, 0, f"{name} {fmt} unbuffered", buffered=False)))
                c.append((f"{name} {formats[0]} job", backup(path, formats[0], 0, f"{name} {formats[0]} job",
                                                           digests=True)))
            tables.append(("compression off", c))
        elif args.set == "zlib":
            for n in workers:
                c = [(f"pigz -9 -b 64 -p {n}", pigz(n, f"pigz -9 -b 64 -p {n}"))]
                for name, path in jobs:
                    c.append((f"{name} zlib 9, {n} workers", backup(path, "nox", 2, f"{name} zlib 9, {n} workers", n)))
                    c.append((f"{name} zlib 9 job, {n} workers",
                              backup(path, "nox", 2, f"{name} zlib 9 job, {n} workers", n, digests=True)))
                tables.append((f"zlib 9, {n} workers", c))
        else:
            gz = os.path.join(work, "disk.gz")
            with open(gz, "wb") as o:
                subprocess.run(["pigz", "-9", "-b", "64", "-c", disk], stdout=o, check=True)
            sessions = {}
            job_sessions = {}

            def client_of(path, name):
                # The installation JobClient records is its data root's: one per build.
                client_env = dict(env, NOX_DATA_ROOT=os.path.join(work, f"root-{name}"))
                os.makedirs(client_env["NOX_DATA_ROOT"], exist_ok=True)
                return os.path.join(os.path.dirname(path), "JobClient"), client_env

            for name, path in jobs:
                write_ini(path, max(workers))
                client, client_env = client_of(path, name)
                for level in (0, 2):
                    dest = os.path.join(work, f"dest-{name}-{level}")
                    os.makedirs(dest)
                    subprocess.run([path, "backup", "--source", disk, "--dest", dest, "--full", "--bench",
                                    "--compress", str(level), "--quiet"], env=env, check=True,
                                   stdout=subprocess.DEVNULL)
                    sessions[(name, level)] = dest
                    # A session that the job road wrote, with its records, for JobClient restore.
                    dest = os.path.join(work, f"dest-{name}-{level}-job")
                    os.makedirs(dest)
                    subprocess.run([client, "backup", "--source", disk, "--dest", dest, "--full", "--compress",
                                    str(level), "--quiet"], env=client_env, check=True, stdout=subprocess.DEVNULL)
                    job_sessions[(name, level)] = dest

            def cat():
                with open(os.devnull, "wb") as o:
                    return run_timed(["cat", disk], stdout=o)

            def unpigz(n):
                def go():
                    with open(os.devnull, "wb") as o:
                        return run_timed(["pigz", "-d", "-p", str(n), "-c", gz], stdout=o)
                return go
            def client_restore(path, name, dest):
                client, client_env = client_of(path, name)

                def go():
                    write_ini(path, max(workers))
                    try:
                        return run_timed([client, "restore", "--dest", dest, "--session", "1", "--target", out,
                                          "--quiet"], env=client_env)
                    finally:
                        if os.path.exists(out):
                            os.remove(out)
                return go

            c = [("cat", cat)]
            for name, path in jobs:
                c.append((f"{name} read, compression off", reader(path, sessions[(name, 0)], max(workers))))
            tables.append(("restore reads, compression off", c))
            c = [("dd bs=1M conv=fsync", dd("bs=1M", "conv=fsync"))]
            for name, path in jobs:
                for level, what in ((0, "compression off"), (2, "zlib 9")):
                    c.append((f"{name} JobClient restore, {what}", client_restore(path, name,
                                                                                  job_sessions[(name, level)])))
            tables.append((f"restore as a job to a file, {max(workers)} workers", c))
            for n in workers:
                c = [(f"pigz -d -p {n}", unpigz(n))]
                for name, path in jobs:
                    c.append((f"{name} read zlib 9, {n} workers", reader(path, sessions[(name, 2)], n)))
                tables.append((f"restore reads, zlib 9, {n} workers", c))

        print(f"disk: {size / 1e6:.0f} MB of {args.data} data in {work} ({processors()} processors)")
        for busy in ([False, True] if args.busy else [False]):
            spin = Spinners(busy)
            try:
                for title, contestants in tables:
                    load0 = os.getloadavg()[0]
                    times = {n: [] for n, _ in contestants}
                    for r in range(args.rounds):
                        order = contestants[r % len(contestants):] + contestants[:r % len(contestants)]
                        for name, fn in order:
                            if args.cold:
                                drop_from_cache(disk)
                            times[name].append(fn())
                    load1 = os.getloadavg()[0]
                    print()
                    print(f"{title}{', disk not cached' if args.cold else ''}, "
                          f"{'every processor busy' if busy else 'the machine as it is'}: median of "
                          f"{args.rounds} interleaved rounds, load average {load0:.1f} .. {load1:.1f}")
                    print(f"  {'contestant':34s} {'MB/s':>8s} {'wall s':>8s} {'CPU s':>7s} {'CPU s/GiB':>10s}"
                          f" {'ratio':>6s} {'stored MB':>10s} {'stored ratio':>12s}")
                    peer = statistics.median(t for t, _ in times[contestants[0][0]])
                    peer_stored = sizes.get(contestants[0][0])
                    for name, _ in contestants:
                        wall = statistics.median(t for t, _ in times[name])
                        cpu = statistics.median(c for _, c in times[name])
                        stored = sizes.get(name)
                        print(f"  {name:34s} {size / 1e6 / wall:8.1f} {wall:8.2f} {cpu:7.2f}"
                              f" {cpu / (size / 2**30):10.2f} {peer / wall:6.2f}"
                              f" {'' if stored is None else f'{stored / 1e6:10.1f}'}"
                              f"{f' {stored / peer_stored:12.3f}' if stored and peer_stored else ''}")
                    for name, _ in contestants:
                        b = breakdown.get(name)
                        if b is None or not peer_stored:
                            continue
                        print(f"  {name}: stored MB (share of {contestants[0][0]}'s size) in "
                              f"{b['records']} records: " +
                              ", ".join(f"{k} {b[k] / 1e6:.2f} ({b[k] / peer_stored:.4f})"
                                        for k in ("zlib", "as is", "headers", "padding", "rest")))
            finally:
                spin.close()
    finally:
        for ini in inis:
            if os.path.exists(ini):
                os.remove(ini)
            try:
                os.rmdir(os.path.dirname(ini))
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
