package com.zq.provider;

import java.time.Instant;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The object operations of a provider plug-in over one store: whole-object
 * writes and reads, objects opened for writing (committed whole at close) or
 * for reading (read by ranges), and their properties "Size" and
 * "CreationTime". Many threads call one engine at once.
 */
public final class ObjectEngine {
    public static final String SIZE = "Size";
    public static final String CREATION_TIME = "CreationTime";
    /** The longest object a single write can hold. */
    public static final int MAX_OBJECT = Integer.MAX_VALUE - 16;
    /**
     * The bytes an object opened for reading has read with its description:
     * the metadata and folder images the host reads whole after opening them
     * then need no request of their own.
     */
    public static final int OPEN_START_BYTES = 1 << 20;

    private static final DateTimeFormatter XML_TIME =
            DateTimeFormatter.ofPattern("yyyy-MM-dd'T'HH:mm:ss").withZone(ZoneOffset.UTC);

    private final StoreBackend store;
    private final ConcurrentHashMap<String, OpenObject> open = new ConcurrentHashMap<>();
    private final AtomicLong nextHandle = new AtomicLong(1);

    private static final class OpenObject {
        final String name;
        final boolean writing;
        final TreeMap<String, String> properties = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);
        byte[] data = new byte[0];
        int length;
        StoredObject stored;
        byte[] start;  // the first bytes of an object opened for reading (null: none)

        OpenObject(String name, boolean writing) {
            this.name = name;
            this.writing = writing;
        }

