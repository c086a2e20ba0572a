package com.zq.AzureLibrary;

import com.zq.provider.ObjectEngine;
import com.zq.provider.Ordinals;
import com.zq.provider.ProviderError;
import com.zq.provider.StoredObject;
import java.nio.charset.StandardCharsets;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;

/**
 * The service data of an account of the maker's own service, kept in the
 * account's container below the folder "zq-service":
 *   zq-service\storage-key            the account's storage key (its text)
 *   zq-service\machines\<name>        one empty object per machine name
 *   zq-service\archive-sets\<name>    one empty object per archive set
 *   zq-service\jobs\<number>-<start>  one job report, "name=value" lines
 */
final class ServiceData {
    static final String VENDOR = "VAZizoz";
    static final String ROOT = "zq-service\\";
    static final String KEY = ROOT + "storage-key";
    static final String MACHINES = ROOT + "machines\\";
    static final String ARCHIVE_SETS = ROOT + "archive-sets\\";
    static final String JOBS = ROOT + "jobs\\";
    private static final SecureRandom RANDOM = new SecureRandom();

    private final ObjectEngine engine;

    ServiceData(ObjectEngine engine) {
        this.engine = engine;
    }

    /** A machine or archive-set name is one folder component. */
    static void checkComponent(String name) throws ProviderError {
        if (name.isEmpty() || name.equals(".") || name.equals("..") || name.indexOf('\\') >= 0 || name.indexOf('/') >= 0
                || name.chars().anyMatch(c -> c < 0x20))
            throw new ProviderError(Ordinals.INVALID_ARGUMENT, "not a single name");
    }

    String storageKey(String machine, String archiveSet) throws ProviderError {
        if (machine != null && !machine.isEmpty()) {
            checkComponent(machine);
            engine.writeWhole(MACHINES + machine, new byte[0], 0, null);
        }
        if (archiveSet != null && !archiveSet.isEmpty()) {
            checkComponent(archiveSet);
            engine.writeWhole(ARCHIVE_SETS + archiveSet, new byte[0], 0, null);
        }
        if (!engine.exists(KEY)) return renewStorageKey();
        byte[] buffer = new byte[256];
        long n = engine.readByName(KEY, buffer, 0, buffer.length, null, null);
        String key = new String(buffer, 0, (int) n, StandardCharsets.US_ASCII).trim();
        java.util.Arrays.fill(buffer, (byte) 0);
        if (key.isEmpty()) throw new ProviderError(Ordinals.INVALID_STORAGE_KEY, "stored key is empty");
        return key;
    }

    /** A new random key (256 bits, Base64) replaces the stored one. */
    String renewStorageKey() throws ProviderError {
        byte[] raw = new byte[32];
        RANDOM.nextBytes(raw);
        String key = Base64.getEncoder().encodeToString(raw);
        java.util.Arrays.fill(raw, (byte) 0);
        byte[] text = key.getBytes(StandardCharsets.US_ASCII);
        engine.writeWhole(KEY, text, text.length, null);
        java.util.Arrays.fill(text, (byte) 0);
        return key;
    }

    private List<String> namesBelow(String folder) throws ProviderError {
        List<String> out = new ArrayList<>();
        for (StoredObject o : engine.listPrefix(folder)) {
            String rest = o.name.substring(folder.length());
            if (!rest.isEmpty() && rest.indexOf('\\') < 0) out.add(rest);
        }
        return out;
    }

    List<String> machines() throws ProviderError { return namesBelow(MACHINES); }

    List<String> archiveSets() throws ProviderError { return namesBelow(ARCHIVE_SETS); }

    void addJob(long jobNumber, long jobType, long startTime, long endTime, long sizeUploadInByte, long jobStatus)
            throws ProviderError {
        String report = "jobNumber=" + jobNumber + "\njobType=" + jobType + "\nstartTime=" + startTime + "\nendTime=" + endTime
                + "\nsizeUploadInByte=" + sizeUploadInByte + "\njobStatus=" + jobStatus + "\n";
        byte[] text = report.getBytes(StandardCharsets.US_ASCII);
        engine.writeWhole(JOBS + jobNumber + "-" + startTime, text, text.length, null);
    }

    /** Bytes the account holds, its service data left out. */
    long usedBytes() throws ProviderError {
        long total = 0;
        for (StoredObject o : engine.listPrefix("")) if (!o.name.startsWith(ROOT)) total += o.size;
        return total;
    }
}
