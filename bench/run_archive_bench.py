#!/usr/bin/env python3
"""Archive and restore of a folder tree: the archive store next to restic.

    bench/run_archive_bench.py build-bench/bin/ArchiveStoreBench [OTHER_BUILD/bin/ArchiveStoreBench ...]
        [--mib 512] [--flat 1100] [--rounds 3] [--busy] [--folder DIR]

Copies --mib MiB of files from /usr into a tree (default: a temporary
folder), the first --flat small ones (64 KiB at most) side by side in one
folder, and times, in interleaved rounds, on the same file system:

  store    ArchiveStoreBench: every file archived through the archive store
           onto a local folder destination (file-share plug-in, 1 MiB
           chunks, compressed and encrypted), then restored to a folder
  restic   restic backup of the tree into a fresh local repository, then
           restic restore latest into a folder (restic always encrypts)

Each round starts from an empty destination, repository and target. Prints
the median seconds of each pass and the ratios restic / store (1 or more:
the archive store is as fast as restic). With several builds, each round runs
every build's store, then restic; each build is reported (store, store2 ...). With --busy the rounds are run again while every
processor but one runs a busy loop.
"""
import argparse
import json
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cloud_chunk_bench import spin  # noqa: E402
from run_pool_bench import processors  # noqa: E402


def sources():
    for root in ("/usr/lib", "/usr/share", "/usr/bin"):
        for folder, dirs, names in os.walk(root):
            dirs.sort()
            for n in sorted(names):
                p = os.path.join(folder, n)
                if os.path.isfile(p) and not os.path.islink(p):
                    yield p


def make_tree(tree, limit, flat):
    """Copies files of /usr into tree up to limit bytes: first `flat` small
    ones side by side in one folder, then the rest as they lie."""
    done = 0
    copied = set()
    many = os.path.join(tree, "many")
    os.makedirs(many, exist_ok=True)
    for p in sources():
        if len(copied) >= flat:
            break
        try:
            if os.path.getsize(p) > 65536:
                continue
            shutil.copyfile(p, os.path.join(many, "%05d-%s" % (len(copied), os.path.basename(p))))
        except OSError:
            continue
        copied.add(p)
        done += os.path.getsize(p)
    for p in sources():
        if done >= limit:
            break
        if p in copied:
            continue
        target = os.path.join(tree, os.path.relpath(p, "/usr"))
        try:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(p, target)
        except OSError:
            continue
        done += os.path.getsize(target)
    return done


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def run_store(program, tree, work, bin_folder):
    install = fresh(os.path.join(work, "install"))
    os.makedirs(os.path.join(install, "BIN"))
    os.symlink(os.path.join(bin_folder, "libShareConnector.so"), os.path.join(install, "BIN", "libShareConnector.so"))
    env = dict(os.environ, NOX_DATA_ROOT=fresh(os.path.join(work, "dataroot")))
    out = subprocess.run([program, "--install", install, "--dest", fresh(os.path.join(work, "dest")), "--tree", tree,
                          "--restore-to", fresh(os.path.join(work, "restored"))],
                         stdout=subprocess.PIPE, env=env, check=True)
    r = json.loads(out.stdout)
    if r["failed"]:
        sys.exit("the archive store failed on %d files" % r["failed"])
    return r["archive_s"], r["restore_s"]


def run_restic(tree, work):
    repo = fresh(os.path.join(work, "repo"))
    target = fresh(os.path.join(work, "restic-restored"))
    env = dict(os.environ, RESTIC_PASSWORD="bench-password", RESTIC_CACHE_DIR=fresh(os.path.join(work, "cache")))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env, "check": True}
    subprocess.run(["restic", "-r", repo, "init"], **quiet)
    start = time.perf_counter()
    subprocess.run(["restic", "-r", repo, "backup", "--quiet", tree], **quiet)
    backup = time.perf_counter() - start
    start = time.perf_counter()
    subprocess.run(["restic", "-r", repo, "restore", "latest", "--target", target], **quiet)
    return backup, time.perf_counter() - start


def series(programs, tree, work, rounds):
    names = ["store"] + ["store%d" % (i + 2) for i in range(len(programs) - 1)]
    s = {k: [] for n in names for k in (n + "_w", n + "_r")}
    s.update({"restic_w": [], "restic_r": []})
    for _ in range(rounds):
        for name, program in zip(names, programs):
            w, r = run_store(program, tree, work, os.path.dirname(os.path.abspath(program)))
            s[name + "_w"].append(w)
            s[name + "_r"].append(r)
        w, r = run_restic(tree, work)
        s["restic_w"].append(w)
        s["restic_r"].append(r)
    return {k: statistics.median(v) for k, v in s.items()}


def report(title, m, mib, programs):
    print(title)
    names = ["store"] + ["store%d" % (i + 2) for i in range(len(programs) - 1)]
    for name, program in zip(names, programs):
        if len(programs) > 1:
            print("  %s: %s" % (name, program))
        for k in (name + "_w", name + "_r"):
            print("  %-9s %8.2f s  %8.1f MiB/s" % (k, m[k], mib / m[k] if m[k] else 0))
    for k in ("restic_w", "restic_r"):
        print("  %-9s %8.2f s  %8.1f MiB/s" % (k, m[k], mib / m[k] if m[k] else 0))
    for name in names:
        print("  ratio restic/%s: archive %.3f, restore %.3f" % (name, m["restic_w"] / m[name + "_w"],
                                                               m["restic_r"] / m[name + "_r"]))


def main():
    a = argparse.ArgumentParser()
    a.add_argument("programs", nargs="+", metavar="program")
    a.add_argument("--mib", type=int, default=512)
    a.add_argument("--flat", type=int, default=1100, help="small files in one folder of the tree")
    a.add_argument("--rounds", type=int, default=3)
    a.add_argument("--busy", action="store_true")
    a.add_argument("--folder")
    o = a.parse_args()
    if shutil.which("restic") is None:
        sys.exit("restic is not installed (apt install restic)")
    base = o.folder or tempfile.mkdtemp(prefix="archbench-")
    try:
        tree = fresh(os.path.join(base, "tree"))
        size = make_tree(tree, o.mib << 20, o.flat)
        mib = size / 1048576.0
        print("tree: %.0f MiB, %d files" % (mib, sum(len(f) for _, _, f in os.walk(tree))))
        report("idle (medians of %d rounds)" % o.rounds, series(o.programs, tree, base, o.rounds), mib, o.programs)
        if o.busy:
            spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(max(1, processors() - 1))]
            for p in spinners:
                p.start()
            try:
                report("other processors busy (medians of %d rounds)" % o.rounds,
                       series(o.programs, tree, base, o.rounds), mib, o.programs)
            finally:
                for p in spinners:
                    p.terminate()
    finally:
        if not o.folder:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
