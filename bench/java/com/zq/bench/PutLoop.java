package com.zq.bench;

import com.zq.VAZizozPluginInterface.CErrorValue;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.function.Function;
import java.util.function.Supplier;

/**
 * What the put loops of the cloud write benchmark share: the secret read
 * from standard input, the input file put as 1 MiB pieces one after the
 * other, each from a fresh array as the plug-in's bridge hands them over,
 * and the line that reports the time the puts took.
 */
public final class PutLoop {
    /** The size of one piece. */
    public static final int PIECE = 1 << 20;

    /** Puts the piece numbered n. */
    public interface Put {
        void put(int n, byte[] piece) throws Exception;
    }

    /** Writes one piece whole under the name through a provider library. */
    public interface LibraryWrite {
        CErrorValue write(String name, byte[] piece);
    }

    private PutLoop() {
    }

    /**
     * The provider library's loop: the account's document (its vendor part
     * up to the endpoint given, the secret read here) opened through init,
     * the account checked (the check makes the container when it is missing),
     * every piece written through write and the session ended through deInit.
     *   args: ENDPOINT USER CONTAINER INPUT PREFIX
     */
    public static void throughLibrary(String[] args, String vendor, Function<String, CErrorValue> init,
                                      Supplier<CErrorValue> check, LibraryWrite write, Runnable deInit) throws Exception {
        String document = "<CloudVendorInitialization>" + vendor + "<VendorURL>" + args[0] + "</VendorURL><UserName>"
                + args[1] + "</UserName><UserPassword>" + secret() + "</UserPassword></VendorName></CloudVendorInitialization>";
        if (init.apply(document).getOrdinalValue() != 0) throw new IllegalStateException("init failed");
        if (check.get().getOrdinalValue() != 0) throw new IllegalStateException("check failed");
        double seconds = time(args[3], (n, piece) -> {
            CErrorValue e = write.write(args[4] + "\\c" + n, piece);
            if (e.getOrdinalValue() != 0) throw new IllegalStateException("write failed: " + e.getOrdinalValue());
        });
        deInit.run();
        report(seconds);
    }

    /** The first line of standard input, trimmed ("" when there is none). */
    public static String secret() throws IOException {
        String line = new BufferedReader(new InputStreamReader(System.in)).readLine();
        return line == null ? "" : line.trim();
    }

    /** Puts every piece of the input file in turn: the seconds the puts took. */
    public static double time(String input, Put put) throws Exception {
        byte[] data = Files.readAllBytes(Path.of(input));
        long start = System.nanoTime();
        for (int at = 0, n = 0; at < data.length; at += PIECE, n++)
            put.put(n, Arrays.copyOfRange(data, at, Math.min(data.length, at + PIECE)));
        return (System.nanoTime() - start) / 1e9;
    }

    /** The line the benchmark's runner reads. */
    public static void report(double seconds) {
        System.out.printf("{\"write_s\": %.6f}%n", seconds);
    }
}
