#!/usr/bin/env python3
"""An incremental session merged into its full parent, next to qemu-img commit
of a qcow2 overlay holding the same changes and a dd copy of the changed bytes.

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOX_BENCH=ON
    cmake --build build-bench --target MergeBench
    bench/run_merge_bench.py [NAME=]build-bench/bin/MergeBench [[NAME=]OTHER/bin/MergeBench ...] --dir FOLDER
        [--disk-mib 2048] [--changed-mib 1024] [--rounds 5] [--busy-rounds 3]
        [--merges "N2O native,O2N native,VHD"]

Several builds (for example before and after a change) run side by side, each
merge contender once per build (named NAME, or build 1, 2, ... without one);
the first build makes the sample data.

Makes, once, in FOLDER: a native destination (full session of --disk-mib MiB,
an incremental one rewriting --changed-mib MiB of whole 64 KiB blocks spread
over the disk), the same for VHD disks, the raw disk before and after, the
changed bytes back to back, and a qcow2 overlay of the raw disk holding
exactly the changed clusters (`qemu-img convert -B`). Then, in rounds, each
contender in a new order every round, every contender working on a fresh copy
(made untimed before the round):

  dd          `dd bs=2M oflag=direct conv=fsync` of the changed bytes to a file
  qemu-commit `qemu-img commit` of the overlay into its raw base, then the base fsynced
  N2O native  MergeSessions type 1 (the incremental's blocks into the full disk)
  O2N native  MergeSessions type 2 (the full disk's other blocks into the incremental)
  VHD         MergeSessions type 1 on VHD disks (the disk image's own merge)

Prints the median seconds, MB/s of changed bytes, and the ratios to dd and to
qemu-img commit; the same again with every other processor kept busy
(`yes > /dev/null` on each).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_image_bench import fsync_path  # noqa: E402
from run_pool_bench import processors  # noqa: E402


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def copy_tree(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    subprocess.run(["cp", "-a", src, dst], check=True)
    subprocess.run(["sync"], check=True)


MERGES = {"N2O native": ("native", "1"), "O2N native": ("native", "2"), "VHD": ("vhd", "1")}


class Contenders:
    def __init__(self, benches, folder, merges):
        self.benches = dict(benches)
        self.folder = folder
        self.merges = merges
        self.work = os.path.join(folder, "round")

    def names(self):
        names = ["dd", "qemu-commit"]
        for build in self.benches:
            names += [f"{m} {build}" if len(self.benches) > 1 else m for m in MERGES if m in self.merges]
        return names

    def merge_of(self, name):
        for build, path in self.benches.items():
            for m, (sub, kind) in MERGES.items():
                if name == (f"{m} {build}" if len(self.benches) > 1 else m):
                    return path, sub, kind
        raise KeyError(name)

    def prepare(self, name):
        if os.path.exists(self.work):
            shutil.rmtree(self.work)
        os.makedirs(self.work)
        if name == "qemu-commit":
            for f in ("base.raw", "overlay.qcow2"):
                subprocess.run(["cp", os.path.join(self.folder, f), os.path.join(self.work, f)], check=True)
            subprocess.run(["sync"], check=True)
        elif name != "dd":
            copy_tree(os.path.join(self.folder, self.merge_of(name)[1]), os.path.join(self.work, "dest"))

    def run(self, name):
        if name == "dd":
            start = time.perf_counter()
            subprocess.run(["dd", "if=" + os.path.join(self.folder, "changes.bin"),
                            "of=" + os.path.join(self.work, "dd.out"), "bs=2M", "oflag=direct", "conv=fsync",
                            "status=none"], check=True)
            return time.perf_counter() - start
        if name == "qemu-commit":
            start = time.perf_counter()
            subprocess.run(["qemu-img", "commit", "-q", os.path.join(self.work, "overlay.qcow2")], check=True)
            fsync_path(os.path.join(self.work, "base.raw"))
            return time.perf_counter() - start
        dest = os.path.join(self.work, "dest")
        bench, _, kind = self.merge_of(name)
        r = run_json([bench, "merge", dest, kind])
        if r["result"] != 0:
            raise SystemExit("%s: merge failed with 0x%x" % (name, r["result"]))
        return r["seconds"]


def measure(contenders, names, rounds):
    times = {n: [] for n in names}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            contenders.prepare(n)
            times[n].append(contenders.run(n))
    return {n: statistics.median(t) for n, t in times.items()}


def report(title, medians, changed):
    print(title)
    print("  %-20s %9s %9s %8s %8s" % ("", "seconds", "MB/s", "vs dd", "vs qemu"))
    for n, s in medians.items():
        print("  %-20s %9.3f %9.1f %8.2f %8.2f" % (n, s, changed / s / 1e6, medians["dd"] / s,
                                                 medians["qemu-commit"] / s))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bench", nargs="+", help="[NAME=]PATH of a MergeBench build")
    p.add_argument("--dir", required=True)
    p.add_argument("--disk-mib", type=int, default=2048)
    p.add_argument("--changed-mib", type=int, default=1024)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--busy-rounds", type=int, default=3)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--merges", default=",".join(MERGES),
                   help="comma-separated merge contenders to run (of: %s)" % ", ".join(MERGES))
    a = p.parse_args()
    benches = []
    for i, b in enumerate(a.bench):
        name, sep, path = b.partition("=")
        benches.append((name, os.path.abspath(path)) if sep else (str(i + 1), os.path.abspath(b)))
    merges = [m.strip() for m in a.merges.split(",") if m.strip()]
    for m in merges:
        if m not in MERGES:
            raise SystemExit("unknown merge contender %r (of: %s)" % (m, ", ".join(MERGES)))
    for tool in ("qemu-img", "dd", "yes"):
        if not shutil.which(tool):
            raise SystemExit("%s is not installed" % tool)
    folder = os.path.join(os.path.abspath(a.dir), "merge-bench")
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    # The engine's registry, logs and named objects stay in the run's own data root.
    os.environ["NOX_DATA_ROOT"] = os.path.join(folder, "data-root")
    os.makedirs(os.environ["NOX_DATA_ROOT"])
    try:
        for fmt, sub in (("0", "native"), ("1", "vhd")):
            made = run_json([benches[0][1], "make", os.path.join(folder, sub), str(a.disk_mib), str(a.changed_mib), fmt])
            for f in ("base.raw", "changed.raw", "changes.bin"):
                src = os.path.join(folder, sub, f)
                if fmt == "0":
                    os.replace(src, os.path.join(folder, f))
                else:
                    os.remove(src)
            os.replace(os.path.join(folder, sub, "dest"), os.path.join(folder, sub + ".d"))
            shutil.rmtree(os.path.join(folder, sub))
            os.replace(os.path.join(folder, sub + ".d"), os.path.join(folder, sub))
        changed = made["changed_bytes"]
        subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", "-B", "base.raw", "-F", "raw",
                        os.path.join(folder, "changed.raw"), os.path.join(folder, "overlay.qcow2")],
                       check=True, cwd=folder)
        os.remove(os.path.join(folder, "changed.raw"))
        c = Contenders(benches, folder, merges)
        names = c.names()
        print("disk %d MiB, changed %d MiB, %d rounds (median)" % (a.disk_mib, changed >> 20, a.rounds))
        report("idle machine", measure(c, names, a.rounds), changed)
        busy = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(max(1, processors() - 1))]
        try:
            report("other processors busy (%d x yes)" % len(busy), measure(c, names, a.busy_rounds), changed)
        finally:
            for b in busy:
                b.kill()
                b.wait()
    finally:
        if not a.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
