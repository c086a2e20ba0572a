package com.zq.providertests;

import com.zq.provider.ObjectEngine;
import com.zq.provider.Ordinals;
import com.zq.provider.ProviderError;
import com.zq.provider.StoreBackend;
import com.zq.provider.StoredObject;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

/** The object operations every store must serve alike, run against one live container. */
final class StoreCases {
    interface Failing {
        void run() throws Exception;
    }

    static int ordinalOf(Failing f) throws Exception {
        try {
            f.run();
        } catch (ProviderError e) {
            return e.ordinal();
        }
        return 0;
    }

    static byte[] pattern(int length, long seed) {
        byte[] b = new byte[length];
        new Random(seed).nextBytes(b);
        return b;
    }

    static void run(Check check, String label, StoreBackend store) {
        ObjectEngine engine = new ObjectEngine(store);
        check.run(label + ": the container is made and listed", () -> {
            store.checkContainer(true);
            store.checkContainer(false);
            Check.that(store.listContainers().contains(store.container()), "container listed");
        });
        // Names as the cloud file system makes them, with backslashes, blanks and non-ASCII letters.
        String[] names = {"root\\dir.dir", "root\\sub folder\\file 1.meta", "root\\\u00e9t\u00e9\\chunk#7", "plain"};
        check.run(label + ": whole objects round-trip with their properties", () -> {
            int i = 0;
            for (String name : names) {
                byte[] data = pattern(1000 + 777 * i, i);
                Map<String, String> props = new TreeMap<>();
                props.put("Size", Integer.toString(data.length));
                props.put("CreationTime", "2026-12-18T10:11:12");
                Check.equal(name, engine.writeWhole(name, data, data.length, props), "handle is the name");
                byte[] back = new byte[data.length];
                Check.equal((long) data.length, engine.readByName(name, back, 0, data.length, null, null), "read count " + name);
                Check.that(Arrays.equals(data, back), "bytes equal " + name);
                Map<String, String> all = engine.properties(name);
                Check.equal(Integer.toString(data.length), all.get("Size"), "Size");
                Check.equal("2026-12-18T10:11:12", all.get("CreationTime"), "CreationTime");
                Check.that(engine.exists(name), "exists");
                i++;
            }
        });
        check.run(label + ": ranges read inside, across and past the end", () -> {
            byte[] data = pattern(5000, 42);
            engine.writeWhole("range", data, data.length, null);
            long[][] table = {{0, 10, 10}, {4990, 100, 10}, {5000, 10, 0}, {6000, 10, 0}, {1234, 2000, 2000}};
            for (long[] row : table) {
                byte[] buf = new byte[(int) row[1]];
                long n = engine.readByName("range", buf, row[0], row[1], null, null);
                Check.equal(row[2], n, "count at " + row[0]);
                for (int k = 0; k < n; k++) Check.that(buf[k] == data[(int) row[0] + k], "byte at " + (row[0] + k));
            }
        });
        check.run(label + ": an object written through a handle is stored at close", () -> {
            String h = engine.create("handle\\obj");
            engine.setProperty(h, "Size", "30");
            engine.setProperty(h, "CreationTime", "2026-01-02T03:04:05");
            Check.that(!engine.exists("handle\\obj"), "nothing stored before the close");
            for (int k = 0; k < 3; k++) engine.write(h, pattern(10, k), 10);
            Check.equal("handle\\obj", engine.resolve(h), "a handle names its object");
            engine.close(h);
            Check.equal(Ordinals.NOT_OPEN, ordinalOf(() -> engine.close(h)), "second close");
            String r = engine.open("handle\\obj");
            Check.equal("30", engine.property(r, "Size"), "Size through the read handle");
            byte[] buf = new byte[30];
            Check.equal(30L, engine.read(r, buf, 30, 0), "read count");
            for (int k = 0; k < 3; k++)
                Check.that(Arrays.equals(pattern(10, k), Arrays.copyOfRange(buf, 10 * k, 10 * k + 10)), "piece " + k);
            engine.close(r);
        });
        check.run(label + ": objects opened for reading answer their length, properties and every range", () -> {
            // Lengths around what an open reads with the description: empty, small, the whole start and past it.
            int start = ObjectEngine.OPEN_START_BYTES;
            int[] lengths = {0, 1, 420, start - 1, start, start + 1, start + 70000};
            for (int length : lengths) {
                String name = "opened\\o" + length;
                byte[] data = pattern(length, length);
                engine.writeWhole(name, data, length, Map.of("Size", Integer.toString(length), "Kind", "k" + length));
                String h = engine.open(name);
                Check.equal(Integer.toString(length), engine.property(h, "Size"), "Size of " + length);
                Check.equal("k" + length, engine.property(h, "Kind"), "property of " + length);
                // Whole, from the middle, across the start's end, at and past the end.
                long[][] ranges = {{0, length}, {length / 2, length - length / 2}, {Math.max(0, start - 5), 10},
                                   {length, 10}, {(long) length + 5000, 10}};
                for (long[] r : ranges) {
                    if (r[1] <= 0) continue;
                    byte[] buf = new byte[(int) r[1]];
                    long expected = Math.max(0, Math.min(r[1], length - r[0]));
                    long n = engine.read(h, buf, r[1], r[0]);
                    Check.equal(expected, n, "count of " + length + " at " + r[0]);
                    for (int k = 0; k < n; k++)
                        Check.that(buf[k] == data[(int) r[0] + k], "byte " + (r[0] + k) + " of " + length);
                }
                engine.close(h);
            }
        });
        check.run(label + ": a property set on a stored object is kept with the others", () -> {
            engine.writeWhole("props", pattern(10, 1), 10, Map.of("Size", "10"));
            engine.setProperty("props", "CreationTime", "2020-02-02T02:02:02");
            Check.equal("10", engine.property("props", "Size"), "Size kept");
            Check.equal("2020-02-02T02:02:02", engine.property("props", "CreationTime"), "CreationTime set");
            byte[] buf = new byte[10];
            engine.readByName("props", buf, 0, 10, null, null);
            Check.that(Arrays.equals(pattern(10, 1), buf), "data kept");
        });
        check.run(label + ": missing objects are reported as missing", () -> {
            Check.equal(Ordinals.NOT_FOUND, ordinalOf(() -> engine.open("no\\such")), "open");
            Check.equal(Ordinals.NOT_FOUND, ordinalOf(() -> engine.readByName("no\\such", new byte[4], 0, 4, null, null)), "read");
            Check.equal(Ordinals.NOT_FOUND, ordinalOf(() -> engine.properties("no\\such")), "properties");
            Check.that(!engine.exists("no\\such"), "exists");
            engine.delete("no\\such");
        });
        check.run(label + ": bad lengths are refused, never cut", () -> {
            Check.equal(Ordinals.INVALID_ARGUMENT, ordinalOf(() -> engine.writeWhole("x", new byte[4], 5, null)), "longer than data");
            Check.equal(Ordinals.INVALID_ARGUMENT, ordinalOf(() -> engine.writeWhole("x", new byte[4], -1, null)), "negative");
            Check.equal(Ordinals.INVALID_ARGUMENT, ordinalOf(() -> engine.readByName("range", new byte[4], 0, 5, null, null)), "short buffer");
            Check.that(!engine.exists("x"), "nothing stored");
        });
        check.run(label + ": the sub-list selects one folder's directory objects", () -> {
            for (String n : new String[] {"lst\\a.dir", "lst\\b.dir", "lst\\c.meta", "lst\\deep\\d.dir", "lstx.dir"})
                engine.writeWhole(n, new byte[1], 1, null);
            List<StoredObject> found = engine.subList("lst\\*");
            TreeMap<String, Long> listed = new TreeMap<>();
            for (StoredObject o : found) listed.put(o.name, o.size);
            Check.equal("{lst\\a.dir=1, lst\\b.dir=1}", listed.toString(), "selection");
            Check.equal(1, engine.subList("lst\\a").size(), "exact name");
        });
        check.run(label + ": deletes and the total size", () -> {
            long before = engine.totalSize();
            engine.writeWhole("del\\one", new byte[100], 100, null);
            Check.equal(before + 100, engine.totalSize(), "total grows");
            engine.delete("del\\one");
            Check.that(!engine.exists("del\\one"), "gone");
            Check.equal(before, engine.totalSize(), "total back");
        });
        check.run(label + ": 16 threads write and read at once", () -> {
            ExecutorService pool = Executors.newFixedThreadPool(16);
            try {
                Future<?>[] all = new Future<?>[64];
                for (int t = 0; t < all.length; t++) {
                    final int k = t;
                    all[t] = pool.submit(() -> {
                        byte[] data = pattern(64 * 1024 + k, k);
                        String name = "par\\c" + k;
                        engine.writeWhole(name, data, data.length, null);
                        byte[] back = new byte[data.length];
                        if (engine.readByName(name, back, 0, back.length, null, null) != data.length || !Arrays.equals(data, back))
                            throw new AssertionError("object " + k + " differs");
                        return null;
                    });
                }
                for (Future<?> f : all) f.get();
            } finally {
                pool.shutdownNow();
            }
        });
    }
}
