#!/usr/bin/env python3
"""The user's archive commands next to restic and rclone, to a folder and to
the object store's S3 gateway.

    bench/run_jobclient_archive_bench.py build-rel/bin/JobClient [OTHER/bin/JobClient ...]
        [--files 3000] [--mib 280] [--flat 2] [--rounds 3] [--gateway-rounds N] [--busy] [--no-gateway]
        [--folder DIR]

(--rounds 0 --gateway-rounds N times the gateway rows alone.)

Copies files of /usr into a tree of about --files files and --mib MiB: first
--flat folders of 1,100 small files each (64 KiB at most), then larger files
as they lie under /usr. The tree lies in the default folder of drive M of a
data root of its own (the archive store keeps files by drive). Then times, in
interleaved rounds, each from a fresh destination and an empty target:

  jobclient  `JobClient archive TREE --dest FOLDER`, then
             `JobClient archive-restore TREE --dest FOLDER --target OUT`
             (each build given, as jobclient, jobclient2 ...)
  restic     `restic backup` into a fresh repository, `restic restore latest`
  rclone     `rclone copy --transfers 8` of the tree to a folder and back

and, unless --no-gateway, the same to the S3 gateway of a single-node object
store cluster the driver starts (scripts/ceph-peer.sh) and stops at its end:
JobClient to s3://BUCKET/PREFIX (a fresh prefix each round), rclone copy to
and from a fresh bucket of the same gateway (a remote of type s3, provider
Other, path style, kept in a configuration file only its owner reads in the
driver's temporary folder).

Prints each pass as it ends, then the median seconds of each pass and the ratios peer / ours (1 or more:
ours is as fast as the peer). With --busy the rounds run again while every
processor this run may use but one runs a busy loop.
"""
import argparse
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_archive_bench import fresh, sources  # noqa: E402
from run_cloud_chunk_bench import spin  # noqa: E402
from run_pool_bench import processors  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMALL = 65536
FLAT = 1100


