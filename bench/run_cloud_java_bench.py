#!/usr/bin/env python3
"""Cloud writes through the Java-based plug-ins next to a raw HTTP PUT loop.

    bench/run_cloud_java_bench.py BUILD_DIR [--mib 256] [--rounds 5] [--busy] [--peers /opt/nox-peers]

Starts the S3 peer and the blob peer on 127.0.0.1 at free ports, makes one
corpus of --mib MiB (files under /usr) and times, in interleaved rounds, for
each peer:

  cloud    the corpus written as one cloud file through CloudGate's exports
           (1 MiB per CloudWriteFile, no compression or encryption) into an
           account of the peer: plug-in, JNI bridge and provider library
           (BUILD_DIR/bin/CloudJavaWriteBench; left out when not built)
  library  the same 1 MiB objects through the provider library's
           WriteCachedObject in a plain JVM (no CloudGate, no JNI)
  raw      the same objects PUT one after the other with the JDK's HTTP
           client, signed, nothing in between

Prints the median seconds and MiB/s of each and the ratios raw / cloud and
raw / library (the goal is at least 0.9). With --busy the rounds run again
while every processor but one runs a busy loop. The peers are stopped at the
end, also on failure.
"""
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_cloud_chunk_bench import spin  # noqa: E402
from run_pool_bench import bench_parser, make_corpus, processors  # noqa: E402

S3_KEY, S3_SECRET = "S3RVER", "S3RVER"
AZ_ACCOUNT = "devstoreaccount1"
# The blob emulator's published development key.
AZ_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
JAVA = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, process):
    end = time.time() + 60
    while time.time() < end:
        if process.poll() is not None:
            raise RuntimeError("peer ended at start")
        try:
            with socket.create_connection(("127.0.0.1", port), 0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("peer did not answer")


def start_peers(peers, folder, running):
    bin_dir = os.path.join(peers, "node_modules", ".bin")
    s3_port, az_port = free_port(), free_port()
    data = os.path.join(folder, "s3data")
    os.makedirs(data)
    s3 = subprocess.Popen([os.path.join(bin_dir, "s3rver"), "-d", data, "-a", "127.0.0.1", "-p", str(s3_port), "-s",
                           "--no-vhost-buckets"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    running.append(s3)
    az = subprocess.Popen([os.path.join(bin_dir, "azurite-blob"), "--disableTelemetry", "--inMemoryPersistence",
                           "--blobHost", "127.0.0.1", "--blobPort", str(az_port), "--silent"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    running.append(az)
    wait_port(s3_port, s3)
    wait_port(az_port, az)
    return ({"name": "s3", "vendor": 0, "endpoint": "http://127.0.0.1:%d" % s3_port, "user": S3_KEY,
             "secret": S3_SECRET, "container": "bench-bucket", "raw": "com.zq.AmazonLibrary.RawS3PutLoop",
             "library": "com.zq.AmazonLibrary.LibraryS3PutLoop", "separator": "\\"},
            {"name": "blob", "vendor": 1, "endpoint": "http://127.0.0.1:%d/%s" % (az_port, AZ_ACCOUNT), "user": AZ_ACCOUNT,
             "secret": AZ_KEY, "container": "bench-container", "raw": "com.zq.AzureLibrary.RawBlobPutLoop",
             "library": "com.zq.AzureLibrary.LibraryBlobPutLoop", "separator": "/"})


def timed(command, secret):
    out = subprocess.run(command, input=(secret + "\n").encode(), stdout=subprocess.PIPE, check=True)
    return json.loads(out.stdout)["write_s"]


def series(build, peers, corpus, folder, rounds):
    classpath = ":".join([os.path.join(build, "lib", "ProviderRawPutBench.jar"),
                          os.path.join(build, "bin", "VTQ", "Plugin", "Common", "VAZizozPluginInterface.jar"),
                          os.path.join(build, "bin", "VTQ", "Plugin", "Amazon", "ZQS3PlugIn.jar"),
                          os.path.join(build, "bin", "VTQ", "Plugin", "Azure", "ZQAzurePlugIn.jar")])
    cloud = os.path.join(build, "bin", "CloudJavaWriteBench")
    has_cloud = os.path.exists(cloud)
    results = {p["name"]: {"cloud": [], "library": [], "raw": []} for p in peers}
    run = 0
    for r in range(rounds + 1):
        for p in peers:
            run += 1
            args = [p["endpoint"], p["user"], p["container"], corpus]
            # Each loop writes over its objects of the round before: the peers hold one set each.
            lib = timed([JAVA, "-cp", classpath, p["library"]] + args + ["lib"], p["secret"])
            raw = timed([JAVA, "-cp", classpath, p["raw"]] + args + ["raw"], p["secret"])
            c = None
            if has_cloud:
                home = os.path.join(folder, "home%d" % run)
                c = timed([cloud, "--input", corpus, "--home", home, "--vendor", str(p["vendor"]), "--endpoint",
                           p["endpoint"], "--user", p["user"], "--container", p["container"]], p["secret"])
                shutil.rmtree(home, ignore_errors=True)
            if r == 0:
                continue  # the first round warms the peers and the caches up
            results[p["name"]]["library"].append(lib)
            results[p["name"]]["raw"].append(raw)
            if c is not None:
                results[p["name"]]["cloud"].append(c)
    return results


def report(title, results, mib):
    print(title)
    print("%-6s%12s%12s%12s%10s%10s%10s" % ("peer", "cloud s", "library s", "raw s", "raw MiB/s", "raw/cloud",
                                           "raw/lib"))
    for name, r in results.items():
        m = {k: statistics.median(v) if v else float("nan") for k, v in r.items()}
        print("%-6s%12.3f%12.3f%12.3f%10.1f%10.2f%10.2f" % (name, m["cloud"], m["library"], m["raw"], mib / m["raw"],
                                                          m["raw"] / m["cloud"], m["raw"] / m["library"]))


def main():
    parser = bench_parser("build", rounds=5)
    parser.add_argument("--peers", default=os.environ.get("NOX_PEERS_DIR", "/opt/nox-peers"))
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.peers, "node_modules", ".bin", "s3rver")):
        print("SKIPPED: no storage peers under %s (scripts/deps.sh installs them)" % args.peers)
        return 0
    folder = tempfile.mkdtemp(prefix="cloudjava-bench-")
    running = []
    try:
        corpus = os.path.join(folder, "corpus")
        size = make_corpus(corpus, args.mib << 20)
        mib = size / float(1 << 20)
        peers = start_peers(args.peers, folder, running)
        report("idle machine (%d MiB, %d rounds, medians)" % (mib, args.rounds),
               series(args.build, peers, corpus, folder, args.rounds), mib)
        if args.busy:
            spinners = [multiprocessing.Process(target=spin, daemon=True)
                        for _ in range(max(1, processors() - 1))]
            for s in spinners:
                s.start()
            try:
                report("other processors busy", series(args.build, peers, corpus, folder, args.rounds), mib)
            finally:
                for s in spinners:
                    s.terminate()
    finally:
        for p in running:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
