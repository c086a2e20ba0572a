package com.zq.providertests;

import java.io.File;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;

/**
 * The storage peers the tests talk to, started on 127.0.0.1 at free ports
 * from the set-up's peer folder and stopped at the end, also on failure.
 */
final class Peers implements AutoCloseable {
    static final String S3_KEY = "S3RVER";
    static final String S3_SECRET = "S3RVER";
    static final String AZ_ACCOUNT = "devstoreaccount1";
    // The storage emulator's published development key.
    static final String AZ_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

    private final List<Process> running = new ArrayList<>();
    private final List<Path> folders = new ArrayList<>();
    private final Path bin;

    Peers(String peersDir) {
        bin = Path.of(peersDir, "node_modules", ".bin");
        Runtime.getRuntime().addShutdownHook(new Thread(this::close));
    }

    boolean hasS3() { return Files.isExecutable(bin.resolve("s3rver")); }

    boolean hasAzure() { return Files.isExecutable(bin.resolve("azurite-blob")); }

    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, java.net.InetAddress.getByName("127.0.0.1"))) {
            return s.getLocalPort();
        }
    }

    private Path tempFolder(String stem) throws IOException {
        String base = System.getenv("TMPDIR");
        Path p = Files.createTempDirectory(base == null ? Path.of("/tmp") : Path.of(base), stem);
        folders.add(p);
        return p;
    }

    private int start(List<String> command, int port) throws IOException {
        ProcessBuilder b = new ProcessBuilder(command);
        b.redirectErrorStream(true);
        b.redirectOutput(ProcessBuilder.Redirect.DISCARD);
        Process p = b.start();
        running.add(p);
        long end = System.currentTimeMillis() + 60000;
        while (System.currentTimeMillis() < end) {
            if (!p.isAlive()) throw new IOException("peer ended at start: " + command.get(0));
            try (Socket s = new Socket()) {
                s.connect(new InetSocketAddress("127.0.0.1", port), 500);
                return port;
            } catch (IOException e) {
                try {
                    Thread.sleep(100);
                } catch (InterruptedException ie) {
                    Thread.currentThread().interrupt();
                    break;
                }
            }
        }
        throw new IOException("peer did not answer: " + command.get(0));
    }

    /** Starts an S3 peer; answers its endpoint. */
    String startS3() throws IOException {
        int port = freePort();
        Path data = tempFolder("s3peer");
        start(List.of(bin.resolve("s3rver").toString(), "-d", data.toString(), "-a", "127.0.0.1", "-p",
                      Integer.toString(port), "-s", "--no-vhost-buckets"), port);
        return "http://127.0.0.1:" + port;
    }

    /** Starts a blob peer; answers its endpoint with the account in the path. */
    String startAzure() throws IOException {
        int port = freePort();
        // Kept in memory only: nothing is written below the current folder.
        start(List.of(bin.resolve("azurite-blob").toString(), "--disableTelemetry", "--inMemoryPersistence",
                      "--blobHost", "127.0.0.1", "--blobPort", Integer.toString(port), "--silent"), port);
        return "http://127.0.0.1:" + port + "/" + AZ_ACCOUNT;
    }

    @Override
    public synchronized void close() {
        for (Process p : running) {
            p.descendants().forEach(ProcessHandle::destroy);
            p.destroy();
            try {
                if (!p.waitFor(5, java.util.concurrent.TimeUnit.SECONDS)) p.destroyForcibly();
            } catch (InterruptedException e) {
                p.destroyForcibly();
            }
        }
        running.clear();
        for (Path f : folders) {
            try (var walk = Files.walk(f)) {
                walk.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
            } catch (IOException e) {
                // Left for the system's temporary-file cleaning.
            }
        }
        folders.clear();
    }
}