def make_tree(tree, files, limit, flat):
    """Copies files of /usr into tree: `flat` folders of FLAT small ones,
    then larger ones as they lie, up to `files` files or `limit` bytes."""
    count = done = 0
    used = set()
    paths = list(sources())
    folders = [os.path.join(tree, "many%d" % i) for i in range(flat)]
    for f in folders:
        os.makedirs(f, exist_ok=True)
    for p in paths:
        if count >= flat * FLAT:
            break
        try:
            size = os.path.getsize(p)
            if size > SMALL:
                continue
            shutil.copyfile(p, os.path.join(folders[count // FLAT], "%05d-%s" % (count, os.path.basename(p))))
        except OSError:
            continue
        used.add(p)
        count += 1
        done += size
    for p in paths:
        if count >= files or done >= limit:
            break
        if p in used:
            continue
        try:
            size = os.path.getsize(p)
            if size <= SMALL or size > (32 << 20):
                continue
            target = os.path.join(tree, "usr", os.path.relpath(p, "/usr"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(p, target)
        except OSError:
            continue
        count += 1
        done += size
    return count, done


def timed(argv, env=None, quiet=True):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE if quiet else None, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit("%s failed (%d):\n%s%s" % (" ".join(argv[:3]), r.returncode,
                                           (r.stdout or b"").decode(errors="replace")[-2000:],
                                           r.stderr.decode(errors="replace")[-2000:]))
    return took


def same_tree(a, b):
    r = subprocess.run(["diff", "-rq", a, b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        sys.exit("the restored tree differs from the source:\n" + r.stdout.decode(errors="replace")[-2000:])


class Bench:
    def __init__(self, o, base):
        self.o = o
        self.base = base
        self.data = os.path.join(base, "dataroot")
        self.tree = os.path.join(self.data, "drives", "M", "tree")
        self.env = dict(os.environ, NOX_DATA_ROOT=self.data)
        self.round = 0
        self.gateway = None  # (endpoint, credentials file, rclone config)

    def settings(self, client):
        """Points the installation's cloud settings at the build of client:
        JobClient copies them only into an installation that has none, so
        the first build run here would lend its Java libraries to the others."""
        source = os.path.join(os.path.dirname(client), "VTQ", "Config", "VTQConfig.ini")
        target = os.path.join(self.data, "Installation", "BIN", "VTQ", "Config", "VTQConfig.ini")
        if os.path.exists(source) and os.path.exists(target):
            shutil.copyfile(source, target)

    def ours(self, client, dest_args):
        out = fresh(os.path.join(self.base, "restored"))
        os.rmdir(out)
        self.settings(client)
        w = timed([client, "archive", self.tree, "--quiet"] + dest_args, self.env)
        r = timed([client, "archive-restore", self.tree, "--quiet", "--target", out] + dest_args, self.env)
        same_tree(self.tree, out)
        return w, r

    def ours_folder(self, client):
        return self.ours(client, ["--dest", fresh(os.path.join(self.base, "dest"))])

    def ours_gateway(self, client):
        endpoint, credentials, _ = self.gateway
        return self.ours(client, ["--dest", "s3://nox-bench/r%d" % self.round, "--endpoint", endpoint,
                                  "--credentials", credentials])

    def restic(self):
        repo = fresh(os.path.join(self.base, "repo"))
        target = fresh(os.path.join(self.base, "restic-restored"))
        env = dict(os.environ, RESTIC_PASSWORD="bench-password",
                   RESTIC_CACHE_DIR=fresh(os.path.join(self.base, "cache")))
        timed(["restic", "-r", repo, "init"], env)
        w = timed(["restic", "-r", repo, "backup", "--quiet", self.tree], env)
        r = timed(["restic", "-r", repo, "restore", "latest", "--target", target], env)
        return w, r

    def rclone(self, remote=None):
        target = fresh(os.path.join(self.base, "rclone-restored"))
        env = dict(os.environ)
        if remote:
            env["RCLONE_CONFIG"] = self.gateway[2]
            # The gateway answers plain HTTP on loopback: a CA bundle named for
            # other tools makes rclone's S3 client refuse its transport.
            env.pop("AWS_CA_BUNDLE", None)
            dest = "gw:rclone-r%d" % self.round
        else:
            env["RCLONE_CONFIG"] = os.path.join(self.base, "rclone-none.conf")
            dest = fresh(os.path.join(self.base, "rclone-dest"))
        w = timed(["rclone", "copy", "--transfers", "8", self.tree, dest], env)
        r = timed(["rclone", "copy", "--transfers", "8", dest, target], env)
        same_tree(self.tree, target)
        return w, r

    def start_gateway(self):
        folder = os.path.join(self.base, "gateway")
        r = subprocess.run([os.path.join(ROOT, "scripts", "ceph-peer.sh"), "start", folder, str(os.getpid())],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode != 0:
            print("the gateway did not start (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")[-500:]))
            return False
        endpoint, key, secret = r.stdout.decode().split()
        credentials = os.path.join(self.base, "gateway-credentials")
        config = os.path.join(self.base, "rclone.conf")
        old = os.umask(0o077)
        try:
            with open(credentials, "w") as f:
                f.write("%s:%s\n" % (key, secret))
            with open(config, "w") as f:
                f.write("[gw]\ntype = s3\nprovider = Other\nendpoint = %s\naccess_key_id = %s\n"
                        "secret_access_key = %s\nforce_path_style = true\n" % (endpoint, key, secret))
        finally:
            os.umask(old)
        self.gateway = (endpoint, credentials, config)
        return True

    def stop_gateway(self):
        if self.gateway:
            subprocess.run([os.path.join(ROOT, "scripts", "ceph-peer.sh"), "stop", os.path.join(self.base, "gateway")])
            self.gateway = None

    def series(self, clients):
        names = self.names(clients)
        s = {}

        def add(key, wr):
            s.setdefault(key + "_w", []).append(wr[0])
            s.setdefault(key + "_r", []).append(wr[1])
            print("    round %d %-14s archive %7.2f s  restore %7.2f s" % (self.round, key, wr[0], wr[1]))
            sys.stdout.flush()

        for n in range(max(self.o.rounds, self.o.gateway_rounds if self.gateway else 0)):
            self.round += 1
            if n < self.o.rounds:
                for name, client in zip(names, clients):
                    add(name, self.ours_folder(client))
                add("restic", self.restic())
                add("rclone", self.rclone())
            if self.gateway and n < self.o.gateway_rounds:
                for name, client in zip(names, clients):
                    add("gw-" + name, self.ours_gateway(client))
                add("gw-rclone", self.rclone(remote=True))
        return {k: statistics.median(v) for k, v in s.items()}

    @staticmethod
    def names(clients):
        return ["jobclient"] + ["jobclient%d" % (i + 2) for i in range(len(clients) - 1)]

    def report(self, title, m, mib, clients):
        print(title)
        for k in sorted(m):
            print("  %-16s %8.2f s  %8.1f MiB/s" % (k, m[k], mib / m[k] if m[k] else 0))
        for name in self.names(clients):
            for peer in ("restic", "rclone"):
                if name + "_w" in m:
                    print("  %s/%s: archive %.3f, restore %.3f" % (peer, name, m[peer + "_w"] / m[name + "_w"],
                                                                 m[peer + "_r"] / m[name + "_r"]))
            if "gw-" + name + "_w" in m:
                print("  gateway rclone/%s: archive %.3f, restore %.3f" % (
                    name, m["gw-rclone_w"] / m["gw-" + name + "_w"], m["gw-rclone_r"] / m["gw-" + name + "_r"]))
        sys.stdout.flush()


def main():
    a = argparse.ArgumentParser()
    a.add_argument("clients", nargs="+", metavar="JobClient")
    a.add_argument("--files", type=int, default=3000)
    a.add_argument("--mib", type=int, default=280)
    a.add_argument("--flat", type=int, default=2, help="folders of 1,100 small files")
    a.add_argument("--rounds", type=int, default=3)
    a.add_argument("--gateway-rounds", type=int, help="rounds to the gateway (default: --rounds)")
    a.add_argument("--busy", action="store_true")
    a.add_argument("--no-gateway", action="store_true")
    a.add_argument("--folder")
    o = a.parse_args()
    if o.gateway_rounds is None:
        o.gateway_rounds = o.rounds
    if o.rounds < 0 or o.gateway_rounds < 0 or (o.rounds == 0 and (o.no_gateway or o.gateway_rounds == 0)):
        sys.exit("nothing to time: give --rounds, or --gateway-rounds without --no-gateway")
    for tool in ("restic", "rclone"):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (scripts/deps.sh installs it)" % tool)
    clients = [os.path.abspath(c) for c in o.clients]
    base = o.folder or tempfile.mkdtemp(prefix="jcarchbench-")
    bench = Bench(o, base)
    try:
        count, size = make_tree(fresh(bench.tree), o.files, o.mib << 20, o.flat)
        mib = size / 1048576.0
        print("tree: %.0f MiB, %d files; %d processors" % (mib, count, processors()))
        if not o.no_gateway and not bench.start_gateway():
            print("the gateway rows are left out")
        rounds = max(o.rounds, o.gateway_rounds)
        bench.report("idle (medians of %d rounds)" % rounds, bench.series(clients), mib, clients)
        if o.busy:
            spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(max(1, processors() - 1))]
            for p in spinners:
                p.start()
            try:
                bench.report("other processors busy (medians of %d rounds)" % rounds, bench.series(clients), mib,
                             clients)
            finally:
                for p in spinners:
                    p.terminate()
    finally:
        bench.stop_gateway()
        if not o.folder:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
