#!/usr/bin/env python3
"""A session disk converted into a thin VMDK next to qemu-img convert of the same raw disk.

    bench/run_vmdk_bench.py build-bench/bin [--dir FOLDER] [--mib 1024] [--rounds 3] [--busy] [--nbd]

Makes one raw disk of --mib MiB (files under /usr, as a system disk holds
them) and the native session disk of the same bytes (LZ compression, as a
backup writes it), then times, in interleaved rounds on the
same file system:

  ours  VmdkConversionBench: Nox2VmdkConversion of the session disk into a new
        thin VMDK (hosted sparse extent), written in place (--nbd: over NBD)
  qemu  qemu-img convert -f raw -O vmdk of the raw disk (monolithic sparse)

Each output is fsynced before its clock stops. The first output of each is
compared with the raw disk (qemu-img compare). Prints the median seconds, MB/s
of disk bytes and the ratio ours / qemu (below 1: ours is faster). With --busy
the rounds run again while every processor runs a busy loop.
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
from run_backup_bench import Spinners  # noqa: E402
from run_image_bench import fsync_path  # noqa: E402
from run_pool_bench import bench_parser, make_corpus  # noqa: E402


def fsync_secs(path):
    start = time.perf_counter()
    fsync_path(path)
    return time.perf_counter() - start


def run_ours(bindir, image, datastore, nbd, env):
    shutil.rmtree(datastore, ignore_errors=True)
    os.makedirs(datastore)
    args = [os.path.join(bindir, "VmdkConversionBench"), image, datastore] + (["nbd"] if nbd else [])
    proc = subprocess.run(args, stdout=subprocess.PIPE, env=env, check=True, text=True)
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    out = os.path.join(datastore, "bench", "disk.vmdk")
    # The program's clock covers the job alone (the target disk is made
    # before it, as the standby machine's creation makes it); the fsync after
    # the job counts, as for qemu-img.
    return result["seconds"] + fsync_secs(out), out


def run_qemu(raw, out):
    if os.path.exists(out):
        os.remove(out)
    start = time.perf_counter()
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "vmdk", raw, out], check=True)
    fsync_path(out)
    return time.perf_counter() - start, out


def compare(vmdk, raw):
    subprocess.run(["qemu-img", "compare", "-q", "-f", "vmdk", "-F", "raw", vmdk, raw], check=True)


def series(args, raw, image, folder, env):
    ours, qemu = [], []
    datastore = os.path.join(folder, "datastore")
    qemu_out = os.path.join(folder, "qemu.vmdk")
    for r in range(args.rounds):
        secs, out = run_ours(args.bindir, image, datastore, args.nbd, env)
        ours.append(secs)
        if r == 0:
            compare(out, raw)
        secs, out = run_qemu(raw, qemu_out)
        qemu.append(secs)
        if r == 0:
            compare(out, raw)
    shutil.rmtree(datastore, ignore_errors=True)
    os.remove(qemu_out)
    return ours, qemu


def report(title, ours, qemu, nbytes):
    mo, mq = statistics.median(ours), statistics.median(qemu)
    print(f"{title}: median of {len(ours)} interleaved rounds")
    print(f"  ours  {mo:8.3f} s  {nbytes / mo / 1e6:8.1f} MB/s  rounds {', '.join(f'{s:.2f}' for s in ours)}")
    print(f"  qemu  {mq:8.3f} s  {nbytes / mq / 1e6:8.1f} MB/s  rounds {', '.join(f'{s:.2f}' for s in qemu)}")
    print(f"  ratio ours / qemu = {mo / mq:.2f}")


def main():
    ap = bench_parser("bindir", "folder of VmdkConversionBench and libVmdkStream.so", mib=1024, rounds=3,
                      measured_folder=True)
    ap.add_argument("--nbd", action="store_true", help="write the VMDK over NBD instead of in place")
    args = ap.parse_args()
    if not shutil.which("qemu-img"):
        sys.exit("qemu-img is not installed (package qemu-utils)")
    folder = tempfile.mkdtemp(prefix="vmdk-bench-", dir=args.dir or os.getcwd())
    try:
        data_root = os.path.join(folder, "dataroot")
        os.makedirs(data_root)
        raw = os.path.join(folder, "disk.raw")
        nbytes = make_corpus(raw, args.mib << 20)
        env = dict(os.environ, NOX_DATA_ROOT=data_root, NOX_BENCH_DISK_BYTES=str(nbytes))
        session = os.path.join(folder, "dest", "VStore", "S0000000001")
        os.makedirs(session)
        image = os.path.join(session, "disk0000000001.Nox")
        subprocess.run([os.path.join(args.bindir, "VmdkConversionBench"), "make", raw, image], env=env, check=True)
        with open(raw, "rb") as f:  # both readers start from the page cache
            while f.read(8 << 20):
                pass
        print(f"disk: {nbytes / (1 << 20):.0f} MiB of files under /usr; "
              f"target written {'over NBD' if args.nbd else 'in place'}")
        ours, qemu = series(args, raw, image, folder, env)
        report("the machine as it is", ours, qemu, nbytes)
        if args.busy:
            spin = Spinners(True)
            try:
                ours, qemu = series(args, raw, image, folder, env)
            finally:
                spin.close()
            report("every processor busy", ours, qemu, nbytes)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
