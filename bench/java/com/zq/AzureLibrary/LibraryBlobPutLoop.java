package com.zq.AzureLibrary;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * The provider library's share of the cloud write benchmark: the same 1 MiB
 * objects written whole through ZQAzurePlugInLibrary.WriteCachedObject, each
 * from a fresh array as the plug-in's bridge hands them over. The account key
 * comes on standard input.
 *
 *   LibraryBlobPutLoop ENDPOINT ACCOUNT CONTAINER INPUT PREFIX
 */
public final class LibraryBlobPutLoop {
    public static void main(String[] args) throws Exception {
        String secret = new BufferedReader(new InputStreamReader(System.in)).readLine();
        String document = "<CloudVendorInitialization><VendorName Name=\"Azure\"><ContainerName>" + args[2]
                + "</ContainerName><VendorURL>" + args[0] + "</VendorURL><UserName>" + args[1]
                + "</UserName><UserPassword>" + (secret == null ? "" : secret.trim())
                + "</UserPassword></VendorName></CloudVendorInitialization>";
        ZQAzurePlugInLibrary library = new ZQAzurePlugInLibrary("/tmp");
        if (library.AzureInit(document, "/tmp").getOrdinalValue() != 0) throw new IllegalStateException("init failed");
        // The account check makes the container when it is missing.
        if (library.CheckConnectivity().getOrdinalValue() != 0) throw new IllegalStateException("check failed");
        byte[] data = Files.readAllBytes(Path.of(args[3]));
        int chunk = 1 << 20;
        long start = System.nanoTime();
        for (int at = 0, n = 0; at < data.length; at += chunk, n++) {
            byte[] piece = Arrays.copyOfRange(data, at, Math.min(data.length, at + chunk));
            CWObjectHandleFnValue r = library.WriteCachedObject(args[4] + "\\c" + n, piece, piece.length, null);
            if (r.errorValue.getOrdinalValue() != 0) throw new IllegalStateException("write failed: " + r.errorValue.getOrdinalValue());
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        library.AzureDeInit();
        System.out.printf("{\"write_s\": %.6f}%n", seconds);
    }
}