        synchronized void append(byte[] bytes, int count) throws ProviderError {
            if ((long) length + count > MAX_OBJECT) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "object too long");
            if (length + count > data.length) {
                long grown = Math.max((long) length + count, Math.min((long) MAX_OBJECT, Math.max(4096L, data.length * 2L)));
                data = Arrays.copyOf(data, (int) grown);
            }
            System.arraycopy(bytes, 0, data, length, count);
            length += count;
        }
    }

    public ObjectEngine(StoreBackend store) {
        this.store = store;
    }

    public StoreBackend store() { return store; }

    private static void checkName(String name) throws ProviderError {
        if (name == null || name.isEmpty()) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "empty object name");
    }

    private static int checkLength(byte[] data, long length) throws ProviderError {
        if (length < 0 || length > MAX_OBJECT) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "bad length");
        if (length > 0 && (data == null || data.length < length))
            throw new ProviderError(Ordinals.INVALID_ARGUMENT, "length beyond the data given");
        return (int) length;
    }

    /** The object an open handle names, or the text itself taken as an object name. */
    public String resolve(String handleOrName) {
        OpenObject o = handleOrName == null ? null : open.get(handleOrName);
        return o != null ? o.name : handleOrName;
    }

    private String register(OpenObject object) {
        String handle = "#" + nextHandle.getAndIncrement() + ":" + object.name;
        open.put(handle, object);
        return handle;
    }

    /** Opens a new object for writing; it is stored when closed. */
    public String create(String name) throws ProviderError {
        checkName(name);
        return register(new OpenObject(name, true));
    }

    /** Opens an existing object for reading. */
    public String open(String name) throws ProviderError {
        checkName(name);
        StoredObject.Start start = store.start(name, OPEN_START_BYTES);
        if (start == null) throw new ProviderError(Ordinals.NOT_FOUND, "no such object");
        OpenObject o = new OpenObject(name, false);
        o.stored = start.object;
        o.start = start.bytes;
        return register(o);
    }

    public void write(String handle, byte[] data, long length) throws ProviderError {
        OpenObject o = handle == null ? null : open.get(handle);
        if (o == null || !o.writing) throw new ProviderError(Ordinals.NOT_OPEN, "handle not open for writing");
        int count = checkLength(data, length);
        o.append(data, count);
    }

    /** Ends an open object; an object opened for writing is stored now. */
    public void close(String handle) throws ProviderError {
        OpenObject o = handle == null ? null : open.remove(handle);
        if (o == null) throw new ProviderError(Ordinals.NOT_OPEN, "handle not open");
        if (!o.writing) return;
        synchronized (o) {
            store.put(o.name, o.data, o.length, o.properties);
            o.data = null;
        }
    }

    /** Reads from an object opened for reading; answers the bytes delivered. */
    public long read(String handle, byte[] buffer, long length, long offset) throws ProviderError {
        OpenObject o = handle == null ? null : open.get(handle);
        if (o == null) throw new ProviderError(Ordinals.NOT_OPEN, "handle not open");
        if (o.writing) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "handle open for writing");
        byte[] start = o.start;
        if (start != null && offset >= 0 && length > 0 && buffer != null && buffer.length >= length) {
            // The range lies in the bytes read at the open, or past the end of a whole object there.
            boolean whole = start.length == o.stored.size;
            if (offset + length <= start.length || whole) {
                int count = (int) Math.max(0, Math.min(length, start.length - offset));
                if (count > 0) System.arraycopy(start, (int) offset, buffer, 0, count);
                return count;
            }
        }
        return readRange(o.name, buffer, offset, length);
    }

    private long readRange(String name, byte[] buffer, long offset, long length) throws ProviderError {
        if (offset < 0 || length < 0) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "bad range");
        if (length > 0 && (buffer == null || buffer.length < length))
            throw new ProviderError(Ordinals.INVALID_ARGUMENT, "buffer shorter than the length");
        if (length == 0) {
            if (store.head(name) == null) throw new ProviderError(Ordinals.NOT_FOUND, "no such object");
            return 0;
        }
        return store.get(name, offset, buffer, (int) length);
    }

    /** Stores a whole object; answers its handle, which is its name. */
    public String writeWhole(String name, byte[] data, long length, Map<String, String> properties) throws ProviderError {
        checkName(name);
        int count = checkLength(data, length);
        store.put(name, data == null ? new byte[0] : data, count, properties);
        return name;
    }

    public void setProperty(String handleOrName, String property, String value) throws ProviderError {
        if (property == null || property.isEmpty()) throw new ProviderError(Ordinals.INVALID_ARGUMENT, "empty property name");
        OpenObject o = handleOrName == null ? null : open.get(handleOrName);
        if (o != null && o.writing) {
            synchronized (o) {
                o.properties.put(property, value == null ? "" : value);
            }
            return;
        }
        String name = resolve(handleOrName);
        checkName(name);
        StoredObject stored = store.head(name);
        if (stored == null) throw new ProviderError(Ordinals.NOT_FOUND, "no such object");
        TreeMap<String, String> properties = new TreeMap<>(String.CASE_INSENSITIVE_ORDER);
        properties.putAll(stored.properties);
        properties.put(property, value == null ? "" : value);
        store.setProperties(name, properties);
    }

    /** Every property of an object: its stored ones, and "Size" and "CreationTime" always. */
    public Map<String, String> properties(String handleOrName) throws ProviderError {
        OpenObject o = handleOrName == null ? null : open.get(handleOrName);
        StoredObject stored = o != null && o.stored != null ? o.stored : null;
        if (stored == null) {
            String name = resolve(handleOrName);
            checkName(name);
            stored = store.head(name);
        }
        if (stored == null) throw new ProviderError(Ordinals.NOT_FOUND, "no such object");
        return describe(stored);
    }

    public static Map<String, String> describe(StoredObject stored) {
        TreeMap<String, String> out = new TreeMap<>();
        for (Map.Entry<String, String> e : stored.properties.entrySet()) out.put(canonicalName(e.getKey()), e.getValue());
        out.putIfAbsent(SIZE, Long.toString(stored.size));
        out.putIfAbsent(CREATION_TIME, XML_TIME.format(Instant.ofEpochMilli(stored.lastModified)));
        return out;
    }

    /** Property names travel without case at some services; the known ones get theirs back. */
    static String canonicalName(String name) {
        if (SIZE.equalsIgnoreCase(name)) return SIZE;
        if (CREATION_TIME.equalsIgnoreCase(name)) return CREATION_TIME;
        return name;
    }

    public String property(String handleOrName, String property) throws ProviderError {
        Map<String, String> all = properties(handleOrName);
        for (Map.Entry<String, String> e : all.entrySet()) {
            if (e.getKey().equalsIgnoreCase(property)) return e.getValue();
        }
        throw new ProviderError(Ordinals.NOT_FOUND, "no such property");
    }

    public boolean exists(String name) throws ProviderError {
        checkName(name);
        return store.head(name) != null;
    }

    public void delete(String handleOrName) throws ProviderError {
        String name = resolve(handleOrName);
        checkName(name);
        store.delete(name);
    }

    /** Reads a range of an object by name; the wanted properties go to the out map. */
    public long readByName(String handleOrName, byte[] buffer, long offset, long length, String[] wanted,
                           Map<String, String> out) throws ProviderError {
        String name = resolve(handleOrName);
        checkName(name);
        long count = readRange(name, buffer, offset, length);
        if (wanted != null && wanted.length > 0 && out != null) {
            Map<String, String> all = properties(name);
            for (String w : wanted) {
                if (w == null) continue;
                for (Map.Entry<String, String> e : all.entrySet()) {
                    if (e.getKey().equalsIgnoreCase(w)) out.put(e.getKey(), e.getValue());
                }
            }
        }
        return count;
    }

    /**
     * The directory objects the selection names: the selection with ".dir" put
     * after it is a folder part without wildcards and a last part that may hold
     * them; the answer holds the full names of the matching objects of that one
     * folder, with their properties.
     */
    public List<StoredObject> subList(String selection) throws ProviderError {
        List<StoredObject> out = new ArrayList<>();
        String pattern = (selection == null ? "" : selection) + ".dir";
        int cut = pattern.lastIndexOf('\\');
        String folder = cut < 0 ? "" : pattern.substring(0, cut + 1);
        String leaf = pattern.substring(cut + 1);
        if (folder.indexOf('*') >= 0 || folder.indexOf('?') >= 0) return out;
        int wild = firstWildcard(leaf);
        String prefix = folder + (wild < 0 ? leaf : leaf.substring(0, wild));
        store.list(prefix, o -> {
            String rest = o.name.substring(folder.length());
            if (rest.indexOf('\\') < 0 && wildcardMatch(leaf, rest)) out.add(o);
        });
        return out;
    }

    /** Every object whose name starts with the prefix. */
    public List<StoredObject> listPrefix(String prefix) throws ProviderError {
        List<StoredObject> out = new ArrayList<>();
        store.list(prefix == null ? "" : prefix, out::add);
        return out;
    }

    public long totalSize() throws ProviderError {
        long[] total = {0};
        store.list("", o -> total[0] += o.size);
        return total[0];
    }

    private static int firstWildcard(String s) {
        int a = s.indexOf('*'), b = s.indexOf('?');
        if (a < 0) return b;
        if (b < 0) return a;
        return Math.min(a, b);
    }

    /** '*' matches any run of characters, '?' one character; letters without case. */
    public static boolean wildcardMatch(String pattern, String text) {
        int p = 0, t = 0, starP = -1, starT = 0;
        while (t < text.length()) {
            if (p < pattern.length() && (pattern.charAt(p) == '?'
                    || Character.toLowerCase(pattern.charAt(p)) == Character.toLowerCase(text.charAt(t)))) {
                p++;
                t++;
            } else if (p < pattern.length() && pattern.charAt(p) == '*') {
                starP = p++;
                starT = t;
            } else if (starP >= 0) {
                p = starP + 1;
                t = ++starT;
            } else {
                return false;
            }
        }
        while (p < pattern.length() && pattern.charAt(p) == '*') p++;
        return p == pattern.length();
    }

    /** Ends every open object without storing any (the library's de-initialisation). */
    public void dropAll() {
        open.clear();
    }
}
